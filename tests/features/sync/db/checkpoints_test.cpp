// GC checkpoints that never move back, republish obligations and compaction sessions, adopted
// baselines and the pages whose baseline outlived their registry entry.

#include <gtest/gtest.h>

#include "features/sync/db/baselines.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/part_sessions.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/republish.hpp"
#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

constexpr std::uint64_t kA = 1;
constexpr std::uint64_t kB = 2;

class CheckpointsTest : public RegistryTest {
 protected:
  // Inserts a session row directly, so tests can form incomplete or corrupt ones. The kind is
  // quoted here, but cut, floor and state are pasted in as SQL, so callers pass NULL or a finished
  // blob literal. The other columns hold filler.
  void session(const PageId& page, std::string_view kind, std::string_view cut, std::string_view floor,
               std::string_view state) {
    exec_on(db_, vault_,
            "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, ciphertext, cut, floor, state) VALUES (" +
                blob_literal(page) + ", '" + std::string(kind) + "', 't', zeroblob(32), zeroblob(24), x'00', " +
                std::string(cut) + ", " + std::string(floor) + ", " + std::string(state) + ")");
  }
  // Writes the encoded vector as an SQL blob literal, two hex digits a byte with the high half
  // first: 0xA5 becomes a5.
  static std::string vector_literal(const VersionVector& v) {
    std::string out = "x'";
    for (std::uint8_t b : sync_protocol::encode_version_vector(v)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out + "'";
  }
};

TEST_F(CheckpointsTest, ACheckpointIsStoredOnlyWhenItsCutCoversTheStoredOne) {
  const PageId page = page_id(1);
  // With no row stored yet there is nothing to cover, so the first checkpoint is accepted as
  // given.
  auto first = sync::advance_gc_checkpoint(db_, vault_, page, vv({{kA, 10}, {kB, 5}}), vv({{kA, 0}, {kB, 64}}), Bytes{1});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(db_.gc_state(vault_, page).value(),
            (sync::GcState{vv({{kA, 10}, {kB, 5}}), vv({{kA, 0}, {kB, 64}}), Bytes{1}}));

  struct Case {
    VersionVector cut;
    VersionVector floor;
    bool stored;
    sync::GcState after;
  };
  // The cases run in order on one row, so each expected state builds on the one before. The first
  // cut has 12 against 10 for kA but 3 against 5 for kB, so all of it is refused, its floor of 64
  // included. The third reaches 12 and 5 and is stored; its floor joins actor by actor, {0, 64}
  // with {64} giving {64, 64}. The empty floor of the last case lowers nothing.
  const Case cases[] = {
      // Behind for one actor, ahead for another: the stored row stands.
      {vv({{kA, 12}, {kB, 3}}), vv({{kA, 64}}), false, {vv({{kA, 10}, {kB, 5}}), vv({{kA, 0}, {kB, 64}}), Bytes{1}}},
      {vv({{kA, 9}}), vv({}), false, {vv({{kA, 10}, {kB, 5}}), vv({{kA, 0}, {kB, 64}}), Bytes{1}}},
      // Covering: the new cut and state, the floors joined.
      {vv({{kA, 12}, {kB, 5}}), vv({{kA, 64}}), true, {vv({{kA, 12}, {kB, 5}}), vv({{kA, 64}, {kB, 64}}), Bytes{2}}},
      {vv({{kA, 12}, {kB, 5}, {3, 1}}), vv({}), true, {vv({{kA, 12}, {kB, 5}, {3, 1}}), vv({{kA, 64}, {kB, 64}}), Bytes{3}}},
  };
  // Rises only after a stored case. Both refused cases offer state 2, the third case stores that 2
  // and the fourth stores 3, so a state kept from a refused call would be noticed.
  std::uint8_t state = 2;
  for (const Case& c : cases) {
    auto advanced = sync::advance_gc_checkpoint(db_, vault_, page, c.cut, c.floor, Bytes{state});
    ASSERT_TRUE(advanced) << advanced.error().message();
    EXPECT_EQ(*advanced, c.stored);
    EXPECT_EQ(db_.gc_state(vault_, page).value(), c.after);
    if (c.stored) ++state;
  }

  // The next cut is ahead of everything stored so far, so only the unreadable stored cut can cause
  // the refusal. FF03 afterwards shows that neither the bad cut nor the last state, 3, was
  // overwritten.
  exec_on(db_, vault_, "UPDATE sync_gc SET cut = x'ff'");
  auto corrupt = sync::advance_gc_checkpoint(db_, vault_, page, vv({{kA, 99}, {kB, 99}, {3, 9}}), vv({}), Bytes{9});
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with("sync error: corrupt gc cut: ")) << corrupt.error().message();
  EXPECT_EQ(read("SELECT hex(cut) || hex(state) FROM sync_gc"), "FF03");
}

