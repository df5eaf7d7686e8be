// Retention passes: what thinning deletes on which plane, what the relay is
// owed, what is tidied after, and the page-set thinning after a forget.
#include <gtest/gtest.h>

#include <stdexcept>

#include "coordinates_support.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/db/prune.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::history {
namespace {

using testing::HistoryFixture;
using testing::kVaultId;
using testing::query_int;
using testing::query_text;

// Builds small vault stores row by row, runs retention over them and counts the rows that remain.
// PruneFixture writes pages, revisions and forgets directly into the store, so a test chooses the
// time, plane and shared state that thinning will see. Its pass() gives up the fixture's
// connection, runs retention and reopens the store, so later counts see the result. The gated
// entry point, the page-set thinning and the alias lookup are called directly. All writes of one
// fixture share a single sequence counter.
constexpr std::int64_t kDay = 86'400'000;
// Equals 1,728,000,000,000 ms, an exact multiple of a day, so kNow is a UTC midnight. Subtracting
// whole days lands on a midnight too, and adding a few hours stays inside that day.
constexpr std::int64_t kNow = 20'000 * kDay;  // day 20000
constexpr HistoryPlane kRoot{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
constexpr std::uint64_t kActor = 42;

// Sets the first byte and leaves the rest zero. It has to name the same id as hex(n), because
// pages are inserted through SQL text and records through the row struct.
HistoryPageId page_id(std::uint8_t n) { return HistoryPageId{n}; }

struct PruneFixture : HistoryFixture {
  // Holds the store open between passes. It must be let go before retention runs, which pass()
  // does by itself; a test that calls the gated pass directly has to do it by hand.
  sqlite::Connection conn;
  // Shared by revisions and forgets of all pages, so no two records of a fixture collide on actor
  // and sequence, and no two revisions get the same text.
  std::int64_t next_seq = 1;

  PruneFixture() {
    // Opening the store here brings it into being, so a test about a vault with no store must
    // start from HistoryFixture instead.
    auto opened = db->store_for_vault(*slot());
    if (!opened) throw std::runtime_error(opened.error().message());
    conn = std::move(*opened);
  }
  // Throws instead of using an assertion, since a fatal gtest assertion would merely leave this
  // helper and let the test go on with a half-built store.
  void exec(std::string_view sql) {
    if (auto r = conn.exec(sql); !r) throw std::runtime_error(r.error().message());
  }
  void page(std::uint8_t n, std::string_view live_path) {
    exec("INSERT INTO history_pages (id, path) VALUES (x'" + hex(n) + "', '" + std::string(live_path) + "')");
  }
  // Leaves path null, which is what marks the page as pathless. The retired path and the content
  // mark are filled in so that a test can see whether a pass clears them.
  void retired_page(std::uint8_t n, std::string_view retired_path) {
    exec("INSERT INTO history_pages (id, retired_path, retired_at_ms, mark_content, mark_provenance) VALUES (x'" +
         hex(n) + "', '" + std::string(retired_path) + "', 1, zeroblob(32), 'observed')");
  }
  // Two digits for the first byte and thirty zeros make 32 digits, or 16 bytes: n = 5 gives 05
  // followed by zeros, ready for an SQL x'..' literal.
  static std::string hex(std::uint8_t n) {
    static const char* d = "0123456789abcdef";
    std::string out{d[n >> 4], d[n & 15]};
    return out + std::string(30, '0');
  }
  // A revision of `page` with its own text.
  void revision(std::uint8_t page, std::int64_t minted_at_ms, int shared = 2, const HistoryPlane& plane = kZeroPlane) {
    const std::int64_t seq = next_seq++;
    const std::string text = "text " + std::to_string(seq);
    // No digest is computed: the text's own bytes, padded with zeros, serve as the key. The texts
    // are short and differ in their number, so the keys differ as well.
    ContentHash hash{};
    for (std::size_t i = 0; i < text.size() && i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(text[i]);
    auto ins = conn.prepare("INSERT INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)");
    if (!ins || !ins->bind_blob(1, bytes_of(hash)) || !ins->bind_blob(2, text) || !ins->run()) throw std::runtime_error("content");
    HistoryRecordRow row;
    row.plane = plane;
    row.actor = kActor;
    row.seq = seq;
    row.kind = "revision";
    row.page = page_id(page);
    row.minted_at_ms = minted_at_ms;
    row.shared = shared;
    // A pending row carries a nonce; reads_test.cpp sets the same pair of columns when it turns a
    // row into a pending one.
    if (shared == 0) row.nonce = SealNonce{1};
    row.path = "p.md";
    row.revision_kind = "save";
    row.actors = std::string(1, '\0');
    row.provenance = Provenance{};
    row.content = hash;
    row.content_state = "present";
    if (auto r = insert_history_record(conn, row); !r) throw std::runtime_error(r.error().message());
  }
  // Writes a record without content, so it adds nothing to the byte figures. Its minted time
  // decides which revisions of the page it covers.
  void forget(std::uint8_t page, std::int64_t minted_at_ms, const HistoryPlane& plane = kZeroPlane) {
    HistoryRecordRow row;
    row.plane = plane;
    row.actor = kActor;
    row.seq = next_seq++;
    row.kind = "forget";
    row.page = page_id(page);
    row.minted_at_ms = minted_at_ms;
    if (auto r = insert_history_record(conn, row); !r) throw std::runtime_error(r.error().message());
  }
  // Four revisions in one day ten days back, and one today: thinning keeps the day's first and last.
  void thinnable_page(std::uint8_t page, int shared, const HistoryPlane& plane) {
    // The four times are 01:00 to 04:00 UTC on day 19990. The two in the middle are the ones to
    // go, which takes the page from five records to three.
    for (int h = 1; h <= 4; ++h) revision(page, kNow - 10 * kDay + h * 3'600'000, shared, plane);
    revision(page, kNow, shared, plane);
  }
  std::int64_t count(std::string_view table) { return query_int(conn, "SELECT COUNT(*) FROM " + std::string(table)); }
  PassStatistics pass(const RootState& root) {
    conn = sqlite::Connection();  // the pass takes the slot's writer
    auto ran = run_history_retention(*db, kVaultId, root);
    // Two layers are checked: the outer result carries an error, and an empty inner optional means
    // that no pass took place. Either one would make the counts after it meaningless.
    if (!ran || !*ran) throw std::runtime_error("the pass did not run");
    // The old handle was emptied above, so a new one is opened by path. This lets a test call
    // pass() several times and query in between.
    auto reopened = sqlite::Connection::open(store_path(), sqlite::kOpenReadWrite);
    conn = std::move(*reopened);
    return **ran;
  }
};

// Runs two passes over the same five records. A root that could not be read must not be taken for
// the absence of a root: the first case leaves all rows and zero statistics, the second lets the
// zero plane thin.
TEST(HistoryRetention, UnreadableRootDeletesNothingAndOtherPlanesThinWhole) {
  PruneFixture fx;
  fx.page(1, "p.md");
  fx.thinnable_page(1, 2, kZeroPlane);
  EXPECT_EQ(fx.pass(RootState{}), PassStatistics{}) << "root unreadable";
  EXPECT_EQ(fx.count("history_records"), 5);
  const PassStatistics thinned = fx.pass(RootState{RootState::Kind::NoRoot, {}});
  EXPECT_EQ(thinned.records_dropped, 2u);
  // The dropped records are the second and third of the day, with the texts `text 2` and `text 3`.
  // Their content rows go with them because no other record names them.
  EXPECT_EQ(thinned.bytes_reclaimed, 12u) << "two unnamed texts of 6 bytes";
  EXPECT_EQ(fx.count("history_records"), 3);
}

TEST(HistoryRetention, GatedPassWithAnUnreadableAccountStoreDeletesNothing) {
  PruneFixture fx;
  fx.page(1, "p.md");
  fx.thinnable_page(1, 2, kZeroPlane);
  // The gated pass is called directly here, not through fx.pass(), so the writer has to be
  // released first.
  fx.conn = sqlite::Connection();
  testing::TestAccount account(fx.root.path() / "account.db", kActor);
  account.unavailable = true;
  tovel::testing::LogCapture logs;
  history_retention_pass(*fx.db, &account, kVaultId);
  EXPECT_EQ(logs.count("the history pass could not read the vault's root"), 1u);
  // Opened read-only and kept for both counts. Each query is a read of its own, so the later one
  // sees what the second pass deleted.
  auto conn = sqlite::Connection::open(fx.store_path(), sqlite::kOpenReadOnly);
  ASSERT_TRUE(conn);
  EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM history_records"), 5);

  account.unavailable = false;
  // The second call needs a pass that is due, so the clock moves on by 900 seconds and one new
  // byte is reported. Without a due pass, the count of 3 would not show that the account's
  // recovery lets thinning go ahead.
  fx.clock.advance(std::chrono::seconds(900));
  fx.db->add_retention_bytes(kVaultId, 1);
  history_retention_pass(*fx.db, &account, kVaultId);
  EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM history_records"), 3) << "the next due pass thins";
}

// All four cases drop the same two records; what varies is the debt to the relay. A delete is
// queued when the record was on the relay and its plane is the current root, so an old plane owes
// nothing even for shared records.
TEST(HistoryRetention, OnlyThinnedRecordsOnTheRelayAreOwedARelayDelete) {
  struct Case {
    const char* what;
    int shared;
    HistoryPlane plane;
    std::uint64_t relay_deletes;
  };
  const Case cases[] = {
      {"on the relay, root plane", 1, kRoot, 2},
      {"pending, root plane", 0, kRoot, 0},
      {"local, root plane", 2, kRoot, 0},
      {"on the relay, an old plane", 1, HistoryPlane{9}, 0},
  };
  for (const Case& c : cases) {
    PruneFixture fx;
    fx.page(1, "p.md");
    fx.thinnable_page(1, c.shared, c.plane);
    const PassStatistics stats = fx.pass(RootState{RootState::Kind::Known, kRoot});
    EXPECT_EQ(stats.records_dropped, 2u) << c.what;
    EXPECT_EQ(stats.relay_deletes_queued, c.relay_deletes) << c.what;
    EXPECT_EQ(fx.count("history_relay_deletes"), static_cast<std::int64_t>(c.relay_deletes)) << c.what;
    // Deletes queued by thinning carry no gate actor.
    EXPECT_EQ(query_int(fx.conn, "SELECT COUNT(*) FROM history_relay_deletes WHERE gate_actor IS NOT NULL"), 0) << c.what;
  }
}

TEST(HistoryRetention, AfterAPassNoContentIsUnnamedAndNoPathlessPageLacksRecords) {
  PruneFixture fx;
  fx.page(1, "p.md");
  fx.thinnable_page(1, 2, kZeroPlane);
  // With neither a path nor a record, this page has nothing to hold it and must be gone after the
  // pass.
  fx.retired_page(2, "gone.md");  // no records at all
  fx.page(3, "live-empty.md");    // live pages stay, records or not
  // The key is 31 zero bytes and a one. It cannot match a fixture revision, whose key begins with
  // the letters of its text, so no record names this row.
  fx.exec("INSERT INTO history_content (hash, bytes, utf8) VALUES (zeroblob(31) || x'01', 'orphan', 1)");
  fx.pass(RootState{RootState::Kind::NoRoot, {}});
  // The null filter in the subquery matters: in SQL, NOT IN over a list with a null is never true,
  // so the count would be 0 even with orphans left.
  EXPECT_EQ(query_int(fx.conn, "SELECT COUNT(*) FROM history_content WHERE hash NOT IN "
                               "(SELECT content FROM history_records WHERE content IS NOT NULL)"),
            0);
  EXPECT_EQ(query_int(fx.conn, "SELECT COUNT(*) FROM history_pages WHERE path IS NULL AND id NOT IN "
                               "(SELECT page FROM history_records)"),
            0);
  EXPECT_EQ(query_int(fx.conn, "SELECT COUNT(*) FROM history_pages WHERE path = 'live-empty.md'"), 1);
}

TEST(HistoryRetention, ForgottenPageKeepsItsLabelsWhileItsClassHoldsARevision) {
  struct Case {
    const char* what;
    std::int64_t revision_at, forget_at;
    bool labels_kept;
  };
  const Case cases[] = {
      {"a revision after the forget", kNow, kNow - kDay, true},
      {"every revision before the forget", kNow - kDay, kNow, false},
  };
  for (const Case& c : cases) {
    PruneFixture fx;
    fx.retired_page(1, "old.md");
    // The revision is written before the forget in both cases, so sequence order is the same and
    // the minted times alone tell the cases apart.
    fx.revision(1, c.revision_at);
    fx.forget(1, c.forget_at);
    fx.pass(RootState{RootState::Kind::NoRoot, {}});
    // The table holds one page, so one row comes back. It yields 1 when both labels are still set
    // and 0 as soon as one of them is null.
    EXPECT_EQ(query_int(fx.conn, "SELECT retired_path IS NOT NULL AND mark_content IS NOT NULL FROM history_pages"),
              c.labels_kept ? 1 : 0)
        << c.what;
    EXPECT_EQ(fx.count("history_pages"), 1) << c.what << ": the forget record keeps the page";
  }
}

// Works on the caller's open connection, without a pass. Page 1 has no forget and keeps both
// revisions; page 2 loses the one revision older than its forget, hence a single dropped record.
TEST(HistoryRetention, PageSetThinningTouchesOnlyPagesWithAForget) {
  PruneFixture fx;
  fx.retired_page(1, "kept.md");
  fx.revision(1, kNow - 2 * kDay);
  fx.revision(1, kNow - kDay);
  fx.retired_page(2, "forgotten.md");
  fx.revision(2, kNow - 2 * kDay);
  fx.forget(2, kNow - kDay);
  fx.revision(2, kNow);
  const HistoryPageId pages[] = {page_id(1), page_id(2)};
  auto stats = thin_history_page_set(fx.conn, pages, RootState{RootState::Kind::NoRoot, {}});
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->records_dropped, 1u);
  EXPECT_EQ(query_int(fx.conn, "SELECT COUNT(*) FROM history_records WHERE page = x'" + PruneFixture::hex(1) + "'"), 2);
  EXPECT_EQ(query_int(fx.conn, "SELECT COUNT(*) FROM history_records WHERE page = x'" + PruneFixture::hex(2) + "'"), 2)
      << "the forget and the revision after it";
}

// Pages 5 and 1 are aliases of 3, inserted in that order. The class comes back sorted by id, not
// with the canonical page first, and is the same whether asked through page 3 or alias 5. Page 9
// has no alias row and forms a class of one. No page rows are needed.
TEST(HistoryRetention, AliasClassIsTheCanonicalPageWithEveryAlias) {
  PruneFixture fx;
  fx.exec("INSERT INTO history_aliases (alias, canonical) VALUES (x'" + PruneFixture::hex(5) + "', x'" +
          PruneFixture::hex(3) + "'), (x'" + PruneFixture::hex(1) + "', x'" + PruneFixture::hex(3) + "')");
  struct Case {
    std::uint8_t page;
    std::vector<HistoryPageId> expected;
  };
  const Case cases[] = {
      {9, {page_id(9)}},
      {3, {page_id(1), page_id(3), page_id(5)}},
      {5, {page_id(1), page_id(3), page_id(5)}},
  };
  for (const Case& c : cases) {
    auto cls = history_page_class(fx.conn, page_id(c.page));
    ASSERT_TRUE(cls.has_value());
    EXPECT_EQ(*cls, c.expected) << int(c.page);
  }
}

TEST(HistoryRetention, PassOfAVaultWithoutAStoreCreatesNone) {
  HistoryFixture fx;
  auto ran = run_history_retention(*fx.db, kVaultId, RootState{RootState::Kind::NoRoot, {}});
  ASSERT_TRUE(ran.has_value());
  // An absent store is not an error: the call succeeds with an empty optional, and asking must not
  // create the file.
  EXPECT_FALSE(ran->has_value());
  EXPECT_FALSE(std::filesystem::exists(fx.store_path()));
}

}  // namespace
}  // namespace tovel::history
