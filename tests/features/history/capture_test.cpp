// Revision capture: the ceiling, the unchanged rule, identity marks, page
// resolution and revival, the plane and coordinate of each record.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "components/sync_protocol/history.hpp"
#include "coordinates_support.hpp"
#include "records_support.hpp"
#include "features/files/context.hpp"
#include "features/history/capture.hpp"
#include "features/history/db/pages.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::history {
namespace {

using testing::HistoryFixture;
using testing::kVaultId;
using testing::query_int;
using testing::query_text;
using testing::TestAccount;
using testing::TestRegistry;
using tovel::testing::LogCapture;

// Stored as an eight-byte blob with the high byte first, so records() shows it as
// 8000000000000005. Blobs compare byte by byte, which keeps the unsigned order that a signed SQL
// integer would lose.
constexpr std::uint64_t kActor = 0x8000000000000005u;  // high bit set: unsigned order matters
constexpr HistoryPlane kRoot{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One history record as a test sees it. plane, actor and page are upper-case hex. shared is 0 for
// a record waiting to be published and 2 for one that stays local. nonce_len is 0 without a nonce,
// and utf8 is -1 when the record has no content row.
struct Row {
  std::string plane, actor;
  std::int64_t seq = 0, shared = 0, nonce_len = 0;
  std::string page, revision_kind, provenance, content_state, path;
  std::int64_t utf8 = -1;
};

// Adds the optional neighbours of a capture to the history fixture. Account and registry are null
// until a with_ method creates them, so a test that calls neither runs the capture without them.
// Those calls belong before the first capture they should affect.
struct CaptureFixture : HistoryFixture {
  std::unique_ptr<TestAccount> account;
  std::unique_ptr<TestRegistry> registry;

  void with_account() { account = std::make_unique<TestAccount>(root.path() / "account.db", kActor); }
  void with_registry() { registry = std::make_unique<TestRegistry>(root.path() / "sync.db"); }

  void capture(std::string_view path, std::string_view bytes, std::string_view kind = "save", Provenance prov = {}) {
    // Asks the account for its actors on each capture, before capture_history asks it again for
    // the plane. The count of log lines in the test without an account store depends on these two
    // questions.
    const std::vector<std::uint64_t> actors = local_save_actors(account.get());
    capture_history(*db, account.get(), registry.get(),
                    CaptureRequest{kVaultId, path, parse_revision_source(kind), prov, actors, bytes});
  }

  // Opens a new connection for each look, so a test sees what was committed and not the state of
  // the writer. Being read-only it cannot create the store: before the first capture it throws
  // instead.
  sqlite::Connection reader() {
    auto conn = sqlite::Connection::open(store_path(), sqlite::kOpenReadOnly);
    if (!conn) throw std::runtime_error(conn.error().message());
    return std::move(*conn);
  }

  std::vector<Row> records() {
    auto conn = reader();
    // The left join keeps records without content, such as the origin of an oversized note. Rowid
    // order is the order of insertion, which is what lets tests address rows by index.
    auto stmt = conn.prepare(
        "SELECT hex(r.plane), hex(r.actor), r.seq, r.shared, COALESCE(length(r.nonce), 0), hex(r.page), "
        "r.revision_kind, r.provenance, r.content_state, r.path, COALESCE(c.utf8, -1) "
        "FROM history_records r LEFT JOIN history_content c ON c.hash = r.content ORDER BY r.rowid");
    std::vector<Row> out;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      out.push_back(Row{stmt->column_text(0), stmt->column_text(1), stmt->column_int(2), stmt->column_int(3),
                        stmt->column_int(4), stmt->column_text(5), stmt->column_text(6), stmt->column_text(7),
                        stmt->column_text(8), stmt->column_text(9), stmt->column_int(10)});
    }
    return out;
  }

  std::string live_page(std::string_view path) {
    auto conn = reader();
    // The one-row subquery on the left guarantees a result row, so a path without a live page
    // gives an empty string. Retired pages have a null path and do not match. The path is pasted
    // into the SQL, so it must not hold a quote.
    return query_text(conn, "SELECT COALESCE(hex(id), '') FROM (SELECT NULL) LEFT JOIN history_pages ON path = '" +
                                std::string(path) + "'");
  }

  std::string mark_of(std::string_view path) {
    auto conn = reader();
    // Unlike live_page, this query yields no row for an unknown path, so ask only about a note
    // that has a live page.
    return query_text(conn, "SELECT COALESCE(mark_provenance, '') FROM history_pages WHERE path = '" + std::string(path) + "'");
  }

  // How often a cause was counted, which stays after the trouble has ended; active() tells whether
  // it still holds.
  std::uint64_t tally(std::string_view cause) {
    auto record = db->health_snapshot(kVaultId);
    auto it = record.causes.find(cause);
    return it == record.causes.end() ? 0 : it->second.count;
  }
  bool active(std::string_view cause) {
    auto record = db->health_snapshot(kVaultId);
    auto it = record.causes.find(cause);
    return it != record.causes.end() && it->second.active;
  }

  // What deleting the note does to its page: retired under its last path.
  void retire(std::string_view path) {
    // Edits the row directly instead of deleting a note. The page keeps its id and its records,
    // and only loses its live path, so the next capture at that path finds no page there and has
    // to decide whether to revive this one.
    auto conn = sqlite::Connection::open(store_path(), sqlite::kOpenReadWrite);
    if (!conn || !conn->exec("UPDATE history_pages SET retired_path = path, retired_at_ms = 5, path = NULL WHERE path = '" +
                             std::string(path) + "'")) {
      throw std::runtime_error("retire");
    }
  }
};

// Upper case to match what SQLite's hex() returns, as the two are compared as text. The loop
// variable is unsigned because a negative char would index before the digits: 0xAB gives A, then
// B.
std::string hex_upper(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
  return out;
}

TEST(HistoryCapture, CeilingIsInclusiveAndAnOversizedAdoptionLeavesOnlyAnOrigin) {
  CaptureFixture fx;
  LogCapture logs;
  fx.capture("exact.md", std::string(kCaptureCeiling, 'a'));
  ASSERT_EQ(fx.records().size(), 1u);

  // One byte over the ceiling is the smallest payload that must be refused, while exact.md, at the
  // ceiling itself, was recorded.
  const std::string over(kCaptureCeiling + 1, 'b');
  fx.capture("big.md", over, "save");
  fx.capture("big.md", over, "external");
  EXPECT_EQ(fx.records().size(), 1u) << "only an adoption records anything over the ceiling";
  EXPECT_EQ(logs.count("history capture refused: the payload is over the per-capture ceiling"), 2u);
  EXPECT_EQ(fx.tally("capture-too-large"), 2u);

  fx.capture("adopted.md", over, "adopted");
  auto rows = fx.records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].revision_kind, "adopted");
  EXPECT_EQ(rows[1].content_state, "none");
  EXPECT_EQ(rows[1].path, "adopted.md");

  // adopted.md already has its origin from the first adoption and exact.md has a real revision, so
  // neither gains a record and the count stays at 2.
  fx.capture("adopted.md", over, "adopted");
  fx.capture("exact.md", over, "adopted");
  EXPECT_EQ(fx.records().size(), 2u) << "an origin only for a page without revisions";
}

