// The history sweep over a real history store and account store: unknown relay keys and the cursor,
// the capture point, reshipping what the relay lost (unless thinning removes it), and this device's
// records under an older actor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "features/sync/account/store.hpp"
#include "features/sync/drive/history_lane/merge.hpp"
#include "features/sync/drive/history_lane/support.hpp"
#include "features/sync/drive/history_lane/sweep.hpp"

namespace tovel::sync::history_lane {
namespace {

using lane_testing::LogCapture;

struct Sweep : lane_testing::Pending {
  std::shared_ptr<AccountStore> account_store =
      AccountStore::open(dir.path() / "account", std::make_shared<ExhaustionState>(), nullptr);
  history::HistoryPageId other{};
  Sweep() {
    context->account = account_store.get();
    context->actor = 9;
    other.fill(0x06);
    sql("INSERT INTO history_pages (id, path) VALUES (?1, 'b.md')", {std::string(lane_testing::raw(other))});
  }
  // A record of `actor` on the plane; `kind` "revision" or "forget".
  void record(std::uint64_t actor, std::int64_t seq, int shared, std::string kind = "revision", bool own = true,
              std::optional<history::HistoryPageId> on = std::nullopt, std::int64_t minted = 0) {
    auto row = revision_row(actor, seq, minted ? minted : 1'000 + seq);
    row.page = on.value_or(page);
    row.own = own;
    row.shared = shared;
    row.content_state = "none";
    if (shared == 0) row.nonce = nonce_for(seq);
    if (kind == "forget") {
      row.kind = "forget";
      row.path.reset();
      row.revision_kind.reset();
      row.actors.reset();
      row.provenance.reset();
      row.content_state.reset();
    }
    with_conn([&](sqlite::Connection& c) { auto r = history::insert_history_record(c, row); ASSERT_TRUE(r) << actor << ":" << seq << " " << r.error().message(); });
  }
  void set_cursor(std::uint64_t after) {
    with_conn([&](sqlite::Connection& c) { ASSERT_TRUE(write_history_cursor(c, context->plane, after)); });
  }
  std::uint64_t cursor() {
    auto c = read_history_cursor(*db, lane_testing::kVault, context->plane);
    EXPECT_TRUE(c);
    return c.value_or(999);
  }
  static std::string hex(std::uint64_t actor) { return fmt::format("{:016x}", actor); }
  std::int64_t at(std::uint64_t actor, std::int64_t seq, std::string column) {
    return query("SELECT " + column + " FROM history_records WHERE actor = x'" + hex(actor) + "' AND seq = " +
                 std::to_string(seq));
  }
  std::int64_t count(std::string where) { return query("SELECT count(*) FROM history_records WHERE " + where); }
  HistorySweepReport sweep(const CoordinateSet& keys, std::uint64_t capture, const CoordinateSet& snapshot) {
    auto report = sweep_shared_history(*context, keys, capture, snapshot);
    EXPECT_TRUE(report) << report.error().message();
    return report.value_or(HistorySweepReport{});
  }
};

TEST_F(Sweep, AKeyThisStoreHasNoTraceOfIsUnknown) {
  record(9, 1, 1);
  sql("INSERT INTO history_skipped (plane, actor, seq, reason) VALUES (?1, ?2, 2, 'unreadable')",
      {std::string(lane_testing::raw(context->plane)), history::actor_blob(77)});
  owe_delete(3);
  history::HistoryPlane elsewhere{};
  elsewhere.fill(0x03);
  struct Case {
    history::HistoryPlane plane;
    Coordinate key;
    bool unknown;
  } cases[] = {
      {context->plane, {9, 1}, false},  // landed
      {context->plane, {77, 2}, false},  // kept aside as skipped
      {context->plane, {77, 3}, false},  // owed a delete
      {context->plane, {77, 4}, true},
      {elsewhere, {9, 1}, true},  // another plane's record says nothing of this one
  };
  for (const auto& c : cases) {
    with_conn([&](sqlite::Connection& conn) {
      auto u = relay_history_key_unknown(conn, c.plane, c.key.first, c.key.second);
      ASSERT_TRUE(u) << u.error().message();
      EXPECT_EQ(*u, c.unknown) << c.key.first << ":" << c.key.second;
    });
  }
}

TEST_F(Sweep, AnUnknownKeyStartsThePlaneOverAndReshipsNothing) {
  struct Case {
    std::uint64_t cursor;
    bool reported;
  } cases[] = {{5, true}, {0, false}};
  for (const auto& c : cases) {
    set_cursor(c.cursor);
    record(9, 1, 1);
    const auto report = sweep({{77, 4}}, 40, {{9, 1}, {9, 2}});
    EXPECT_EQ(report.cursor_reset, c.reported) << c.cursor;
    EXPECT_FALSE(report.capture_adopted);
    EXPECT_EQ(report.reshipped, 0u);
    EXPECT_EQ(cursor(), 0u);
    EXPECT_EQ(at(9, 1, "shared"), 1);
    auto more = state.take_more_rounds(lane_testing::kVault);
    ASSERT_TRUE(more);
    EXPECT_TRUE(*more) << c.cursor;
    sql("DELETE FROM history_records");
  }
}

TEST_F(Sweep, AFreshDeviceTakesTheCaptureAndADeviceWithACursorKeepsIt) {
  struct Case {
    std::uint64_t cursor;
    bool adopted;
    std::uint64_t after;
  } cases[] = {{0, true, 40}, {5, false, 5}};
  record(9, 1, 1);
  record(77, 1, 1, "revision", false);
  for (const auto& c : cases) {
    set_cursor(c.cursor);
    const auto report = sweep({{9, 1}, {77, 1}}, 40, {{9, 1}});
    EXPECT_EQ(report.capture_adopted, c.adopted) << c.cursor;
    EXPECT_FALSE(report.cursor_reset);
    EXPECT_EQ(report.keys, 2u);
    EXPECT_EQ(cursor(), c.after);
    auto more = state.take_more_rounds(lane_testing::kVault);
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
  }
}

TEST_F(Sweep, WhatTheRelayLostGoesUpAgainUnderAFreshNonce) {
  set_cursor(5);
  record(9, 1, 1);
  record(9, 2, 1);  // lost by the relay
  record(9, 3, 0);  // pending again already: left as it is
  record(9, 4, 1);  // shared after the snapshot was taken
  LogCapture logs;
  const auto report = sweep({{9, 1}}, 40, {{9, 1}, {9, 2}, {9, 3}});
  EXPECT_EQ(report.reshipped, 1u);
  EXPECT_EQ(at(9, 2, "shared"), 0);
  EXPECT_EQ(at(9, 2, "nonce IS NOT NULL"), 1);
  EXPECT_EQ(at(9, 1, "shared"), 1);
  std::string kept;
  for (int i = 0; i < 24; ++i) kept += "03";
  EXPECT_EQ(at(9, 3, "hex(nonce) = '" + kept + "'"), 1);  // the nonce it had
  EXPECT_EQ(at(9, 3, "shared"), 0);
  EXPECT_EQ(at(9, 4, "shared"), 1);
  EXPECT_EQ(cursor(), 5u);
  const auto lines = logs.matching("the history sweep settled against the relay's keys");
  ASSERT_EQ(lines.size(), 1u);
  for (const char* field : {"keys", "cursor_reset", "capture_adopted", "reshipped", "confirmed", "rekeyed", "local_id"}) {
    EXPECT_NE(lines[0].find(field), std::string::npos) << field;
  }
}

TEST_F(Sweep, WithNoKeysEverySnapshotRecordThinningKeepsIsReshipped) {
  record(9, 1, 1, "revision", true, other);
  record(9, 2, 1);            // before the page's forget: thinning removes it here as the relay did
  record(9, 3, 1, "forget");
  const auto report = sweep({}, 0, {{9, 1}, {9, 2}, {9, 3}});
  EXPECT_EQ(report.reshipped, 2u);
  EXPECT_EQ(at(9, 1, "shared"), 0);
  EXPECT_EQ(at(9, 2, "shared"), 1);
  EXPECT_EQ(at(9, 3, "shared"), 0);
}

TEST_F(Sweep, AnOlderActorsRecordsAreConfirmedOrMovedToThisActor) {
  set_cursor(5);
  record(5, 1, 0);  // pending, on the relay: confirmed
  record(5, 2, 0);  // pending, not on the relay: moved
  record(5, 3, 1);  // shared and on the relay: nothing
  record(5, 4, 1, "revision", true, other);  // shared, lost, kept by thinning: moved
  record(5, 5, 1);  // shared, lost, before the page's forget: nothing
  record(5, 6, 1, "forget");
  record(0, 1, 0);  // the zero actor's records are never touched
  record(0, 2, 1);
  record(77, 1, 1, "revision", false);  // a peer's
  const auto report = sweep({{5, 1}, {5, 3}, {5, 6}, {77, 1}, {0, 2}}, 40, {});
  EXPECT_EQ(report.confirmed, 1u);
  EXPECT_EQ(report.rekeyed, 2u);
  EXPECT_EQ(report.reshipped, 0u);
  EXPECT_EQ(at(5, 1, "shared"), 1);
  EXPECT_EQ(at(5, 1, "nonce IS NULL"), 1);
  EXPECT_EQ(at(5, 3, "shared"), 1);
  EXPECT_EQ(at(5, 5, "shared"), 1);
  EXPECT_EQ(count("actor = x'" + hex(5) + "' AND seq IN (2, 4)"), 0);
  EXPECT_EQ(count("actor = x'" + hex(9) + "' AND shared = 0 AND nonce IS NOT NULL"), 2);
  EXPECT_EQ(at(0, 1, "shared"), 0);
  EXPECT_EQ(at(0, 2, "shared"), 1);
  EXPECT_EQ(at(77, 1, "shared"), 1);
}

TEST_F(Sweep, ACoordinateThatCannotBeDrawnLeavesNothingOfTheSweep) {
  record(5, 2, 0);  // needs a fresh coordinate
  record(9, 1, 1);
  context->account = nullptr;
  auto report = sweep_shared_history(*context, {{9, 1}}, 40, {{9, 1}});
  ASSERT_FALSE(report);
  EXPECT_EQ(cursor(), 0u);  // the capture it would have adopted is rolled back with the rest
  EXPECT_EQ(at(5, 2, "shared"), 0);
}

}  // namespace
}  // namespace tovel::sync::history_lane
