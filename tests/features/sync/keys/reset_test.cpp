// Re-wrapping the account's roots after a password reset against the loopback relay: each root
// the relay lists opened through its kit wrap, sealed under the new key and published once, the
// local rows that hold them rewritten, and the kit seed staged under the new key.
#include "features/sync/keys/reset.hpp"

#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/recovery_words.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/keys/cover.hpp"
#include "support/log_capture.hpp"
#include "support/secret_scan.hpp"
#include "cover_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

const Key32 kSeed = key_of(0x60);
const Key32 kNewKey = key_of(0x31);
constexpr std::uint64_t kRotation = 2;

// A published kit at generation 0, and every root the relay lists covered under it.
void cover_under_kit(SweepDevice& d) {
  d.install_unpublished_kit(kSeed, 0, kRotation);
  auto covered = cover_roots_under_kit(d.wrapping, *d.store, d.sync, d.shared, *d.config, d.random, d.pacing);
  ASSERT_TRUE(covered) << covered.error().message();
}

Result<ResetRewrapReport> reset(SweepDevice& d) {
  return rewrap_roots_after_reset(
      ResetRewrapInputs{kSeed, kNewKey, *d.store, d.sync, d.shared, *d.config, d.random, d.pacing});
}

std::uint64_t relay_kit_generation_of(SweepDevice& d) {
  for (auto& row : d.relay.rows("accounts")) {
    if (row["id"].get<std::int64_t>() == d.account.id) return row["kit_generation"].get<std::uint64_t>();
  }
  return 0;
}

TEST(RewrapRootsAfterReset, EveryListedRootOpensUnderTheNewPasswordOnce) {
  SweepDevice d({"a", "b"});
  const Key32 key_1 = key_of(0x41), key_2 = key_of(0x42), key_3 = key_of(0x43);
  d.relay_root(0x10, 0x30, key_1);
  d.relay_root(0x20, 0x31, key_2);
  d.relay_root(0x40, 0x32, key_3);
  d.relay_root(0x50, 0x33, key_of(0x44));
  d.local_root("a", 0x10, key_1);
  cover_under_kit(d);
  // A second relay vault names root 0x10; root 0x40 lost its kit wrap.
  d.relay.update_rows("vaults", {{"vault", hex(id_of(0x33))}}, {{"root", hex(id_of(0x10))}});
  d.relay.update_rows("roots", {{"root", hex(id_of(0x40))}}, {{"kit_wrap", ""}});
  const auto unopenable_before = d.relay_record(0x40);
  const auto generation_before = relay_kit_generation_of(d);
  d.mark();

  testing::LogCapture log;
  auto report = reset(d);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (ResetRewrapReport{.reopened = 2, .unopenable = 1}));
  EXPECT_EQ(log.count("re-wrapped this account's roots under the master password the reset set"), 1u);

  EXPECT_EQ(d.sent("GET", 0x10), 1u);
  EXPECT_EQ(d.sent("PUT", 0x10), 1u);
  EXPECT_EQ(d.sent("PUT", 0x20), 1u);
  EXPECT_EQ(d.sent("PUT", 0x40), 0u);
  EXPECT_EQ(d.relay_record(0x40)->blob, unopenable_before->blob);

  const Key32 kit_key = sync_protocol::derive_recovery_kit_key(kSeed);
  for (auto [root, key] : {std::pair{std::uint8_t{0x10}, &key_1}, std::pair{std::uint8_t{0x20}, &key_2}}) {
    auto record = d.relay_record(root);
    ASSERT_TRUE(record);
    auto opened = open_wrapped_root(kNewKey, id_of(root), record->blob);
    ASSERT_TRUE(opened) << int(root);
    EXPECT_TRUE(*opened == *key);
    EXPECT_TRUE(kit_wrap_holds(kit_key, root, record->kit_wrap, *key));
  }
  // The local row follows its root; the relay-only root leaves no row.
  auto a = *vault_root(*d.store, "a").value();
  EXPECT_TRUE(*open_wrapped_root(kNewKey, a.root, a.wrapped_root) == key_1);
  EXPECT_EQ(a.kit_wrap, d.relay_record(0x10)->kit_wrap);
  EXPECT_EQ(a.kit_rotation, kRotation);
  EXPECT_FALSE(vault_root(*d.store, "b").value());

  // The seed is staged under the new key at the relay's next generation, and published.
  auto kit = *d.kit();
  EXPECT_EQ(kit.kit_generation, generation_before + 1);
  EXPECT_TRUE(kit.seed_published);
  auto seed = open_kit_seed(kNewKey, kit.kit_generation, kit.wrapped_seed);
  ASSERT_TRUE(seed);
  EXPECT_TRUE(*seed == kSeed);
  EXPECT_EQ(relay_kit_generation_of(d), kit.kit_generation);

  // Neither the seed (bytes or words) nor the kit key is left in the folders or the log.
  std::vector<std::string> secrets{std::string(kSeed.view().begin(), kSeed.view().end()),
                                   std::string(kit_key.view().begin(), kit_key.view().end())};
  std::string words;
  for (const auto& w : sync_protocol::recovery_kit_words(kSeed.view())) words += (words.empty() ? "" : " ") + w;
  secrets.push_back(words);
  for (const auto& found : testing::scan_folder(d.dir.path(), secrets)) {
    ADD_FAILURE() << "secret " << found.secret << " in " << found.where;
  }
  for (const auto& found : testing::scan_text("log", log.text(), secrets)) {
    ADD_FAILURE() << "secret " << found.secret << " in the log";
  }
}

TEST(RewrapRootsAfterReset, NoRootsListedStillStagesTheSeed) {
  SweepDevice d;
  cover_under_kit(d);
  d.mark();
  auto report = reset(d);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, ResetRewrapReport{});
  EXPECT_EQ(d.requests_to_method("PUT", "/account/kit-seed"), 1u);
  auto kit = *d.kit();
  EXPECT_EQ(kit.kit_generation, 1u);
  EXPECT_TRUE(kit.seed_published);
  EXPECT_TRUE(open_kit_seed(kNewKey, 1, kit.wrapped_seed));
}

TEST(RewrapRootsAfterReset, AKitGenerationMovedUnderThePublishIsDeclaredAgainOnce) {
  SweepDevice d;
  const Key32 key_1 = key_of(0x41);
  d.relay_root(0x10, 0x30, key_1);
  cover_under_kit(d);
  d.mark();
  testing::LogCapture log;
  // Another device moves the kit on while the declared publish waits at the relay.
  auto report = while_held(
      d.relay, "PUT", "/roots/" + hex(id_of(0x10)), [&] { return reset(d); },
      [&] { d.set_relay_kit(d.wrapped_seed(kSeed, 1), 1); });
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (ResetRewrapReport{.reopened = 1, .unopenable = 0}));
  auto redeclared = log.matching("this account's kit generation moved under a kit-keyed root publish; declaring it again");
  ASSERT_EQ(redeclared.size(), 1u);
  EXPECT_NE(redeclared[0].find("declared=0"), std::string::npos) << redeclared[0];
  EXPECT_NE(redeclared[0].find("refreshed=1"), std::string::npos) << redeclared[0];
  EXPECT_EQ(d.sent("PUT", 0x10), 2u);  // the refused publish and the one declared again
  EXPECT_TRUE(*open_wrapped_root(kNewKey, id_of(0x10), d.relay_record(0x10)->blob) == key_1);
}

}  // namespace
}  // namespace tovel::sync
