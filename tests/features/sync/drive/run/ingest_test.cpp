// Page ingest on one device whose notes were written through the note-file operations, and, for
// pages that already live on the relay, a second device that put their frames and snapshot there.
#include <gtest/gtest.h>

#include "components/sync_mappings/mapping.hpp"
#include "components/sync_mappings/project.hpp"
#include "features/sync/db/baselines.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/projection.hpp"
#include "ingest_rig.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using ingest_test::Device;
using ingest_test::kLocal;
using ingest_test::Peer;

// The whole message with its "sync error: " prefix; a page failure's detail lacks that prefix, so
// the test cuts it off before comparing.
constexpr std::string_view kWaiting =
    "sync error: note notes/x.md: the relay has changes for this note but not its starting point. Waiting for "
    "another device to send it";

// The text the device's own state of the page projects to now.
std::string projected(Device& d, const PageId& page) {
  // Projects from the resident state and the stored mapping, never from the file, so a match shows
  // that the edit really reached the page's state. The bracketed markers make a missing state fail
  // the comparison visibly.
  auto state = d.resident(page);
  auto mapping = d.mapping(page);
  if (!state || !mapping) return "<nothing>";
  auto text = sync_mappings::project_page(state->engine, mapping->heritage);
  return text ? text->text : "<unprojectable>";
}

std::size_t own_frames(Device& d, const PageId& page) {
  // Counts by actor, because the store's list for a page may also hold frames of other devices.
  std::size_t n = 0;
  for (const auto& f : d.frames(page)) n += f.actor == d.context->device_actor ? 1 : 0;
  return n;
}

// Follows one note through three ingests: seed and first edit, no change, then a second edit. The
// seed has to come from the birth revision; had it come from the current text, there would be no
// difference left to send and no own frames.
TEST(PageIngest, ANewNoteSeedsFromItsBirthAndCommitsTheEditAsOwnFrames) {
  Device d;
  d.create("notes/x.md", "# Plan\n");
  d.save("notes/x.md", "# Plan\n\n- milk\n");
  const PageId page = d.page_for("notes/x.md");
  d.work.registered_pages.insert(page);

  ASSERT_TRUE(d.ingest("notes/x.md"));
  EXPECT_EQ(d.seed_text(page), "# Plan\n") << "the shared history starts from the created text";
  EXPECT_GT(own_frames(d, page), 0u) << "the added line travels as this device's edit";
  EXPECT_EQ(projected(d, page), "# Plan\n\n- milk\n");
  EXPECT_TRUE(d.work.owed_snapshots.contains(page));
  EXPECT_EQ(d.page_map().at("notes/x.md"), fnv1a64("# Plan\n\n- milk\n"));
  EXPECT_TRUE(d.work.page_failures.empty());

  // Nothing changed since: the next ingest adds no frame and owes nothing new.
  const std::size_t before = own_frames(d, page);
  // Clears the owed snapshot of the first ingest, so the check below sees only what the second one
  // adds. The page map in `pass` is kept.
  d.work = RoundState{};
  ASSERT_TRUE(d.ingest("notes/x.md"));
  EXPECT_EQ(own_frames(d, page), before);
  EXPECT_FALSE(d.work.owed_snapshots.contains(page));

  // A later save is one more edit on top.
  d.save("notes/x.md", "# Plan\n\n- milk\n- eggs\n");
  ASSERT_TRUE(d.ingest("notes/x.md"));
  // `before` was counted after the first edit, so a larger number can only come from the new save.
  EXPECT_GT(own_frames(d, page), before);
  EXPECT_EQ(projected(d, page), "# Plan\n\n- milk\n- eggs\n");
  EXPECT_EQ(d.page_map().at("notes/x.md"), fnv1a64("# Plan\n\n- milk\n- eggs\n"));
}

