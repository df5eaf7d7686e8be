/*
 * Sends a root this device already holds back to the relay through the fenced writers, turns a kit
 * refusal into a request for an unlock, and binds a vault to that root again.
 */
#include "features/sync/keys/republish.hpp"

#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/publish.hpp"

namespace tovel::sync {

Result<void> fenced_republish_root_record(AccountStore& store, RelayClient& client, const IdentityRoot& identity,
                                          sync_protocol::ByteView kit_wrap, sync_protocol::KeyView account_write,
                                          const RelayPacing& pacing) {
  // The callback passes on the stored wrapped root and the caller's kit wrap as they came, so
  // nothing is sealed here and no wrapping key is needed.
  auto written = fenced_wrap_write_current_kit(
      store, client, account_write,
      [&](RelayClient& c) {
        return put_root_without_predecessor(c, identity.root, identity.wrapped_root, kit_wrap, account_write, pacing);
      },
      pacing);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

Result<void> republish_error_context(Result<void> republished) {
  // Success leaves here too, so the code below can rely on there being an error to read.
  if (republished || !is_kit_refusal(republished.error())) return republished;
  // The pointer looks into the error held by `republished`, which lives until the function
  // returns, so the trace can still be read while the new error is built.
  if (const std::string* trace = republished.error().trace_id()) {
    return std::unexpected(AppError::traced(*trace, AppError::kit_wrap_needs_unlock()));
  }
  return std::unexpected(AppError::kit_wrap_needs_unlock());
}

Result<BindRootOutcome> fenced_republish_bind_root(AccountStore& store, RelayClient& client, const VaultId& vault,
                                                   const IdentityRoot& identity, sync_protocol::KeyView vault_write,
                                                   sync_protocol::KeyView account_write, const RelayPacing& pacing) {
  return fenced_bind_root(store, client, vault, identity.root, vault_write, account_write, pacing);
}

}  // namespace tovel::sync
