// Which password opens an open change's staged re-wraps: the new one opens every row and the staged
// kit seed, the old one opens nothing, and a damaged row is an error rather than an answer.
#include <gtest/gtest.h>

#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/password_change/pending.hpp"
#include "../keys/keys_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

PendingRewrap staged(KeysDevice& d, std::string id, std::uint8_t vault, const Key32& under) {
  PendingRewrap row;
  row.local_vault_id = std::move(id);
  row.vault_id = id_of(vault);
  row.new_wrapped = *rewrap_dek(under, row.vault_id, key_of(vault), d.random);
  return row;
}

TEST(OpenPendingRewraps, OnlyTheNewPasswordOpensEveryRowAndTheStagedSeed) {
  KeysDevice d;
  const Key32 new_key = key_of(0x51);
  const std::vector<PendingRewrap> rows = {staged(d, "a", 1, new_key), staged(d, "b", 2, new_key)};
  EXPECT_EQ(open_pending_rewraps(*d.store, rows, new_key), true);
  EXPECT_EQ(open_pending_rewraps(*d.store, rows, d.wrapping), false);
  EXPECT_EQ(open_pending_rewraps(*d.store, {}, d.wrapping), true);  // nothing staged: nothing refuses

  // One row under another key is enough to refuse.
  const std::vector<PendingRewrap> mixed = {rows[0], staged(d, "c", 3, d.wrapping)};
  EXPECT_EQ(open_pending_rewraps(*d.store, mixed, new_key), false);

  // The kit row's staged seed for the next generation must open as well.
  RecoveryKitRow kit = d.kit_row(key_of(0x60), 2, true);
  kit.new_wrapped_seed = *wrap_kit_seed(new_key, 3, key_of(0x60), d.random);
  kit.key_epoch = 1;
  ASSERT_TRUE(install_recovery_kit(*d.store, kit).has_value());
  ASSERT_TRUE(recovery_kit(*d.store).value()->new_wrapped_seed);
  EXPECT_EQ(open_pending_rewraps(*d.store, rows, new_key), true);
  kit.new_wrapped_seed = *wrap_kit_seed(new_key, 2, key_of(0x60), d.random);  // sealed for the wrong generation
  ASSERT_TRUE(install_recovery_kit(*d.store, kit).has_value());
  ASSERT_TRUE(recovery_kit(*d.store).value()->new_wrapped_seed);
  EXPECT_EQ(open_pending_rewraps(*d.store, rows, new_key), false);
}

TEST(OpenPendingRewraps, ADamagedRowIsAnError) {
  KeysDevice d;
  PendingRewrap row = staged(d, "a", 1, d.wrapping);
  row.new_wrapped = {1, 2, 3};
  auto opened = open_pending_rewraps(*d.store, {row}, d.wrapping);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "sync error: a staged re-wrap of vault a is malformed");
}

}  // namespace
}  // namespace tovel::sync