TEST(HistoryCapture, UnchangedBytesCostNoRecordAndMarksFollowWhatWasStated) {
  CaptureFixture fx;
  const Provenance restore{Provenance::Kind::Restore, RestoreSource{{9}, 7, 3}};
  const Provenance recovery{Provenance::Kind::Recovery, {}};
  struct Step {
    const char* bytes;
    Provenance provenance;
    std::size_t records;
    const char* mark;
  };
  // Records and marks move separately. Unchanged bytes add no record, but a stated restore or
  // recovery still replaces the mark, while a plain observation leaves it alone. New bytes always
  // add a record, and the plain observation of "two" resets the recovery mark to observed.
  const Step steps[] = {
      {"one", {}, 1, "observed"},       {"one", {}, 1, "observed"},
      {"one", restore, 1, "restore"},   {"one", {}, 1, "restore"},  // observing unchanged bytes keeps the restore
      {"one", recovery, 1, "recovery"}, {"two", {}, 2, "observed"},
      {"one", {}, 3, "observed"},  // back to earlier bytes: a record, no new content
  };
  int i = 0;
  for (const Step& s : steps) {
    fx.capture("a.md", s.bytes, "save", s.provenance);
    EXPECT_EQ(fx.records().size(), s.records) << "step " << i;
    EXPECT_EQ(fx.mark_of("a.md"), s.mark) << "step " << i;
    ++i;
  }
  auto conn = fx.reader();
  // Three records share two contents: the first and third both point to "one".
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM history_content"), 2) << "each distinct text stored once";
}

