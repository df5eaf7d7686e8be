// Descents against the loopback relay: a device's frames pushed to the relay, the relay's summary
// and descent leaves read back through targeted asks, and its scripted summaries and leaves for a
// relay whose history does not match what it claims.
#include <gtest/gtest.h>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/drive/batch_round/descent/descent.hpp"
#include "kernel/fs/paths.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"
#include "../relay_device.hpp"

namespace tovel::sync {
namespace {

using sync_protocol::Bytes;
using sync_protocol::Envelope;
using sync_protocol::MerkleForest;
using test_relay::TestRelay;
using tovel::testing::TempDir;

std::string text_of(const AppError& error) { return error.text() ? *error.text() : error.message(); }

constexpr std::uint64_t kActor = 7;

VaultId vault1() {
  VaultId v;
  v.fill(1);
  return v;
}

PageId page1() {
  PageId p{};
  p[1] = 17;
  return p;
}

Envelope op_frame(std::uint64_t seq, std::uint8_t salt = 0) {
  Envelope e;
  e.vault = vault1();
  e.page = page1();
  e.actor = kActor;
  e.seq = seq;
  e.nonce.fill(static_cast<std::uint8_t>(seq));
  e.ciphertext = Bytes(24, static_cast<std::uint8_t>(seq + salt));
  return e;
}

json::Value numbers(std::span<const std::uint8_t> bytes) {
  json::Value out = json::Value::array();
  for (const auto b : bytes) out.push_back(b);
  return out;
}

struct DescentRelay : ::testing::Test {
  TempDir dir;
  TestRelay relay{dir.path() / "relay.db"};
  std::int64_t account = relay.create_account("a@example.com").id;
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  sync_testing::RelayDevice device{relay, account, kActor, clock};
  RelayVaultContext& context = device.context;
  MerkleForest local;

  batch::PageResult targeted(PageLeg entry) {
    batch::BatchRequest request;
    request.vault = vault1();
    request.mode.value = batch::BatchMode::Targeted{};
    request.pages.push_back(std::move(entry));
    auto answer = post_sync_batch(context, request);
    EXPECT_TRUE(answer) << answer.error().message();
    auto result = find_page_result(answer->pages, page1());
    EXPECT_TRUE(result);
    return result->get();
  }
  // The relay holds seqs 1..relay_end of the page; the device holds 1..local_end, with the
  // seqs in `altered` other than the relay's.
  void hold(std::uint64_t relay_end, std::uint64_t local_end, std::initializer_list<std::uint64_t> altered = {}) {
    PageLeg push;
    push.page = page1();
    for (std::uint64_t s = 1; s <= relay_end; ++s) push.upload.push_back(op_frame(s));
    batch::BatchRequest request;
    request.vault = vault1();
    request.mode.value = batch::BatchMode::Push{0};
    request.pages.push_back(std::move(push));
    auto pushed = post_sync_batch(context, request);
    ASSERT_TRUE(pushed && pushed->verdict == batch::BatchVerdict::Ok);
    for (std::uint64_t s = 1; s <= local_end; ++s) {
      const bool other = std::find(altered.begin(), altered.end(), s) != altered.end();
      local.append(kActor, s, op_frame(s, other ? 1 : 0).encode());
    }
  }
  batch::Summary relay_summary() {
    PageLeg ask;
    ask.page = page1();
    ask.have = VersionVector{};
    return targeted(ask).summary;
  }
  // Builds the leg from the relay's summary, sends it and checks the answer.
  Result<void> descend() {
    const batch::Summary summary = relay_summary();
    auto leg = build_descent_leg(page1(), local, summary);
    if (!leg) return {};
    const batch::PageResult answer = targeted(leg->leg);
    return repair_divergent_page(local, summary, leg->from, answer.descent);
  }
  void script(json::Value body) { relay.control("POST", "/control/sync-pages", body); }
  std::string page_hex() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : page1()) {
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    return out;
  }
};

TEST_F(DescentRelay, AgreeingHistoriesNeedNoDescent) {
  hold(100, 100);
  EXPECT_FALSE(build_descent_leg(page1(), local, relay_summary()));
}

TEST_F(DescentRelay, ADeviceAheadOfTheRelayPassesOverTheRelaysOwnLeaves) {
  hold(130, 200);
  EXPECT_TRUE(descend());
}

TEST_F(DescentRelay, ADifferingSharedWindowIsCaught) {
  hold(128, 128, {100});
  auto verdict = descend();
  ASSERT_FALSE(verdict);
  EXPECT_EQ(text_of(verdict.error()),
            "relay history diverges from its own summary for device 7 at 65..=128 (a fork, corruption or omission)");
}

TEST_F(DescentRelay, ARelayWhoseLeavesContradictItsSummaryIsCaught) {
  hold(128, 128, {3});  // the summaries differ, so the device descends
  json::Value leaves = json::Value::object();
  // The relay claims leaves over the shared window that are the device's own for the first
  // window and garbage for the second.
  const auto& tree = local.trees().at(kActor);
  const auto mine = sync_protocol::merkle_leaves(std::span(tree.leaves));
  sync_protocol::Hash other{};
  other.fill(9);
  leaves[std::to_string(kActor)] = json::Value::array({numbers(mine[0]), numbers(other)});
  const batch::Summary summary = relay_summary();
  auto leg = build_descent_leg(page1(), local, summary);
  ASSERT_TRUE(leg);
  script({{"leaves", {{page_hex(), leaves}}}});
  auto verdict = repair_divergent_page(local, summary, leg->from, targeted(leg->leg).descent);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(text_of(verdict.error()),
            "relay history diverges from its own summary for device 7 at 65..=128 (a fork, corruption or omission)");

  // One leaf short of the shared window.
  script({{"leaves", {{page_hex(), {{std::to_string(kActor), json::Value::array({numbers(mine[0])})}}}}}});
  auto short_list = repair_divergent_page(local, summary, leg->from, targeted(leg->leg).descent);
  ASSERT_FALSE(short_list);
  EXPECT_EQ(text_of(short_list.error()),
            "relay returned 1 leaf hashes for actor 7, expected 2 over the shared window (0, 128]");
}

TEST_F(DescentRelay, ASummaryClaimingMoreThanTheRelayServesIsCaught) {
  hold(100, 100);
  // The relay claims 150 frames of actor 7 while holding 100.
  script({{"summary", {{page_hex(), {{"actors", {{std::to_string(kActor),
                                                   json::Value::array({0, 150, numbers(sync_protocol::Hash{})})}}}}}}}});
  const batch::Summary summary = relay_summary();
  ASSERT_EQ(summary.actors.at(kActor).second, 150u);
  auto leg = build_descent_leg(page1(), local, summary);
  ASSERT_TRUE(leg);
  auto verdict = repair_divergent_page(local, summary, leg->from, targeted(leg->leg).descent);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(text_of(verdict.error()),
            "relay history diverges from its own summary for device 7 at 101..=150 (a fork, corruption or omission)");
}

}  // namespace
}  // namespace tovel::sync
