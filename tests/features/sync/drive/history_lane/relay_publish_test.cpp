// A publish pass through the real relay client to the loopback relay's history plane, and a second
// device with its own data root and session on the same account seeing the records in a poll.
#include "features/sync/drive/history_lane/publish.hpp"
#include "features/sync/drive/history_lane/support.hpp"

namespace tovel::sync::history_lane {
namespace {

using namespace lane_testing;

TEST_F(Pending, ThreeSavesOnOneDeviceAreSeenByTheOtherInAPoll) {
  revision(1, "first");
  revision(2, "first, then more");
  revision(3, "first, then more, then the end");
  auto published = publish_history(*context, moved);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_FALSE(*published);
  EXPECT_EQ(pending(512).size(), 0u);
  // A second pass finds nothing left to send.
  const auto requests = relay.log().size();
  ASSERT_TRUE(publish_history(*context, moved));
  EXPECT_EQ(relay.log().size(), requests);

  // Device B: its own data root and client, another session on the same account.
  TempDir b_root;
  history::HistoryDb b_history(b_root.path(), exhaustion);
  RelayClient b_client{relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))};
  b_client.access_token = relay.issue_session(account, 6, "device B").access_token;
  RoundClock b_round{clock};
  RelayVaultContext b_context{b_client, b_round, write, std::nullopt,
                              RelayPacing{&clock, [](std::chrono::milliseconds) {}}};
  RelayHistory b_relay{b_context};
  auto seen = poll_history_plane(b_relay, context->vault);
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_TRUE(seen->history);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> coordinates;
  for (const auto& row : seen->history->records) coordinates.emplace_back(row.actor, row.seq);
  EXPECT_EQ(coordinates, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{9, 1}, {9, 2}, {9, 3}}));
  // What B holds opens with the history key to A's third save.
  const auto& third = seen->history->records.back();
  auto plain = sp::open_sealed(key, third.nonce, sp::history_record_aad(context->plane, 9, 3, std::nullopt),
                               third.ciphertext);
  ASSERT_TRUE(plain);
  auto record = sp::decode_history_record(*plain);
  ASSERT_TRUE(record);
  const auto& inline_text =
      std::get<sp::HistoryContent::Inline>(std::get<sp::HistoryRevision>(record->body).content.value);
  EXPECT_EQ(std::string(inline_text.bytes.begin(), inline_text.bytes.end()), "first, then more, then the end");
}

TEST_F(Pending, ABlobTheRelayLacksGoesUpAgainAndItsRecordIsStoredInTheNextPass) {
  revision(1, std::string(kInlineRecordLimit + 5, 'm'));
  // Give the record its blob, then pretend a session row says it is on the relay when it is not.
  std::uint64_t cap_spent = kLegTransferCap + 1;
  auto assigned = upload_history_blobs(*context, pending(1, 1).front(), cap_spent);
  ASSERT_TRUE(assigned);
  ASSERT_EQ(assigned->kind, HistoryUploadResult::Kind::Later);
  const auto blob = *pending(1, 1).front().blob;
  ASSERT_TRUE(insert_history_part_session(*db, kVault, context->plane,
                                          HistoryPartSession{blob.blob, "", 10, {}, blob.nonce, 10}));
  ASSERT_TRUE(publish_history(*context, moved));
  EXPECT_EQ(pending(1, 1).size(), 1u);  // answered "missing_blob": still pending
  auto row = read_history_part_session(*db, kVault, context->plane, blob.blob);
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);

  ASSERT_TRUE(publish_history(*context, moved));
  EXPECT_TRUE(pending(1, 1).empty());
  EXPECT_EQ(sent("PUT", history_blob_path(context->vault, blob.blob, "")), 1u);
}

// Each scripted answer of the loopback relay's history plane, seen through the real client: what
// stays pending, what pauses sharing, what stays owed.
TEST_F(Pending, TheRelaysScriptedHistoryAnswersAreAppliedEndToEnd) {
  struct Case {
    const char* name;
    const char* outcome;                // scripted for the middle record, or none
    std::uint64_t withhold;
    const char* deletes;
    bool no_plane;
    std::vector<std::uint64_t> still;   // pending after the pass, as offsets 1..3
    const char* paused;                 // the pause row's reason, or none
    std::int64_t shared;                // records marked shared
    std::int64_t owed;                  // relay deletes still owed
    bool more_rounds;
  };
  const std::vector<Case> cases = {
      {"stored", nullptr, 0, "applied", false, {}, nullptr, 3, 0, false},
      {"quota", "quota", 0, "applied", false, {2}, "quota", 2, 0, false},
      {"capped", "capped", 0, "applied", false, {2}, "capped", 2, 0, false},
      {"deferred", "deferred", 0, "applied", false, {2}, nullptr, 2, 0, false},
      {"other", "other", 0, "applied", false, {}, nullptr, 2, 0, false},
      {"withheld", nullptr, 1, "applied", false, {1, 2, 3}, nullptr, 0, 1, true},
      {"deletes deferred", nullptr, 0, "deferred", false, {}, nullptr, 3, 1, false},
      {"no plane", nullptr, 0, "applied", true, {1, 2, 3}, nullptr, 0, 1, false},
  };
  std::uint64_t base = 0;  // each case pushes coordinates the relay has not kept yet
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base += 10;
    sql("DELETE FROM history_records");
    sql("DELETE FROM history_relay_deletes");
    sql("DELETE FROM history_paused");
    json::Value outcomes = json::Value::array();
    if (c.outcome) outcomes.push_back({{"actor", 9}, {"seq", base + 2}, {"outcome", c.outcome}});
    json::Value no_plane = json::Value::array();
    if (c.no_plane) no_plane.push_back("unbound");
    relay.control("POST", "/control/sync-history",
                  {{"write_outcomes", outcomes}, {"withhold", c.withhold}, {"deletes", c.deletes},
                   {"no_plane", no_plane}});
    ASSERT_TRUE(state.take_more_rounds(kVault));
    for (std::uint64_t i = 1; i <= 3; ++i) revision(static_cast<std::int64_t>(base + i), std::string(c.name) + std::to_string(i));
    owe_delete(static_cast<std::int64_t>(base));
    std::vector<std::uint64_t> still;
    for (const auto i : c.still) still.push_back(base + i);
    auto published = publish_history(*context, moved);
    ASSERT_TRUE(published) << published.error().message();
    EXPECT_FALSE(*published);  // only a missing plane for blobs answers true
    EXPECT_EQ(seqs(pending(512)), still);
    EXPECT_EQ(query("SELECT count(*) FROM history_paused"), c.paused ? 1 : 0);
    if (c.paused) {
      EXPECT_EQ(query(std::string("SELECT count(*) FROM history_paused WHERE reason = '") + c.paused + "'"), 1);
    }
    EXPECT_EQ(query("SELECT count(*) FROM history_records WHERE shared = 1"), c.shared);
    EXPECT_EQ(query("SELECT count(*) FROM history_relay_deletes"), c.owed);
    auto more = state.take_more_rounds(kVault);
    ASSERT_TRUE(more);
    EXPECT_EQ(*more, c.more_rounds);
  }
}

}  // namespace
}  // namespace tovel::sync::history_lane