// The watcher reports each write late; by then another device's newer revision may have come in.
// An outside change is recorded only when the bytes on disk are not the ones last captured.
TEST(HistoryCapture, AnOutsideChangeIsRecordedOnlyWhenTheBytesDifferFromTheLastCaptured) {
  struct Case {
    const char* name;
    bool arrived;            // a newer revision of "two" from another device came in after the save
    std::vector<const char*> seen;  // what the watcher then reads on disk, in turn
    std::vector<std::string> kinds;  // every record of the page afterwards, in order
  };
  // The comparison is with the bytes this device captured last, not with the newest record. In the
  // second case "one" still matches the save although "two" is newer, so nothing is added. In the
  // last case "three" becomes the last captured text, so going back to "one" is a change again and
  // gives a second external record.
  const Case cases[] = {
      {"the save's own echo", false, {"one"}, {"save"}},
      {"the echo after another device's revision", true, {"one"}, {"save", "save"}},
      {"an outside edit after another device's revision", true, {"three"}, {"save", "save", "external"}},
      {"an outside edit and back", false, {"three", "one"}, {"save", "external", "external"}},
  };
  for (const Case& c : cases) {
    CaptureFixture fx;
    fx.with_account();
    fx.account->set_root(kVaultId, kRoot);
    fx.capture("a.md", "one");
    if (c.arrived) {
      testing::RecordWriter writer(*fx.db, kVaultId);
      const ContentHash two = writer.content("two");
      // Plays the other device by copying the save under actor 9, one second later, with own set
      // to 0 and shared to 1. The SELECT has no filter, so it adds exactly one row only because
      // the store holds a single record at this point.
      writer.exec("INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, path, "
                  "revision_kind, actors, provenance, content, content_state) SELECT plane, X'0000000000000009', 1, "
                  "'revision', page, minted_at_ms + 1000, 0, 1, path, 'save', actors, provenance, X'" +
                  hex_upper(std::string_view(reinterpret_cast<const char*>(two.data()), two.size())) +
                  "', 'present' FROM history_records");
    }
    for (const char* bytes : c.seen) fx.capture("a.md", bytes, "external");
    std::vector<std::string> kinds;
    for (const auto& row : fx.records()) kinds.push_back(row.revision_kind);
    EXPECT_EQ(kinds, c.kinds) << c.name;
  }
}

TEST(HistoryCapture, ReCreatedNoteGetsItsOldPageBackOnlyWhenContinuityIsStated) {
  struct Case {
    const char* what;
    const char* bytes;
    Provenance provenance;
    bool same_page;
    std::uint64_t ambiguous;
  };
  // Equal bytes alone do not prove that it is the same note. The second case gets a new page and
  // is counted as ambiguous; only the recovery, which states continuity, gets the old page back.
  // Different bytes raise no doubt, so nothing is counted.
  const Case cases[] = {
      {"other bytes", "fresh start", {}, false, 0},
      {"its very last bytes", "last words", {}, false, 1},
      {"a recovery replay", "last words", Provenance{Provenance::Kind::Recovery, {}}, true, 0},
  };
  for (const Case& c : cases) {
    CaptureFixture fx;
    fx.capture("a.md", "first words");
    fx.capture("a.md", "last words");
    // Must be read before the page is retired, since live_page only finds pages that still have a
    // path.
    const std::string old_page = fx.live_page("a.md");
    fx.retire("a.md");
    fx.capture("a.md", c.bytes, "created", c.provenance);
    EXPECT_EQ(fx.live_page("a.md") == old_page, c.same_page) << c.what;
    EXPECT_EQ(fx.tally("ambiguous-identity"), c.ambiguous) << c.what;
  }
}

