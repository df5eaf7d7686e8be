/*
 * Answers the questions a recovery asks before it goes ahead: what a synced copy is called, which
 * local store already holds a vault or root, and whether a store stands in the way. The label is
 * read by fetching the sealed label and root record from the relay, opening the root with the
 * account key, deriving the generation key from it and opening the label with that. The other
 * lookups make no relay request and work on a store walk or set of held ids the caller passes in.
 */
#include "features/sync/recovery/lookups/lookups.hpp"

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/recovery/forward.hpp"

namespace tovel::sync {
namespace {

// Among the stores that hold `wanted` by `held_of`, as the lookups of a vault and of a root share it.
template <class Stores, class Wanted>
std::optional<std::string> find_holder(const Stores& stores, const Wanted& wanted,
                                       std::optional<std::string_view> requesting,
                                       const std::set<std::string>& excluded) {
  std::optional<std::string> smallest;
  for (const auto& [id, held] : stores) {
    // Exclusion is tested first, so an excluded store is passed over even when it belongs to the
    // requesting vault.
    if (held != wanted || excluded.contains(id)) continue;
    // The requesting vault wins at once, wherever it stands in the walk. With holders a, b and c,
    // a request from b gives b, while a request from d, or from no vault, gives a.
    if (requesting && id == *requesting) return id;
    if (!smallest || id < *smallest) smallest = id;
  }
  return smallest;
}

}  // namespace

Result<std::optional<MetaAndRoot>> fetch_vault_meta_and_root(const LabelReads& reads, const VaultId& vault,
                                                             const RootId& root) {
  // Both reads run inside one session call, on the client it hands in. A missing record is a
  // successful empty result, kept apart from a failed read, and missing meta saves the second
  // request.
  return with_locked_session<std::optional<MetaAndRoot>>(
      reads.shared, reads.store, reads.clock,
      [&](RelayClient& client) -> Result<std::optional<MetaAndRoot>> {
        auto meta = get_vault_meta(client, vault, root, reads.pacing);
        if (!meta) return fail(meta);
        if (!*meta) return std::nullopt;
        auto record = get_root_record(client, root, reads.pacing);
        if (!record) return fail(record);
        if (!*record) return std::nullopt;
        return MetaAndRoot{std::move(**meta), std::move(**record)};
      },
      reads.pacing);
}

Result<std::optional<std::string>> fetch_vault_label(const LabelReads& reads, sync_protocol::KeyView account_key,
                                                     const VaultIndexEntry& entry) {
  if (!entry.root) return std::nullopt;
  auto fetched = fetch_vault_meta_and_root(reads, entry.vault, *entry.root);
  if (!fetched) return fail(fetched);
  if (!*fetched) return std::nullopt;
  // Another account's root, or damage, reads as a copy without a name rather than an error.
  auto root_key = open_wrapped_root(account_key, *entry.root, (*fetched)->root.blob);
  if (!root_key) return std::nullopt;
  // The key depends on the root key and the vault id together, so both must come from the same
  // index entry.
  const Key32 generation_key = sync_protocol::derive_generation_key(*root_key, entry.vault);
  const auto sealed = sync_protocol::decode_wrapped_key((*fetched)->sealed_label, sync_protocol::kWrappedRootKind);
  // A label that cannot be decoded and one that does not open both leave this empty and end in the
  // same error. The root has already opened under the account key, so the copy is not passed off
  // as one without a name.
  std::optional<std::string> label;
  if (sealed) label = sync_protocol::open_vault_label(generation_key, entry.vault, *sealed);
  if (!label) return std::unexpected(AppError::sync("this synced copy's name doesn't open with its key"));
  return label;
}

std::optional<std::string> find_local_store_of_vault(const StoreBaseSurvey& walk, const VaultId& vault,
                                                     std::optional<std::string_view> requesting,
                                                     const std::set<std::string>& excluded) {
  return find_holder(walk.identities, vault, requesting, excluded);
}

std::optional<std::string> find_local_store_of_root(const StoreBaseSurvey& walk, const RootId& root,
                                                    std::optional<std::string_view> requesting,
                                                    const std::set<std::string>& excluded) {
  return find_holder(walk.roots, root, requesting, excluded);
}

Result<void> check_recovery_name_free(const vaults::VaultDestination& destination, std::string_view new_local_id,
                                      AppState& config, const vaults::HeldVaultIds& stores) {
  // `stores` holds local ids, so this looks for a store under the new id and not for entries in
  // the folder, which check_destination_folder covers.
  if (!stores.contains(new_local_id)) return {};
  if (destination.name) {
    // The same held ids go into the choice of a replacement, and the final true marks that a
    // store, not a folder's contents, is in the way.
    return std::unexpected(AppError::vault_name_taken(
        err::VaultNameTaken{*destination.name, vaults::choose_new_vault_folder(destination, config, stores), true}));
  }
  return std::unexpected(
      AppError::recover_destination_held(err::RecoverDestinationHeld{vaults::folder_display_name(destination.path)}));
}

Result<void> refuse_unreadable_other_store(const std::optional<std::string>& unreadable, AppState& config) {
  if (!unreadable) return {};
  // Starts as the local id, so the error has something to show when the vault is not registered,
  // has an empty name, or the registered vaults cannot be read. That last failure is not returned,
  // because the unreadable store is what the user needs to hear about.
  std::string name = *unreadable;
  if (auto registered = config.registered_vaults()) {
    for (const auto& vault : *registered) {
      if (vault.id == *unreadable && !vault.name.empty()) {
        name = vault.name;
        break;
      }
    }
  }
  return std::unexpected(AppError::recover_other_vault_unreadable(err::RecoverOtherVaultUnreadable{std::move(name)}));
}

}  // namespace tovel::sync
