// Writing a page's projection into its note file, and the two-device road from one note to another.

#include <gtest/gtest.h>

#include "components/sync_mappings/project.hpp"
#include "components/sync_protocol/registry.hpp"
#include "features/sync/db/projection.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/db/transition_intents.hpp"
#include "kernel/fs/fs.hpp"
#include "page_support.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::ProjectionOutcome;
// Device numbers double as actor ids: kPeer is the one expected in `authors` and in the frontier
// once the peer's frames are taken in.
constexpr std::uint64_t kOwn = 2;
constexpr std::uint64_t kPeer = 1;
const std::string_view kVault = Device::kVault;
constexpr std::string_view kPath = "notes/page.md";

// One call of the history callback. Path and bytes are owned strings because the callback is
// handed views, which need not outlive the call.
struct Captured {
  std::string path;
  std::vector<std::uint64_t> authors;
  std::string bytes;
};

// Inserts a register straight into the table, without minting, so the vault clock and
// page_registry stay as they were. An ASSERT in a helper returns from the helper alone; the
// calling test would run on after a failed insert.
void put_register(sync::SyncDb& db, std::string_view path, bool deleted, const PageId& page) {
  const Bytes blob = sync_protocol::encode_page_register(
      sync_protocol::PageRegister{{5, 0}, kPeer, deleted, page, std::string(path)});
  auto r = db.write(kVault, [&](sqlite::Connection& conn) -> Result<void> {
    return sync::detail::execute(conn, "INSERT INTO sync_page_registers (path, blob) VALUES (?1, ?2)",
                                 {path, std::span<const std::uint8_t>(blob)});
  });
  ASSERT_TRUE(r) << r.error().message();
}

// This device holds "hello\n" in its note; the peer's edit to "hello!\n" has been taken in.
struct Received {
  Device peer{kPeer, page_id(0x22)};
  Device own{kOwn, page_id(0x22)};
  FileWriteLock lock;
  std::vector<Captured> captured;
  // The callback holds `this`, so a Received has to stay where it was constructed: a copy would
  // still append to the captured list of the first object.
  sync::HistoryCapture history = [this](std::string_view, std::string_view path,
                                        const std::vector<std::uint64_t>& authors, std::string_view bytes) {
    captured.push_back(Captured{std::string(path), authors, std::string(bytes)});
  };

  // Both devices start from the same text on the same page id, then the peer alone edits. Its
  // outbox is passed on as if downloaded, so own's engine holds "hello!\n" while nothing has been
  // projected yet. A failure is reported with EXPECT, since ASSERT returns from the function and
  // cannot be used in a constructor.
  Received() {
    peer.commit("hello\n");
    own.commit("hello\n");
    peer.commit("hello!\n");
    RecordingAdopter adopter;
    sync::PageDrainGuard guard;
    sync::PageResult result;
    result.download = peer.state->outbox;
    auto r = sync::store_frames(adopter.hooks(), own.db(), *own.state, own.key, kVault, guard, std::move(result),
                                "cursor");
    EXPECT_TRUE(r) << r.error().message();
    // Creates the directory but not the note, so each test decides whether a file exists before it
    // projects.
    std::filesystem::create_directories(own.note_path().parent_path());
  }
  // Runs one projection of own's page. `expected` is the hash of the bytes the caller believes are
  // in the note, and a mismatch gives Stale. Without history an empty callback is passed, and a
  // null baseline makes the projection read the stored one. The target keeps a pointer to the
  // baseline, so the bytes must live until the call returns.
  Result<ProjectionOutcome> project(std::uint64_t expected, bool skip_checks = false, bool with_history = true,
                                    const Bytes* baseline = nullptr) {
    const sync::ProjectionTarget target{kVault, kPath, own.note_path(), expected, skip_checks, baseline};
    return sync::project_page_to_file(*own.state, lock, own.db(), own.exhaustion(),
                                      with_history ? history : sync::HistoryCapture{}, target);
  }
  // Gives no value for a missing file, which lets a test compare directly with the optional
  // content it started from.
  std::optional<std::string> note() {
    auto bytes = read_file_if_present(own.note_path());
    EXPECT_TRUE(bytes);
    return *bytes;
  }
  // Returns the stored baseline in its encoded form, so that comparing two readings shows whether
  // the row changed. The page must already have one, which the commits in the constructor see to.
  Bytes baseline() {
    auto b = own.db().page_baseline(kVault, own.page);
    EXPECT_TRUE(b && *b);
    return **b;
  }
};

