#include "features/sync/commands/unlock.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/password_kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/password_change/run.hpp"
#include "features/sync/password_change/settle.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::commands";

struct VerifiedVault {
  VaultId generation;
  Key32 key;
};

// The first pass: the vaults whose stored data key opens under the wrapping key, directly or
// through a root another device re-wrapped. `tested` counts the vaults whose key was tried.
Result<std::vector<VerifiedVault>> verify_vaults(const UnlockInput& in, std::string_view email,
                                                 std::string_view password, const Key32& wrapping,
                                                 std::size_t& tested) {
  auto vaults = in.config.registered_vaults();
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  std::vector<VerifiedVault> verified;
  bool relay_asked = false;
  for (const auto& vault : *vaults) {
    if (!has_sync_store(in.sync, vault.id)) continue;
    auto generation = in.sync.stored_vault_id(vault.id);
    if (!generation) return std::unexpected(std::move(generation.error()));
    if (!*generation) continue;
    auto stored = in.sync.wrapped_dek(vault.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) continue;
    auto decoded = decode_wrapped_dek(**stored);
    if (!decoded) continue;
    ++tested;
    if (auto opened = sync_protocol::unwrap_dek(wrapping.view(), **generation, *decoded)) {
      auto entry = read_sync_vault_state(in.state, vault.id);
      if (!entry) return std::unexpected(std::move(entry.error()));
      // Old keys still open here after a change made elsewhere: only the relay knows whether this
      // password is still the account's. Asked once per unlock.
      if (entry_or_empty(std::move(*entry)).password_changed_elsewhere && !relay_asked) {
        relay_asked = true;
        auto check = check_password_on_relay(in.shared, email, password, in.fresh_agent, in.pacing);
        if (check && *check == PasswordCheck::Refused) return std::unexpected(AppError::unlock_password_superseded());
        if (!check) {
          log::info(kTarget, "could not ask the relay whether the password is current; unlocking with it",
                    {{"error", check.error().message()}});
        }
      }
      verified.push_back({**generation, std::move(*opened)});
      continue;
    }
    auto adopted = adopt_rewrapped_root(
        AdoptInput{in.shared, in.store, in.sync, wrapping, *generation, vault.id, in.random, in.clock, in.pacing});
    if (!adopted) continue;
    if (auto cleared = in.state.set_password_changed_elsewhere(vault.id, false); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    verified.push_back({**generation, std::move(*adopted)});
  }
  return verified;
}

// The second pass, which only logs: the history key of every enabled synced vault whose held root
// opens under the wrapping key.
void seat_history_keys(const UnlockInput& in, const Key32& wrapping) {
  auto vaults = in.config.registered_vaults();
  if (!vaults) {
    log::warn(kTarget, "could not read the vault registry, so no history key was seated at unlock",
              {{"error", vaults.error().message()}});
    return;
  }
  for (const auto& vault : *vaults) {
    if (!has_sync_store(in.sync, vault.id)) continue;
    auto summary = in.sync.identity_summary(vault.id);
    if (!summary) {
      log::warn(kTarget, "could not read the vault's sync identity, so its history key was not seated at unlock",
                {{"vault", vault.id}, {"error", summary.error().message()}});
      continue;
    }
    if (!*summary || !(*summary)->wrapped_dek || !(*summary)->vault_id || !(*summary)->enabled) continue;
    auto held = seat_vault_history_key(in.sync, in.store, vault.id, *(*summary)->vault_id);
    if (!held) continue;
    auto root_key = open_wrapped_root(wrapping.view(), held->root, held->wrapped_root);
    if (!root_key) {
      log::warn(kTarget, "the vault's held root does not open under this password, so its history key is not seated",
                {{"vault", vault.id}});
      continue;
    }
    Key32 history = sync_protocol::derive_history_key(root_key->view());
    if (auto seated = in.unlocked.insert_history_key(held->root, std::move(history)); !seated) {
      log::warn(kTarget, "could not seat the vault's history key", {{"vault", vault.id}, {"error", seated.error().message()}});
    }
  }
}

}  // namespace

bool has_sync_store(SyncDb& sync, std::string_view local_vault_id) {
  auto path = sync_db_path(sync.data_root(), local_vault_id);
  std::error_code ec;
  return path && std::filesystem::exists(*path, ec);
}

Result<AccountKeyPair> derive_master_key(std::string_view email, std::string_view password, std::uint8_t kdf_version) {
  auto keys = sync_protocol::derive_account_keys(sync_protocol::normalize_account_email(email), password, kdf_version, {});
  if (!keys) return std::unexpected(AppError::sync(keys.error().message()));
  sync_protocol::wipe(keys->auth_hash.writable());
  return AccountKeyPair{std::move(keys->wrapping_key), std::move(keys->attest_key)};
}

