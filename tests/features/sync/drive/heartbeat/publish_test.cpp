// This device's heartbeat: the vault's claim refreshed from the store or the frontier check's
// outcome, the claim history, and the send with its seq rule, resend interval, acknowledgements
// and an oversized body.
#include <gtest/gtest.h>

#include <any>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/frontier_check/frontier_check.hpp"
#include "features/sync/drive/heartbeat/publish.hpp"
#include "features/sync/drive/heartbeat/roster.hpp"
#include "heartbeat_rig.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

using namespace heartbeat_test;

constexpr std::string_view kLocal = "v1";
constexpr std::uint64_t kNow = 2'000'000;
// The oversize test finds the log line by this text, so rewording the message breaks that test.
constexpr std::string_view kOversize = "the device attestation is too large for the relay's slot and was not published";

// Counts up from a fixed byte, so that each nonce differs.
struct CountingRandom final : sync_protocol::RandomBytes {
  std::uint8_t next = 1;
  // The counter carries on between calls: a fill of n bytes takes 1 to n and the next starts at n
  // + 1. It wraps from 255 to 0. It reports no error, so a failed send does not come from here.
  std::expected<void, sync_protocol::RandomError> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next++;
    return {};
  }
};

struct Send : ::testing::Test {
  SyncState state;
  sync_protocol::Key32 key = test_key(9);
  CountingRandom random;
  std::vector<std::vector<std::uint8_t>> bodies;
  // Incremented before it is returned, so the first accepted body is answered with 101.
  std::uint64_t put_seq = 100;
  // While set, each body that reaches the put is refused with this error; it stays set until a
  // test changes it.
  std::optional<AppError> refuse;
  testing::LogCapture logs;

  // A refusal returns before anything is recorded, so bodies holds accepted bodies only and
  // put_seq does not move. The closure captures the fixture and must not outlive it.
  AttestationPut put() {
    return [this](std::span<const std::uint8_t> body) -> Result<std::uint64_t> {
      if (refuse) return std::unexpected(*refuse);
      bodies.emplace_back(body.begin(), body.end());
      return ++put_seq;
    };
  }
  Result<void> send(std::uint64_t now) { return send_heartbeat(state, kLocal, kMe, key.view(), random, now, put()); }
  // Opens the newest body the way a sibling would. The entry must name kMe, because the actor is
  // bound into the seal. Call it only after an accepted send, since back() on an empty vector is
  // undefined. It throws because ASSERT macros need a function returning void.
  sync_protocol::Heartbeat last_sent() {
    auto hb = open_sibling_heartbeat(key.view(), DeviceEntry{kMe, "", 0, 0, bodies.back()});
    if (!hb) throw std::runtime_error("the body does not open as this device's heartbeat");
    return *hb;
  }
  // The vault byte fills both the vault id and the registry digest, while frames is kMe's count in
  // both vectors. So claim(1, 3) and claim(1, 4) differ only in their vectors, and equal arguments
  // compare equal.
  VaultClaim claim(std::uint8_t vault, std::uint64_t frames) {
    return make_claim(vault_id(vault), vv({{kMe, frames}}), vv({{kMe, frames}}), hash_of(vault), hash_of(2));
  }
};

TEST_F(Send, UnchangedClaimsAreSentAgainOnlyAfterTheResendInterval) {
  ASSERT_TRUE(state.put_vault_claim(kLocal, claim(1, 3)));
  ASSERT_TRUE(send(kNow));
  struct Case {
    std::uint64_t now;
    bool sent;
  };
  // The cases share the send at kNow as their reference, so the one that sends comes last. The
  // interval's end is inclusive, and a clock that went back by 100 seconds does not trigger a
  // send.
  const Case cases[] = {{kNow + 1, false}, {kNow + kHeartbeatResendSecs - 1, false}, {kNow - 100, false},
                        {kNow + kHeartbeatResendSecs, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    const auto before = bodies.size();
    ASSERT_TRUE(send(c.now));
    // A skipped send also returns success, so only the number of bodies tells the two apart.
    EXPECT_EQ(bodies.size() - before, c.sent ? 1u : 0u);
  }
  EXPECT_EQ(last_sent().seq, kNow + kHeartbeatResendSecs);
  EXPECT_EQ(last_sent().claims, std::vector<VaultClaim>{claim(1, 3)});
  auto last = state.last_attestation();
  ASSERT_TRUE(last && *last);
  // Two puts were accepted, at kNow and at the interval's end, so both sides are 102.
  EXPECT_EQ((*last)->put_seq, put_seq);
  EXPECT_EQ((*last)->seq, kNow + kHeartbeatResendSecs);
}

TEST_F(Send, TheSeqStepsPastALastSeqAtMostFiveSecondsAhead) {
  struct Case {
    std::int64_t last_ahead;  // the last seq minus now
    std::uint64_t seq;
  };
  // A last seq of kNow + 3 gives kNow + 4, and the limit case kNow + 5 gives kNow + 6. From kNow +
  // 6 on, the last seq is too far ahead to follow and the seq falls back to now.
  const Case cases[] = {{-1, kNow}, {0, kNow + 1}, {3, kNow + 4}, {5, kNow + 6}, {6, kNow}, {10, kNow}};
  std::uint64_t frames = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_ahead);
    // Adding a negative last_ahead converts it to unsigned and wraps, which still yields kNow - 1
    // for -1. Storing the record anew keeps each case independent of the seq sent before it.
    ASSERT_TRUE(state.store_last_attestation(LastAttestation{{}, kNow + c.last_ahead, 1}));
    ASSERT_TRUE(state.put_vault_claim(kLocal, claim(1, frames++)));  // claims differ: always sent
    ASSERT_TRUE(send(kNow));
    EXPECT_EQ(last_sent().seq, c.seq);
  }
}