TEST(HistoryCapture, RegistryHintDerivesThePageAndTwoNotesOnOneSyncPageSplit) {
  CaptureFixture fx;
  fx.with_account();
  fx.with_registry();
  fx.account->set_root(kVaultId, kRoot);
  const sync_protocol::PageId sync_page{0xAA, 0xBB};
  const std::string sync_blob(bytes_of(sync_page));
  // Both notes claim the same sync page. The first to be captured takes the page id derived from
  // it, and the second must get a page of its own or their histories would run together.
  fx.registry->set("a.md", sync_blob);
  fx.registry->set("b.md", sync_blob);

  fx.capture("a.md", "alpha");
  // The id follows from the root and the sync page alone, so the test can compute the expected
  // value by itself.
  EXPECT_EQ(fx.live_page("a.md"), hex_upper(bytes_of(sync_protocol::derive_history_page_id(kRoot, sync_page))));
  EXPECT_EQ(fx.tally("ambiguous-identity"), 0u);
  fx.capture("b.md", "beta");
  EXPECT_NE(fx.live_page("b.md"), fx.live_page("a.md"));
  EXPECT_EQ(fx.tally("ambiguous-identity"), 1u);

  LogCapture logs;
  // Five bytes that cannot be read as a sync page. The capture logs this and goes on without the
  // hint, which makes gamma the third record.
  fx.registry->set("c.md", "short");
  fx.capture("c.md", "gamma");
  EXPECT_EQ(logs.count("history capture could not read the note's sync page"), 1u);
  EXPECT_EQ(fx.records().size(), 3u) << "a bad hint does not stop the capture";
}

TEST(HistoryCapture, PlaneAndSharingFollowTheRootAndTheKind) {
  struct Case {
    const char* what;
    bool root;
    const char* kind;
    std::string plane;
    std::int64_t shared, nonce_len;
  };
  const std::string zero(32, '0');
  const std::string root = hex_upper(bytes_of(kRoot));
  // Only a save under a root waits for publication, and only then does the record carry a 24-byte
  // nonce. Without a root the plane is all zeros, 32 hex digits for 16 bytes. A projection is
  // filed under the root's plane but stays local all the same.
  const Case cases[] = {
      {"no root", false, "save", zero, 2, 0},
      {"projection under a root", true, "projection", root, 2, 0},
      {"save under a root", true, "save", root, 0, 24},
  };
  for (const Case& c : cases) {
    CaptureFixture fx;
    fx.with_account();
    if (c.root) fx.account->set_root(kVaultId, kRoot);
    fx.capture("a.md", "text", c.kind);
    fx.capture("a.md", "more text", c.kind);
    auto rows = fx.records();
    ASSERT_EQ(rows.size(), 2u) << c.what;
    // Each case has a fresh account, so its two captures must be numbered 1 and 2.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].plane, c.plane) << c.what;
      EXPECT_EQ(rows[i].actor, "8000000000000005") << c.what;
      EXPECT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1)) << c.what << ": drawn from the account's floor";
      EXPECT_EQ(rows[i].shared, c.shared) << c.what;
      EXPECT_EQ(rows[i].nonce_len, c.nonce_len) << c.what;
    }
    EXPECT_FALSE(fx.active("no-coordinate")) << c.what;
  }
}

TEST(HistoryCapture, WithoutTheAccountStoreRecordsAreLocalUntilItAnswersAgain) {
  CaptureFixture fx;
  fx.with_account();
  // The account object is there but fails when asked, which is a different path from passing no
  // account at all.
  fx.account->unavailable = true;
  LogCapture logs;
  for (const char* bytes : {"1", "2", "3"}) fx.capture(std::string("n") + bytes + ".md", bytes);
  auto rows = fx.records();
  ASSERT_EQ(rows.size(), 3u);
  // Without an actor id the records carry actor zero and stay local, yet they still get distinct
  // numbers 1 to 3, so no two share a coordinate.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].actor, "0000000000000000");
    EXPECT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].shared, 2);
  }
  EXPECT_TRUE(fx.active("no-coordinate"));
  // Three captures with two questions each make six lines.
  EXPECT_EQ(logs.count("history capture could not read this device's actor id"), 6u) << "actors, then the plane";

  fx.account->unavailable = false;
  // One capture that gets its coordinate is enough to end the condition, and it is recorded under
  // the real actor again.
  fx.capture("n4.md", "4");
  EXPECT_FALSE(fx.active("no-coordinate"));
  EXPECT_EQ(fx.records().back().actor, "8000000000000005");
  // The outage counts once although three captures ran into it.
  EXPECT_EQ(fx.tally("no-coordinate"), 1u);
}

