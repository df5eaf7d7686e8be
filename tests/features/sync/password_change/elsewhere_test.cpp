// A change made on device A as device B sees it: B's rounds notice that the relay's root no longer
// opens under the key B holds, and B's next unlock with the new password adopts the roots A
// re-wrapped. Also: no password, key or seed of a change reaches the device's folders or its log.
#include <gtest/gtest.h>

#include <map>

#include "features/sync/password_change/settle.hpp"
#include "kernel/runtime/poison_mutex.hpp"
#include "support/log_capture.hpp"
#include "support/secret_scan.hpp"
#include "../kit_rotation/kit_devices.hpp"
#include "change_device.hpp"

namespace tovel::sync {
namespace {

using namespace test;
using Instant = std::chrono::steady_clock::time_point;

// The scheduler's classification memory and the sync state's flag, as the round loop gives them.
class MemoryClassification final : public PasswordChangeClassification {
 public:
  Result<std::optional<Instant>> last_classified(std::string_view vault) override {
    auto held = times_.lock();
    if (!held) return std::unexpected(AppError::sync("classification memory poisoned"));
    auto it = (*held)->find(std::string(vault));
    return it == (*held)->end() ? std::optional<Instant>() : std::optional<Instant>(it->second);
  }
  Result<void> record_classified(std::string_view vault, Instant when) override {
    auto held = times_.lock();
    if (!held) return std::unexpected(AppError::sync("classification memory poisoned"));
    (**held)[std::string(vault)] = when;
    return {};
  }
  Result<void> set_password_changed_elsewhere(std::string_view vault, bool flag) override {
    auto held = flags_.lock();
    if (!held) return std::unexpected(AppError::sync("sync state poisoned"));
    (**held)[std::string(vault)] = flag;
    return {};
  }
  std::optional<bool> flag(std::string_view vault) {
    auto held = flags_.lock();
    auto it = (*held)->find(std::string(vault));
    return it == (*held)->end() ? std::nullopt : std::optional<bool>(it->second);
  }

 private:
  PoisonMutex<std::map<std::string, Instant>> times_;
  PoisonMutex<std::map<std::string, bool>> flags_;
};

// Device B: vault "a" on the same root and generation as A's, under the old password.
struct SecondDevice : PeerDevice {
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  SessionKeys session_keys{keyring};
  MemoryClassification memory;
  SyncConfig config_of;

