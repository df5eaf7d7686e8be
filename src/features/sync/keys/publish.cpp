/*
 * Puts a root on the relay and then binds a vault to it, for a new vault and for a restored one.
 * Both paths derive the account's write capability for this relay, publish the root through
 * publish_root_with_no_predecessor and bind through fenced_bind_root with a write capability
 * derived from the generation key. The publish has to come first, and a bind that fails or is
 * turned down returns an error without undoing it. Callers get key material or the kit wrap back
 * only once the bind reports RootBound.
 */
#include "features/sync/keys/publish.hpp"

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/wrapped.hpp"

namespace tovel::sync {
namespace {

// Bytes are printed in decimal, so 0x0a reads as 10.
std::string render_id(std::string_view type, const Id16& id) {
  std::string out(type);
  out += "([";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(id[i]);
  }
  return out + "])";
}

}  // namespace

Result<sync_protocol::Bytes> publish_root_with_no_predecessor(AccountStore& store, RelayClient& client,
                                                              sync_protocol::KeyView wrapping_key,
                                                              sync_protocol::KeyView account_write,
                                                              const RootToPublish& root,
                                                              sync_protocol::RandomBytes& random,
                                                              const RelayPacing& pacing) {
  // publish_root_under_kit supplies the kit wrap when it calls this, so the bytes are not known
  // here beforehand. The lambda captures by reference and must not be kept beyond this call.
  auto put = [&](RelayClient& c, sync_protocol::ByteView kit_wrap) {
    return put_root_without_predecessor(c, root.root, root.wrapped_root, kit_wrap, account_write, pacing);
  };
  auto published = publish_root_under_kit(store, client, wrapping_key, account_write, root, put, random, pacing);
  if (!published) return std::unexpected(std::move(published.error()));
  return std::move(published->kit_wrap);
}

Result<BindRootOutcome> fenced_bind_root(AccountStore& store, RelayClient& client, const VaultId& vault,
                                         const RootId& root, sync_protocol::KeyView vault_write,
                                         sync_protocol::KeyView account_write, const RelayPacing& pacing) {
  // The bind is handed over as a callable, so the fence decides when it runs; an error from the
  // fence or the bind comes back as the Result, while a relay's refusal to bind is an ordinary
  // outcome the caller must inspect.
  return fenced_wrap_write_current_kit(
      store, client, account_write,
      [&](RelayClient& c) { return bind_root(c, vault, root, vault_write, account_write, pacing); }, pacing);
}

Result<NewVaultKeys> publish_new_vault_keys(RelayClient& client, AccountStore& store,
                                            sync_protocol::KeyView wrapping_key, const RootPublish& request,
                                            sync_protocol::RandomBytes& random, const RelayPacing& pacing) {
  // Every key below is a Key32 and wipes itself on every way out of this function.
  auto root_key = open_wrapped_root(wrapping_key, request.root, request.blob);
  if (!root_key) return std::unexpected(std::move(root_key.error()));
  // Derived from the root key and the vault id alone, which lets fenced_restore_root compute the
  // same key again without having it stored.
  Key32 generation_key = sync_protocol::derive_generation_key(*root_key, request.generation);
  // Sealing the key and deriving the account capability both precede the first relay write, so a
  // failure in either leaves no root published by this call.
  auto wrapped_dek = seal_wrapped_dek(wrapping_key, request.generation, generation_key, random, "encode wrapped DEK: ");
  if (!wrapped_dek) return std::unexpected(std::move(wrapped_dek.error()));
  auto account_write = account_write_for_relay(client.base_url, wrapping_key);
  if (!account_write) return std::unexpected(std::move(account_write.error()));
  auto kit_wrap = publish_root_with_no_predecessor(store, client, wrapping_key, *account_write,
                               RootToPublish{request.root, *root_key, request.blob}, random, pacing);
  if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
  const Key32 vault_write = sync_protocol::derive_write_capability(generation_key);
  auto bound = fenced_bind_root(store, client, request.generation, request.root, vault_write, *account_write, pacing);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // This outcome and RootHasCurrent arrive as successful results, so they are turned into errors
  // here; otherwise keys would be handed out for a vault that was not bound.
  if (const auto* already = std::get_if<AlreadyBound>(&*bound)) {
    return std::unexpected(AppError::sync("the relay says this new vault already belongs to another synced copy (" +
                                          sync_protocol::encode_hex16(already->root) + "). Sync wasn't turned on"));
  }
  if (std::holds_alternative<RootHasCurrent>(*bound)) {
    return std::unexpected(AppError::sync("the relay says this new vault already has a history. Sync wasn't turned on"));
  }
  // The generation key is moved out last, after the write capability has been derived from it. The
  // history key comes from the root key, not from the generation key.
  return NewVaultKeys{request.blob,   std::move(*wrapped_dek), std::move(*kit_wrap),
                      request.root,   request.generation,      std::move(generation_key),
                      sync_protocol::derive_history_key(*root_key)};
}

Result<sync_protocol::Bytes> fenced_restore_root(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key,
                                                 AccountStore& store, const RootToRestore& restore,
                                                 sync_protocol::RandomBytes& random, const RelayPacing& pacing) {
  // The guard lives to the end of the function, so publish and bind run under one lock; `c` refers
  // to the client behind it and must not outlive it.
  auto client = lock_relay_client(shared);
  if (!client) return std::unexpected(std::move(client.error()));
  RelayClient& c = **client;
  auto account_write = account_write_for_relay(c.base_url, wrapping_key);
  if (!account_write) return std::unexpected(std::move(account_write.error()));
  auto kit_wrap = publish_root_with_no_predecessor(store, c, wrapping_key, *account_write,
                               RootToPublish{restore.root, restore.root_key, restore.wrapped_root}, random, pacing);
  if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
  // The inner scope ends the generation key's life before the bind; only the capability derived
  // from it is carried on.
  const Key32 vault_write = [&] {
    const Key32 generation_key = sync_protocol::derive_generation_key(restore.root_key, restore.vault);
    return sync_protocol::derive_write_capability(generation_key);
  }();
  auto bound = fenced_bind_root(store, c, restore.vault, restore.root, vault_write, *account_write, pacing);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // Anything but a fresh bind is an error, even AlreadyBound naming this same root, and the
  // message carries the rendered outcome.
  if (!std::holds_alternative<RootBound>(*bound)) {
    return std::unexpected(AppError::sync("the relay wouldn't restore this vault (" + render_bind_outcome(*bound) +
                                          "). It may already have been restored from another device"));
  }
  return std::move(*kit_wrap);
}

std::string render_bind_outcome(const BindRootOutcome& outcome) {
  if (std::holds_alternative<RootBound>(outcome)) return "Bound";
  if (const auto* already = std::get_if<AlreadyBound>(&outcome)) {
    return "AlreadyBound(" + render_id("RootId", already->root) + ")";
  }
  // Relies on RootHasCurrent being the one alternative left after the two checks above; with a
  // further one, std::get would throw std::bad_variant_access.
  const auto& current = std::get<RootHasCurrent>(outcome).current;
  return "RootHasCurrent(" + (current ? "Some(" + render_id("VaultId", *current) + ")" : std::string("None")) + ")";
}

}  // namespace tovel::sync