TEST(HistoryCapture, BytesThatAreNotUtf8AreKeptAndMarkedSo) {
  CaptureFixture fx;
  fx.capture("a.md", "plain ascii");
  fx.capture("b.md", std::string("bad \xff\xfe bytes\0", 15));
  // The bytes c0 af spell a slash in two bytes where one would do. Strict UTF-8 forbids that, so a
  // check that only looks at lead and continuation bytes would wrongly accept this text.
  fx.capture("c.md", "overlong \xc0\xaf slash");
  auto rows = fx.records();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].utf8, 1);
  EXPECT_EQ(rows[1].utf8, 0);
  EXPECT_EQ(rows[2].utf8, 0);
  auto conn = fx.reader();
  EXPECT_EQ(query_int(conn, "SELECT length(bytes) FROM history_content WHERE utf8 = 0 ORDER BY length(bytes) LIMIT 1"), 15);
}

TEST(HistoryCapture, LabelsOfANewerBuildReadBackSafely) {
  EXPECT_EQ(parse_revision_source("save"), (RevisionKind{RevisionKindTag::Save, {}}));
  EXPECT_EQ(parse_revision_source("projection").label(), "projection");
  // A known label must survive the round trip through the parsed kind; an unknown one is kept word
  // for word under Other, so it is not lost when written out again.
  const RevisionKind later = parse_revision_source("merge-of-the-future");
  EXPECT_EQ(later.tag, RevisionKindTag::Other);
  EXPECT_EQ(later.label(), "merge-of-the-future");

  CaptureFixture fx;
  // The page starts with a recovery mark, so reading Observed below can only come from the altered
  // label and not from the capture.
  fx.capture("a.md", "text", "save", Provenance{Provenance::Kind::Recovery, {}});
  auto conn = sqlite::Connection::open(fx.store_path(), sqlite::kOpenReadWrite);
  ASSERT_TRUE(conn);
  // A label this code does not know must read as Observed, the kind that claims least, and not as
  // an error.
  ASSERT_TRUE(conn->exec("UPDATE history_pages SET mark_provenance = 'attested'"));
  auto page = live_page_at(*conn, "a.md");
  ASSERT_TRUE(page && *page);
  auto mark = query_history_page_mark(*conn, **page);
  ASSERT_TRUE(mark && *mark);
  EXPECT_EQ((*mark)->provenance.kind, Provenance::Kind::Observed);
  ASSERT_TRUE(conn->exec("UPDATE history_pages SET mark_provenance = 'restore'"));
  mark = query_history_page_mark(*conn, **page);
  EXPECT_EQ((*mark)->provenance.kind, Provenance::Kind::Observed) << "a restore without its source asserts nothing";
}

TEST(HistoryCapture, AFailingStoreIsLoggedAndSwallowed) {
  CaptureFixture fx;
  // SQLite cannot open a folder as a database, so the capture fails at its first step. The call
  // returns nothing, which leaves the log and the health record as the only places where the
  // failure shows.
  std::filesystem::create_directories(fx.store_path());  // a folder where the store should be
  LogCapture logs;
  fx.capture("a.md", "text");
  EXPECT_EQ(logs.count("history capture after a file write failed"), 1u);
  EXPECT_TRUE(fx.active("store-open"));
}

