/*
 * Tries a key against the staged re-wraps and then the staged kit seed.
 */
#include "features/sync/password_change/pending.hpp"

#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/keys/kit_seed.hpp"

namespace tovel::sync {

Result<bool> open_pending_rewraps(AccountStore& store, const std::vector<PendingRewrap>& rows, const Key32& key) {
  for (const auto& row : rows) {
    auto wrapped = sync_protocol::decode_wrapped_key(row.new_wrapped, sync_protocol::kWrappedDataKind);
    if (!wrapped) {
      return std::unexpected(AppError::sync("a staged re-wrap of vault " + row.local_vault_id + " is malformed"));
    }
    // A key that does not fit answers false; a malformed blob is an error.
    if (!sync_protocol::unwrap_dek(key, row.vault_id, *wrapped)) return false;
  }
  auto kit = recovery_kit(store);
  if (!kit) return std::unexpected(std::move(kit.error()));
  // With no rows and no staged seed, any key gets true.
  if (!*kit || !(*kit)->new_wrapped_seed) return true;
  // The staged seed is sealed for the next generation: a kit at 4 is tried at 5.
  return open_kit_seed(key, (*kit)->kit_generation + 1, *(*kit)->new_wrapped_seed).has_value();
}

}  // namespace tovel::sync
