/*
 * Lists the account's vault copies and reads or stores a copy's sealed label. Each relay call
 * hands `run_relay_operation` two lambdas: one builds the request from the client and bearer it is
 * given, the other judges the answer into a value or a `RelayFault`. A judge returns at its first
 * match, so the order of its checks decides which error the caller sees. The calls work on a
 * client the caller already holds, except the session variant, which takes the lock for each run.
 */
#include "features/sync/client/vaults/vault_index.hpp"

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/roots/wire_ids.hpp"
#include "features/sync/client/session/capability_text.hpp"
#include "features/sync/client/session/judging.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/relay/refusal_bodies.hpp"

namespace tovel::sync {
namespace {

template <class T>
using Judged = std::expected<T, RelayFault>;
using wire::Presence;

// The returned reader keeps a reference to the entry, so the entry must stay at its address until
// the reader has run.
wire::ValueReader entry_reader(VaultIndexEntry& e) {
  return [&e](const json::Value& v, wire::Context& c) -> wire::Status {
    const wire::Field fields[] = {
        {"vault", Presence::Required, wire::fixed_bytes(e.vault)},
        {"created_at", Presence::Required, wire::u64(e.created_at)},
        {"bytes", Presence::Required, wire::u64(e.bytes)},
        {"root", Presence::Optional, wire::optional_id(e.root)},
        {"key_source", Presence::Optional, wire::optional_key_source(e.key_source)},
        {"superseded_by", Presence::Optional, wire::optional_id(e.superseded_by)},
        {"superseded_by_certificate", Presence::Optional, wire::optional_bytes(e.superseded_by_certificate)},
    };
    return wire::read_record(v, fields, c);
  };
}

}  // namespace

std::expected<VaultsResponse, AppError> read_vaults_response(std::string_view body) {
  VaultsResponse out;
  // Both fields are required: a reply without `allowance_bytes` fails as a whole instead of
  // passing off the default 0 as the allowance.
  const wire::Field fields[] = {
      {"vaults", Presence::Required, wire::list(out.vaults, entry_reader)},
      {"allowance_bytes", Presence::Required, wire::u64(out.allowance_bytes)},
  };
  if (auto read = wire::read_reply(body, fields); !read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<VaultsResponse> list_relay_vaults(RelayClient& client, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::authed_get_json;
  // The base address and the bearer are taken from the arguments at build time, not captured
  // beforehand, so a request carries what the runner holds at that moment.
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    return authed_request(c.get(relay_url(c.base_url, "/vaults"), op.fresh_connection), bearer);
  };
  const RelayJudge<VaultsResponse> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<VaultsResponse> {
    // Asked before the general status mapping, because `account_status_fault` gets only the status
    // number and could not use anything else in the answer.
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    if (status_is_success(a.status)) return decode_success<VaultsResponse>(c, a, read_vaults_response);
    return std::unexpected(account_status_fault(c, a.status));
  };
  return run_relay_operation<VaultsResponse>(client, op, true, build, judge, pacing);
}

Result<VaultsResponse> list_relay_vaults_with_session(SharedRelayClient& shared, AccountStore& store,
                                                      const Clock& clock, const RelayPacing& pacing) {
  // Call this without holding the client lock, since each run takes it through
  // `lock_relay_client`. The pacing is passed twice: to the listing itself and to the refresh the
  // session retry may make.
  return with_locked_session<VaultsResponse>(
      shared, store, clock, [&](RelayClient& client) { return list_relay_vaults(client, pacing); }, pacing);
}

// Searches only the listing passed in and asks the relay nothing, so the answer is as fresh as
// that listing.
Result<VaultIndexEntry> vault_entry_for_recovery(const VaultsResponse& index, const RootId& vault) {
  for (const auto& entry : index.vaults) {
    if (entry.vault == vault) return entry;
  }
  return std::unexpected(AppError::sync("this vault is no longer on the relay, so there's nothing to recover"));
}

Result<std::optional<std::vector<std::uint8_t>>> get_vault_meta(RelayClient& client, const RootId& vault,
                                                                const std::optional<RootId>& root,
                                                                const RelayPacing& pacing) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  const RelayOperation& op = relay_ops::authed_get_bytes;
  // The path and the root header are worked out once and captured by reference. They outlive the
  // lambdas' use because the operation runs to its end before this function returns.
  const std::string path = "/vaults/" + encode_hex(vault) + "/meta";
  const std::string root_value = vault_root_header_value(root);
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = authed_request(c.get(relay_url(c.base_url, path), op.fresh_connection), bearer);
    request.header("tovel-vault-root", root_value);
    return request;
  };
  const RelayJudge<Out> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<Out> {
    // A vault without a stored label is a normal result, so 404 becomes an empty optional here.
    // Below the success check it would turn into a status fault.
    if (a.status == 404) return Out();
    // A root mismatch ends the operation with its own error. It has to be read before the checks
    // below, which would report the same answer as a plain refusal or status.
    if (auto mismatch = read_root_mismatch(a)) return std::unexpected(RelayFault::terminal(std::move(*mismatch)));
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    if (!status_is_success(a.status)) return std::unexpected(status_fault(c, a.status));
    auto body = read_relay_body(c, a);
    if (!body) return std::unexpected(std::move(body.error()));
    return Out(std::vector<std::uint8_t>(body->begin(), body->end()));
  };
  return run_relay_operation<Out>(client, op, true, build, judge, pacing);
}

Result<void> put_vault_meta(RelayClient& client, UnlockedKeys& keys, const RootId& vault,
                            const std::optional<RootId>& root, std::string_view label,
                            sync_protocol::RandomBytes& random, const RelayPacing& pacing) {
  auto key = keys.lookup_generation_key(vault);
  // Two layers: an error means the lookup itself failed, while a null key means the vault is
  // locked. Both return before anything is sealed or sent.
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(AppError::sync("vault is locked"));
  // A new nonce for each call, because the same generation key seals every label this vault is
  // given and a nonce must not repeat under one key.
  auto nonce = sync_protocol::fresh_nonce(random);
  if (!nonce) return std::unexpected(AppError::sync("the system's random source failed: " + nonce.error().message()));
  // Sealed once: every attempt sends the same bytes.
  const auto sealed =
      sync_protocol::encode_wrapped_key(sync_protocol::seal_vault_label((*key)->view(), *nonce, vault, label));
  // Built from the iterator range, so zero bytes inside the sealed data are kept and do not cut
  // the body short.
  const std::string body(sealed.begin(), sealed.end());
  // Derived from the same generation key that seals the label, so a device without the key cannot
  // form this header. It goes beside the bearer and does not replace it.
  const CapabilityText write(sync_protocol::derive_write_capability((*key)->view()).view());
  const RelayOperation& op = relay_ops::authed_put_bytes;
  const std::string path = "/vaults/" + encode_hex(vault) + "/meta";
  const std::string root_value = vault_root_header_value(root);
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = authed_request(c.put(relay_url(c.base_url, path), op.fresh_connection), bearer);
    request.header("tovel-vault-write", write.header_value());
    request.header("tovel-vault-root", root_value);
    // A copy, so the sealed bytes are still there if the request has to be built again.
    request.body = body;
    return request;
  };
  const RelayJudge<bool> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<bool> {
    if (status_is_success(a.status)) return true;  // the body is never read
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    return std::unexpected(status_fault(c, a.status));
  };
  // The bool carries no information: the judge yields true or a fault, and only the fault is
  // passed on.
  auto done = run_relay_operation<bool>(client, op, true, build, judge, pacing);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace tovel::sync
