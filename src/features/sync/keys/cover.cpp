/*
 * Sweeps the account's roots in two passes and publishes a new kit wrap for each root that opens
 * under the wrapping key but is not yet covered. The first pass walks the registered vaults and
 * judges each stored row by its kit rotation number; the second walks the relay's vault list and
 * has to open a record's kit wrap to judge it. Sets of root ids carry the first pass's results
 * into the second, so a root covered locally is not fetched again. A store or relay error ends the
 * sweep, while a root key that does not open only adds to the skipped count.
 */
#include "features/sync/keys/cover.hpp"

#include <set>
#include <utility>

#include "features/sync/account/records.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/keys/locked_reads.hpp"
#include "features/sync/keys/publish.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::keys::cover";

// One root published with its kit wrap under the kit in force, naming no predecessor; the kit
// wrap that went out.
Result<Bytes> publish_under_kit_in_force(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key,
                                         AccountStore& store, const RootToPublish& root,
                                         sync_protocol::RandomBytes& random, const RelayPacing& pacing) {
  // The guard lives until this function returns, so the whole publish runs under one hold of the
  // lock, and the lock is free again before the caller writes its row.
  auto client = lock_relay_client(shared);
  if (!client) return std::unexpected(std::move(client.error()));
  auto account_write = account_write_for_relay((*client)->base_url, wrapping_key);
  if (!account_write) return std::unexpected(std::move(account_write.error()));
  return publish_root_with_no_predecessor(store, **client, wrapping_key, *account_write, root, random, pacing);
}

}  // namespace

Result<CoverReport> cover_roots_under_kit(sync_protocol::KeyView wrapping_key, AccountStore& store, SyncDb& sync,
                                          SharedRelayClient& shared, AppState& config,
                                          sync_protocol::RandomBytes& random, const RelayPacing& pacing) {
  CoverReport report;
  std::set<RootId> covered;
  std::set<RootId> unopenable;

  auto vaults = config.registered_vaults();
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  for (const auto& vault : *vaults) {
    auto row = vault_root(store, vault.id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) continue;
    // Read again for each vault, because a publish earlier in this loop can adopt another kit and
    // raise the number. If it goes from 3 to 4, the rows still at 3 further on count as behind.
    auto rotation = kit_rotation(store);
    if (!rotation) return std::unexpected(std::move(rotation.error()));
    VaultRootRow& held = **row;
    // Both tests are needed: a wrap stored at rotation 2 while the store is at 3 belongs to an
    // earlier kit, and an empty wrap covers nothing whatever its number.
    if (!held.kit_wrap.empty() && held.kit_rotation == *rotation) {
      covered.insert(held.root);
      ++report.already_covered;
      continue;
    }
    auto root_key = open_wrapped_root(wrapping_key, held.root, held.wrapped_root);
    if (!root_key) {
      log::warn(kTarget, "this vault's root key does not open under the account key; its recovery-kit wrap was left as it is",
                {{"local_vault_id", vault.id}});
      unopenable.insert(held.root);
      continue;
    }
    auto kit_wrap = publish_under_kit_in_force(shared, wrapping_key, store,
                                               RootToPublish{held.root, *root_key, held.wrapped_root}, random, pacing);
    if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
    // The rotation may have moved while the publish adopted the relay's kit.
    auto published_rotation = kit_rotation(store);
    if (!published_rotation) return std::unexpected(std::move(published_rotation.error()));
    held.kit_wrap = std::move(*kit_wrap);
    // The wrap is empty when the store held no kit to wrap under. Leaving the rotation unset then
    // keeps the row from ever passing the test above, so a later sweep tries it again.
    held.kit_rotation = held.kit_wrap.empty() ? std::nullopt : std::optional<std::uint64_t>(*published_rotation);
    if (auto written = set_vault_root(store, held); !written) return std::unexpected(std::move(written.error()));
    // Comes after the store write, so a failed write ends the sweep before the cache is given a
    // wrap that the store lacks.
    reseed_cached_root(sync, vault.id, held);
    covered.insert(held.root);
    ++report.rewrapped;
  }

  auto listed = list_relay_vaults_locked(shared, pacing);
  if (!listed) return std::unexpected(std::move(listed.error()));

  std::set<RootId> handled;
  std::set<RootId> relay_unopenable;
  for (const auto& entry : listed->vaults) {
    if (!entry.root) continue;
    const RootId& root = *entry.root;
    // Several vaults may name one root, and these sets keep it to one fetch. `unopenable` is left
    // out on purpose of the test: a root whose local wrapped form failed gets a second try with
    // the relay's blob.
    if (covered.contains(root) || handled.contains(root) || relay_unopenable.contains(root)) continue;
    auto record = get_root_record_locked(shared, root, pacing);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) continue;
    const RootRecord& held = **record;
    auto root_key = open_wrapped_root(wrapping_key, root, held.blob);
    if (!root_key) {
      relay_unopenable.insert(root);
      continue;
    }
    if (!held.kit_wrap.empty()) {
      // A false verdict covers a wrap that does not open as well as one that opens to another key;
      // both fall through to the publish below.
      auto verified = verify_root_kit_wrap(wrapping_key, store, root, held.kit_wrap, held.blob);
      if (!verified) return std::unexpected(std::move(verified.error()));
      if (*verified) {
        ++report.already_covered;
        handled.insert(root);
        continue;
      }
    }
    // The device holds no row for a relay-only root: the relay's record is its only state.
    auto kit_wrap =
        publish_under_kit_in_force(shared, wrapping_key, store, RootToPublish{root, *root_key, held.blob}, random, pacing);
    if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
    ++report.rewrapped;
    handled.insert(root);
  }

  covered.insert(handled.begin(), handled.end());
  unopenable.insert(relay_unopenable.begin(), relay_unopenable.end());
  // A root can be in both sets when its local form failed but the relay's opened. With unopenable
  // {A, B} and covered {B, C}, only A is counted as skipped.
  for (const auto& root : unopenable) {
    if (!covered.contains(root)) ++report.skipped;
  }
  return report;
}

}  // namespace tovel::sync
