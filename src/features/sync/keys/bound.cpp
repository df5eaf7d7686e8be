/*
 * Gives a vault back its root from what the relay holds, and prepares the keys and wraps that
 * belong to a root. adopt_bound_root rules out the cases that need no adoption, looks up the root
 * bound to the vault's generation, lets check_bound_root test it, and records it only when it
 * passes. A root that does not open or does not match is an answer, while failed reads, malformed
 * blobs and disagreeing certificates are errors. Kit wraps are kept when they verify and made anew
 * otherwise, both here and when keys are derived from a root the caller has already opened.
 */
#include "features/sync/keys/bound.hpp"

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/state/transition.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::keys::bound";

// The key the vault's generation is sealed with: its wrapped data key opened, else the key held
// for it in memory; none when neither is there.
Result<std::optional<Key32>> current_generation_key(SyncDb& sync, UnlockedKeys& keys, std::string_view local_vault_id,
                                                    const VaultId& vault, sync_protocol::KeyView wrapping_key) {
  auto wrapped = sync.wrapped_dek(local_vault_id);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  // A stored wrapped key that does not open is an error; the key in memory is consulted only when
  // no wrapped key is stored.
  if (*wrapped) {
    auto opened = open_wrapped_dek(wrapping_key, vault, **wrapped);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::optional<Key32>(std::move(*opened));
  }
  return keys.lookup_generation_key(vault);
}

}  // namespace

Result<Bytes> rewrap_vault_root_under_kit(sync_protocol::KeyView kit_wrapping_key,
                                          sync_protocol::KeyView root_wrapping_key, AccountStore& store,
                                          const RootId& root, sync_protocol::ByteView wrapped_root,
                                          sync_protocol::RandomBytes& random) {
  auto kit_key = kit_key_from_store(kit_wrapping_key, store);
  if (!kit_key) return std::unexpected(std::move(kit_key.error()));
  // The kit is looked up before the root is opened, so without a kit the result is empty even for
  // a root that would not open.
  if (!*kit_key) return Bytes{};
  auto root_key = open_wrapped_root(root_wrapping_key, root, wrapped_root);
  if (!root_key) return std::unexpected(std::move(root_key.error()));
  return wrap_root_under_kit(**kit_key, root, *root_key, random);
}

Result<Bytes> kit_wrap_to_keep(sync_protocol::KeyView wrapping_key, AccountStore& store, const RootId& root,
                               sync_protocol::ByteView relay_kit_wrap, sync_protocol::ByteView wrapped_root,
                               sync_protocol::RandomBytes& random) {
  // An empty relay wrap skips the check, and one that fails to verify is replaced below. Only an
  // error during verification stops the call.
  if (!relay_kit_wrap.empty()) {
    auto verified = verify_root_kit_wrap(wrapping_key, store, root, relay_kit_wrap, wrapped_root);
    if (!verified) return std::unexpected(std::move(verified.error()));
    if (*verified) return Bytes(relay_kit_wrap.begin(), relay_kit_wrap.end());
  }
  // The same key is passed twice because here it opens both the kit and the wrapped root.
  return rewrap_vault_root_under_kit(wrapping_key, wrapping_key, store, root, wrapped_root, random);
}