TEST(SyncProjection, TheContentHashIsFnv1a) {
  EXPECT_EQ(sync::content_hash(""), 0xcbf29ce484222325ULL);
  // One round of the 64-bit hash: the offset basis 0xcbf29ce484222325 is XORed with 0x61 and
  // multiplied by the prime 0x100000001b3, modulo 2^64. The values are fixed here because callers
  // compare such hashes to decide whether a note may be overwritten.
  EXPECT_EQ(sync::content_hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(sync::content_hash("foobar"), 0x85944171f73967e8ULL);
}

// Each row sets up a file, a register and an intent, projects once, and then checks the note, the
// authors, the baseline and the history together. An outcome is thus tied to its side effects and
// not just to its name.
TEST(SyncProjection, OutcomesFollowTheFileTheRegisterAndTheIntents) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    bool expected_matches = true;     // else the expected hash is of other bytes
    bool tombstone = false;
    // Run as raw SQL against the store, so a row can stand an intent of a chosen kind at a chosen
    // path.
    std::optional<std::string> intent_sql;
    bool skip_checks = false;
    bool with_history = true;
    ProjectionOutcome outcome;
    bool live_register = false;  // the path's register stands and is no tombstone
  };
  // A tombstone at the path skips the projection unless skip_checks is set. An intent blocks when
  // the note's path is either its source or its destination, and one between two other paths does
  // not. A live register changes neither answer.
  const Case cases[] = {
      {"file equal", "hello!\n", true, false, {}, false, true, ProjectionOutcome::Unchanged},
      {"file edited meanwhile", "hello\n", false, false, {}, false, true, ProjectionOutcome::Stale},
      {"old file", "hello\n", true, false, {}, false, true, ProjectionOutcome::Written},
      {"missing file", std::nullopt, true, false, {}, false, true, ProjectionOutcome::Written},
      {"missing file, other hash", std::nullopt, false, false, {}, false, true, ProjectionOutcome::Stale},
      {"tombstone", "hello\n", true, true, {}, false, true, ProjectionOutcome::Skipped},
      {"tombstone, skip checks", "hello\n", true, true, {}, true, true, ProjectionOutcome::Written},
      {"intent at path", "hello\n", true, false,
       "INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('notes/page.md', 'delete', NULL)", false, true,
       ProjectionOutcome::Skipped},
      {"intent to path", "hello\n", true, false,
       "INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('old.md', 'rename', 'notes/page.md')", false,
       true, ProjectionOutcome::Skipped},
      {"live register, intent at path", "hello\n", true, false,
       "INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('notes/page.md', 'delete', NULL)", false, true,
       ProjectionOutcome::Skipped, true},
      {"live register, intent elsewhere", "hello\n", true, false,
       "INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('a.md', 'rename', 'b.md')", false, true,
       ProjectionOutcome::Written, true},
      {"tombstone, intent at path", "hello\n", true, true,
       "INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('notes/page.md', 'delete', NULL)", false, true,
       ProjectionOutcome::Skipped},
      {"intent elsewhere", "hello\n", true, false,
       "INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('a.md', 'rename', 'b.md')", false, true,
       ProjectionOutcome::Written},
      {"no history seam", "hello\n", true, false, {}, false, false, ProjectionOutcome::Written},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because a projection that lands clears the authors and may rewrite
    // the baseline and the note.
    Received t;
    if (c.file) write_file(t.own.note_path(), *c.file);
    // The tombstone flag decides what kind of register is stored, so a row sets at most one of the
    // two flags.
    if (c.tombstone || c.live_register) put_register(t.own.db(), kPath, c.tombstone, t.own.page);
    if (c.intent_sql) exec_on(t.own.db(), kVault, *c.intent_sql);
    // Must be read before projecting, as it is the reference for the outcomes that may not touch
    // the baseline.
    const Bytes before = t.baseline();
    // For a row without a file the hash is taken over the fallback of value_or. The row that
    // passes 42 for a missing file is Stale, so absence is checked against the expected hash as
    // well.
    const std::uint64_t expected = c.expected_matches ? sync::content_hash(c.file.value_or("")) : 42;
    auto outcome = t.project(expected, c.skip_checks, c.with_history);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, c.outcome);
    auto mapping = t.own.db().load_page_mapping(kVault, t.own.page);
    ASSERT_TRUE(mapping && *mapping);
    // Projects the engine again from the heritage now stored. If the projection landed, the stored
    // mapping must equal this result in full.
    auto projected = sync_mappings::project_page(t.own.state->engine, (*mapping)->heritage);
    ASSERT_TRUE(projected);
    // Unchanged counts as landed: the file already had the right bytes, so no write was needed,
    // but the authors are still cleared and the mapping is still brought up to date.
    const bool landed = c.outcome == ProjectionOutcome::Written || c.outcome == ProjectionOutcome::Unchanged;
    if (landed) {
      EXPECT_EQ(t.note(), std::optional<std::string>("hello!\n"));
      EXPECT_TRUE(t.own.state->authors.empty());
      EXPECT_EQ(**mapping, projected->mapping);
    } else {
      EXPECT_EQ(t.note(), c.file);
      // A projection that did not land keeps the peer as a pending author and leaves the baseline
      // alone, so a later attempt can still credit the edit.
      EXPECT_EQ(t.own.state->authors, (std::set<std::uint64_t>{kPeer}));
      EXPECT_EQ(t.baseline(), before);
    }
    // History is captured for a real write alone. It receives the new bytes and the authors as
    // they stood before the projection cleared them, here {1}. Without a callback the note is
    // written all the same.
    if (c.outcome == ProjectionOutcome::Written && c.with_history) {
      ASSERT_EQ(t.captured.size(), 1u);
      EXPECT_EQ(t.captured[0].path, kPath);
      EXPECT_EQ(t.captured[0].authors, (std::vector<std::uint64_t>{kPeer}));
      EXPECT_EQ(t.captured[0].bytes, "hello!\n");
    } else {
      EXPECT_TRUE(t.captured.empty());
    }
  }
}

