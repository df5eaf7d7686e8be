/*
 * Asks the relay to commit an asset's uploaded parts and reads its replies strictly. The build
 * lambda writes the request, the judge lambda turns the answer into an outcome or a terminal
 * fault, and `run_vault_operation` drives both. A verdict such as `missing_parts` comes back as a
 * value, not as an error, so a caller must look at the outcome before it treats the asset as
 * committed.
 */
#include "features/sync/client/assets/asset_commit.hpp"

#include <array>

#include "features/sync/relay/wire_reader.hpp"

namespace tovel::sync {
namespace {

// The order must match the values of `AssetCommitOutcome`, because the position found here is cast
// straight to the enum: "superseded" is at index 3 and becomes `Superseded` = 3.
constexpr std::array<std::string_view, 6> kOutcomes{"committed", "missing_parts", "hash_mismatch",
                                                    "superseded", "refused",      "replayed"};

}  // namespace

std::expected<AssetSessionResponse, AppError> read_asset_session_response(std::string_view body) {
  AssetSessionResponse response;
  // The field reads into `response.token` itself; a reply without a token fails because the field
  // is required.
  const wire::Field fields[] = {{"token", wire::Presence::Required, wire::text(response.token)}};
  if (auto read = wire::read_reply(body, fields); !read) return std::unexpected(std::move(read.error()));
  return response;
}

std::expected<AssetCommitOutcome, AppError> read_asset_commit_outcome(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(wire::unreadable_reply());
  std::size_t index = 0;
  wire::Context context;
  if (!wire::enumeration_index(index, kOutcomes)(*value, context)) return std::unexpected(wire::unreadable_reply());
  return static_cast<AssetCommitOutcome>(index);
}

std::expected<AssetCommitOutcome, AppError> commit_asset(RelayVaultContext& context, const VaultId& vault,
                                                         const sync_protocol::AssetId& asset, std::string_view token) {
  // Counted once per call and before anything is sent, so a commit that fails is counted too,
  // however often the build runs.
  ++context.round.relay_calls;
  const CapabilityHeaderText write(context.write_capability);
  const RelayOperation& op = relay_ops::commit_asset;
  const std::string path = vault_path(vault, "/assets/" + encode_hex(asset) + "/commit");
  // Both lambdas capture this frame by reference and run only within the call below. The build
  // dereferences the bearer, so it needs one to be present.
  RelayBuild build = [&](const RelayClient& client, const std::optional<std::string>& bearer) {
    RelayHttpRequest http = client.post(relay_url(client.base_url, path), op.fresh_connection);
    add_vault_headers(http, context, *bearer, &write);
    http.header("content-type", std::string(kJsonBodyType));
    WireWriter w;
    http.body = w.begin_object().key("token").text(token).end_object().take();
    return http;
  };
  RelayJudge<AssetCommitOutcome> judge =
      [&](RelayClient& client, const RelayHttpAnswer& answer) -> std::expected<AssetCommitOutcome, RelayFault> {
    auto body = judge_upload_answer(client, op, answer, *context.pacing.clock);
    if (!body) return std::unexpected(std::move(body.error()));
    auto outcome = read_asset_commit_outcome(*body);
    if (!outcome) return std::unexpected(RelayFault::terminal(std::move(outcome.error())));
    return *outcome;
  };
  return run_vault_operation<AssetCommitOutcome>(context, op, build, judge);
}

}  // namespace tovel::sync