// Runs each reason for leaving a page alone on a fresh Device. Ingest has to succeed without
// recording a failure, create no frames and owe no snapshot; the cases differ in whether the
// file's hash enters the page map and whether the page is marked for repair.
TEST(PageIngest, PagesThatMustNotBeCommittedAreLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(Device&, const PageId&)> arrange;
    bool registered = true;              // the path has a page id
    // A file that is missing for a registered page still gets an entry, the hash of empty content,
    // whereas a tombstoned page gets none.
    std::optional<std::uint64_t> mapped;  // the page map's entry, none: no entry
    bool repair = false;
    std::size_t frames = 0;
  };
  const std::string text = "# Plan\n\n- milk\n";
  const std::vector<Case> cases = {
      {"a path without a page id", [&](Device& d, const PageId&) { d.create("notes/x.md", text); }, false,
       std::nullopt},
      {"a tombstoned page",
       [&](Device& d, const PageId& p) {
         d.create("notes/x.md", text);
         // The file stays on disk beside the tombstone, so the test shows that the register
         // decides and not the presence of the file.
         d.put_register("notes/x.md", p, true);
       },
       true, std::nullopt},
      {"a registered page whose file is missing", [](Device&, const PageId&) {}, true, kEmptyContentHash},
      {"a page with a pending adoption",
       [&](Device& d, const PageId& p) {
         d.create("notes/x.md", text);
         sync_mappings::PageMapping m;
         // The adoption is stored with 42, a number not taken from the file's text, and the page
         // is held for the pending answer all the same.
         ASSERT_TRUE(store_adopted_baseline(d.sync, kLocal, p, sync_mappings::encode_mapping_baseline(m), 42));
         // Added so that the check for `onboarding_pages` below means something: ingest has to
         // take the page out of that set and put it into `repair_pages`.
         d.work.onboarding_pages.insert(p);
       },
       true, fnv1a64(text), true},
      {"a page with a path-reuse question",
       [&](Device& d, const PageId& p) {
         d.create("notes/x.md", text);
         ASSERT_TRUE(ask_identity_question(d.sync, kLocal, "notes/x.md", p));
       },
       true, fnv1a64(text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    PageId page{};
    if (c.registered) {
      // In the unregistered case the arrange step ignores `page` and the frame check at the end is
      // skipped.
      page = d.page_for("notes/x.md");
      d.work.registered_pages.insert(page);
    }
    c.arrange(d, page);
    ASSERT_TRUE(d.ingest("notes/x.md"));
    if (c.mapped) {
      EXPECT_EQ(d.page_map().at("notes/x.md"), *c.mapped);
    } else {
      EXPECT_TRUE(d.page_map().empty());
    }
    EXPECT_EQ(d.work.repair_pages.contains(page), c.repair);
    EXPECT_FALSE(d.work.onboarding_pages.contains(page));
    EXPECT_TRUE(d.work.owed_snapshots.empty());
    EXPECT_TRUE(d.work.page_failures.empty());
    if (c.registered) {
      EXPECT_EQ(d.frames(page).size(), c.frames);
    }
  }
}

// Separates seeding from editing. The first ingest finds the file equal to its birth, so it stores
// a mapping and no frames; the second has a stored mapping and a changed file, so it makes frames
// and owes no new snapshot.
TEST(PageIngest, APageWithAMappingCommitsTheFilesEdit) {
  Device d;
  d.create("notes/x.md", "# Plan\n");
  const PageId page = d.page_for("notes/x.md");
  d.work.registered_pages.insert(page);
  ASSERT_TRUE(d.ingest("notes/x.md"));
  ASSERT_TRUE(d.mapping(page));
  EXPECT_EQ(own_frames(d, page), 0u) << "the seed is the baseline, nothing to send yet";

  // An outside edit in a later round: the stored mapping takes it, without asking the relay.
  d.put("notes/x.md", "# Plan\n\nbuy bread\n");
  // The new state no longer lists the page as registered, and no relay is seated, so this ingest
  // depends on the stored mapping alone.
  d.work = RoundState{};
  ASSERT_TRUE(d.ingest("notes/x.md"));
  EXPECT_GT(own_frames(d, page), 0u);
  EXPECT_EQ(projected(d, page), "# Plan\n\nbuy bread\n");
  EXPECT_FALSE(d.work.owed_snapshots.contains(page));
}

// Covers two faults tied to one page, one in the file's bytes and one in the stored register. Each
// must be logged once, recorded with its path and held back, while the call itself succeeds so
// that other pages can go on.
TEST(PageIngest, APageThatCannotBeReadFailsOnlyItsPage) {
  struct Case {
    std::string name;
    std::function<void(Device&, const PageId&)> arrange;
    // Only the start is compared, because the rest of the detail comes from the decoder.
    std::string detail_start;
  };
  const std::vector<Case> cases = {
      {"a file that is not utf-8", [](Device& d, const PageId&) { d.put("notes/x.md", "# Plan\n\xff\xfe\n"); },
       "page file notes/x.md is not utf-8: "},
      {"a register that does not decode",
       [](Device& d, const PageId&) {
         // The file is valid here, so the failure can only come from the register.
         d.put("notes/x.md", "# Plan\n");
         (void)d.sync.write(kLocal, [](sqlite::Connection& conn) {
           // Written by SQL because `put_register` goes through the encoder and so cannot produce
           // a blob that fails to decode.
           return conn.exec("INSERT OR REPLACE INTO sync_page_registers (path, blob) VALUES ('notes/x.md', x'ff00')");
         });
       },
       "corrupt local register for notes/x.md: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    const PageId page = d.page_for("notes/x.md");
    d.work.registered_pages.insert(page);
    c.arrange(d, page);
    testing::LogCapture logs;
    ASSERT_TRUE(d.ingest("notes/x.md"));
    EXPECT_EQ(logs.count("page ingest failed; continuing with the rest"), 1u) << logs.text();
    ASSERT_EQ(d.work.page_failures.size(), 1u);
    EXPECT_EQ(d.work.page_failures[0].path, "notes/x.md");
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(d.work.page_failures[0].detail.rfind(c.detail_start, 0), 0u) << d.work.page_failures[0].detail;
    EXPECT_TRUE(d.work.held_back_paths.contains("notes/x.md"));
    EXPECT_FALSE(d.mapping(page));
    // No hash is kept for a page that failed, so the map does not claim that its content was taken
    // in.
    EXPECT_TRUE(d.page_map().empty());
  }
}

TEST(PageIngest, ARoundWithoutAHistoryStoreSeedsFromTheCurrentBytes) {
  Device d;
  d.create("notes/x.md", "# Plan\n");
  d.save("notes/x.md", "# Plan\n\n- milk\n");
  // The revisions exist on disk, but the round cannot reach them, so the birth text "# Plan" is
  // unavailable and the seed is the current text with the milk line.
  d.in.history = nullptr;
  const PageId page = d.page_for("notes/x.md");
  d.work.registered_pages.insert(page);
  testing::LogCapture logs;
  ASSERT_TRUE(d.ingest("notes/x.md"));
  EXPECT_EQ(logs.count("no revision store on this round: the page seeds from its current bytes, so a peer holding "
                       "the same file will surface an adopt decision"),
            1u);
  EXPECT_EQ(d.seed_text(page), "# Plan\n\n- milk\n");
  // Seed and file are the same text, so there is no edit to send. With the history present, the
  // same two writes give own frames.
  EXPECT_EQ(own_frames(d, page), 0u);
  EXPECT_TRUE(d.work.owed_snapshots.contains(page));
}

TEST(PageIngest, ARoundScopedFailureEndsTheRound) {
  Device d;
  d.create("notes/x.md", "# Plan\n");
  d.work.registered_pages.insert(d.page_for("notes/x.md"));
  // The resident pages are shared by the whole round, so losing their lock is no single page's
  // fault: ingest returns the error and records neither a page failure nor a held-back path.
  d.state.poison_part_for_test("resident");
  testing::LogCapture logs;
  auto result = d.ingest("notes/x.md");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sync error: sync-state lock poisoned");
  EXPECT_EQ(logs.count("round-scoped failure in ingest; aborting the round"), 1u) << logs.text();
  EXPECT_TRUE(d.work.page_failures.empty());
  EXPECT_TRUE(d.work.held_back_paths.empty());
}

// A never-synced page: this device asks the relay, where the other device may have put it first.
struct TwoDevices : ::testing::Test {
  // Declared before `relay`, whose database lies in this directory, so that the relay is gone
  // before the directory is destroyed.
  testing::TempDir dir{"tovel-ingest-relay"};
  test_relay::TestRelay relay{dir.path() / "relay.db"};
  std::int64_t account = relay.create_account("a@example.com").id;
  Device b;
  std::unique_ptr<Peer> a;
  PageId page{};

  void SetUp() override {
    b.sit_at(relay, account);
    a = std::make_unique<Peer>(relay, account, b.clock);
    // The id is stored but not added to `registered_pages`, which is what makes the first ingest
    // ask the relay about the page.
    page = b.page_for("notes/x.md");
  }
  // Empty when no adoption is pending. A failed lookup throws, so `EXPECT_FALSE(adoption())`
  // cannot succeed because of a read error.
  std::optional<std::uint64_t> adoption() {
    auto hash = adopted_hash(b.sync, kLocal, page);
    if (!hash) throw std::runtime_error(hash.error().message());
    return *hash;
  }
};

TEST_F(TwoDevices, TheRelaysSnapshotEqualToTheFileIsAPlainBaseline) {
  a->push(page, {Peer::frame(page, 1)}, "# Plan\n\n- milk\n");
  b.put("notes/x.md", "# Plan\n\n- milk\n");
  ASSERT_TRUE(b.ingest("notes/x.md"));
  // The streamed detail is evaluated only if the check fails, and then the list has an entry, so
  // indexing it is sound.
  EXPECT_TRUE(b.work.page_failures.empty()) << b.work.page_failures[0].detail;
  EXPECT_EQ(b.seed_text(page), "# Plan\n\n- milk\n");
  EXPECT_FALSE(adoption());
  EXPECT_TRUE(b.work.repair_pages.contains(page));
  EXPECT_FALSE(b.work.owed_snapshots.contains(page));
  // The snapshot became the seed and the file equals it, so there is nothing of this device's to
  // send.
  EXPECT_EQ(own_frames(b, page), 0u);
  EXPECT_EQ(b.page_map().at("notes/x.md"), fnv1a64("# Plan\n\n- milk\n"));
}

// The relay says milk and the file says bread. The relay's text becomes the seed, the file keeps
// its bytes, and the hash of the file's text is stored with the pending question. Until that is
// answered, the difference must not go out as this device's edit, hence no own frames.
TEST_F(TwoDevices, AFileThatDiffersFromTheSnapshotIsAdoptedOverAndNothingIsOverwritten) {
  a->push(page, {Peer::frame(page, 1)}, "# Plan\n\n- milk\n");
  b.put("notes/x.md", "# Plan\n\n- bread\n");
  ASSERT_TRUE(b.ingest("notes/x.md"));
  EXPECT_EQ(b.seed_text(page), "# Plan\n\n- milk\n");
  EXPECT_EQ(adoption(), fnv1a64("# Plan\n\n- bread\n")) << "the user is asked";
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_adoptions"), 1);
  EXPECT_EQ(b.read("notes/x.md"), "# Plan\n\n- bread\n");
  EXPECT_TRUE(b.work.repair_pages.contains(page));
  EXPECT_EQ(own_frames(b, page), 0u);
}

TEST_F(TwoDevices, AFileThatIsThisDevicesOwnBirthTakesTheSnapshotWithoutAQuestion) {
  a->push(page, {Peer::frame(page, 1)}, "# Plan\n\n- milk\n");
  // `create` records a birth revision and nothing was saved since, so the file holds no edit that
  // a question would have to protect. Writing the same bytes with `put` would leave no birth to
  // recognise.
  b.create("notes/x.md", "# Plan\n");
  ASSERT_TRUE(b.ingest("notes/x.md"));
  EXPECT_EQ(b.seed_text(page), "# Plan\n\n- milk\n");
  EXPECT_FALSE(adoption());
  EXPECT_TRUE(b.work.repair_pages.contains(page));
}

// A rejoin discarded the store that knew these pages: a file still holding what that copy last
// confirmed at its path takes the relay's page without a question; one edited since is asked about.
TEST_F(TwoDevices, AFileStillHoldingWhatTheLeftCopyConfirmedTakesTheRelaysPage) {
  constexpr std::string_view kConfirmed = "# Plan\n\n- bread\n";
  struct Case {
    const char* path;
    std::string_view file;
    bool asked;
  };
  const Case cases[] = {
      {"unedited.md", kConfirmed, false},
      {"edited.md", "# Plan\n\n- bread\n- jam\n", true},
  };
  std::map<std::string, std::uint64_t, std::less<>> left;
  // Both paths are recorded with the hash of the confirmed text. Only unedited.md still matches
  // it; edited.md has gained the jam line, so its hash differs and the user is asked.
  for (const Case& c : cases) left.emplace(c.path, content_hash(kConfirmed));
  // Has to be set before the ingests below, which compare each file with the hash recorded here
  // for its path.
  ASSERT_TRUE(b.state.mark_lineage_adopted(kLocal, left));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PageId p = b.page_for(c.path);
    a->push(p, {Peer::frame(p, 1)}, "# Plan\n\n- milk\n");
    b.put(c.path, c.file);
    ASSERT_TRUE(b.ingest(c.path));
    EXPECT_EQ(b.seed_text(p), "# Plan\n\n- milk\n");
    auto adopted = adopted_hash(b.sync, kLocal, p);
    ASSERT_TRUE(adopted);
    // Checks only whether a question exists. Seed and file are the same in kind for both cases,
    // since neither case writes to the file.
    EXPECT_EQ(adopted->has_value(), c.asked);
    EXPECT_EQ(b.read(c.path), c.file) << "nothing is written here";
  }
}

// With frames but no snapshot the device has no starting point, and seeding from its own file
// would begin a second, unrelated history. The page has to fail in the same way in each round
// until the snapshot arrives, and then seed normally.
TEST_F(TwoDevices, FramesWithoutASnapshotWaitForTheOtherDeviceInEveryRound) {
  a->push(page, {Peer::frame(page, 1)}, std::nullopt);
  b.put("notes/x.md", "# Plan\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Without a fresh state the path would still be held back and the first round's failure would
    // be counted again.
    b.work = RoundState{};
    ASSERT_TRUE(b.ingest("notes/x.md"));
    ASSERT_EQ(b.work.page_failures.size(), 1u);
    EXPECT_EQ(b.work.page_failures[0].detail, kWaiting.substr(std::string_view("sync error: ").size()));
    EXPECT_TRUE(b.work.held_back_paths.contains("notes/x.md"));
    EXPECT_FALSE(b.mapping(page));
  }
  // Sends no frames, only the missing snapshot; the frame pushed earlier is still on the relay.
  a->push(page, {}, "# Plan\n");
  b.work = RoundState{};
  ASSERT_TRUE(b.ingest("notes/x.md"));
  EXPECT_TRUE(b.work.page_failures.empty());
  EXPECT_EQ(b.seed_text(page), "# Plan\n");
  EXPECT_TRUE(b.work.repair_pages.contains(page));
}

TEST_F(TwoDevices, APageTheRelayNeverSawSeedsFromItsBirthAndIsOwedASnapshot) {
  b.create("notes/x.md", "# Plan\n");
  b.save("notes/x.md", "# Plan\n\n- milk\n");
  ASSERT_TRUE(b.ingest("notes/x.md"));
  EXPECT_TRUE(b.work.page_failures.empty());
  EXPECT_EQ(b.seed_text(page), "# Plan\n");
  EXPECT_GT(own_frames(b, page), 0u);
  EXPECT_TRUE(b.work.owed_snapshots.contains(page));
  // Repair marks pages that started from the relay's snapshot. This one started from its own
  // birth, so it owes the relay a snapshot instead.
  EXPECT_FALSE(b.work.repair_pages.contains(page));
  // One exchange for the page, targeted, asking for its snapshot.
  std::size_t exchanges = 0;
  // Adds one for each logged request to /sync whose body asks for a snapshot. Other traffic is
  // left out, and a second request for the same page would make the total 2.
  for (const auto& e : relay.log()) exchanges += e.target == "/sync" && e.body.find("\"want_snapshot\":true") != std::string::npos;
  EXPECT_EQ(exchanges, 1u);
}

TEST_F(TwoDevices, ASnapshotThisDeviceCannotOpenFailsThePage) {
  // Sealed with fill 0x44 while the device holds 0x33, so the relay stores and serves it but
  // opening it fails.
  a->push(page, {Peer::frame(page, 1)}, "# Plan\n", 0x44);
  b.put("notes/x.md", "# Plan\n");
  ASSERT_TRUE(b.ingest("notes/x.md"));
  ASSERT_EQ(b.work.page_failures.size(), 1u);
  EXPECT_EQ(b.work.page_failures[0].detail, "relay served an unreadable page snapshot");
  EXPECT_FALSE(b.mapping(page));
  // Neither a mapping nor a question may remain: the device does not know the relay's text, so it
  // has nothing to seed from or to ask about.
  EXPECT_FALSE(adoption());
}

TEST(LocalIngestLeg, WalksTheRegisteredPathsNotHeldBack) {
  Device d;
  d.create("a.md", "# A\n");
  d.create("b.md", "# B\n");
  for (const char* path : {"a.md", "b.md"}) d.work.registered_pages.insert(d.page_for(path));
  // Stands for a path that failed earlier in the round; the leg must skip it and still take b.md.
  d.work.held_back_paths.insert("a.md");
  std::size_t boundaries = 0;
  d.in.hooks.boundary = [&] { ++boundaries; };
  auto flow = ingest_registered_pages(*d.context, d.work, d.pass, d.fetch);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, LegFlow::GoOn);
  EXPECT_FALSE(d.mapping(*page_id_for_path(d.sync, kLocal, "a.md").value()));
  EXPECT_TRUE(d.mapping(*page_id_for_path(d.sync, kLocal, "b.md").value()));
  EXPECT_EQ(d.page_map().size(), 1u);
  // Two pages have ids but one was held back, so the hook runs once, for b.md only.
  EXPECT_EQ(boundaries, 1u);
}

