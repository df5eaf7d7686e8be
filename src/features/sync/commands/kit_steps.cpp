/*
 * Reads, creates and publishes the account's recovery kit row for the kit commands and for the
 * step before a first sync. mint_account_kit only writes the local row, and
 * publish_account_kit_seed then offers its seed to the relay, so a mint must come before its
 * publish. ensure_account_kit_published chooses between them from the row's flags. The relay
 * client's lock is taken per step, never across two of them.
 */
#include "features/sync/commands/kit_steps.hpp"

#include <optional>
#include <string>
#include <utility>

#include "features/sync/account/records.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/keys/kit.hpp"

namespace tovel::sync {

Result<Key32> unlocked_account_key(SessionKeys& session_keys, AppState& config, const Clock& clock) {
  auto settings = sync_config(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return load_unlocked_account_key(session_keys, *settings, unix_now_secs(clock));
}

// A failure to read the row is returned as an error, so a caller can't take an unreadable store
// for a saved kit.
Result<void> refuse_unsaved_recovery_kit(AccountStore& store) {
  auto kit = recovery_kit(store);
  if (!kit) return std::unexpected(std::move(kit.error()));
  if (*kit && (*kit)->kit_pending) return std::unexpected(AppError::recovery_kit_pending());
  return {};
}

Result<void> mint_account_kit(AccountStore& store, std::string_view email, sync_protocol::KeyView account_key,
                              std::uint64_t kit_generation, sync_protocol::RandomBytes& random) {
  // The plain seed lives in this slot only; Key32 wipes it on every way out.
  auto seed = sync_protocol::fresh_key(random);
  if (!seed) return std::unexpected(AppError::sync("the system's random source failed: " + seed.error().message()));
  // The seed is sealed for this generation, and the row below must carry the same number. Nothing
  // is stored until the wrap has succeeded.
  auto wrapped = wrap_kit_seed(account_key, kit_generation, seed->view(), random);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  RecoveryKitRow row;
  row.email = std::string(email);
  row.wrapped_seed = std::move(*wrapped);
  row.kit_generation = kit_generation;
  row.kit_rotation = 0;
  // Pending makes refuse_unsaved_recovery_kit refuse, and unpublished makes
  // ensure_account_kit_published send the seed; a new kit starts in both states.
  row.kit_pending = true;
  row.seed_published = false;
  return install_recovery_kit(store, row);
}

Result<bool> publish_account_kit_seed(AccountStore& store, sync_protocol::KeyView account_key,
                                      SharedRelayClient& shared) {
  auto client = lock_relay_client(shared);
  if (!client) return std::unexpected(std::move(client.error()));
  // The capability depends on the relay's base URL, so it is derived from the locked client that
  // also makes the call.
  auto capability = account_write_for_relay((*client)->base_url, account_key);
  if (!capability) return std::unexpected(std::move(capability.error()));
  auto outcome = adopt_or_publish_kit(account_key, store, **client, capability->view());
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return !outcome->adopted_instead;
}

Result<void> ensure_account_kit_published(AccountStore& store, SessionKeys& session_keys, AppState& config,
                                          SharedRelayClient& shared, const Clock& clock) {
  auto kit = recovery_kit(store);
  if (!kit) return std::unexpected(std::move(kit.error()));
  if (*kit) {
    if ((*kit)->seed_published || (*kit)->new_wrapped_seed) return {};
    auto key = unlocked_account_key(session_keys, config, clock);
    if (!key) return std::unexpected(std::move(key.error()));
    auto published = publish_account_kit_seed(store, key->view(), shared);
    // Whether the seed was published or another kit adopted makes no difference here; either way
    // the account has its kit.
    if (!published) return std::unexpected(std::move(published.error()));
    return {};
  }
  auto email = account_email(store);
  if (!email) return std::unexpected(std::move(email.error()));
  if (!*email) return {};
  auto key = unlocked_account_key(session_keys, config, clock);
  if (!key) return std::unexpected(std::move(key.error()));
  {
    auto client = lock_relay_client(shared);
    if (!client) return std::unexpected(std::move(client.error()));
    auto reconciled = reconcile_kit_with_relay(key->view(), store, **client);
    if (!reconciled) return std::unexpected(std::move(reconciled.error()));
    // The relay is asked before minting, so a kit made on another device is taken over instead of
    // getting a rival.
    if (reconciled->kind == KitReconcileOutcome::Kind::Adopted) return {};
  }
  // If the publish after this fails, the row stays unpublished, and the next call goes through the
  // branch above and sends the same seed without minting again.
  if (auto minted = mint_account_kit(store, **email, key->view(), 0); !minted) return minted;
  auto published = publish_account_kit_seed(store, key->view(), shared);
  if (!published) return std::unexpected(std::move(published.error()));
  return {};
}

}  // namespace tovel::sync
