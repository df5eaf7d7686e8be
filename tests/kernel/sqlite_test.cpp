/*
 * Exercises the SQLite wrapper on small databases in temporary folders: transactions, typed reads
 * and writes, the statement cache and error codes. Calls hand back results that are checked before
 * use, and a value is bound, stepped to and then read from the current row. Several cases depend
 * on scope, since the end of a block rolls back a transaction or returns a statement to the cache.
 */
#include "kernel/store/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store_support.hpp"

namespace tovel {
namespace {

using store_testing::TempDir;

TEST(Sqlite, TransactionRollsBackUnlessCommittedAndCountsChanges) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir.path() / "t.db", sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v TEXT)"));
  const auto before = conn->total_changes();
  {
    auto tx = sqlite::Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    auto ins = conn->prepare("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(ins);
    // Bound as a value, so the quote and the semicolon are plain text and not SQL.
    ASSERT_TRUE(ins->bind(1, std::string_view("it's; DROP TABLE t")));
    ASSERT_TRUE(ins->run());
  }  // rolled back
  EXPECT_EQ(store_testing::count_rows(*conn, "t"), 0);
  {
    auto tx = sqlite::Transaction::begin(*conn);
    auto ins = conn->prepare("INSERT INTO t (v) VALUES (?1)");
    // An empty optional binds NULL. The row still counts below, as count(*) includes rows whose
    // columns are NULL.
    ASSERT_TRUE(ins->bind(1, std::optional<std::string>()));
    ASSERT_TRUE(ins->run());
    // Lets go of the insert, so no statement is still in hand when the transaction commits.
    ins = sqlite::Statement();
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(store_testing::count_rows(*conn, "t"), 1);
  // The counter doesn't go back on a rollback: one undone insert and one committed insert make 2,
  // though the table holds one row.
  EXPECT_EQ(conn->total_changes() - before, 2);
}

TEST(Sqlite, BlobsAndUnsignedValuesKeepTheirBytesAndTypesAreChecked) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir.path() / "t.db", sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(conn);
  // v has no declared type, so SQLite stores what is bound without converting it.
  ASSERT_TRUE(conn->exec("CREATE TABLE t (k INTEGER, v)"));
  struct Case {
    std::uint64_t key;
    std::vector<std::uint8_t> bytes;
  };
  // SQLite integers are signed 64-bit. 2^63 is stored as the smallest negative value and ~0 as -1,
  // so these keys cover both sides of the sign change.
  const Case cases[] = {{0, {}}, {1, {0, 1, 0}}, {(1ull << 63), {0xff}}, {~0ull, {9, 9, 9, 9}}};
  for (const Case& c : cases) {
    auto ins = conn->prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(ins->bind_u64(1, c.key));
    ASSERT_TRUE(ins->bind_blob(2, c.bytes));
    ASSERT_TRUE(ins->run());
  }
  for (const Case& c : cases) {
    auto sel = conn->prepare("SELECT v, typeof(v) FROM t WHERE k = ?1");
    ASSERT_TRUE(sel);
    // The lookup needs the stored, signed form of the key; it must match what bind_u64 wrote.
    ASSERT_TRUE(sel->bind(1, sqlite::to_stored(c.key)));
    ASSERT_TRUE(sel->step().value_or(false)) << c.key;
    EXPECT_EQ(sel->column_text(1), "blob") << "an empty blob is not NULL";
    auto view = sel->column_blob_view_strict(0);
    ASSERT_TRUE(view);
    EXPECT_EQ(std::vector<std::uint8_t>(view->begin(), view->end()), c.bytes);
    auto bytes = sel->column_blob_strict(0);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.bytes);
  }
  auto keys = conn->prepare("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(keys);
  std::vector<std::uint64_t> read_back;
  while (keys->step().value_or(false)) read_back.push_back(*keys->column_u64(0));
  // Stored with the same bits: values from 2^63 up sort first, as negative integers.
  EXPECT_EQ(read_back, (std::vector<std::uint64_t>{1ull << 63, ~0ull, 0, 1}));

  // One row with a value of each kind: text at 0, NULL at 1, an integer at 2 and a blob at 3. The
  // strict readers accept only the last.
  auto mixed = conn->prepare("SELECT 'text', NULL, 7, x'01'");
  ASSERT_TRUE(mixed);
  ASSERT_TRUE(mixed->step().value_or(false));
  EXPECT_EQ(sqlite::primary_code_of(mixed->column_blob_strict(0).error()), 20);
  // An unnamed result column takes its expression's text as its name, hence "NULL" here and 'text'
  // with its quotes below.
  EXPECT_EQ(mixed->column_blob_strict(1).error().message(), "io error: invalid column type Null at index 1, name NULL");
  EXPECT_EQ(mixed->column_blob_view_strict(0).error().message(),
            "io error: invalid column type Text at index 0, name 'text'");
  EXPECT_EQ(sqlite::primary_code_of(mixed->column_blob_view_strict(2).error()), 20);
  ASSERT_TRUE(mixed->column_blob_view_strict(3));
  EXPECT_EQ(mixed->column_blob_view_strict(3)->size(), 1u);
  // The optional reader takes NULL as "no value", but an integer is still an error.
  EXPECT_FALSE(mixed->column_optional_blob(1)->has_value());
  EXPECT_FALSE(mixed->column_optional_blob(2));
  EXPECT_FALSE(mixed->column_u64(3));
  EXPECT_EQ(*mixed->column_u64(2), 7u);
  EXPECT_TRUE(mixed->expect_parameters(0));
  EXPECT_EQ(mixed->expect_parameters(1).error().message(),
            "io error: invalid parameter count: 1 given, the statement takes 0");
}

TEST(Sqlite, CachedStatementsComeBackCleanAndAreNeverShared) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir.path() / "t.db", sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  constexpr std::string_view kSql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  auto live_statements = [&] {
    int n = 0;
    // Walks SQLite's own list of the connection's statements, so one resting in the cache is
    // counted too.
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn->handle(), nullptr); s; s = sqlite3_next_stmt(conn->handle(), s)) ++n;
    return n;
  };
  {
    auto first = conn->prepare_cached(kSql);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind(1, std::int64_t{2}));
    ASSERT_TRUE(first->step().value_or(false));
    EXPECT_EQ(first->column_int(0), 2);
    // The same text while the first is out gets a statement of its own.
    auto second = conn->prepare_cached(kSql);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->bind(1, std::int64_t{3}));
    ASSERT_TRUE(second->step().value_or(false));
    EXPECT_EQ(second->column_int(0), 3);
    // The first statement still stands on its row after the second was bound and stepped; a shared
    // one would read 3 here.
    EXPECT_EQ(first->column_int(0), 2);
    EXPECT_EQ(live_statements(), 2);
  }
  EXPECT_EQ(live_statements(), 1);  // the cached one stays compiled, the extra one is gone
  // Back from the cache: reset and unbound (NULL matches nothing), then usable again.
  auto again = conn->prepare_cached(kSql);
  ASSERT_TRUE(again);
  EXPECT_EQ(live_statements(), 1);
  // value_or(true) makes an error fail this check as well; only a clean "no more rows" passes.
  EXPECT_FALSE(again->step().value_or(true));
  // SQLite refuses to bind a statement that has been stepped and not reset.
  ASSERT_TRUE(again->reset());
  ASSERT_TRUE(again->bind(1, std::int64_t{1}));
  ASSERT_TRUE(again->step().value_or(false));
  EXPECT_EQ(again->column_int(0), 1);
}

