// The final schema as the two migrations leave it: what a row may and may not hold.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support.hpp"

namespace tovel::history {
namespace {

using testing::HistoryFixture;
using testing::query_int;
using testing::query_text;

// Both constants are SQL blob literals of 16 bytes, ready to be pasted into a statement. They
// include the x'' quoting, so they cannot be used as bound values.
constexpr std::string_view kPage = "x'01010101010101010101010101010101'";
constexpr std::string_view kZeroPlane = "x'00000000000000000000000000000000'";

// A revision row that the schema accepts; a case overrides some columns.
std::map<std::string, std::string> revision_row(int seq) {
  // The values are SQL text rather than data, which is why strings carry their own quotes and an
  // override can be NULL, a blob or a number.
  return {
      {"plane", std::string(kZeroPlane)},
      {"actor", "x'0000000000000001'"},
      {"seq", std::to_string(seq)},
      {"kind", "'revision'"},
      {"page", std::string(kPage)},
      {"minted_at_ms", "1000"},
      {"own", "1"},
      {"shared", "2"},
      {"path", "'a.md'"},
      {"revision_kind", "'save'"},
      {"actors", "x'0101'"},
      {"provenance", "'observed'"},
      {"content_state", "'none'"},
  };
}

std::string insert_sql(const std::map<std::string, std::string>& row) {
  std::string columns, values;
  for (const auto& [column, value] : row) {
    // One test guards both separators through the comma operator. Columns and values grow in step,
    // so each value stays under its column whatever order the map yields.
    if (!columns.empty()) columns += ", ", values += ", ";
    columns += column;
    values += value;
  }
  return "INSERT INTO history_records (" + columns + ") VALUES (" + values + ")";
}

// Each test gets a fresh store with one live page, kPage at a.md. The page has to exist first
// because a record that names an unknown page is refused, which would hide the rule under test.
class HistorySchema : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = fx.db->store_for_vault(*fx.slot());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    conn = std::move(*opened);
    ASSERT_TRUE(conn.exec("INSERT INTO history_pages (id, path) VALUES (" + std::string(kPage) + ", 'a.md')"));
  }
  HistoryFixture fx;
  sqlite::Connection conn;
};

TEST_F(HistorySchema, RecordRowsRefusedOrAcceptedByTheirColumns) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> overrides;
    bool accepted;
  };
  // A refused case departs from the accepted row in a single respect, so the refusal points at
  // that rule. The integer actor 12345678 has eight digits on purpose: SQLite's length() gives 8
  // for it, as for an 8-byte blob, so a length check alone would let it through.
  const Case cases[] = {
      {"a plain revision", {}, true},
      {"revision without path", {{"path", "NULL"}}, false},
      {"revision without revision_kind", {{"revision_kind", "NULL"}}, false},
      {"revision without actors", {{"actors", "NULL"}}, false},
      {"revision without provenance", {{"provenance", "NULL"}}, false},
      {"revision without content_state", {{"content_state", "NULL"}}, false},
      {"revision with at_ms", {{"at_ms", "5"}}, false},
      {"revision with checkpoint_id", {{"checkpoint_id", "x'02'"}}, false},
      {"revision with label", {{"label", "'v'"}}, false},
      {"revision with generation", {{"generation", "x'03'"}}, false},
      {"revision with page_id", {{"page_id", "x'04'"}}, false},
      {"pending without nonce", {{"shared", "0"}}, false},
      {"pending with nonce", {{"shared", "0"}, {"nonce", "x'05'"}}, true},
      {"on the relay with nonce", {{"shared", "1"}, {"nonce", "x'05'"}}, false},
      {"on the relay without nonce", {{"shared", "1"}}, true},
      {"7-byte actor", {{"actor", "x'00000000000001'"}}, false},
      {"integer actor", {{"actor", "12345678"}}, false},
      {"present without content", {{"content_state", "'present'"}}, false},
      {"restore source only in part", {{"source_page", std::string(kPage)}}, false},
      {"unknown record kind", {{"kind", "'note'"}}, false},
  };
  int seq = 0;
  for (const Case& c : cases) {
    // A new seq for each case keeps a clash with an earlier accepted row from passing as a
    // refusal.
    auto row = revision_row(++seq);
    // An override replaces a column of the base row or adds one that it lacks: "pending with
    // nonce" changes shared and adds nonce.
    for (const auto& [column, value] : c.overrides) row[column] = value;
    const auto before = query_int(conn, "SELECT COUNT(*) FROM history_records");
    auto inserted = conn.exec(insert_sql(row));
    EXPECT_EQ(inserted.has_value(), c.accepted) << c.what;
    // The count shows that a refused insert left nothing behind and an accepted one added exactly
    // one row.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM history_records"), before + (c.accepted ? 1 : 0)) << c.what;
  }
}