// Passing in a baseline may save a read but must not alter the result, so both ways are run side
// by side and compared.
TEST(SyncProjection, ABaselineTheCallerReadStandsForTheStoredOne) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    bool expected_matches;
    ProjectionOutcome outcome;
  };
  const Case cases[] = {
      {"file equal", "hello!\n", true, ProjectionOutcome::Unchanged},
      {"old file", "hello\n", true, ProjectionOutcome::Written},
      {"missing file", std::nullopt, true, ProjectionOutcome::Written},
      {"file edited meanwhile", "hello\n", false, ProjectionOutcome::Stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same page projected twice, once reading its baseline and once handed it.
    Received read, handed;
    std::vector<std::optional<std::string>> notes;
    std::vector<Bytes> stored;
    // The order matters to the comparisons below: index 0 is the device that reads its baseline,
    // index 1 the one that is handed it.
    for (Received* t : {&read, &handed}) {
      if (c.file) write_file(t->own.note_path(), *c.file);
      const Bytes before = t->baseline();
      const std::uint64_t expected = c.expected_matches ? sync::content_hash(c.file.value_or("")) : 42;
      // `before` is declared in the loop body, so the pointer stays valid for the whole call.
      auto outcome = t->project(expected, false, true, t == &handed ? &before : nullptr);
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(*outcome, c.outcome);
      notes.push_back(t->note());
      stored.push_back(t->baseline());
    }
    EXPECT_EQ(notes[0], notes[1]);
    // Equal stored bytes show that the handed route saves its new baseline just as the reading
    // route does. In the Stale row both are simply left as they were.
    EXPECT_EQ(stored[0], stored[1]);
    EXPECT_EQ(read.captured.size(), handed.captured.size());
    EXPECT_EQ(read.own.state->authors, handed.own.state->authors);
  }
  // The handed bytes are the ones decoded, and they fail as the stored ones would.
  Received t;
  write_file(t.own.note_path(), "hello\n");
  const Bytes good = t.baseline();
  // A single byte that does not decode as a mapping, while the stored baseline is still good. A
  // failure therefore proves that the handed bytes were the ones used.
  const Bytes corrupt{0x09};
  auto handed = t.project(sync::content_hash("hello\n"), false, true, &corrupt);
  ASSERT_FALSE(handed);
  EXPECT_TRUE(handed.error().message().starts_with("sync error: corrupt page mapping for page "))
      << handed.error().message();
  // The failed decode has to come before any write: neither the baseline nor the note may differ
  // afterwards.
  EXPECT_EQ(t.baseline(), good);
  EXPECT_EQ(t.note(), std::optional<std::string>("hello\n"));
  // Now the stored row gets the same bad byte and no baseline is handed in. The same device can be
  // used again because the failed call changed nothing, and the two messages must match word for
  // word.
  exec_on(t.own.db(), kVault, "UPDATE sync_baselines SET blob = X'09'");
  auto read = t.project(sync::content_hash("hello\n"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), handed.error().message());
}