TEST_F(Send, AVaultWhoseClaimIsRemovedIsLeftOutAtOnce) {
  ASSERT_TRUE(state.put_vault_claim("v1", claim(1, 3)));
  ASSERT_TRUE(state.put_vault_claim("v2", claim(2, 4)));
  ASSERT_TRUE(send(kNow));
  EXPECT_EQ(last_sent().claims.size(), 2u);
  ASSERT_TRUE(state.remove_vault_claim("v1"));
  // Ten seconds is well inside the resend interval, so the removal alone makes this send due.
  ASSERT_TRUE(send(kNow + 10));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(last_sent().claims, std::vector<VaultClaim>{claim(2, 4)});
}

TEST_F(Send, TheHeartbeatCarriesTheLastClassificationsAcknowledgements) {
  ASSERT_TRUE(state.put_vault_claim(kLocal, claim(1, 3)));
  ASSERT_TRUE(send(kNow));
  EXPECT_FALSE(last_sent().registry_seq.has_value());
  EXPECT_TRUE(last_sent().registry_coordinates.empty());
  ASSERT_TRUE(state.store_sibling_acks(SiblingAcks{55, {{kSib, 7}, {kSib2, 9}}}));
  // The claim changes as well, so that a send one second after the first is due.
  ASSERT_TRUE(state.put_vault_claim(kLocal, claim(1, 4)));
  ASSERT_TRUE(send(kNow + 1));
  EXPECT_EQ(last_sent().registry_seq, 55u);
  EXPECT_EQ(last_sent().registry_coordinates, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{kSib, 7}, {kSib2, 9}}));
}

TEST_F(Send, AnOversizedBodyIsRecordedOnTheVaultAndCountsAsSuccess) {
  ASSERT_TRUE(state.put_vault_claim(kLocal, claim(1, 3)));
  // A seq of 5 is recognisable later: if a refused send stored its own heartbeat, the seq would be
  // near kNow instead.
  ASSERT_TRUE(state.store_last_attestation(LastAttestation{{}, 5, 6}));
  struct Case {
    const char* name;
    AppError error;
  };
  // The refusal must be recognised both bare and wrapped in a trace. The vault records the same
  // message either way, and no trace id.
  const Case cases[] = {{"bare", AppError::attest_oversize()},
                        {"traced", AppError::traced("trace-1", AppError::attest_oversize())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse = c.error;
    ASSERT_TRUE(send(kNow));
    auto entry = state.read_vault(kLocal);
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->last_error_message, AppError::attest_oversize().message());
    EXPECT_EQ((*entry)->last_error_trace_id, std::nullopt);
    auto last = state.last_attestation();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->seq, 5u);
  }
  const auto lines = logs.matching(kOversize);
  // One line per case: a refused send leaves the last attestation alone, so the second case is due
  // again at the same time.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("vaults=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bytes="), std::string::npos) << lines[0];
  // Any other refusal is the publish's error and leaves the last heartbeat too.
  refuse = AppError::sync("relay down");
  auto r = send(kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), AppError::sync("relay down").message());
  auto last = state.last_attestation();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->seq, 5u);
}

