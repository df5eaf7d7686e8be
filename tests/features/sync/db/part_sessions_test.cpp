// Staged part sessions: listing, reading with its checks, the covered flag and dropping.

#include "features/sync/db/part_sessions.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::BlobKind;
using sync::StagedPartSession;

// What a session's opening writes: every column replaced and covered back to 0.
constexpr std::string_view kOpenSession =
    "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, ciphertext, cut, floor, state, covered)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0)\n"
    "ON CONFLICT(page, kind) DO UPDATE SET token = excluded.token, sha256 = excluded.sha256,\n"
    "    nonce = excluded.nonce, ciphertext = excluded.ciphertext, cut = excluded.cut, floor = excluded.floor,\n"
    "    state = excluded.state, covered = 0";

// Fields are plain strings and byte vectors, not the fixed-size types of StagedPartSession, so
// that a test can store wrong lengths and unknown kinds. The defaults form a valid snapshot row
// for page 0x11, and each test overrides just what it is about.
struct Row {
  Bytes page = Bytes(16, 0x11);
  std::string kind = "snapshot";
  std::string token = "tok-1";
  Bytes sha256 = Bytes(32, 0xA1);
  Bytes nonce = Bytes(24, 0xB2);
  Bytes ciphertext = bytes_of("sealed bytes");
  // An unset optional is stored as NULL and reads back as absent. An empty Bytes is a present
  // value of length zero, which fails to decode; the malformed cases depend on that difference.
  std::optional<Bytes> cut;
  std::optional<Bytes> floor;
  std::optional<Bytes> state;
};