TEST(Sqlite, BlobsKeepEveryByteAndTheirType) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir.path() / "t.db", sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v)"));
  // The explicit length 6 keeps the NUL bytes at both ends. The space after \x80 ends the escape,
  // as the "a" would otherwise be read as another hex digit.
  const std::string values[] = {std::string("\0\xff\x80 a\0", 6), std::string()};
  for (const std::string& v : values) {
    // RETURNING hands back the stored row from the insert itself, so step() yields a row and no
    // SELECT is needed.
    auto ins = conn->prepare("INSERT INTO t (v) VALUES (?1) RETURNING typeof(v), length(v), v");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(ins->bind_blob(1, v));
    auto row = ins->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(ins->column_text(0), "blob") << "an empty view is a zero-length BLOB, not NULL";
    // length() counts the bytes of a blob, where for text it would stop at the first NUL.
    EXPECT_EQ(ins->column_int(1), static_cast<std::int64_t>(v.size()));
    EXPECT_TRUE(ins->column_is_blob(2));
    EXPECT_EQ(ins->column_blob(2), v);
  }
}

TEST(Sqlite, FailuresCarryTheExtendedCode) {
  TempDir dir;
  store_testing::write_file(dir.path() / "junk.db", store_testing::random_bytes(4096, 7));
  auto conn = sqlite::Connection::open(dir.path() / "junk.db", sqlite::kOpenReadWriteCreate);
  // Opening succeeds on random bytes because SQLite doesn't read the header until the first real
  // access, so the failure shows up in exec().
  ASSERT_TRUE(conn);
  auto r = conn->exec("SELECT * FROM sqlite_master");
  ASSERT_FALSE(r);
  EXPECT_EQ(sqlite::primary_code_of(r.error()), sqlite::kNotADb);
  EXPECT_TRUE(r.error().is(AppError::Variant::Io));

  auto bad = conn->prepare("SELECT nope FROM");
  ASSERT_FALSE(bad);
  EXPECT_NE(sqlite::primary_code_of(bad.error()), 0);

  // Neither the folder nor the database exists, and the flags don't ask for creation.
  auto missing = sqlite::Connection::open(dir.path() / "no" / "such.db", sqlite::kOpenReadWrite);
  ASSERT_FALSE(missing);
  EXPECT_EQ(sqlite::primary_code_of(missing.error()), sqlite::kCantOpen);
}

}  // namespace
}  // namespace tovel