// Follows an intent through its life with the real calls instead of raw SQL: it blocks while it
// stands and stops blocking once withdrawn.
TEST(SyncProjection, AStandingTransitionIntentHoldsTheProjectionOffItsPath) {
  Received t;
  write_file(t.own.note_path(), "hello\n");
  const std::vector<sync::Transition> moves{sync::Transition::move("old.md", std::string(kPath))};
  // The returned value is what identifies the standing intents; it is moved into the withdrawal
  // below and not used after that.
  auto stood = sync::stand_transition_intents(t.own.db(), kVault, moves);
  ASSERT_TRUE(stood) << stood.error().message();
  auto held = t.project(sync::content_hash("hello\n"));
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, ProjectionOutcome::Skipped);
  sync::withdraw_transition_intents(t.own.db(), kVault, std::move(*stood));
  // The expected hash is still the right one, since the skipped projection left "hello\n" in the
  // note. The same call now succeeds.
  auto written = t.project(sync::content_hash("hello\n"));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, ProjectionOutcome::Written);
}

// Each block damages its own Received in one way, so no refusal can hide behind another.
TEST(SyncProjection, RefusalsCarryTheirSentences) {
  {
    Received t;
    exec_on(t.own.db(), kVault, "INSERT INTO sync_page_registers (path, blob) VALUES ('notes/page.md', X'09')");
    auto r = t.project(sync::kEmptyContentHash);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("sync error: corrupt local register for notes/page.md: "))
        << r.error().message();
    // No note was created before the call, so a missing file here shows that the refusal came
    // before any write.
    EXPECT_FALSE(t.note());
  }
  {
    // The register is judged before the intents: a corrupt one fails even where an intent stands.
    Received t;
    exec_on(t.own.db(), kVault, "INSERT INTO sync_page_registers (path, blob) VALUES ('notes/page.md', X'09')");
    exec_on(t.own.db(), kVault,
            "INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('old.md', 'rename', 'notes/page.md')");
    auto r = t.project(sync::kEmptyContentHash);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("sync error: corrupt local register for notes/page.md: "))
        << r.error().message();
  }
  {
    Received t;
    // The heritage needed to project comes from the stored baseline. With the row gone the call
    // must fail with an error rather than project from nothing.
    exec_on(t.own.db(), kVault, "DELETE FROM sync_baselines");
    auto r = t.project(sync::kEmptyContentHash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync error: cannot project page notes/page.md without a seed heritage");
  }
  {
    Received t;
    // A state marked stale may no longer agree with the store, so projecting from it is refused
    // until it is reloaded, and no note appears.
    t.own.state->stale = true;
    auto r = t.project(sync::kEmptyContentHash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync error: this note's sync state must be reloaded after a failed write");
    EXPECT_FALSE(t.note());
  }
}

// This call refreshes the stored mapping from an engine without a note file being involved.
// Heritage and base are replaced by the new projection, while the floors are carried over from the
// stored mapping.
TEST(SyncProjection, RefreshingFromTheMappingKeepsTheStoredFloors) {
  Received t;
  // Without a baseline nothing is stored.
  Device empty(kOwn, page_id(0x55));
  // Succeeds although this device has committed nothing: a page without a baseline is passed over,
  // not treated as an error, and none is created for it.
  ASSERT_TRUE(sync::project_page_from_mapping(empty.db(), kVault, empty.page, t.own.state->engine));
  auto none = empty.db().page_baseline(kVault, empty.page);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto mapping = t.own.db().load_page_mapping(kVault, t.own.page);
  ASSERT_TRUE(mapping && *mapping);
  sync_mappings::PageMapping with_floors = **mapping;
  // Actor 9 is neither of the two devices, so this floor cannot come out of the projection. If it
  // is there afterwards, it was kept from the stored mapping.
  with_floors.floors[sync_engine::ActorId{9}] = sync_engine::Hlc{77, 3};
  ASSERT_TRUE(t.own.db().store_baseline(kVault, t.own.page, with_floors));
  ASSERT_TRUE(sync::project_page_from_mapping(t.own.db(), kVault, t.own.page, t.own.state->engine));
  // Computed from the same heritage that was stored, which gives the values expected for
  // everything but the floors.
  auto projected = sync_mappings::project_page(t.own.state->engine, with_floors.heritage);
  ASSERT_TRUE(projected);
  auto after = t.own.db().load_page_mapping(kVault, t.own.page);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->heritage, projected->mapping.heritage);
  EXPECT_EQ((*after)->base, projected->mapping.base);
  EXPECT_EQ((*after)->floors, with_floors.floors);
  EXPECT_FALSE(t.note());
}

