// The declined-work set on one device: the first ingest of the notes the incoming leg registered,
// declined pages re-checked against their registers, and the onboarding set sorted into declines,
// repairs and local ingests. Pages not yet synced ask the loopback relay, which holds nothing.
#include <gtest/gtest.h>

#include "features/sync/drive/run/legs_in/declined.hpp"
#include "ingest_rig.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using ingest_test::Device;
using ingest_test::kLocal;

// A test arranges registers, files and declined rows, then calls run(), which drives the leg once
// over the device's current work and pass. Both persist between calls, so a test that wants a new
// round must reset them itself. dir is declared before relay because the relay's database path is
// taken from it.
struct DeclinedSet : ::testing::Test {
  testing::TempDir dir{"tovel-declined"};
  test_relay::TestRelay relay{dir.path() / "relay.db"};
  Device d;
  std::size_t boundaries = 0;

  void SetUp() override {
    d.sit_at(relay, relay.create_account("a@example.com").id);
    // Counts the calls to the boundary hook, so tests can tell which steps pause between pages and
    // which run straight through.
    d.in.hooks.boundary = [this] { ++boundaries; };
  }
  Result<LegFlow> run() { return update_declined_set(*d.context, d.work, d.pass, d.fetch); }
  std::int64_t declined_rows(const PageId& page) {
    // Starting at -1 keeps a failed read from passing for "no rows": the tests expect 0 or 1, and
    // -1 matches neither.
    std::int64_t n = -1;
    (void)d.sync.read(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
      auto stmt = conn.prepare("SELECT COUNT(*) FROM sync_declined WHERE page = ?1");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      (void)stmt->bind_blob(1, std::span<const std::uint8_t>(page));
      auto row = stmt->step();
      if (row && *row) n = stmt->column_int(0);
      return {};
    });
    return n;
  }
  // Writes the row directly, bypassing the leg, so a test can begin with a page that an earlier
  // round had declined.
  void decline(const PageId& page) {
    (void)d.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
      auto stmt = conn.prepare("INSERT INTO sync_declined (page) VALUES (?1)");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      (void)stmt->bind_blob(1, std::span<const std::uint8_t>(page));
      return stmt->run();
    });
  }
};

TEST_F(DeclinedSet, ARestoredPageLeavesTheSetAndIsOnboardedInTheSameRound) {
  const PageId page = d.page_for("notes/x.md");
  // The register is live while the row still says declined. One run must both drop the row and
  // queue the page; dropping it alone would leave the page waiting for something else to queue it.
  d.put_register("notes/x.md", page, false);
  decline(page);
  auto flow = run();
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, LegFlow::GoOn);
  EXPECT_EQ(declined_rows(page), 0);
  EXPECT_TRUE(d.work.onboarding_pages.contains(page)) << "no file here yet: the drains fetch it";
}

TEST_F(DeclinedSet, ATombstonedPageIsDeclinedOnceHoweverOftenItIsQueued) {
  const PageId page = d.page_for("notes/x.md");
  d.put_register("notes/x.md", page, true);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A fresh RoundState stands for a new round, so the stored row is what carries over from the
    // first pass. The second pass meets that row and must still leave a count of 1.
    d.work = RoundState{};
    d.work.onboarding_pages.insert(page);
    ASSERT_TRUE(run());
    EXPECT_FALSE(d.work.onboarding_pages.contains(page));
    EXPECT_EQ(declined_rows(page), 1);
  }
}