Result<std::optional<RootAdoption>> check_bound_root(RelayClient& client, AccountStore& store,
                                                     sync_protocol::KeyView wrapping_key,
                                                     const BoundRootQuestion& question,
                                                     sync_protocol::RandomBytes& random, const RelayPacing& pacing) {
  auto record = get_root_record(client, question.bound_root, pacing);
  if (!record) return std::unexpected(std::move(record.error()));
  // An empty result from this function means the root does not fit, so a missing record has to be
  // an error to be told apart from that.
  if (!*record) {
    return std::unexpected(AppError::sync("the relay pointed to a synced copy it doesn't have. Nothing was recorded"));
  }
  const RootRecord& d = **record;
  // The blob is decoded first so that malformed data is reported as an error. Once it decodes, a
  // failure to open is read as another account's key and gives none.
  if (auto decoded = decode_wrapped_root(d.blob); !decoded) return std::unexpected(std::move(decoded.error()));
  // Every key below is a Key32 and wipes itself on every way out.
  auto root_key = open_wrapped_root(wrapping_key, question.bound_root, d.blob);
  if (!root_key) {
    log::warn(kTarget, "the vault's bound root does not open under this account's key",
              {{"local_vault_id", question.local_vault_id}});
    return std::nullopt;
  }
  // Proves that the root belongs to this generation: the key derived from the root and the vault
  // id must equal the key the vault already uses. The lambda's scope wipes the derived copy as
  // soon as the comparison, made in constant time, is done.
  const bool same_generation = [&] {
    const Key32 derived = sync_protocol::derive_generation_key(*root_key, question.vault);
    return sync_protocol::equal_constant_time(derived.view().data(), question.generation_key.data(), derived.view().size());
  }();
  if (!same_generation) {
    log::warn(kTarget, "the vault's bound root does not derive this generation's key",
              {{"local_vault_id", question.local_vault_id}});
    return std::nullopt;
  }
  // Certificates that disagree are an error, not an unfit root. The chain may also be absent, and
  // the adoption then records no lineage.
  auto chain = certified_lineage_chain(d, *root_key, question.vaults, question.vault);
  if (!chain) return std::unexpected(std::move(chain.error()));
  auto kit_wrap = kit_wrap_to_keep(wrapping_key, store, question.bound_root, d.kit_wrap, d.blob, random);
  if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
  // The relay's wrapped root is handed on as it came, since it opened under this account's key.
  // The history key is derived now because the root key is gone once this returns.
  return RootAdoption{question.bound_root, d.blob, d.epoch, std::move(*kit_wrap), std::move(*chain),
                      sync_protocol::derive_history_key(*root_key)};
}

