// The history figures of the sync status and this device's shared coordinates.
#include <gtest/gtest.h>

#include "features/history/db/reads.hpp"
#include "records_support.hpp"
#include "support.hpp"

namespace tovel::history {
namespace {

using testing::HistoryFixture;
using testing::kVaultId;
using testing::RecordWriter;
using testing::Rev;

// Checks the figures behind the sync status and the list of this device's shared sequences. Rows
// are written through RecordWriter and then adjusted with SQL to reach states such as pending or
// missing. FakeStatus stands for the account side, so the root can be taken away in the middle of
// a test.
constexpr std::uint64_t kActor = 0x51;
// The SQL literals below spell these bytes out as ee01 and zeros; a change here has to be made
// there too.
const HistoryPlane kPlane{0xee, 1};

struct FakeStatus final : HistorySyncStatusSources {
  std::optional<HistoryPlane> root = kPlane;
  Result<std::optional<HistoryPlane>> current_root(std::string_view) override { return root; }
  Result<std::uint64_t> device_actor_id() override { return kActor; }
  bool holds_root_keys(const HistoryPlane& r) override { return r == kPlane; }
  Result<bool> lane_flag(std::string_view) override { return true; }
};

TEST(HistorySyncCounts, PendingHeldAndTheStoreFigures) {
  HistoryFixture fx;
  FakeStatus status;
  // Must come before the RecordWriter, which creates the store. The reply holds zero counts, yet
  // the flags from the status source are already filled in.
  auto none = history_sync_counts(fx.db.get(), status, kVaultId);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (HistorySyncCounts{.keys_held = true, .lane_flag = true})) << "no store: zero counts";
  EXPECT_FALSE(std::filesystem::exists(fx.store_path()));

  RecordWriter w(*fx.db, kVaultId);
  w.page(1, "a.md");
  auto pending = [&](std::int64_t seq, std::string kind, std::string text) {
    w.revision({.actor = kActor, .seq = seq, .text = std::move(text), .kind = std::move(kind), .plane = kPlane});
    // Selects by sequence alone, so sequences must not repeat within this test, even between
    // actors.
    w.exec("UPDATE history_records SET shared = 0, nonce = zeroblob(24) WHERE seq = " + std::to_string(seq));
  };
  pending(1, "save", "a");
  pending(2, "projection", "b");  // never published: held
  pending(3, "rename", "c");      // degraded: held
  w.revision({.actor = kActor, .seq = 4, .text = "d", .plane = kPlane});  // local only: not counted
  w.revision({.actor = 9, .seq = 5, .text = "e", .plane = kPlane, .state = "owed"});
  w.revision({.actor = 9, .seq = 6, .text = "f", .plane = kPlane, .state = "owed"});
  // Moves one of the two owed rows to the missing figure, which is why both come out as 1 below.
  w.exec("UPDATE history_records SET blob_missing = 1 WHERE seq = 6");
  w.revision({.actor = kActor, .seq = 7, .text = "g"});  // another plane
  w.exec("INSERT INTO history_paused (plane, reason, since_ms) VALUES (X'ee010000000000000000000000000000', 'quota', 77)");
  w.exec("INSERT INTO history_relay_deletes (plane, actor, seq) VALUES (X'ee010000000000000000000000000000', zeroblob(8), 1)");

  auto counts = history_sync_counts(fx.db.get(), status, kVaultId);
  ASSERT_TRUE(counts && *counts) << (counts ? "" : counts.error().message());
  EXPECT_EQ(**counts, (HistorySyncCounts{.pending = 1, .held = 2, .owed = 1, .missing = 1, .skipped = 0,
                                          .relay_deletes = 1, .pause = HistoryPause{"quota", 77},
                                          .keys_held = true, .lane_flag = true}));

  status.root.reset();
  auto no_root = history_sync_counts(fx.db.get(), status, kVaultId);
  ASSERT_TRUE(no_root.has_value());
  // Without a root the inner optional is empty, unlike the case without a store, which reports
  // zeros.
  EXPECT_FALSE(no_root->has_value());
  EXPECT_FALSE(history_sync_counts(nullptr, status, kVaultId)->has_value());
}

TEST(HistorySharedSeqs, OnlyThisActorsSharedRowsOnThePlaneInOrder) {
  HistoryFixture fx;
  RecordWriter w(*fx.db, kVaultId);
  w.page(1, "a.md");
  // Written out of order on purpose: the expected set is sorted by sequence.
  for (std::int64_t seq : {5, 2, 9}) w.revision({.actor = kActor, .seq = seq, .text = "x", .plane = kPlane});
  w.revision({.actor = 3, .seq = 4, .text = "x", .plane = kPlane});
  // Marks all rows as shared, including the one by actor 3, so that row can be left out on account
  // of its actor alone. Sequence 9 is then made local, which leaves 2 and 5.
  w.exec("UPDATE history_records SET shared = 1");
  w.exec("UPDATE history_records SET shared = 2 WHERE seq = 9");
  auto seqs = list_shared_history_seqs(*fx.db, kVaultId, kPlane, kActor);
  ASSERT_TRUE(seqs.has_value());
  EXPECT_EQ(*seqs, (std::set<std::pair<std::uint64_t, std::uint64_t>>{{kActor, 2}, {kActor, 5}}));
  EXPECT_TRUE(list_shared_history_seqs(*fx.db, kVaultId, HistoryPlane{}, kActor)->empty());
}

}  // namespace
}  // namespace tovel::history