TEST(LocalIngestLeg, StopsWhenTheVaultWasReplaced) {
  Device d;
  d.create("a.md", "# A\n");
  d.create("b.md", "# B\n");
  for (const char* path : {"a.md", "b.md"}) d.work.registered_pages.insert(d.page_for(path));
  VaultId other;
  other.fill(0x77);
  // Changed after the Device built its context, so the context still names the former vault and
  // the leg can notice the difference only by reading the store.
  ASSERT_TRUE(store_vault_id(d.sync, kLocal, other));
  testing::LogCapture logs;
  auto flow = ingest_registered_pages(*d.context, d.work, d.pass, d.fetch);
  // A replaced vault is no error: the call returns a value, and that value is Stop.
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, LegFlow::Stop);
  EXPECT_EQ(logs.count("vault lineage replaced mid-round"), 1u);
  EXPECT_EQ(d.page_map().size(), 1u) << "the first page, then the boundary";
}

// Edits of resident pages are worked out side by side before their turns: a leg that stops after
// its first page leaves the others' edits unstored, and the next leg stores every one of them,
// taking the pages again from the store rather than from states that had already moved on.
TEST(LocalIngestLeg, EditsWorkedOutForPagesTheLegDidNotReachAreStoredByTheNext) {
  Device d;
  const std::vector<std::string> paths = {"a.md", "b.md", "c.md", "d.md"};
  std::vector<PageId> pages;
  for (const auto& path : paths) {
    d.create(path, "# " + path + "\n");
    pages.push_back(d.page_for(path));
    d.work.registered_pages.insert(pages.back());
  }
  // Gives each page a mapping and a resident state, which the next leg needs before it can work
  // out edits ahead of their turns.
  ASSERT_TRUE(ingest_registered_pages(*d.context, d.work, d.pass, d.fetch));
  std::vector<std::size_t> before;
  for (const PageId& page : pages) before.push_back(own_frames(d, page));
  for (const auto& path : paths) d.save(path, "# " + path + "\n\n- edited\n");

  // Kept so that the vault's own id can be put back for the third leg.
  auto synced = d.sync.stored_vault_id(kLocal);
  ASSERT_TRUE(synced && *synced);
  VaultId other;
  other.fill(0x77);
  ASSERT_TRUE(store_vault_id(d.sync, kLocal, other));
  d.work = RoundState{};
  d.pass = PassData{};
  auto stopped = ingest_registered_pages(*d.context, d.work, d.pass, d.fetch);
  ASSERT_TRUE(stopped) << stopped.error().message();
  ASSERT_EQ(*stopped, LegFlow::Stop);
  EXPECT_GT(own_frames(d, pages[0]), before[0]);
  // The later pages may already have had their edits worked out in memory, but the stop came
  // before their turns, so the store must hold exactly what it held before.
  for (std::size_t i = 1; i < pages.size(); ++i) EXPECT_EQ(own_frames(d, pages[i]), before[i]) << paths[i];

  ASSERT_TRUE(store_vault_id(d.sync, kLocal, **synced));
  // Only the round's working data is replaced. The resident states stay, so this leg would show it
  // if it went on from one that had run ahead of the store.
  d.work = RoundState{};
  d.pass = PassData{};
  auto flow = ingest_registered_pages(*d.context, d.work, d.pass, d.fetch);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, LegFlow::GoOn);
  EXPECT_TRUE(d.work.page_failures.empty());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_GT(own_frames(d, pages[i]), before[i]);
    auto mapping = d.mapping(pages[i]);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(sync_mappings::base_text(mapping->base), "# " + paths[i] + "\n\n- edited\n");
    // The stored frames are the ones the state holds: none minted twice, none the store lacks.
    std::vector<std::uint64_t> seqs;
    for (const auto& f : d.frames(pages[i])) {
      if (f.actor == d.context->device_actor) seqs.push_back(f.seq);
    }
    // Own frames must run 1, 2, 3 with no gap and no repeat: an edit minted twice would leave a
    // number missing or doubled.
    for (std::size_t k = 0; k < seqs.size(); ++k) EXPECT_EQ(seqs[k], k + 1);
    auto state = d.resident(pages[i]);
    ASSERT_TRUE(state);
    // Ties memory to the store: with two stored frames the next number must be 3. A higher one
    // would mean that the state counts frames which were never stored.
    EXPECT_EQ(state->next_seq, seqs.size() + 1);
  }
}

}  // namespace
}  // namespace tovel::sync
