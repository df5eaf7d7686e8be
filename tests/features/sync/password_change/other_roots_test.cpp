// The account's other roots during a password change: a root the old password opens is re-wrapped
// under the new one, a root the new one opens already is left, a root nothing opens is counted in
// the warning, and the flip still happens.
#include <gtest/gtest.h>

#include "features/sync/password_change/relay_change.hpp"
#include "support/log_capture.hpp"
#include "../keys/cover_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// A relay vault bound to a root sealed under `under`.
void relay_root_under(SweepDevice& d, std::uint8_t root, std::uint8_t vault, const Key32& key, const Key32& under) {
  RootPublish publish;
  publish.root = id_of(root);
  publish.generation = id_of(vault);
  publish.blob = *rewrap_root(under, publish.root, key, d.random);
  auto keys = publish_new_vault_keys(d.client(), *d.store, under, publish, d.random, d.pacing);
  ASSERT_TRUE(keys) << keys.error().message();
}

void exec(SweepDevice& d, const std::string& sql) {
  auto conn = sqlite::Connection::open(d.data_root / std::string(kAccountDbFile), sqlite::kOpenReadWrite);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(sql));
}

TEST(RelayPasswordChangeSweep, OldRootsAreRewrappedNewOnesLeftAndUnopenableOnesCounted) {
  SweepDevice d;
  const Key32 new_wrapping = key_of(0x51);
  const Key32 stranger = key_of(0x71);
  relay_root_under(d, 1, 0x11, key_of(0x01), d.wrapping);
  relay_root_under(d, 2, 0x12, key_of(0x02), new_wrapping);
  relay_root_under(d, 3, 0x13, key_of(0x03), stranger);

  AccountCredential old_keys{key_of(0x90), key_of(0x21), key_of(0xa0)};
  AccountCredential new_keys{key_of(0x91), key_of(0x51), key_of(0xa1)};
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"auth_hash", hex(old_keys.auth_hash.view())}});
  auto begun = begin_key_epoch(d.shared, old_keys.auth_hash.view(), d.pacing);
  ASSERT_TRUE(begun && std::holds_alternative<KeyEpochBegun>(*begun));
  const std::uint64_t epoch = std::get<KeyEpochBegun>(*begun).key_epoch;
  exec(d, "INSERT OR REPLACE INTO account_key_epoch (id, key_epoch) VALUES (0, " + std::to_string(epoch) + ")");

  std::vector<PendingRewrap> rows;
  d.mark();
  testing::LogCapture logs;
  auto done = change_password(RelayPasswordChange{rows, d.shared, epoch, *d.store, old_keys, new_keys,
                                                  d.account_write, false, nullptr, d.origin, d.random, d.pacing});
  ASSERT_TRUE(done) << done.error().message();

  EXPECT_EQ(d.sent("PUT", 1), 1u);
  EXPECT_EQ(d.sent("PUT", 2), 0u);
  EXPECT_EQ(d.sent("PUT", 3), 0u);
  EXPECT_EQ(*open_wrapped_root(new_wrapping, id_of(1), d.relay_record(1)->blob), key_of(0x01));
  EXPECT_EQ(*open_wrapped_root(stranger, id_of(3), d.relay_record(3)->blob), key_of(0x03));
  EXPECT_EQ(logs.matching("the master-password change left 1 of this account's vault keys as they were: neither "
                          "password nor the recovery kit opens them")
                .size(),
            1u);
  EXPECT_EQ(d.relay.rows("accounts")[0]["auth_hash"], hex(new_keys.auth_hash.view()));
}

}  // namespace
}  // namespace tovel::sync