std::optional<HeldRoot> seat_vault_history_key(SyncDb& sync, AccountStore& account, std::string_view local_vault_id,
                                               const VaultId& generation) {
  auto held = resume_held_vault_root(account, sync, local_vault_id, generation);
  if (!held) return std::nullopt;
  return std::move(*held);
}

Result<SessionKeysState> read_session_keys_state(SessionKeys& keys, AppState& config, std::uint64_t now_secs) {
  auto settings = sync_config(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!settings->email) return SessionKeysState{};
  auto cached = keys.cached_account_key(*settings->email, key_lifetime_secs(*settings), now_secs);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (!*cached) return SessionKeysState{};
  return SessionKeysState{true, std::move((*cached)->attestation_key)};
}

nlohmann::ordered_json UnlockReply::to_json() const {
  nlohmann::ordered_json out;
  out["verified"] = verified;
  out["warning"] = warning ? nlohmann::ordered_json(*warning) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<UnlockReply> handle_unlock_request(std::string_view password, const UnlockInput& in) {
  auto settings = sync_config(in.config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!settings->email) return std::unexpected(AppError::sync("no account is signed in"));
  const std::string email = *settings->email;
  auto pair = derive_master_key(email, password, 1);
  if (!pair) return std::unexpected(std::move(pair.error()));

  std::size_t tested = 0;
  auto verified = verify_vaults(in, email, password, pair->wrapping_key, tested);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (tested > 0 && verified->empty()) return std::unexpected(AppError::unlock_password_incorrect());
  const bool any_verified = !verified->empty();
  for (auto& vault : *verified) {
    if (auto seated = in.unlocked.insert_generation_key(vault.generation, std::move(vault.key)); !seated) {
      return std::unexpected(std::move(seated.error()));
    }
  }
  seat_history_keys(in, pair->wrapping_key);

  if (auto cached = in.session_keys.cache_account_key(email, pair->wrapping_key.clone(), pair->attestation_key.clone(),
                                                      unix_now_secs(in.clock));
      !cached) {
    log::warn(kTarget, "keyring cache write failed; unlock will prompt next launch", {{"error", cached.error().message()}});
  }
  {
    // The settling reads the wrapping key only; the relay-bound hash is not derived here.
    AccountCredential credential{Key32{}, pair->wrapping_key.clone(), pair->attestation_key.clone()};
    auto settled = settle_password_change_naming_vaults(
        SettleInput{in.shared, in.sync, in.session_keys, in.store, email, credential, false, in.random, in.clock, in.pacing});
    if (!settled) {
      log::warn(kTarget, "resuming a pending password change after unlock failed", {{"error", settled.error().message()}});
    }
    for (const auto& vault : settled.value_or(std::vector<std::string>{})) {
      if (auto cleared = in.state.set_password_changed_elsewhere(vault, false); !cleared) {
        log::warn(kTarget, "could not clear the changed-elsewhere state after finishing this device's password change",
                  {{"error", cleared.error().message()}});
      }
    }
  }
  return UnlockReply{any_verified, tested == 0 ? std::optional<std::string>(kUnverifiedUnlockWarning) : std::nullopt};
}

namespace {

SyncAnswer run_unlock(DispatchContext& c) {
  auto* arguments = dynamic_cast<UnlockArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the unlock request carries no password"));
  std::shared_ptr<Clock> hold;
  const Clock& clock = command_clock(c.app, hold);
  SharedRelayClient& shared = c.scheduler.relay_client();
  auto reply = handle_unlock_request(
      arguments->password.text(),
      UnlockInput{shared, *c.sync_db, *c.unlocked, *c.session_keys, *c.account, *c.sync_state, *c.config,
                  sync_protocol::os_random_bytes(), clock, fresh_agent_like(shared), {}});
  arguments->password.clear();
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->to_json();
}

// The active vault gets a round with the keys just seated; roots opened now may still lack a kit wrap.
void after_unlock(DispatchContext& c, const nlohmann::ordered_json&) {
  {
    auto guard = c.scheduler.queue_lock().lock();
    if (guard) (*guard)->queue_active_vault();
  }
  c.scheduler.wake().notify_one();
  queue_kit_cover_sweep(c.app, c.scheduler);
}

}  // namespace

DispatchRow unlock_row() {
  return DispatchRow{.tag = kUnlockTag,
                     .states = {DispatchState::SyncDb, DispatchState::AccountStore, DispatchState::UnlockedKeys,
                                DispatchState::SessionKeys, DispatchState::SyncState, DispatchState::AppState},
                     .handler = run_unlock,
                     .after_success = after_unlock};
}

Result<nlohmann::ordered_json> sync_unlock(std::string master_password, SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kUnlockTag,
                                    std::make_unique<UnlockArguments>(take_secret_text(master_password)));
}

}  // namespace tovel::sync