TEST_F(DeclinedSet, TheOnboardingSetIsSortedByWhatThisDeviceAlreadyHas) {
  d.create("mapped.md", "# Mapped\n");
  const PageId mapped = d.page_for("mapped.md");
  d.work.registered_pages.insert(mapped);
  ASSERT_TRUE(d.ingest("mapped.md"));
  // The ingest above gave this page a mapping, and now the file differs from it. That makes it a
  // repair, and the run must not turn the change into frames.
  d.put("mapped.md", "# Mapped\n\nchanged\n");

  d.create("standing.md", "# Standing\n");
  const PageId standing = d.page_for("standing.md");
  const PageId absent = d.page_for("absent.md");
  const PageId unreadable = d.page_for("unreadable.md");
  // A folder standing at the note's path exists but cannot be read as a file, which forces a read
  // failure without touching permissions.
  std::filesystem::create_directories(d.folder / "unreadable.md");
  PageId unregistered{};
  // No register is written for this id, so it has no path to look up, and the run is expected to
  // leave it queued.
  unregistered.fill(0x99);

  // The setup ingest worked on the same state, so both are cleared; otherwise the checks below
  // could pass on what it left behind.
  d.work = RoundState{};
  d.pass = PassData{};
  d.work.onboarding_pages = {mapped, standing, absent, unreadable, unregistered};
  testing::LogCapture logs;
  ASSERT_TRUE(run());

  EXPECT_TRUE(d.work.repair_pages.contains(mapped));
  EXPECT_EQ(d.frames(mapped).size(), 0u) << "a repair is pulled, not ingested here";
  EXPECT_FALSE(d.work.onboarding_pages.contains(standing));
  EXPECT_EQ(d.seed_text(standing), "# Standing\n") << "ingested from the file that stands";
  EXPECT_TRUE(d.work.owed_snapshots.contains(standing));
  EXPECT_TRUE(d.work.onboarding_pages.contains(absent));
  EXPECT_TRUE(d.work.onboarding_pages.contains(unregistered));
  // A failed read costs this page its turn but not the others: it stays queued, its path is held
  // back, and one failure is recorded while the run still succeeds.
  EXPECT_TRUE(d.work.onboarding_pages.contains(unreadable));
  EXPECT_TRUE(d.work.held_back_paths.contains("unreadable.md"));
  EXPECT_EQ(logs.count("page read failed; continuing with the rest"), 1u) << logs.text();
  ASSERT_EQ(d.work.page_failures.size(), 1u);
  EXPECT_EQ(d.work.page_failures[0].path, "unreadable.md");
  EXPECT_EQ(boundaries, 0u) << "the declined and triage steps run without a boundary";
  // What the leg read becomes the projection's: the file it ingested, and no file for a page left
  // to the drains.
  EXPECT_EQ(d.page_map(), (PageMap{{"absent.md", fnv1a64("")}, {"standing.md", fnv1a64("# Standing\n")}}));
}

TEST_F(DeclinedSet, NewNotesAreIngestedFirstWithABoundaryBetweenThem) {
  for (const char* path : {"a.md", "b.md", "c.md"}) {
    d.create(path, std::string("# ") + path + "\n");
    d.work.registered_pages.insert(d.page_for(path));
  }
  d.work.new_page_paths = {"a.md", "b.md", "c.md"};
  // b.md stays queued among the new notes but must be passed over. The list still ends up empty,
  // so being held back does not keep a path in it.
  d.work.held_back_paths.insert("b.md");
  ASSERT_TRUE(run());
  EXPECT_TRUE(d.work.new_page_paths.empty());
  EXPECT_TRUE(d.mapping(*page_id_for_path(d.sync, kLocal, "a.md").value()));
  EXPECT_FALSE(d.mapping(*page_id_for_path(d.sync, kLocal, "b.md").value())) << "held back by an earlier leg";
  EXPECT_TRUE(d.mapping(*page_id_for_path(d.sync, kLocal, "c.md").value()));
  // Three queued paths have two gaps, and the count is 2 although b.md was skipped.
  EXPECT_EQ(boundaries, 2u);
}

TEST_F(DeclinedSet, AReplacedVaultStopsBetweenNewNotes) {
  for (const char* path : {"a.md", "b.md"}) {
    d.create(path, "# note\n");
    d.work.registered_pages.insert(d.page_for(path));
  }
  d.work.new_page_paths = {"a.md", "b.md"};
  const PageId declined = d.page_for("gone.md");
  // This page is live and declined, the same state whose row the first test sees removed. Its
  // surviving row therefore shows that the run stopped before the declined step.
  d.put_register("gone.md", declined, false);
  decline(declined);
  VaultId other;
  other.fill(0x77);
  // The stored vault id changes after the device was set up, so the run finds a different vault
  // from the one it began with. It answers with Stop as a normal value, not as an error.
  ASSERT_TRUE(store_vault_id(d.sync, kLocal, other));
  auto flow = run();
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, LegFlow::Stop);
  EXPECT_FALSE(d.mapping(*page_id_for_path(d.sync, kLocal, "b.md").value()));
  EXPECT_EQ(declined_rows(declined), 1) << "the declined step never ran";
}

TEST(InboundLegs, TakeTheirSlotsInTheLegTable) {
  RoundLegs legs;
  place_inbound_legs(legs, relay_page_blob_fetch());
  // Walking all the slots catches a leg placed where none belongs as well as one that is absent.
  for (std::size_t i = 0; i < kLegSlots; ++i) {
    const auto slot = static_cast<LegSlot>(i);
    SCOPED_TRACE(std::string(leg_slot_name(slot)));
    EXPECT_EQ(static_cast<bool>(legs[i]),
              slot == LegSlot::LocalIngest || slot == LegSlot::DeclinedSet || slot == LegSlot::Drains);
  }
  // The local ingest slot walks the registry.
  Device d;
  // A filled slot could still hold the wrong leg, so this one is called, and a.md showing up in
  // the page map proves what it does.
  d.create("a.md", "# A\n");
  d.work.registered_pages.insert(d.page_for("a.md"));
  auto flow = legs[static_cast<std::size_t>(LegSlot::LocalIngest)](*d.context, d.work, d.pass);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(d.page_map().count("a.md"), 1u);
}

}  // namespace
}  // namespace tovel::sync
