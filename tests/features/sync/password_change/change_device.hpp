#pragma once
// A device for the password-change tests: registered vaults synced under a password-derived key,
// the relay holding their roots and the old password's auth hash, an in-memory keyring that can
// be told to refuse, and readers that tell which password every stored key opens under.

#include <map>
#include <memory>
#include <string>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/password_kdf.hpp"
#include "features/sync/account/keyring_store.hpp"
#include "features/sync/password_change/run.hpp"
#include "features/sync/password_change/settle.hpp"
#include "../keys/cover_support.hpp"

namespace tovel::sync::test {

inline constexpr std::string_view kOldPassword = "correct horse battery";
inline constexpr std::string_view kNewPassword = "staple grape lantern";

class FakeKeyring final : public KeyringStore {
 public:
  Result<std::optional<SecretBytes>> read(std::string_view account) override {
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes(it->second));
  }
  Result<void> write(std::string_view account, std::span<const std::uint8_t> secret) override {
    if (refuse) return std::unexpected(AppError::sync("keyring write: refused"));
    entries[std::string(account)] = {secret.begin(), secret.end()};
    return {};
  }
  Result<void> remove(std::string_view account) override {
    entries.erase(std::string(account));
    return {};
  }
  std::map<std::string, std::vector<std::uint8_t>> entries;
  bool refuse = false;
};

inline AccountCredential derive_for(std::string_view email, std::string_view password, std::string_view origin) {
  const sync_protocol::ByteView context(reinterpret_cast<const std::uint8_t*>(origin.data()), origin.size());
  return std::move(*sync_protocol::derive_account_keys(email, password, 1, context));
}

struct ChangeDevice : SweepDevice {
  AccountCredential old_keys;
  AccountCredential new_keys;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  std::unique_ptr<SessionKeys> session_keys = std::make_unique<SessionKeys>(keyring);
  std::unique_ptr<SyncDb> stores = std::make_unique<SyncDb>(data_root, exhaustion, false);

  explicit ChangeDevice(const std::vector<std::string>& vault_ids = {}) : SweepDevice(vault_ids) {
    old_keys = derive_for(email, kOldPassword, origin);
    new_keys = derive_for(email, kNewPassword, origin);
    wrapping = old_keys.wrapping_key.clone();
    account_write = *account_write_for_relay(relay.url(), wrapping);
    relay.update_rows("accounts", {{"id", account.id}}, {{"auth_hash", hex(old_keys.auth_hash.view())}});
    std::string text = "version = 1\n[sync]\nemail = \"" + email + "\"\nrelay_url = \"" + relay.url() + "\"\n";
    for (const auto& id : vault_ids) {
      text += "[[vaults]]\nid = \"" + id + "\"\nname = \"" + id + "\"\npath = \"/v/" + id + "\"\n";
    }
    const auto path = dir.path() / "config.toml";
    std::ofstream(path) << text;
    config = std::make_unique<AppState>(path, load_config_document(path).value(), text);
  }

  // A vault synced here under the old password: its root row, its sync store with the generation's
  // data key, and its root on the relay. `root` also names the vault (generation root + 0x80).
  void synced_vault(const std::string& id, std::uint8_t root, bool enabled = true, bool on_relay = true) {
    const Key32 root_key = key_of(static_cast<std::uint8_t>(root + 1));
    const VaultRootRow row = local_root(id, root, root_key);
    if (on_relay) relay_root(root, static_cast<std::uint8_t>(root + 0x80), root_key);
    const Key32 data_key = sync_protocol::derive_generation_key(root_key.view(), row.generation);
    ASSERT_TRUE(stores->write_identity(id, row.generation, *rewrap_dek(wrapping, row.generation, data_key, random),
                                       IdentityRoot{row.root, row.wrapped_root, KeySource::Derived, std::nullopt, 0}));
    ASSERT_TRUE(stores->set_sync_enabled(id, enabled));
  }

  PasswordChange change(std::string_view new_password = kNewPassword) {
    return PasswordChange{shared, *stores, *session_keys, *store, *config, kOldPassword, new_password, 1, 1,
                          false, false, random, system_clock(), pacing, {}};
  }

  // The change stopped, as a crash would, the `occurrence`-th time it reaches `step`.
  PasswordChange change_stopping_at(ChangeStep step, int occurrence = 1) {
    PasswordChange stopping = change();
    auto seen = std::make_shared<int>(0);
    stopping.after_step = [step, occurrence, seen](ChangeStep reached) -> Result<void> {
      if (reached == step && ++*seen == occurrence) return std::unexpected(AppError::sync("stopped here"));
      return {};
    };
    return stopping;
  }

  // A sign-in (or unlock) with `keys` settling what is open.
  SettleInput settle_input(const AccountCredential& keys, bool at_sign_in) {
    return SettleInput{shared, *stores, *session_keys, *store, email, keys, at_sign_in, random, system_clock(), pacing};
  }

  // A restart: the account store, the sync stores and the key cache read again from the files.
  void reopen() {
    stores.reset();
    store.reset();
    store = open_store(nullptr);
    stores = std::make_unique<SyncDb>(data_root, exhaustion, false);
    session_keys = std::make_unique<SessionKeys>(keyring);
  }

  // Whether the vault's stored data key, its root row and its relay root all open under `key`.
  bool vault_opens_under(const std::string& id, std::uint8_t root, const Key32& key) {
    const auto held = vault_root(*store, id).value();
    const auto dek = stores->wrapped_dek(id).value();
    const auto record = relay_record(root);
    return held && dek && record && open_wrapped_root(key, held->root, held->wrapped_root).has_value() &&
           open_wrapped_dek(key, held->generation, *dek).has_value() &&
           open_wrapped_root(key, record->root, record->blob).has_value();
  }
  // The relay lets an open epoch's lease go (the test relay refuses every begin while one is open,
  // even from the device that began it), so a repeated request can begin again.
  void lapse_epoch_lease() {
    relay.update_rows("accounts", {{"id", account.id}}, {{"epoch_began_at", nullptr}, {"epoch_began_by", nullptr}});
  }
  std::string relay_auth_hash() { return relay.rows("accounts")[0]["auth_hash"].get<std::string>(); }
  bool change_open() { return open_credential_change(*store).value().has_value() || !pending_rewraps(*store)->empty(); }
};

}  // namespace tovel::sync::test