  explicit SecondDevice(ChangeDevice& a) : PeerDevice(a) {
    wrapping = a.old_keys.wrapping_key.clone();
    VaultRootRow row;
    row.local_vault_id = "a";
    row.root = id_of(1);
    row.wrapped_root = *rewrap_root(wrapping, row.root, key_of(2), random);
    row.generation = id_of(0x81);
    EXPECT_TRUE(set_vault_root(*store, row));
    const Key32 data_key = sync_protocol::derive_generation_key(key_of(2), row.generation);
    EXPECT_TRUE(sync.write_identity("a", row.generation, *rewrap_dek(wrapping, row.generation, data_key, random),
                                    IdentityRoot{row.root, row.wrapped_root, KeySource::Derived, std::nullopt, 0}));
    config_of = SyncConfig{a.relay.url(), a.email, std::nullopt};
  }
  void cache(const AccountCredential& keys) {
    ASSERT_TRUE(session_keys.cache_account_key(config_of.email.value(), keys.wrapping_key.clone(),
                                               keys.attest_key.clone(), unix_now_secs()));
  }
  void classify(Instant now) {
    classify_password_change(ClassifyInput{memory, session_keys, config_of, sync, *store, shared, "a", now,
                                           system_clock(), pacing});
  }
  std::optional<Key32> adopt(const Key32& key) {
    return adopt_rewrapped_root(AdoptInput{shared, *store, sync, key, id_of(0x81), "a", random, system_clock(), pacing});
  }
};

TEST(PasswordChangedElsewhere, TheRoundsNoticeItAndTheNextUnlockAdoptsTheRewrappedRoot) {
  ChangeDevice a({"a"});
  a.synced_vault("a", 1);
  SecondDevice b(a);
  b.cache(a.old_keys);
  ASSERT_TRUE(run_password_change(a.change()));

  const Instant t0 = Instant{} + std::chrono::hours(1000);
  const std::string root_path = "/roots/" + hex(id_of(1));
  testing::LogCapture logs;

  // A failed relay read is not an answer: nothing remembered, the next round asks again.
  a.relay.add_fault(answer(root_path, 400, "", "GET"));
  b.classify(t0);
  EXPECT_FALSE(b.memory.flag("a"));
  EXPECT_FALSE(*b.memory.last_classified("a"));

  b.classify(t0 + std::chrono::seconds(1));
  EXPECT_EQ(b.memory.flag("a"), std::optional<bool>(true));
  EXPECT_EQ(logs.count("the password was changed on another device — enter the new one"), 1u);

  // A conclusive answer holds for a day.
  const std::size_t reads = a.requests("GET", root_path).size();
  b.classify(t0 + std::chrono::hours(23));
  EXPECT_EQ(a.requests("GET", root_path).size(), reads);

  // The unlock with the new password adopts the root and gives the current generation's key back.
  auto generation_key = b.adopt(a.new_keys.wrapping_key);
  ASSERT_TRUE(generation_key);
  EXPECT_TRUE(*generation_key == sync_protocol::derive_generation_key(key_of(2), id_of(0x81)));
  EXPECT_EQ(logs.count("adopted the vault root re-wrapped by another device's master-password change"), 1u);
  const auto held = vault_root(*b.store, "a").value();
  EXPECT_TRUE(open_wrapped_root(a.new_keys.wrapping_key, held->root, held->wrapped_root));
  EXPECT_TRUE(open_wrapped_dek(a.new_keys.wrapping_key, id_of(0x81), *b.sync.wrapped_dek("a").value()));
  EXPECT_EQ(b.sync.read_vault_root("a").value()->wrapped_root, held->wrapped_root);

  // Once the local root opens, nothing is adopted again.
  EXPECT_FALSE(b.adopt(a.new_keys.wrapping_key));
  EXPECT_EQ(logs.count("adopted the vault root re-wrapped by another device's master-password change"), 1u);

  // A day on, with the new key cached, the flag clears.
  b.cache(a.new_keys);
  b.classify(t0 + std::chrono::hours(25));
  EXPECT_EQ(b.memory.flag("a"), std::optional<bool>(false));
  EXPECT_EQ(logs.count("the password was changed on another device — enter the new one"), 1u);
}

TEST(PasswordChangeSecrets, NoPasswordKeyOrSeedReachesTheFoldersOrTheLog) {
  testing::LogCapture logs;  // trace level
  ChangeDevice d({"a"});
  d.synced_vault("a", 1);
  const RecoveryKitRow kit = d.kit_row(key_of(0x70), 1, true);
  d.set_relay_kit(kit.wrapped_seed, 1);
  d.install_kit(kit);
  // A stop and a settle too, so every path of the change has run.
  ASSERT_FALSE(run_password_change(d.change_stopping_at(ChangeStep::FlipAnswered)));
  d.reopen();
  ASSERT_TRUE(settle_password_change_at_sign_in(d.settle_input(d.new_keys, true)));
  ASSERT_FALSE(d.change_open());

  auto text = [](const Key32& key) { return std::string(reinterpret_cast<const char*>(key.view().data()), 32); };
  const std::vector<std::string> secrets = {
      std::string(kOldPassword),        std::string(kNewPassword),        text(d.old_keys.auth_hash),
      text(d.old_keys.wrapping_key),    text(d.old_keys.attest_key),      text(d.new_keys.auth_hash),
      text(d.new_keys.wrapping_key),    text(d.new_keys.attest_key),      text(key_of(0x70)),
      text(key_of(2)),
      text(sync_protocol::derive_generation_key(key_of(2), id_of(0x81))),
  };
  for (const auto& found : testing::scan_folder(d.data_root, secrets)) {
    ADD_FAILURE() << "secret " << found.secret << " found in " << found.where;
  }
  for (const auto& found : testing::scan_text("log", logs.text(), secrets)) {
    ADD_FAILURE() << "secret " << found.secret << " found in the log";
  }
  EXPECT_GT(logs.lines().size(), 0u);
}

}  // namespace
}  // namespace tovel::sync