TEST_F(HistorySchema, RecordOfAnUnknownPageIsRefused) {
  auto row = revision_row(1);
  // No page with this id was inserted, and the rest of the row is acceptable, so the page
  // reference is what fails.
  row["page"] = "x'09090909090909090909090909090909'";
  EXPECT_FALSE(conn.exec(insert_sql(row)).has_value());
}

TEST_F(HistorySchema, OneLivePageAPathAndAnyNumberRetiredUnderIt) {
  // SetUp has already bound a.md to kPage. The one-byte id is not the cause of the refusal, since
  // ids just as short are accepted below.
  EXPECT_FALSE(conn.exec("INSERT INTO history_pages (id, path) VALUES (x'02', 'a.md')").has_value());
  // All three retire under a.md while kPage is still live there, so neither a live page nor an
  // earlier retired one blocks the path.
  for (const char* id : {"x'03'", "x'04'", "x'05'"}) {
    EXPECT_TRUE(conn.exec(std::string("INSERT INTO history_pages (id, retired_path, retired_at_ms) VALUES (") + id +
                          ", 'a.md', 7)")
                    .has_value())
        << id;
  }
  // Live and retired at once, or a retirement without its time: both refused.
  EXPECT_FALSE(conn.exec("INSERT INTO history_pages (id, path, retired_path, retired_at_ms) VALUES (x'06', 'b.md', 'b.md', 7)")
                   .has_value());
  EXPECT_FALSE(conn.exec("INSERT INTO history_pages (id, retired_path) VALUES (x'07', 'b.md')").has_value());
  // mark_content cannot stand alone. The next insert, with an id and nothing else, is accepted, so
  // it is this column that gets the row refused.
  EXPECT_FALSE(conn.exec("INSERT INTO history_pages (id, mark_content) VALUES (x'08', x'aa')").has_value());
  EXPECT_TRUE(conn.exec("INSERT INTO history_pages (id) VALUES (x'09')").has_value()) << "an unbound page";
}

TEST_F(HistorySchema, ActorsSortUnsignedAndShownTimeFollowsTheKind) {
  auto low = revision_row(1);
  low["actor"] = "x'0000000000000001'";
  auto high = revision_row(2);
  high["actor"] = "x'8000000000000000'";
  // The high actor goes in first, so insertion order would read "2,1". As a signed 64-bit integer
  // 0x8000000000000000 would be negative and sort before 1; as a blob it is compared byte by byte
  // and comes last.
  ASSERT_TRUE(conn.exec(insert_sql(high)));
  ASSERT_TRUE(conn.exec(insert_sql(low)));
  EXPECT_EQ(query_text(conn, "SELECT group_concat(seq, ',') FROM (SELECT seq FROM history_records ORDER BY actor)"),
            "1,2");

  ASSERT_TRUE(conn.exec("INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, at_ms, own, shared, "
                        "content_state, checkpoint_id, label) VALUES (" +
                        std::string(kZeroPlane) + ", x'0000000000000001', 3, 'checkpoint', " + std::string(kPage) +
                        ", 5000, 777, 1, 2, 'none', x'0c', 'named')"));
  // The checkpoint was minted at 5000 but is shown at its at_ms, 777. The revision has no at_ms
  // and is shown at its minting time, 1000.
  EXPECT_EQ(query_int(conn, "SELECT shown_at_ms FROM history_records WHERE seq = 3"), 777);
  EXPECT_EQ(query_int(conn, "SELECT shown_at_ms FROM history_records WHERE seq = 1"), 1000);
}

}  // namespace
}  // namespace tovel::history
