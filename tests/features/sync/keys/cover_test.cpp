// The cover sweep against the loopback relay: local roots first, then the roots only the relay
// lists; what counts as covered, behind or skipped, and a stopped sweep taken up again.
#include "features/sync/keys/cover.hpp"

#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/keys/fence.hpp"
#include "support/log_capture.hpp"
#include "cover_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

const Key32 kSeed = key_of(0x60);
constexpr std::uint64_t kRotation = 2;

void install_kit(SweepDevice& d) { d.install_unpublished_kit(kSeed, 1, kRotation); }

TEST(CoverRootsUnderKit, LocalRowsAreCoveredOnceAndRecordTheRotation) {
  SweepDevice d({"a", "b", "c"});
  install_kit(d);
  const Key32 kit_key = sync_protocol::derive_recovery_kit_key(kSeed);
  const Key32 key_a = key_of(0x41), key_b = key_of(0x42);
  // "a" is already under the rotation in force; "b" has no kit wrap; "c" has no root.
  auto a = d.local_root("a", 0x10, key_a);
  a.kit_wrap = *wrap_root_under_kit(kit_key, a.root, key_a, d.random);
  a.kit_rotation = kRotation;
  ASSERT_TRUE(set_vault_root(*d.store, a));
  d.local_root("b", 0x11, key_b);

  auto report = cover_roots_under_kit(d.wrapping, *d.store, d.sync, d.shared, *d.config, d.random, d.pacing);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (CoverReport{.rewrapped = 1, .skipped = 0, .already_covered = 1}));

  EXPECT_EQ(d.sent("PUT", 0x10), 0u);
  EXPECT_EQ(d.sent("PUT", 0x11), 1u);
  EXPECT_EQ(*vault_root(*d.store, "a").value(), a);
  auto b = *vault_root(*d.store, "b").value();
  EXPECT_EQ(b.kit_rotation, kRotation);
  EXPECT_TRUE(kit_wrap_holds(kit_key, 0x11, b.kit_wrap, key_b));
  auto record = d.relay_record(0x11);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kit_wrap, b.kit_wrap);
  EXPECT_FALSE(vault_root(*d.store, "c").value());
  EXPECT_TRUE(d.kit()->seed_published);
}

TEST(CoverRootsUnderKit, RelayRootsAreCoveredOnceAndUnopenableOnesSkipped) {
  SweepDevice d({"a", "b", "c"});
  const Key32 key_1 = key_of(0x41), key_2 = key_of(0x42), key_3 = key_of(0x43), key_5 = key_of(0x45);
  // Relay vaults on roots 1, 2 and 3, none with a kit wrap yet.
  d.relay_root(0x10, 0x30, key_1);
  d.relay_root(0x20, 0x31, key_2);
  d.relay_root(0x30, 0x32, key_3);
  d.relay_root(0x60, 0x33, key_of(0x46));
  // A second relay vault names root 2.
  d.relay.update_rows("vaults", {{"vault", hex(id_of(0x33))}}, {{"root", hex(id_of(0x20))}});
  install_kit(d);
  const Key32 kit_key = sync_protocol::derive_recovery_kit_key(kSeed);
  const Key32 other = key_of(0x99);
  d.local_root("a", 0x10, key_1);            // local and listed: handled in the local step
  auto b = d.local_root("b", 0x30, key_3, &other);  // does not open here, but its relay record does
  auto c = d.local_root("c", 0x50, key_5, &other);  // opens nowhere
  d.mark();

  testing::LogCapture log;
  auto report = cover_roots_under_kit(d.wrapping, *d.store, d.sync, d.shared, *d.config, d.random, d.pacing);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (CoverReport{.rewrapped = 3, .skipped = 1, .already_covered = 0}));
  EXPECT_EQ(log.count("this vault's root key does not open under the account key"), 2u);

  for (std::uint8_t root : {0x10, 0x20, 0x30}) EXPECT_EQ(d.sent("PUT", root), 1u) << int(root);
  EXPECT_EQ(d.sent("GET", 0x10), 0u);
  EXPECT_EQ(d.sent("GET", 0x20), 1u);
  EXPECT_EQ(d.sent("GET", 0x30), 1u);
  EXPECT_EQ(d.requests_to_method("GET", "/vaults"), 1u);
  EXPECT_TRUE(kit_wrap_holds(kit_key, 0x20, d.relay_record(0x20)->kit_wrap, key_2));
  EXPECT_TRUE(kit_wrap_holds(kit_key, 0x30, d.relay_record(0x30)->kit_wrap, key_3));
  EXPECT_EQ(vault_root(*d.store, "a").value()->kit_rotation, kRotation);
  // Relay-only roots leave no local row; the unopenable rows stay as they were.
  EXPECT_EQ(*vault_root(*d.store, "b").value(), b);
  EXPECT_EQ(*vault_root(*d.store, "c").value(), c);
  EXPECT_EQ(d.relay.rows("roots").size(), 4u);  // root 6 is listed by no vault and left alone
  EXPECT_EQ(d.sent("PUT", 0x60), 0u);

  // Run again: the local row and both relay records are now covered; nothing is published.
  d.mark();
  auto again = cover_roots_under_kit(d.wrapping, *d.store, d.sync, d.shared, *d.config, d.random, d.pacing);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (CoverReport{.rewrapped = 0, .skipped = 1, .already_covered = 3}));
  for (std::uint8_t root : {0x10, 0x20, 0x30}) EXPECT_EQ(d.sent("PUT", root), 0u) << int(root);
}

TEST(CoverRootsUnderKit, AStoppedSweepTakenUpAgainPublishesOnlyTheRest) {
  SweepDevice d({"a", "b", "c"});
  install_kit(d);
  d.local_root("a", 0x10, key_of(0x41));
  d.local_root("b", 0x11, key_of(0x42));
  d.local_root("c", 0x12, key_of(0x43));
  d.relay.add_fault(answer("/roots/" + hex(id_of(0x11)), 403, R"({"error":"forbidden"})", "PUT"));

  auto stopped = cover_roots_under_kit(d.wrapping, *d.store, d.sync, d.shared, *d.config, d.random, d.pacing);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(vault_root(*d.store, "a").value()->kit_rotation, kRotation);
  EXPECT_FALSE(vault_root(*d.store, "b").value()->kit_rotation);
  EXPECT_FALSE(vault_root(*d.store, "c").value()->kit_rotation);
  EXPECT_EQ(d.sent("PUT", 0x12), 0u);

  auto resumed = cover_roots_under_kit(d.wrapping, *d.store, d.sync, d.shared, *d.config, d.random, d.pacing);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(*resumed, (CoverReport{.rewrapped = 2, .skipped = 0, .already_covered = 1}));
  EXPECT_EQ(d.sent("PUT", 0x10), 1u);
  EXPECT_EQ(d.sent("PUT", 0x11), 2u);  // the refused one, then the one that went through
  EXPECT_EQ(d.sent("PUT", 0x12), 1u);
}

TEST(CoverRootsUnderKit, APoisonedClientLockIsAnError) {
  SweepDevice d({"a"});
  install_kit(d);
  d.local_root("a", 0x10, key_of(0x41));
  d.shared.lock()->poison();
  auto report = cover_roots_under_kit(d.wrapping, *d.store, d.sync, d.shared, *d.config, d.random, d.pacing);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "sync error: relay client lock poisoned");
}

}  // namespace
}  // namespace tovel::sync
