// The roster's judgement of each other device: heard or not, its agreement over the vaults both
// devices claim, staleness and this device's own entry.
#include <gtest/gtest.h>

#include <limits>

#include "features/sync/drive/heartbeat/roster.hpp"
#include "heartbeat_rig.hpp"

namespace tovel::sync {
namespace {

using namespace heartbeat_test;

// The clock the roster tests pass in, in seconds. It has to stay above the largest age subtracted
// from it, 2'592'000, or the unsigned subtraction would wrap.
constexpr std::uint64_t kNow = 5'000'000;

// Every vault gets the same hash and an empty vector, so two vaults of an own set differ in their
// totals alone. A fill given twice keeps its last totals.
OwnKeySet own_set(std::initializer_list<std::pair<std::uint8_t, VersionVector>> vaults) {
  OwnKeySet out;
  for (const auto& [fill, totals] : vaults) out[vault_id(fill)] = OwnVaultKey{hash_of(1), vv({}), totals};
  return out;
}

// The counterpart to own_set: the hashes and the first vector are fixed, which leaves the totals
// as the one thing that can move the agreement.
VaultClaim claim_of(std::uint8_t fill, VersionVector totals) {
  return make_claim(vault_id(fill), vv({}), std::move(totals), hash_of(1), hash_of(2));
}

TEST(Roster, AgreementOverTheVaultsBothDevicesClaim) {
  const auto key = test_key(4);
  const OwnKeySet own = own_set({{1, vv({{kMe, 5}, {kSib, 2}})}, {2, vv({{kMe, 1}})}});
  struct Case {
    const char* name;
    std::vector<VaultClaim> claims;
    std::optional<DeviceAgreement> agreement;
  };
  // Behind means the sibling counts something this device lacks, on at least one actor of a shared
  // vault. In vault 1 this device holds kMe 5 and kSib 2, so a claim of kMe 4, kSib 3 is Behind
  // because 3 > 2, although 4 < 5. A claim of kMe 3 alone offers nothing new and stays
  // InAgreement. Without a shared vault there is no verdict, not a good one.
  const Case cases[] = {
      {"level on both", {claim_of(1, vv({{kMe, 5}, {kSib, 2}})), claim_of(2, vv({{kMe, 1}}))}, DeviceAgreement::InAgreement},
      {"one frame ahead on one, level on the other",
       {claim_of(1, vv({{kMe, 5}, {kSib, 2}})), claim_of(2, vv({{kMe, 1}, {kSib, 1}}))}, DeviceAgreement::Behind},
      {"the sibling lags", {claim_of(1, vv({{kMe, 3}}))}, DeviceAgreement::InAgreement},
      {"ahead on one actor, behind on another", {claim_of(1, vv({{kMe, 4}, {kSib, 3}}))}, DeviceAgreement::Behind},
      {"shares no vault", {claim_of(9, vv({{kSib, 40}}))}, std::nullopt},
      {"claims nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DevicesResponse listed{{sealed_entry(kSib, heartbeat_of(kNow - 10, c.claims), key, "laptop")}, 3};
    const auto joined = join_vault_key_sets(kMe, listed, key.view(), own, kNow);
    ASSERT_EQ(joined.others.size(), 1u);
    EXPECT_EQ(joined.others[0].last_heard_s, kNow - 10);
    EXPECT_EQ(joined.others[0].agreement, c.agreement);
    EXPECT_FALSE(joined.others[0].stale);
  }
}

TEST(Roster, WithoutTheKeyOrAnOpenableCheckInNoSiblingIsHeard) {
  const auto key = test_key(4);
  const OwnKeySet own = own_set({{1, vv({{kMe, 5}})}});
  const auto good = sealed_entry(kSib, heartbeat_of(kNow, {claim_of(1, vv({{kMe, 6}}))}), key);
  // Sealed under a different key than the one the roster is given, so this entry stands for a
  // check-in that cannot be opened.
  const auto other_key = sealed_entry(kSib2, heartbeat_of(kNow, {claim_of(1, vv({{kMe, 6}}))}), test_key(5));
  const DevicesResponse listed{{good, other_key}, 1};
  const auto keyless = join_vault_key_sets(kMe, listed, std::nullopt, own, kNow);
  ASSERT_EQ(keyless.others.size(), 2u);
  for (const auto& view : keyless.others) {
    EXPECT_FALSE(view.last_heard_s.has_value());
    EXPECT_FALSE(view.agreement.has_value());
  }
  const auto keyed = join_vault_key_sets(kMe, listed, key.view(), own, kNow);
  // The claim counts kMe 6 against this device's 5. The unopenable neighbour does not spoil the
  // verdict of the entry before it.
  EXPECT_EQ(keyed.others[0].agreement, DeviceAgreement::Behind);
  EXPECT_FALSE(keyed.others[1].last_heard_s.has_value());
}

TEST(Roster, StaleFromThirtyDaysAndTheOwnEntryGivesOnlyTimeAndLabel) {
  const auto key = test_key(4);
  const OwnKeySet own;
  struct Case {
    std::uint64_t age;
    bool stale;
  };
  // Thirty days are 30 * 86'400 = 2'592'000 seconds, and the limit itself already counts as stale.
  const Case cases[] = {{2'591'999, false}, {2'592'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    // The last-seen time in seconds is so large that its value in milliseconds would not fit in 64
    // bits; the result is expected to stop at the maximum instead of wrapping. This entry carries
    // no check-in.
    DeviceEntry me{kMe, "  my desk ", 1, std::numeric_limits<std::uint64_t>::max() / 10, std::nullopt};
    const DevicesResponse listed{{me, sealed_entry(kSib, heartbeat_of(kNow - c.age, {}), key)}, 1};
    const auto joined = join_vault_key_sets(kMe, listed, key.view(), own, kNow);
    // Two devices are listed but one comes back, since this device's own entry is kept out of the
    // others.
    ASSERT_EQ(joined.others.size(), 1u);
    EXPECT_EQ(joined.others[0].stale, c.stale);
    EXPECT_EQ(joined.this_last_seen_ms, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(joined.this_relay_label.has_value());
  }
}

}  // namespace
}  // namespace tovel::sync
