/*
 * Posts one encoded container and turns the relay's answer into store entries. Two callbacks are
 * handed to run_vault_operation: one builds the request, the other sorts an answer into entries or
 * a fault. The call count and the follow-up mark are kept outside both, so a re-issue does not
 * touch them.
 */
#include "features/sync/drive/blobs/post_blobs.hpp"

#include "features/sync/client/batch/batch_response.hpp"
#include "features/sync/client/blobs/vault_operation.hpp"
#include "features/sync/relay/wire_reader.hpp"

namespace tovel::sync {

using batch::StoreOutcome;

std::expected<std::vector<BlobStoreEntry>, AppError> parse_blob_store_reply(std::string_view body) {
  auto entries = batch::read_blob_store_reply(body);
  if (!entries) return std::unexpected(wire::unreadable_reply());
  return std::move(*entries);
}

std::expected<std::vector<BlobStoreEntry>, AppError> post_blobs(RelayVaultContext& context, const VaultId& vault,
                                                                sync_protocol::ByteView container) {
  ++context.round.relay_calls;
  const RelayOperation& op = relay_ops::post_blobs;
  const CapabilityHeaderText write(context.write_capability);
  const std::string path = vault_path(vault, "/blobs");
  // The callback borrows the path, the capability header and the container, so it must not be kept
  // beyond this call.
  RelayBuild build = [&](const RelayClient& client, const std::optional<std::string>& bearer) {
    RelayHttpRequest http = client.post(relay_url(client.base_url, path), op.fresh_connection);
    add_vault_headers(http, context, *bearer, &write);
    http.header("content-type", std::string(kRawBodyType));
    // The container goes as the caller holds it: a re-issue sends the very same bytes, uncopied.
    http.borrowed_body = container;
    http.body_cap = [](long) { return kBlobStoreReplyCap; };
    return http;
  };
  using Entries = std::vector<BlobStoreEntry>;
  RelayJudge<Entries> judge = [&](RelayClient& client, const RelayHttpAnswer& answer) -> std::expected<Entries, RelayFault> {
    auto body = judge_upload_answer(client, op, answer, *context.pacing.clock);
    if (!body) return std::unexpected(std::move(body.error()));
    auto entries = parse_blob_store_reply(*body);
    // The answer has passed the upload check by now, so a body that cannot be read is a terminal
    // fault.
    if (!entries) return std::unexpected(RelayFault::terminal(std::move(entries.error())));
    return std::move(*entries);
  };
  auto entries = run_vault_operation<Entries>(context, op, build, judge);
  if (!entries) return entries;
  // The mark is set here but not cleared, so one set earlier in the round survives a reply in
  // which nothing was stored.
  for (const BlobStoreEntry& entry : *entries)
    if (entry.outcome == StoreOutcome::Stored) context.round.follow_up = true;
  return entries;
}

}  // namespace tovel::sync