// Runs the whole road with structured text: an insertion, edits inside lines and a nested item
// must all come out in the other note exactly as typed.
TEST(SyncTwoDevices, AnEditMadeOnOneDeviceReachesTheOthersNoteByteForByte) {
  const std::string birth = "# Title\n\n- one\n- two\n  - nested\n\nclosing words\n";
  const std::string edited = "# Title!\n\n- one\n- three\n- two\n  - nested deeper\n\nclosing words, more\n";
  Device a(kPeer, page_id(0x66));
  Device b(kOwn, page_id(0x66));
  a.commit(birth);
  a.commit(edited);
  ASSERT_FALSE(a.state->outbox.empty());
  // Both devices commit the same birth text on the same page id, so the peer's later edit applies
  // to a page b already has.
  b.commit(birth);
  std::filesystem::create_directories(b.note_path().parent_path());
  write_file(b.note_path(), birth);

  RecordingAdopter adopter;
  sync::PageDrainGuard guard;
  sync::PageResult result;
  result.download = a.state->outbox;
  auto taken = sync::store_frames(adopter.hooks(), b.db(), *b.state, b.key, kVault, guard, std::move(result), "cursor");
  ASSERT_TRUE(taken) << taken.error().message();
  FileWriteLock lock;
  // The hash is that of the birth text, because that is what b's note still holds; any other value
  // would make the projection Stale.
  const sync::ProjectionTarget target{kVault, kPath, b.note_path(), sync::content_hash(birth), false};
  auto written = sync::project_page_to_file(*b.state, lock, b.db(), b.exhaustion(), {}, target);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, ProjectionOutcome::Written);
  EXPECT_EQ(read_file(b.note_path()), edited);

  // After a restart the restored page projects to the same bytes.
  b.reopen();
  b.restore();
  // The note now holds the edited text, so the expected hash has to change with it.
  const sync::ProjectionTarget again{kVault, kPath, b.note_path(), sync::content_hash(edited), false};
  auto unchanged = sync::project_page_to_file(*b.state, lock, b.db(), b.exhaustion(), {}, again);
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_EQ(*unchanged, ProjectionOutcome::Unchanged);
  EXPECT_EQ(read_file(b.note_path()), edited);
  // next_seq is the number the next frame would take, so the last frame sent has next_seq - 1:
  // with next_seq at 3, b has taken in up to 2. The restored frontier has the peer's entry and no
  // other.
  EXPECT_EQ(b.state->frontier, vv({{kPeer, a.state->next_seq - 1}}));
}

}  // namespace
}  // namespace tovel::sync_testing
