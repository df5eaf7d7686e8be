/*
 * Moves an account's roots from the recovery kit to a new wrapping key. The vault rows of this
 * device are read first, then the relay's vault list is walked and each distinct root is opened
 * with the kit key, sealed again, published, and written back to its local row if there is one.
 * The relay client is locked in short scopes, since the listing and the record reads are handed
 * the shared client rather than a locked one. An error ends the run at once, whereas a root the
 * kit cannot open is only counted.
 */
#include "features/sync/keys/reset.hpp"

#include <map>
#include <set>
#include <utility>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/keys/locked_reads.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::keys::reset";

// The root rows of the registered vaults by root id; of two vaults on one root, the later kept.
Result<std::map<RootId, VaultRootRow>> local_roots(AccountStore& store, AppState& config) {
  auto vaults = config.registered_vaults();
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  std::map<RootId, VaultRootRow> out;
  for (const auto& vault : *vaults) {
    // An empty row is no error: a registered vault without a root row simply adds nothing to the
    // map.
    auto row = vault_root(store, vault.id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) out.insert_or_assign((*row)->root, std::move(**row));
  }
  return out;
}

}  // namespace

Result<ResetRewrapReport> rewrap_roots_after_reset(const ResetRewrapInputs& in) {
  const Key32 kit_key = sync_protocol::derive_recovery_kit_key(in.kit_seed);
  // The lambda limits the client's lock to reading the base URL; it is released before the calls
  // below that work on the shared client.
  auto account_write = [&]() -> Result<Key32> {
    auto client = lock_relay_client(in.shared);
    if (!client) return std::unexpected(std::move(client.error()));
    return account_write_for_relay((*client)->base_url, in.new_wrapping_key);
  }();
  if (!account_write) return std::unexpected(std::move(account_write.error()));
  // Read before the first publish, so a failure in the local stores ends the run while the relay
  // is still untouched.
  auto local = local_roots(in.store, in.config);
  if (!local) return std::unexpected(std::move(local.error()));
  auto listed = list_relay_vaults_locked(in.shared, in.pacing);
  if (!listed) return std::unexpected(std::move(listed.error()));

  std::set<RootId> reopened;
  std::set<RootId> unopenable;
  for (const auto& entry : listed->vaults) {
    if (!entry.root) continue;
    const RootId& root = *entry.root;
    // Several vaults may name the same root, and it must be handled once. With entries on roots A,
    // A, B and C, where B's wrap does not open and C has no record, the second A is skipped here
    // and the report says one reopened, one unopenable.
    if (reopened.contains(root) || unopenable.contains(root)) continue;
    auto record = get_root_record_locked(in.shared, root, in.pacing);
    if (!record) return std::unexpected(std::move(record.error()));
    // A listed root without a record is passed over and counted in neither set.
    if (!*record) continue;
    auto root_key = open_root_kit_wrap(kit_key, root, (*record)->kit_wrap);  // wipes itself
    if (!root_key) {
      unopenable.insert(root);
      continue;
    }
    auto rewrapped = rewrap_root(in.new_wrapping_key, root, *root_key, in.random);
    if (!rewrapped) return std::unexpected(std::move(rewrapped.error()));
    // The client stays locked for this whole publish and is released when the lambda returns,
    // before the local rows are touched.
    auto kit_wrap = [&]() -> Result<Bytes> {
      auto client = lock_relay_client(in.shared);
      if (!client) return std::unexpected(std::move(client.error()));
      auto put = [&](RelayClient& c, ByteView wrap) {
        return put_root_without_predecessor(c, root, *rewrapped, wrap, *account_write, in.pacing);
      };
      auto published = publish_root_under_given_kit(in.store, **client, kit_key, *account_write,
                                                    RootToPublish{root, *root_key, *rewrapped}, put, in.random,
                                                    in.pacing);
      if (!published) return std::unexpected(std::move(published.error()));
      // The wrap that comes back from the publish is the one the local row takes below, in place
      // of the wrap read from the record.
      return std::move(published->kit_wrap);
    }();
    if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
    if (auto held = local->find(root); held != local->end()) {
      auto rotation = kit_rotation(in.store);
      if (!rotation) return std::unexpected(std::move(rotation.error()));
      // Only the wrapped root, the kit wrap and its rotation change; the row keeps its vault,
      // generation and epoch, because the root key itself is the same as before.
      VaultRootRow& row = held->second;
      row.wrapped_root = std::move(*rewrapped);
      row.kit_wrap = std::move(*kit_wrap);
      row.kit_rotation = *rotation;
      if (auto written = set_vault_root(in.store, row); !written) return std::unexpected(std::move(written.error()));
      // The cached copy is refreshed only after the account store has accepted the row.
      reseed_cached_root(in.sync, row.local_vault_id, row);
    }
    // Recorded last, so the count covers roots whose publish and local write both succeeded.
    reopened.insert(root);
  }

  if (auto staged = publish_rewrapped_kit_seed(in.new_wrapping_key, in.kit_seed, in.store, in.shared, *account_write,
                                               in.random, in.pacing);
      !staged) {
    return std::unexpected(std::move(staged.error()));
  }
  const ResetRewrapReport report{static_cast<std::uint32_t>(reopened.size()),
                                 static_cast<std::uint32_t>(unopenable.size())};
  log::info(kTarget, "re-wrapped this account's roots under the master password the reset set",
            {{"reopened", report.reopened}, {"unopenable", report.unopenable}});
  return report;
}

}  // namespace tovel::sync
