/*
 * Moves an account's root keys on the relay from the old password to the new one and then switches
 * the credential. put_staged_roots uploads the wraps staged on this device, rewrap_other_roots
 * lists the relay's vaults and re-wraps the remaining roots that still open, and flip_credential
 * posts the change. They run in that order and the first error ends the run. Progress is kept in
 * the rows' put_done marks, in memory and in the account store.
 */
#include "features/sync/password_change/relay_change.hpp"

#include <set>
#include <string>

#include "features/sync/client/change_password/change_password_call.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/keys/bound.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/keys/locked_reads.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::password_change";

using sync_protocol::ByteView;
using sync_protocol::KeyView;

// A staged root put on the relay under the new wrap, its kit wrap made under the device's kit.
Result<void> put_staged_root(const RelayPasswordChange& c, const PendingRewrap& row) {
  // The lock is held until this function returns, so the epoch and kit generation declared on the
  // client below belong to the very put that follows.
  auto client = lock_relay_client(c.shared);
  if (!client) return std::unexpected(std::move(client.error()));
  auto generation = kit_generation(c.store);
  if (!generation) return std::unexpected(std::move(generation.error()));
  (*client)->declared_key_epoch = c.key_epoch;
  (*client)->declared_kit_generation = *generation;
  const ByteView wrapped(*row.new_wrapped_root);
  auto kit_wrap = rewrap_vault_root_under_kit(c.old_credential.wrapping_key.view(),
                                              c.new_credential.wrapping_key.view(), c.store, *row.root, wrapped,
                                              c.random);
  if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
  auto put = put_root_without_predecessor(**client, *row.root, wrapped, *kit_wrap, c.account_write, c.pacing);
  if (!put) return std::unexpected(fence_failure_error(c.store, std::move(put.error())));
  // A refusal arrives as a successful call holding a WrapRefusal, so it needs its own check after
  // the error check; without it a refused root would be marked as put.
  if (const auto* refusal = std::get_if<WrapRefusal>(&*put)) return std::unexpected(kit_seed_write_refusal(*refusal));
  return {};
}

Result<void> put_staged_roots(const RelayPasswordChange& c) {
  std::set<RootId> published;
  for (PendingRewrap& row : c.rows) {
    if (row.put_done) continue;
    // Two local vaults may carry the same root. It goes up once, and the second row is only
    // marked. Rows without a root are marked without any upload.
    if (row.root && row.new_wrapped_root && !published.contains(*row.root)) {
      if (auto put = put_staged_root(c, row); !put) return put;
      published.insert(*row.root);
    }
    // The store is marked before the row in memory: if the mark cannot be written, put_done stays
    // false and a second run takes the row up again.
    if (auto marked = mark_rewrap_put(c.store, row.local_vault_id); !marked) return marked;
    row.put_done = true;
    if (c.after_put) {
      if (auto go_on = c.after_put(); !go_on) return go_on;
    }
  }
  return {};
}

// The root key a relay record's wrap gives under the old password or the kit; none when it opens
// only under the new one (already re-wrapped) or under nothing, told apart by `already`.
struct Reopened {
  std::optional<Key32> key;
  bool already = false;
};

// Tries the old password first, then the new one, then the kit. The kit key is loaded from the
// store for the first root that needs it and then shared through the caller's variables. A result
// without a key and without `already` means that nothing opened the root.
Result<Reopened> reopen_root(const RelayPasswordChange& c, const RootRecord& record, std::optional<Key32>& kit_key,
                             bool& kit_loaded) {
  if (auto key = open_wrapped_root(c.old_credential.wrapping_key.view(), record.root, record.blob)) {
    return Reopened{std::move(*key), false};
  }
  if (open_wrapped_root(c.new_credential.wrapping_key.view(), record.root, record.blob)) return Reopened{{}, true};
  if (!kit_loaded) {
    auto loaded = kit_key_from_store(c.old_credential.wrapping_key.view(), c.store);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    kit_key = std::move(*loaded);
    // A separate flag is needed because the loaded key may itself be none; testing kit_key alone
    // would read the store again for each root that does not open.
    kit_loaded = true;
  }
  if (kit_key) {
    if (auto key = open_root_kit_wrap(kit_key->view(), record.root, record.kit_wrap)) return Reopened{std::move(*key)};
  }
  return Reopened{};
}