TEST_F(CheckpointsTest, RepublishMarksAndTheCompactionSessionsTheyFinish) {
  const PageId page = page_id(2);
  EXPECT_FALSE(sync::is_republish_pending(db_, vault_, page).value());
  // Parking needs an existing mark: on a page that was never queued it succeeds but adds no row.
  ASSERT_TRUE(sync::park_republish(db_, vault_, page, vv({{kA, 1}})));
  EXPECT_EQ(rows("sync_republish"), 0);

  ASSERT_TRUE(sync::queue_republish(db_, vault_, page));
  ASSERT_TRUE(sync::park_republish(db_, vault_, page, vv({{kA, 4}})));
  // Queueing a page that is already marked must not reset its parked value, which still reads 1.
  ASSERT_TRUE(sync::queue_republish(db_, vault_, page));
  EXPECT_EQ(read("SELECT parked FROM sync_republish"), "1");
  EXPECT_TRUE(sync::is_republish_pending(db_, vault_, page).value());

  // Two sessions of different kinds for one page show what finishing removes. With false the
  // republish mark goes and both sessions stay; with true the compaction session goes too, and the
  // snapshot session is left alone.
  session(page, "compaction", "NULL", "NULL", "NULL");
  session(page, "snapshot", "NULL", "NULL", "NULL");
  ASSERT_TRUE(sync::finish_compaction_republish(db_, vault_, page, false));
  EXPECT_FALSE(sync::is_republish_pending(db_, vault_, page).value());
  EXPECT_EQ(rows("sync_part_sessions"), 2);

  ASSERT_TRUE(sync::queue_republish(db_, vault_, page));
  ASSERT_TRUE(sync::finish_compaction_republish(db_, vault_, page, true));
  EXPECT_FALSE(sync::is_republish_pending(db_, vault_, page).value());
  EXPECT_EQ(read("SELECT kind FROM sync_part_sessions"), "snapshot");
  EXPECT_EQ(rows("sync_part_sessions"), 1);
}

TEST_F(CheckpointsTest, ACompactionSessionsCheckpointNeedsItsCutFloorAndState) {
  PageId page{};
  // Bytes 0 to 15 make the id in the expected message show both its order and its full length.
  for (std::uint8_t i = 0; i < 16; ++i) page[i] = i;
  // All three columns are filled here, yet both readers return nothing: the kind decides, not the
  // presence of data.
  session(page, "snapshot", vector_literal(vv({{kA, 1}})), vector_literal(vv({})), "x'01'");
  EXPECT_EQ(sync::part_session_checkpoint(db_, vault_, page).value(), std::nullopt);
  EXPECT_EQ(sync::part_session_cut(db_, vault_, page).value(), std::nullopt);

  // The cut can be read without the state, but the checkpoint needs both. A compaction session
  // lacking its state is an error rather than an absent checkpoint, and reading it leaves both
  // session rows in place.
  session(page, "compaction", vector_literal(vv({{kA, 7}})), vector_literal(vv({{kA, 0}})), "NULL");
  EXPECT_EQ(sync::part_session_cut(db_, vault_, page).value(), vv({{kA, 7}}));
  auto missing = sync::part_session_checkpoint(db_, vault_, page);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "sync error: note PageId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]) has an unfinished "
            "clean-up that is missing data, so it can't be finished on this device");
  EXPECT_EQ(rows("sync_part_sessions"), 2);

  exec_on(db_, vault_, "UPDATE sync_part_sessions SET state = x'0203' WHERE kind = 'compaction'");
  EXPECT_EQ(sync::part_session_checkpoint(db_, vault_, page).value(),
            (sync::GcState{vv({{kA, 7}}), vv({{kA, 0}}), Bytes{2, 3}}));
  // A NULL cut reads as no cut, while bytes that don't decode are an error. Callers can thus tell
  // a missing cut from a corrupt one.
  exec_on(db_, vault_, "UPDATE sync_part_sessions SET cut = NULL WHERE kind = 'compaction'");
  EXPECT_EQ(sync::part_session_cut(db_, vault_, page).value(), std::nullopt);
  exec_on(db_, vault_, "UPDATE sync_part_sessions SET cut = x'ff' WHERE kind = 'compaction'");
  auto bad = sync::part_session_cut(db_, vault_, page);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("sync error: decode part session cut: ")) << bad.error().message();
}

TEST_F(CheckpointsTest, AdoptionMarksAndOrphanBaselines) {
  const PageId page = page_id(3);
  ASSERT_TRUE(sync::adopt_baseline(db_, vault_, page, bytes_of("base")));
  EXPECT_EQ(db_.page_baseline(vault_, page).value(), bytes_of("base"));

  // This is 2^64 - 5, beyond the largest signed 64-bit integer SQLite can hold, so it comes back
  // intact only if the conversion keeps all its bits.
  const std::uint64_t hash = ~std::uint64_t{0} - 4;
  ASSERT_TRUE(sync::store_adopted_baseline(db_, vault_, page, bytes_of("adopted"), hash));
  EXPECT_EQ(db_.page_baseline(vault_, page).value(), bytes_of("adopted"));
  EXPECT_EQ(sync::adopted_hash(db_, vault_, page).value(), hash);
  // The adopted hash belongs to the baseline stored with it, so replacing that baseline through
  // adopt_baseline must also clear the hash.
  ASSERT_TRUE(sync::adopt_baseline(db_, vault_, page, bytes_of("ruled")));
  EXPECT_EQ(db_.page_baseline(vault_, page).value(), bytes_of("ruled"));
  EXPECT_EQ(sync::adopted_hash(db_, vault_, page).value(), std::nullopt);

  // Page 3 registered, 5 and 4 not: the orphans come by id bytes.
  for (std::uint8_t p : {5, 4}) ASSERT_TRUE(sync::adopt_baseline(db_, vault_, page_id(p), bytes_of("b")));
  // Registering page 3 takes it off the orphan list although its baseline stays stored.
  ASSERT_TRUE(db_.write(vault_, [&](sqlite::Connection& conn) {
    return sync::upsert_registry_row(conn, "notes/a.md", page);
  }));
  EXPECT_EQ(sync::orphan_baseline_pages(db_, vault_).value(), (std::vector<PageId>{page_id(4), page_id(5)}));
  // With the registry empty, page 3 counts as an orphan again without its baseline being touched:
  // the list follows from the two tables as they stand at the call.
  exec_on(db_, vault_, "DELETE FROM page_registry");
  EXPECT_EQ(sync::orphan_baseline_pages(db_, vault_).value(),
            (std::vector<PageId>{page, page_id(4), page_id(5)}));
}

}  // namespace
}  // namespace tovel::sync_testing