Result<BoundRootAdoption> adopt_bound_root(RelayClient& client, SyncDb& sync, AccountStore& store, UnlockedKeys& keys,
                                           std::string_view local_vault_id, sync_protocol::KeyView wrapping_key,
                                           sync_protocol::RandomBytes& random, const RelayPacing& pacing) {
  // A vault without an id, or with sync switched off, ends here as None before the relay is asked
  // anything.
  auto vault = read_sync_vault_id(sync, local_vault_id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (!*vault) return BoundRootAdoption::None;
  auto enabled = sync_enabled(sync, local_vault_id);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  if (!*enabled) return BoundRootAdoption::None;
  // An unfinished publish is resumed before the held root is looked up, so the lookup sees
  // whatever that step left behind. In the other order a vault about to hold its own root could be
  // given the bound one.
  auto resumed = resume_unfinished_root_publish(client, sync, store, local_vault_id, wrapping_key, random, pacing);
  if (!resumed) return std::unexpected(std::move(resumed.error()));
  if (std::holds_alternative<CapabilityRefused>(*resumed)) return BoundRootAdoption::Unfit;
  auto held = resume_held_vault_root(store, sync, local_vault_id, **vault);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held) return BoundRootAdoption::HoldsRoot;

  auto generation_key = current_generation_key(sync, keys, local_vault_id, **vault, wrapping_key);
  if (!generation_key) return std::unexpected(std::move(generation_key.error()));
  // Without a generation key there is nothing to test a bound root against, so the relay's list is
  // not fetched.
  if (!*generation_key) return BoundRootAdoption::None;
  auto listed = list_relay_vaults(client, pacing);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Points into the listed vaults, which must stay alive and unchanged until the check is done.
  // The loop does not stop at a match, so with duplicates the last one counts.
  const VaultIndexEntry* entry = nullptr;
  for (const auto& e : listed->vaults) {
    if (e.vault == **vault) entry = &e;
  }
  // Covers both a vault the relay does not list and a listed one that names no root.
  if (!entry || !entry->root) return BoundRootAdoption::Unbound;
  // The question holds views and a reference, not copies; the locals it points to outlive the
  // call.
  auto adoption = check_bound_root(client, store, wrapping_key,
                                   {local_vault_id, **vault, **generation_key, *entry->root, listed->vaults}, random,
                                   pacing);
  if (!adoption) return std::unexpected(std::move(adoption.error()));
  if (!*adoption) return BoundRootAdoption::Unfit;
  RootAdoption& m = **adoption;

  // The lineage goes in before the root row, so a failure here cannot leave a row whose verified
  // chain was never stored.
  if (m.chain) {
    if (auto r = set_root_lineage(store, m.root, *m.chain); !r) return std::unexpected(std::move(r.error()));
  }
  // The key source is Derived because the check has shown that this generation's key comes from
  // the root.
  const VaultRootRow row{std::string(local_vault_id), m.root, m.wrapped_root, **vault, KeySource::Derived, m.epoch,
                         m.kit_wrap, std::nullopt};
  if (auto r = set_vault_root(store, row); !r) return std::unexpected(std::move(r.error()));
  // The sync store's cache gets the same root, epoch and kit wrap as the row, so that either can
  // be matched against the other.
  if (auto r = write_sync_root_cache(sync, local_vault_id, m.root, m.wrapped_root, m.epoch, m.kit_wrap); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The pending transition is dropped only after both stores hold the adopted root; if one of
  // those writes fails, it stays.
  if (auto r = clear_pending_transition(store, local_vault_id); !r) return std::unexpected(std::move(r.error()));
  // Moves the history key out of the adoption, so nothing after this line may read it.
  if (auto r = keys.insert_history_key(m.root, std::move(m.history_key)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  log::info(kTarget, "the vault took the root its generation is bound to", {{"local_vault_id", local_vault_id}});
  return BoundRootAdoption::Adopted;
}

Result<DerivedVaultKeys> derive_vault_keys_from_root(AccountStore& store, sync_protocol::KeyView wrapping_key,
                                                     VaultHistoryUnderRoot& history, const VaultId& vault,
                                                     const RootRecord& record, sync_protocol::KeyView root_key,
                                                     sync_protocol::RandomBytes& random) {
  // The history is checked against the root first; if that fails, no key is derived and nothing is
  // wrapped.
  if (auto opened = history.open_vault_history_under_root(vault, record.root, record, root_key); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  Key32 generation_key = sync_protocol::derive_generation_key(root_key, vault);
  // The generation key must be wrapped before it is moved into the result below.
  auto wrapped_dek = rewrap_dek(wrapping_key, vault, generation_key, random);
  if (!wrapped_dek) return std::unexpected(std::move(wrapped_dek.error()));
  auto kit_wrap = kit_wrap_to_keep(wrapping_key, store, record.root, record.kit_wrap, record.blob, random);
  if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
  // The fields are filled by position. Three are Bytes and two are Key32, so a swapped pair would
  // still compile; the order must follow the struct.
  return DerivedVaultKeys{vault,           record.root,           record.blob,
                          record.epoch,    std::move(*kit_wrap),  std::move(generation_key),
                          std::move(*wrapped_dek), sync_protocol::derive_history_key(root_key)};
}

Result<std::optional<HeldRoot>> peek_held_vault_root(SyncDb& sync, AccountStore& store, std::string_view local_vault_id,
                                                     const VaultId& vault) {
  // Goes through the consistency check where adopt_bound_root uses resume_held_vault_root, so
  // looking does not change what is stored. An empty check result means no root and is not an
  // error.
  auto checked = check_vault_sync_data_consistent(store, sync, local_vault_id, vault);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!*checked) return std::nullopt;
  return std::move((*checked)->root);
}

}  // namespace tovel::sync