Result<void> rewrap_listed_root(const RelayPasswordChange& c, const RootId& root, const Key32& root_key) {
  // The new wrap is made before the client's lock is taken, so the lock covers just the
  // publishing.
  auto rewrapped = rewrap_root(c.new_credential.wrapping_key.view(), root, root_key.view(), c.random);
  if (!rewrapped) return std::unexpected(std::move(rewrapped.error()));
  auto client = lock_relay_client(c.shared);
  if (!client) return std::unexpected(std::move(client.error()));
  // publish_root_under_kit supplies the kit wrap and the client; this callback adds the root and
  // its new wrap to them.
  auto put = [&](RelayClient& rc, ByteView kit_wrap) {
    return put_root_without_predecessor(rc, root, *rewrapped, kit_wrap, c.account_write, c.pacing);
  };
  auto published = publish_root_under_kit(c.store, **client, c.old_credential.wrapping_key.view(), c.account_write,
                                          RootToPublish{root, root_key.view(), *rewrapped}, put, c.random, c.pacing);
  if (!published) return std::unexpected(std::move(published.error()));
  return {};
}

Result<void> rewrap_other_roots(const RelayPasswordChange& c) {
  auto listed = list_relay_vaults_locked(c.shared, c.pacing);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::set<RootId> seen;
  std::optional<Key32> kit_key;  // wipes itself
  bool kit_loaded = false;
  std::uint64_t left = 0;
  for (const auto& entry : listed->vaults) {
    // Several vaults can list one root, so insert answers false for a repeat and the root is
    // fetched once.
    if (!entry.root || !seen.insert(*entry.root).second) continue;
    auto record = get_root_record_locked(c.shared, *entry.root, c.pacing);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) continue;
    auto reopened = reopen_root(c, **record, kit_key, kit_loaded);
    if (!reopened) return std::unexpected(std::move(reopened.error()));
    // The roots put_staged_roots has just uploaded turn up in this list too; they open under the
    // new password and are passed over here.
    if (reopened->already) continue;
    if (!reopened->key) {
      // A root that nothing opens does not fail the change. It is counted and stays on the relay
      // as it was, since one lost key would otherwise block each password change of the account.
      ++left;
      continue;
    }
    if (auto done = rewrap_listed_root(c, *entry.root, *reopened->key); !done) return done;
  }
  if (left > 0) {
    log::warn(kTarget, "the master-password change left " + std::to_string(left) +
                           " of this account's vault keys as they were: neither password nor the recovery kit "
                           "opens them");
  }
  return {};
}

Result<void> flip_credential(const RelayPasswordChange& c) {
  const auto verifier = account_verifier(c.new_credential.wrapping_key.view(), c.relay_origin);
  auto client = lock_relay_client(c.shared);
  if (!client) return std::unexpected(std::move(client.error()));
  (*client)->declared_key_epoch = c.key_epoch;
  const ChangePasswordBody body{c.old_credential.auth_hash.view(), c.new_credential.auth_hash.view(), c.retune,
                                c.kit_seed, verifier};
  auto flipped = post_change_password(**client, body, c.pacing);
  if (!flipped) return std::unexpected(std::move(flipped.error()));
  if (const auto* refusal = std::get_if<WrapRefusal>(&*flipped)) {
    return std::unexpected(kit_seed_write_refusal(*refusal));
  }
  return {};
}

}  // namespace

// The flip must stay last. A root still wrapped under the old password when the credential changes
// would no longer match the password the relay accepts.
Result<void> change_password(const RelayPasswordChange& change) {
  if (auto staged = put_staged_roots(change); !staged) return staged;
  if (auto others = rewrap_other_roots(change); !others) return others;
  return flip_credential(change);
}

Result<void> change_password_with_session(const RelayPasswordChange& change, const Clock& clock) {
  // The callback may run twice. `change` refers to the caller's rows, so the put_done marks of the
  // first run are seen by the second.
  return with_relay_session<void>(change.shared, change.store, clock, [&] { return change_password(change); },
                                  change.pacing);
}

}  // namespace tovel::sync