// A batch of observed notes records what one capture per note would, in one transaction.
TEST(HistoryCapture, ObservedNotesInOneBatchRecordAsSingleCapturesWould) {
  // Runs with and without an account that hands out sequence numbers in ranges. The records must
  // be the same either way; only the number of range draws differs.
  for (const bool ranges : {true, false}) {
    CaptureFixture fx;
    fx.with_account();
    fx.account->set_root(kVaultId, kRoot);
    fx.account->ranges = ranges;
    fx.capture("known.md", "old");
    fx.capture("same.md", "kept");
    const std::string big(kCaptureCeiling + 1, 'x');
    // One note for each outcome: changed, new, unchanged, oversized and new again. With the two
    // captures above this makes six records, since same.md adds none. huge.md comes before also.md
    // here but is recorded last, so the order of the records is not simply the order of the input.
    const std::vector<files::ObservedNote> notes = {
        {"known.md", "new"}, {"fresh.md", "hello"}, {"same.md", "kept"}, {"huge.md", big}, {"also.md", "more"}};
    capture_observed_notes(*fx.db, fx.account.get(), nullptr, kVaultId, notes);

    const auto rows = fx.records();
    ASSERT_EQ(rows.size(), 6u) << ranges;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"known.md", "save"}, {"same.md", "save"},      {"known.md", "external"},
        {"fresh.md", "adopted"}, {"also.md", "adopted"}, {"huge.md", "adopted"}};
    std::set<std::int64_t> seqs;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(std::pair(rows[i].path, rows[i].revision_kind), expected[i]) << i;
      seqs.insert(rows[i].seq);
      // Rows 2 to 4 are the batch's records with content; rows 0 and 1 come from the single
      // captures, and row 5 is the origin of huge.md.
      if (i >= 2 && i < 5) {
        // Pending publication, each with a seal nonce of its own, under this device's actor.
        EXPECT_EQ(rows[i].shared, 0);
        EXPECT_EQ(rows[i].nonce_len, 24);
        EXPECT_EQ(rows[i].content_state, "present");
      }
    }
    EXPECT_EQ(rows[5].content_state, "none");  // over the ceiling: only the origin
    EXPECT_EQ(seqs.size(), rows.size());        // no coordinate twice
    EXPECT_EQ(fx.account->range_draws, ranges ? 1 : 0);
    // The changed note must stay on the page that its first capture created.
    EXPECT_EQ(fx.live_page("known.md"), rows[0].page);
    EXPECT_EQ(fx.tally("capture-too-large"), 1u);
  }
}

TEST(HistoryRetentionGate, RunsOnFirstUseThenByTimeOrBytes) {
  using namespace std::chrono_literals;
  struct Step {
    std::chrono::seconds advance;
    std::uint64_t bytes;
    bool due;
  };
  // A pass that is due clears the pending bytes and restarts the clock; one that is not due leaves
  // both running. That is why 8,388,607 bytes and then 1 more reach 8,388,608, which is 8 MiB,
  // with no time passing. The last step shows that time alone is not enough.
  const Step steps[] = {
      {0s, 1, true},                // the first capture of the run, however small
      {1s, 1, false},               // a second later
      {899s, 0, true},              // 900 s after the pass, with that byte pending
      {0s, 0, false},               // nothing captured since
      {0s, 8'388'607, false},       // just under 8 MiB
      {0s, 1, true},                // 8 MiB reached at once
      {1000s, 0, false},            // long after, but nothing captured since
  };
  HistoryFixture fx;
  int i = 0;
  for (const Step& s : steps) {
    fx.clock.advance(s.advance);
    // Zero bytes means that no capture is reported at all, not a report of size zero.
    if (s.bytes) fx.db->add_retention_bytes(kVaultId, s.bytes);
    EXPECT_EQ(fx.db->take_retention_turn(kVaultId), s.due) << "step " << i;
    ++i;
  }
}

}  // namespace
}  // namespace tovel::history

namespace tovel::history {
namespace {

// Not having a store and not having a page are both ordinary answers, told apart by their kind; an
// error is kept for a request that cannot be answered.
TEST(HistoryPageByPath, AnswersThePageNoPageOrNoStoreAndCreatesNothing) {
  CaptureFixture fx;
  auto none = fx.db->page_by_path(kVaultId, "a.md");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->kind, HistoryDb::PageLookupKind::NoStore);
  // A lookup must not create the store as a side effect, so this has to be checked before the
  // first capture does create it.
  EXPECT_FALSE(std::filesystem::exists(fx.store_path()));

  fx.capture("a.md", "text");
  auto found = fx.db->page_by_path(kVaultId, "a.md");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind, HistoryDb::PageLookupKind::Page);
  EXPECT_EQ(hex_upper(bytes_of(found->page)), fx.live_page("a.md"));
  auto other = fx.db->page_by_path(kVaultId, "b.md");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->kind, HistoryDb::PageLookupKind::NoPage);
  // The slash is in the vault id, not in the note's path, and such an id gives an error rather
  // than NoStore.
  EXPECT_FALSE(fx.db->page_by_path("a/b", "a.md").has_value());
}

}  // namespace
}  // namespace tovel::history