TEST(ClaimHistory, KeepsSixteenDistinctRecordsOldestDroppedFirst) {
  SyncState state;
  auto claim_at = [](std::uint64_t frames) {
    return make_claim(vault_id(1), vv({{kMe, frames}}), vv({{kMe, frames}}), hash_of(1), hash_of(2));
  };
  for (std::uint64_t i = 1; i <= 16; ++i) ASSERT_TRUE(state.put_vault_claim(kLocal, claim_at(i)));
  // Claim 4 is neither appended nor allowed to push out the oldest record, which is why the front
  // is still 1 below.
  ASSERT_TRUE(state.put_vault_claim(kLocal, claim_at(4)));  // already there: nothing added
  auto history = state.claim_history(kLocal);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), kClaimHistoryLimit);
  EXPECT_EQ(history->front().frames_total, 1u);
  // The seventeenth distinct record drops only the first, leaving 2 to 17.
  ASSERT_TRUE(state.put_vault_claim(kLocal, claim_at(17)));
  history = state.claim_history(kLocal);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), kClaimHistoryLimit);
  EXPECT_EQ(history->front().frames_total, 2u);
  EXPECT_EQ(history->back().frames_total, 17u);
  auto current = state.vault_claim(kLocal);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ(**current, claim_at(17));
}

// The claim refreshed over a store holding the vault's identity and no frames yet.
struct Refresh : ::testing::Test {
  // Declared before db, which opens under its path. Members are destroyed in reverse order, so the
  // database goes before its directory.
  testing::TempDir root{"tovel-heartbeat"};
  SyncDb db{root.path(), std::make_shared<ExhaustionState>(), false};
  UnlockedKeys unlocked;
  SyncState state;
  VaultId vault = vault_id(0x21);

  // A refresh needs both the stored identity and a generation key for the same vault id; without
  // the key it removes the claim.
  void SetUp() override {
    IdentityRoot identity;
    identity.root.fill(0x77);
    identity.wrapped_root = Bytes{1, 2, 3};
    ASSERT_TRUE(db.write_identity(kLocal, vault, Bytes{4}, identity));
    ASSERT_TRUE(unlocked.insert_generation_key(vault, test_key(3)));
  }
  // Throws when the read fails, so that an empty result means only that no claim is held.
  std::optional<VaultClaim> claim() {
    auto c = state.vault_claim(kLocal);
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }
};

TEST_F(Refresh, AFrontierOutcomeGivesOneClaimAPageClaim) {
  FrontierOutcome outcome;
  outcome.registry = RegistryDigestRecord{hash_of(5), vv({{kSib, 2}}), {}};
  // The refreshed claim carries this value as its count, with the marker set.
  outcome.through = 42;
  outcome.pages[sync_protocol::kRegistryPageId] = vv({{kSib, 2}});
  ASSERT_TRUE(state.put_frontier_outcome(kLocal, outcome));
  ASSERT_TRUE(refresh_vault_claim(db, unlocked, state, kLocal, kMe, true));
  auto first = claim();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->marker);
  EXPECT_EQ(first->count, 42u);
  EXPECT_EQ(first->registry_digest, hash_of(5));
  // The claim's root is the vault id filled with 0x21, not the identity's root filled with 0x77.
  EXPECT_EQ(first->root, vault);
  // The first refresh used up the outcome, so this one reads the store. That holds no frames,
  // hence the empty registry vector and no page claim.
  ASSERT_TRUE(refresh_vault_claim(db, unlocked, state, kLocal, kMe, true));
  auto second = claim();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->marker);
  EXPECT_EQ(second->count, 0u);
  EXPECT_EQ(second->registry, VersionVector{});
  auto history = state.claim_history(kLocal);
  ASSERT_TRUE(history);
  // The page claim and the plain claim are distinct records, so the history keeps both.
  EXPECT_EQ(history->size(), 2u);
}

TEST_F(Refresh, AFailedRoundOrAMissingKeyRemovesTheClaim) {
  ASSERT_TRUE(refresh_vault_claim(db, unlocked, state, kLocal, kMe, true));
  ASSERT_TRUE(claim());
  ASSERT_TRUE(refresh_vault_claim(db, unlocked, state, kLocal, kMe, false));
  EXPECT_FALSE(claim());
  // Puts the claim back first, so that its absence at the end is due to the removed key and not to
  // the failed round. Both removals are reported as success.
  ASSERT_TRUE(refresh_vault_claim(db, unlocked, state, kLocal, kMe, true));
  ASSERT_TRUE(claim());
  ASSERT_TRUE(unlocked.remove_vault(vault));
  ASSERT_TRUE(refresh_vault_claim(db, unlocked, state, kLocal, kMe, true));
  EXPECT_FALSE(claim());
}

}  // namespace
}  // namespace tovel::sync
