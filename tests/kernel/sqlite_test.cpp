#include "kernel/store/sqlite.hpp"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(ins->bind(1, std::string_view("it's; DROP TABLE t")));
    ASSERT_TRUE(ins->run());
  }  // rolled back
  EXPECT_EQ(store_testing::count_rows(*conn, "t"), 0);
  {
    auto tx = sqlite::Transaction::begin(*conn);
    auto ins = conn->prepare("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(ins->bind(1, std::optional<std::string>()));
    ASSERT_TRUE(ins->run());
    ins = sqlite::Statement();
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(store_testing::count_rows(*conn, "t"), 1);
  EXPECT_EQ(conn->total_changes() - before, 2);
}

TEST(Sqlite, BlobsKeepEveryByteAndTheirType) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir.path() / "t.db", sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v)"));
  const std::string values[] = {std::string("\0\xff\x80 a\0", 6), std::string()};
  for (const std::string& v : values) {
    auto ins = conn->prepare("INSERT INTO t (v) VALUES (?1) RETURNING typeof(v), length(v), v");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(ins->bind_blob(1, v));
    auto row = ins->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(ins->column_text(0), "blob") << "an empty view is a zero-length BLOB, not NULL";
    EXPECT_EQ(ins->column_int(1), static_cast<std::int64_t>(v.size()));
    EXPECT_TRUE(ins->column_is_blob(2));
    EXPECT_EQ(ins->column_blob(2), v);
  }
}

TEST(Sqlite, FailuresCarryTheExtendedCode) {
  TempDir dir;
  store_testing::write_file(dir.path() / "junk.db", store_testing::random_bytes(4096, 7));
  auto conn = sqlite::Connection::open(dir.path() / "junk.db", sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(conn);
  auto r = conn->exec("SELECT * FROM sqlite_master");
  ASSERT_FALSE(r);
  EXPECT_EQ(sqlite::primary_code_of(r.error()), sqlite::kNotADb);
  EXPECT_TRUE(r.error().is(AppError::Variant::Io));

  auto bad = conn->prepare("SELECT nope FROM");
  ASSERT_FALSE(bad);
  EXPECT_NE(sqlite::primary_code_of(bad.error()), 0);

  auto missing = sqlite::Connection::open(dir.path() / "no" / "such.db", sqlite::kOpenReadWrite);
  ASSERT_FALSE(missing);
  EXPECT_EQ(sqlite::primary_code_of(missing.error()), sqlite::kCantOpen);
}

}  // namespace
}  // namespace tovel
