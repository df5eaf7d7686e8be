// Peer deletes and self-tombstones against a real store, vault folder, desktop trash and loopback
// relay: a file goes to the trash only for a peer's tombstone, after its bytes were published and
// while it still holds them; unsynced local work and this device's own contradicted tombstone keep
// the note.
#include "features/sync/drive/late_effects/deletes.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/registry/entry.hpp"
#include "support/log_capture.hpp"
#include "phase_rig.hpp"

namespace tovel::sync {
namespace {

using namespace late_testing;

// Registers, mappings and notes are staged directly in device a, so a case picks the actor, the
// clock and the deleted flag without a real peer. The pass then runs, and its outcome is read from
// the stored register, the file, the trash, the reported failures and the log. Most tests go
// through run(); one applies a tombstone and drains the accumulator itself, because the hand-over
// between those two calls is its subject. Another runs the pass on a second thread so that the
// file can change while a request is held at the relay.
constexpr std::uint8_t kP = 1, kQ = 2, kR = 3;

class PeerDeletes : public PhaseRig {
 public:
  // An own edit of the page committed and not yet pushed.
  void edit_unsynced(std::uint8_t page, std::string_view text) {
    // The edit goes into a's store only. Old.md is not written here, so the file still reads
    // "old\n" while the store holds newer text, and the pass has to find the edit in the store.
    auto held = load_resident_page(pages, a->db, kVault, page_of(page), PageRestore{a->vault_id, kOwn, a->key()});
    ASSERT_TRUE(held) << held.error().message();
    auto committed = commit_local_edit(a->db, kVault, **held, a->key(), text, a->random);
    ASSERT_TRUE(committed) << committed.error().message();
  }
};

TEST_F(PeerDeletes, EachTombstoneSettlesItsFileByWhoWroteItAndWhatIsThere) {
  // FileStays also demands an untouched register and a silent log. Resurrected and KeptWithNotice
  // end with the same file and register, and differ in whether the user gets a notice.
  enum class Ends { FileStays, Trashed, Resurrected, KeptWithNotice };
  struct Case {
    const char* name;
    PageRegister stored;
    bool mapping;
    // Runs after the register, mapping and note are in place, so it can build on them; null adds
    // nothing.
    std::function<void(PeerDeletes&)> arrange;
    Ends ends;
    const char* log;
  };
  const Case cases[] = {
      {"a live register is never acted on", reg_of("Old.md", kP, kMid, kPeer), true, nullptr, Ends::FileStays,
       nullptr},
      {"a peer's tombstone with published bytes goes to the trash", reg_of("Old.md", kP, kMid, kPeer, true), true,
       nullptr, Ends::Trashed, "peer delete applied; file moved to the trash"},
      {"a peer's tombstone for a page without a mapping leaves the file", reg_of("Old.md", kP, kMid, kPeer, true),
       false, nullptr, Ends::FileStays, nullptr},
      {"a path-reuse question leaves the file to its ruling", reg_of("Old.md", kP, kMid, kPeer, true), true,
       [](PeerDeletes& t) { t.ask_identity("Old.md", kQ); }, Ends::FileStays, nullptr},
      {"this device's own tombstone with a present file is revoked", reg_of("Old.md", kP, kMid, kOwn, true), false,
       nullptr, Ends::Resurrected, "self-tombstone contradicted by a present file; page resurrected, not trashed"},
      {"unsynced local edits keep the note", reg_of("Old.md", kP, kMid, kPeer, true), true,
       [](PeerDeletes& t) { t.edit_unsynced(kP, "old, edited here\n"); }, Ends::KeptWithNotice,
       "peer delete lost to unsynced local edits; page kept, not trashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path and one page, so nothing from an earlier case may carry over.
    fresh();
    // The check for an empty relay log further down is only meaningful if earlier requests are
    // dropped first.
    relay.control("DELETE", "/control/log");
    a->put_local(c.stored);
    if (c.mapping) a->put_mapping(kP, "old\n");
    a->write_note("Old.md", "old\n");
    if (c.arrange) c.arrange(*this);
    testing::LogCapture log;
    ASSERT_TRUE(run());
    EXPECT_TRUE(failures.empty()) << failures[0].detail;
    const auto reg = a->register_at("Old.md");
    ASSERT_TRUE(reg);
    auto notices = shared->notices(kVault);
    ASSERT_TRUE(notices);
    switch (c.ends) {
      case Ends::FileStays:
        EXPECT_EQ(a->read_note("Old.md"), "old\n");
        // Compares the whole register, so a new clock or actor on an otherwise equal entry would
        // fail too.
        EXPECT_EQ(*reg, c.stored);
        EXPECT_TRUE(log.lines().empty());
        break;
      case Ends::Trashed:
        EXPECT_FALSE(a->read_note("Old.md"));
        EXPECT_EQ(trashed("Old"), std::vector<std::string>{"old\n"});
        // Carrying out a peer's delete writes no register of this device: the tombstone stays
        // exactly as the peer made it.
        EXPECT_EQ(*reg, c.stored);
        break;
      case Ends::Resurrected:
      case Ends::KeptWithNotice:
        EXPECT_EQ(a->read_note("Old.md"), "old\n");
        EXPECT_FALSE(reg->deleted);
        EXPECT_EQ(reg->page, page_of(kP));
        // The reviving register is this device's own even where the tombstone was a peer's, and
        // its clock must be later so that it outranks that tombstone.
        EXPECT_EQ(reg->actor, kOwn);
        EXPECT_GT(reg->clock, c.stored.clock);
        EXPECT_TRUE(trashed("Old").empty());
        // Nothing was published for a note that stays.
        EXPECT_TRUE(relay.log().empty());
        break;
    }
    // Revoking this device's own tombstone is logged but raises no notice; only the peer delete
    // that lost to local edits does.
    if (c.ends == Ends::KeptWithNotice) {
      EXPECT_EQ(*notices, (std::vector<SyncNotice>{{"Old.md", 0}}));
    } else {
      EXPECT_TRUE(notices->empty());
    }
    if (c.log != nullptr) {
      EXPECT_EQ(log.count(c.log), 1u);
    }
  }
}

// A peer's tombstone can be taken in outside the incoming leg (the news a withheld push's answer
// carries). The round's closing drain must still settle its file: left in place, the next round's
// preparation would take it for a note put back at a deleted path and revive the page everywhere.
TEST_F(PeerDeletes, APeerTombstoneTakenInOutsideTheIncomingLegHasItsFileSettledByTheDrain) {
  a->put_local(reg_of("Old.md", kP, kEarly, kPeer));
  a->put_mapping(kP, "old\n");
  a->write_note("Old.md", "old\n");
  restore();
  const PageRegister tombstone = reg_of("Old.md", kP, kMid, kPeer, true);
  // Called directly, with no incoming leg around it. The stored register is live at kEarly and the
  // tombstone carries kMid, so the tombstone is the newer of the two.
  auto applied = apply_registry_entry(*state, a->db, kVault, a->key(), tombstone, accumulator, a->random);
  ASSERT_TRUE(applied) << applied.error().message();
  // Applying the entry only records the owed work. Were the accumulator empty here, the drain
  // below would prove nothing.
  EXPECT_FALSE(late_effects_is_empty(accumulator));
  LateEffectsScope s = scope();
  auto drained = drain_late_effects(s, accumulator, true);
  ASSERT_TRUE(drained) << drained.error().message();
  EXPECT_TRUE(failures.empty()) << failures[0].detail;
  EXPECT_TRUE(late_effects_is_empty(accumulator));
  EXPECT_FALSE(a->read_note("Old.md"));
  EXPECT_EQ(trashed("Old"), std::vector<std::string>{"old\n"});
  EXPECT_EQ(a->register_at("Old.md"), tombstone);
}

TEST_F(PeerDeletes, ATombstoneWhoseFileIsGoneTouchesNothingOnEveryPass) {
  const PageRegister stone = reg_of("Gone.md", kP, kMid, kPeer, true);
  a->put_local(stone);
  a->put_mapping(kP, "gone\n");
  // The tombstone stays in the store and is met again on the next pass, so the second run must be
  // as quiet as the first.
  for (int pass = 0; pass < 2; ++pass) {
    testing::LogCapture log;
    ASSERT_TRUE(run());
    EXPECT_EQ(a->register_at("Gone.md"), stone);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(log.lines().empty());
  }
  // Checked after the loop, so it covers both passes.
  EXPECT_TRUE(relay.log().empty());
}

TEST_F(PeerDeletes, AFileThatIsNotTextFailsItsItemAndTheOthersGoOn) {
  a->put_local(reg_of("Bad.md", kQ, kMid, kPeer, true));
  a->put_mapping(kQ, "bad\n");
  // The byte 0xff never occurs in UTF-8, so decoding fails at once. Bad.md comes before Mine.md in
  // path order, which puts the failure ahead of the item that must still be handled.
  a->write_note("Bad.md", "\xff\xfe not text");
  a->put_local(reg_of("Mine.md", kR, kMid, kOwn, true));
  a->write_note("Mine.md", "mine\n");
  testing::LogCapture log;
  ASSERT_TRUE(run());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, "Bad.md");
  EXPECT_TRUE(failures[0].detail.starts_with("page file Bad.md is not utf-8: ")) << failures[0].detail;
  EXPECT_EQ(log.count("delete effect failed; continuing"), 1u);
  EXPECT_EQ(a->read_note("Bad.md"), "\xff\xfe not text");
  // Mine.md being live again shows that the pass went on after the failure.
  EXPECT_FALSE(a->register_at("Mine.md")->deleted);
}

TEST_F(PeerDeletes, AnUndecodableRegisterEndsThePassAtItsPath) {
  a->put_local(reg_of("A.md", kP, kMid, kOwn, true));
  a->write_note("A.md", "a\n");
  const std::vector<std::uint8_t> junk{0xee, 0x01};
  // Written with plain SQL because put_local takes a PageRegister, which leaves no way to store a
  // blob that does not decode.
  sql("INSERT INTO sync_page_registers (path, blob) VALUES (?1, ?2)", {std::string_view("M.md"), detail::blob(junk)});
  a->put_local(reg_of("Z.md", kR, kMid, kOwn, true));
  a->write_note("Z.md", "z\n");
  auto ran = run();
  // Unlike a bad note file, which costs one item, a bad register makes the whole run return an
  // error.
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().message().find("corrupt local register for M.md: ") != std::string::npos)
      << ran.error().message();
  EXPECT_FALSE(a->register_at("A.md")->deleted);  // before it in path order: handled
  EXPECT_TRUE(a->register_at("Z.md")->deleted);   // after it: waits for the next pass
}

TEST_F(PeerDeletes, AFileEditedWhileItsBytesWerePublishedIsNotTrashed) {
  a->put_local(reg_of("Old.md", kP, kMid, kPeer, true));
  a->put_mapping(kP, "old\n");
  // The file differs from the mapped "old\n", so there are bytes to publish before any trashing,
  // and that gives the relay a request to hold.
  a->write_note("Old.md", "old, edited once\n");
  // Placed before the thread starts; otherwise the push could get through before the hold exists.
  const auto hold = relay.hold("POST", "/sync");
  testing::LogCapture log;
  Result<void> ran;
  // The pass blocks on the held request, so it needs its own thread. Its result is read only after
  // join.
  std::thread pass([&] { ran = run(); });
  // Once the request is held, the next write is certain to land between publishing and trashing.
  // This is EXPECT and not ASSERT because an early return would destroy a joinable thread and
  // terminate the process.
  EXPECT_EQ(relay.wait_held(hold), "held");
  a->write_note("Old.md", "old, edited twice\n");
  // Must come before join, which would otherwise wait for a pass stuck on the held request.
  relay.release(hold);
  pass.join();
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(a->read_note("Old.md"), "old, edited twice\n");
  EXPECT_TRUE(trashed("Old").empty());
  EXPECT_EQ(log.count("the file changed while the peer delete was published; not trashed, left for the next round "
                      "to re-ingest"),
            1u);
  // The first edit reached the relay before the file changed.
  bool pushed = false;
  for (const auto& e : relay.log()) pushed = pushed || (e.method == "POST" && e.target == "/sync");
  EXPECT_TRUE(pushed);
}

}  // namespace
}  // namespace tovel::sync