class PartSessionsTest : public SyncDbTest {
 protected:
  // Bind positions follow the numbered parameters of kOpenSession. A failed bind is returned from
  // the callback and so fails the test. Staging the same page and kind twice replaces the first
  // row instead of adding one.
  void stage(const Row& row) {
    auto r = db_.write(vault_, [&](sqlite::Connection& conn) -> Result<void> {
      auto stmt = conn.prepare(kOpenSession);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind_blob(1, std::span<const std::uint8_t>(row.page)); !b) return b;
      if (auto b = stmt->bind(2, std::string_view(row.kind)); !b) return b;
      if (auto b = stmt->bind(3, std::string_view(row.token)); !b) return b;
      if (auto b = stmt->bind_blob(4, std::span<const std::uint8_t>(row.sha256)); !b) return b;
      if (auto b = stmt->bind_blob(5, std::span<const std::uint8_t>(row.nonce)); !b) return b;
      if (auto b = stmt->bind_blob(6, std::span<const std::uint8_t>(row.ciphertext)); !b) return b;
      if (auto b = stmt->bind_optional_blob(7, row.cut); !b) return b;
      if (auto b = stmt->bind_optional_blob(8, row.floor); !b) return b;
      if (auto b = stmt->bind_optional_blob(9, row.state); !b) return b;
      return stmt->run();
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  // Counts the rows of all pages through a separate raw connection, so the result does not depend
  // on the functions being tested.
  std::int64_t sessions() {
    auto conn = open_raw(store_path());
    return count_rows(conn, "sync_part_sessions");
  }
};

TEST_F(PartSessionsTest, NothingStagedListsNothingAndReadsNone) {
  auto pages = sync::part_session_pages(db_, vault_);
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_TRUE(pages->empty());
  // Two levels have to be told apart here: the outer result says whether the read worked, the
  // inner optional whether a row exists. A missing session is a successful read with no value.
  auto session = sync::part_session(db_, vault_, page_id(0x11), BlobKind::Snapshot);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_FALSE(*session);
}

TEST_F(PartSessionsTest, ListsByPageBytesThenLabelSoCompactionComesFirst) {
  // Rows are staged in the reverse of the expected order, so listing by insertion would fail. Page
  // 0x80 also has to come after 0x22, which holds only if bytes compare as unsigned. Within a page
  // the labels sort as text, "compaction" before "snapshot".
  stage({.page = Bytes(16, 0x80), .kind = "snapshot"});
  stage({.page = Bytes(16, 0x22), .kind = "snapshot"});
  stage({.page = Bytes(16, 0x22), .kind = "compaction"});
  auto pages = sync::part_session_pages(db_, vault_);
  ASSERT_TRUE(pages) << pages.error().message();
  const std::vector<std::pair<PageId, BlobKind>> expected{
      {page_id(0x22), BlobKind::Compaction}, {page_id(0x22), BlobKind::Snapshot}, {page_id(0x80), BlobKind::Snapshot}};
  EXPECT_EQ(*pages, expected);
}

TEST_F(PartSessionsTest, ReadsBackWhatWasStagedForThePageAndKindAsked) {
  const VersionVector cut = vv({{7, 130}, {9, 3}});
  const VersionVector floor = vv({{7, 128}});
  stage({.kind = "compaction",
         .token = "tok-c",
         .cut = sync_protocol::encode_version_vector(cut),
         .floor = sync_protocol::encode_version_vector(floor),
         .state = bytes_of("engine state")});
  // Both sessions belong to the same page and differ in token, sha256 and ciphertext, so a read
  // that ignored the kind would return visibly wrong values.
  stage({.kind = "snapshot", .token = "tok-s", .sha256 = Bytes(32, 0xC3), .ciphertext = bytes_of("other")});

  StagedPartSession compaction{page_id(0x11), BlobKind::Compaction, "tok-c"};
  compaction.sha256.fill(0xA1);
  compaction.nonce.fill(0xB2);
  compaction.ciphertext = bytes_of("sealed bytes");
  compaction.cut = cut;
  compaction.floor = floor;
  compaction.state = bytes_of("engine state");
  auto read = sync::part_session(db_, vault_, page_id(0x11), BlobKind::Compaction);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, compaction);

  StagedPartSession snapshot{page_id(0x11), BlobKind::Snapshot, "tok-s"};
  snapshot.sha256.fill(0xC3);
  snapshot.nonce.fill(0xB2);
  snapshot.ciphertext = bytes_of("other");
  auto other = sync::part_session(db_, vault_, page_id(0x11), BlobKind::Snapshot);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(*other, snapshot);  // NULL cut, floor and state read as absent
}

TEST_F(PartSessionsTest, TheCoveredFlagIsWrittenForOneSessionAndReadAsAnyNonzeroValue) {
  stage({.kind = "snapshot"});
  stage({.kind = "compaction"});
  // A missing row is reported by the expectation and then yields false, so a false result on its
  // own does not prove that the flag is clear.
  auto covered = [&](BlobKind kind) {
    auto s = sync::part_session(db_, vault_, page_id(0x11), kind);
    EXPECT_TRUE(s && *s) << (s ? "no row" : s.error().message());
    return s && *s && (*s)->covered;
  };
  EXPECT_FALSE(covered(BlobKind::Snapshot));
  ASSERT_TRUE(sync::set_part_session_covered(db_, vault_, page_id(0x11), BlobKind::Snapshot, true));
  EXPECT_TRUE(covered(BlobKind::Snapshot));
  EXPECT_FALSE(covered(BlobKind::Compaction));
  ASSERT_TRUE(sync::set_part_session_covered(db_, vault_, page_id(0x11), BlobKind::Snapshot, false));
  EXPECT_FALSE(covered(BlobKind::Snapshot));
  // The setter takes a bool, so a value such as 7 has to be written with SQL. The reader treats
  // anything but 0 as covered.
  exec_on(db_, vault_, "UPDATE sync_part_sessions SET covered = 7 WHERE kind = 'compaction'");
  EXPECT_TRUE(covered(BlobKind::Compaction));
}

TEST_F(PartSessionsTest, DroppingRemovesOnlyThatKind) {
  stage({.kind = "snapshot"});
  stage({.kind = "compaction"});
  ASSERT_TRUE(sync::drop_part_session(db_, vault_, page_id(0x11), BlobKind::Snapshot));
  auto gone = sync::part_session(db_, vault_, page_id(0x11), BlobKind::Snapshot);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto kept = sync::part_session(db_, vault_, page_id(0x11), BlobKind::Compaction);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
}

// Two near misses are tried: a page with no session at all, and a page whose only session is of
// the other kind. An update that matched on the page alone would flag the snapshot of page 0x33,
// which the last check would catch.
TEST_F(PartSessionsTest, FlaggingOrDroppingAMissingRowSucceedsAndCreatesNothing) {
  stage({.page = Bytes(16, 0x33), .kind = "snapshot"});
  EXPECT_TRUE(sync::set_part_session_covered(db_, vault_, page_id(0x11), BlobKind::Snapshot, true));
  EXPECT_TRUE(sync::set_part_session_covered(db_, vault_, page_id(0x33), BlobKind::Compaction, true));
  EXPECT_TRUE(sync::drop_part_session(db_, vault_, page_id(0x11), BlobKind::Compaction));
  EXPECT_EQ(sessions(), 1);
  auto other = sync::part_session(db_, vault_, page_id(0x33), BlobKind::Snapshot);
  ASSERT_TRUE(other && *other);
  EXPECT_FALSE((*other)->covered);
}

TEST_F(PartSessionsTest, AnUnknownKindOrAShortPageFailsTheWholeList) {
  struct Case {
    Row bad;
    AppError error;
  };
  // Labels have to match exactly: a capital letter, an extra letter and an empty string are each
  // rejected, the last leaving a message that ends in a space. The short page gives the message
  // worded for page_registry, although the row is in sync_part_sessions.
  const Case cases[] = {
      {{.page = Bytes(16, 0x90), .kind = "Snapshot"}, AppError::sync("stored part session has an unknown kind Snapshot")},
      {{.page = Bytes(16, 0x90), .kind = "snapshots"}, AppError::sync("stored part session has an unknown kind snapshots")},
      {{.page = Bytes(16, 0x90), .kind = ""}, AppError::sync("stored part session has an unknown kind ")},
      {{.page = Bytes(15, 0x90), .kind = "snapshot"},
       AppError::io(IoError::with_message(IoErrorKind::Other, "page_registry.page_id is not 16 bytes"))},
  };
  for (const Case& c : cases) {
    // The table is emptied for each case, because a bad row left from the previous one would fail
    // the list first with the wrong error.
    exec_on(db_, vault_, "DELETE FROM sync_part_sessions");
    // Page 0x01 sorts before 0x90, so a valid entry has been read by the time the bad one is met.
    // The result still has to be an error, not a partial list.
    stage({.page = Bytes(16, 0x01), .kind = "snapshot"});  // a good row listed before the bad one
    stage(c.bad);
    auto pages = sync::part_session_pages(db_, vault_);
    ASSERT_FALSE(pages) << c.error.message();
    EXPECT_EQ(pages.error(), c.error) << pages.error().message();
  }
}

TEST_F(PartSessionsTest, MalformedColumnsFailTheReadInTheirOrder) {
  struct Case {
    std::string name;
    Row row;
    std::string message;  // the whole text, or its start when it ends in ": "
  };
  // Rows with two faults fix the order of the checks: sha256, nonce, cut, then floor. A 31-byte
  // sha256 beside a 23-byte nonce is reported as the sha256, for example, and the floor is reached
  // only once the cut has decoded.
  const Case cases[] = {
      {"short sha256 beside a short nonce", {.sha256 = Bytes(31, 1), .nonce = Bytes(23, 2)},
       "stored part session has a malformed sha256"},
      {"long sha256", {.sha256 = Bytes(33, 1)}, "stored part session has a malformed sha256"},
      {"short nonce", {.nonce = Bytes(23, 2)}, "stored part session has a malformed nonce"},
      {"nonce checked before the cut", {.nonce = Bytes(25, 2), .cut = Bytes{}}, "stored part session has a malformed nonce"},
      {"empty cut", {.cut = Bytes{}}, "decode part session cut: "},
      {"cut cut short", {.cut = Bytes{2, 7}}, "decode part session cut: "},
      {"cut before floor", {.cut = Bytes{}, .floor = Bytes{}}, "decode part session cut: "},
      {"empty floor", {.cut = sync_protocol::encode_version_vector(vv({{1, 1}})), .floor = Bytes{}},
       "decode part session floor: "},
  };
  for (const Case& c : cases) {
    exec_on(db_, vault_, "DELETE FROM sync_part_sessions");
    stage(c.row);
    auto read = sync::part_session(db_, vault_, page_id(0x11), BlobKind::Snapshot);
    ASSERT_FALSE(read) << c.name;
    ASSERT_TRUE(read.error().is(AppError::Variant::Sync)) << c.name;
    ASSERT_NE(read.error().text(), nullptr) << c.name;
    const std::string message = *read.error().text();
    // An expected text ending in ": " marks an error that carries the decoder's description. The
    // prefix has to match and more text has to follow it; other messages are compared whole.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
      EXPECT_GT(message.size(), c.message.size()) << c.name << ": the decoder's description is missing";
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
    EXPECT_EQ(sessions(), 1) << c.name << ": a reader never repairs";
  }
}

}  // namespace
}  // namespace tovel::sync_testing
