/*
 * Sends one batch request to the relay and judges what comes back, in layers. `post_sync_batch`
 * handles transport, refusals by status and unreadable bodies, but returns a readable answer
 * whatever its verdict. A caller therefore still has to judge the verdict, for which
 * `check_batch_verdict` is the generic way, and then pick out its page with `find_page_result`;
 * `post_sync_batch_checked` shows that order. The `RelayVaultContext` carries the client, the
 * round's meter and the write capability through these calls.
 */
#include "features/sync/client/batch/batch_exchange.hpp"

#include "components/sync_protocol/relay_text.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/client/batch/batch_request.hpp"
#include "features/sync/client/batch/batch_response.hpp"
#include "features/sync/relay/refusal_bodies.hpp"
#include "features/sync/relay/wire_reader.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {

using batch::AssetWriteOutcome;
using batch::AssetWriteResult;
using batch::BatchMode;
using batch::BatchRequest;
using batch::BatchResponse;
using batch::BatchVerdict;
using batch::PageRequest;
using batch::PartCommitOutcome;
using batch::SnapshotUploadOutcome;
using batch::StoreOutcome;
using batch::UploadOutcome;

CapabilityHeaderText::CapabilityHeaderText(std::span<const std::uint8_t, 32> capability) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // High digit first: a byte 0x3c at i = 1 puts '3' in `text_[2]` and 'c' in `text_[3]`, so 32
  // bytes fill the 64 characters exactly.
  for (std::size_t i = 0; i < capability.size(); ++i) {
    text_[2 * i] = kDigits[capability[i] >> 4];
    text_[2 * i + 1] = kDigits[capability[i] & 0x0f];
  }
}

CapabilityHeaderText::~CapabilityHeaderText() { sync_protocol::wipe(text_.data(), text_.size()); }

// The capability is copied, so the caller's buffer may go afterwards. The client and the round are
// held by reference and must outlive the context.
RelayVaultContext::RelayVaultContext(RelayClient& c, RoundClock& r, std::span<const std::uint8_t, 32> capability,
                                     std::optional<RootId> vault_root, RelayPacing pace)
    : client(c), round(r), root(vault_root), pacing(std::move(pace)) {
  std::copy(capability.begin(), capability.end(), write_capability.begin());
}

RelayVaultContext::~RelayVaultContext() { sync_protocol::wipe(write_capability); }

void add_vault_headers(RelayHttpRequest& request, const RelayVaultContext& context, const std::string& bearer,
                       const CapabilityHeaderText* write) {
  request.header("authorization", bearer);
  request.header("tovel-relay", std::string(kRelayProtocolVersion));
  request.header("tovel-vault-root", vault_root_header_value(context.root));
  if (write) request.header("tovel-vault-write", std::string(write->view()));
}

// Downloaded pages count under any verdict, but everything else counts only when the verdict is
// `Ok`. A `Refused` answer with one non-empty download gives true; a `Refused` answer whose only
// sign is a `Stored` asset write gives false.
bool batch_moved_data(const BatchResponse& response) {
  for (const batch::PageResult& page : response.pages)
    if (!page.download.empty()) return true;
  if (response.verdict != BatchVerdict::Ok) return false;
  if (response.assets) {
    if (!response.assets->records.empty()) return true;
    for (const AssetWriteResult& write : response.assets->writes)
      if (write.outcome == AssetWriteOutcome::Stored) return true;
  }
  // One success on one page is enough. An upload, snapshot, compaction or part commit with another
  // outcome does not count as movement.
  for (const batch::PageResult& page : response.pages) {
    if (page.upload && page.upload->kind == UploadOutcome::Kind::Ok) return true;
    if (page.snapshot_upload == SnapshotUploadOutcome::Ok) return true;
    if (page.compaction == StoreOutcome::Stored) return true;
    if (page.part_commit == PartCommitOutcome::Committed) return true;
  }
  return false;
}

std::expected<BatchResponse, AppError> post_sync_batch(RelayVaultContext& context, const BatchRequest& request) {
  // The meter goes up before the send, so a failed exchange still counts as one call.
  ++context.round.relay_calls;
  const CapabilityHeaderText write(context.write_capability);
  const RelayOperation& op = relay_ops::batch;
  const Clock& clock = *context.pacing.clock;
  RelayBuild build = [&](const RelayClient& client, const std::optional<std::string>& bearer) {
    RelayHttpRequest http = client.post(relay_url(client.base_url, "/sync"), op.fresh_connection);
    add_vault_headers(http, context, *bearer, &write);
    http.header("content-type", std::string(kJsonBodyType));
    http.body = write_batch_request(request);
    // The cap depends on the status: a 200 may carry a body of up to 67,595,296, while a 409 is
    // held to 1,048,576, since a refusal needs far less room than pages do.
    http.body_cap = [](long status) { return status >= 200 && status <= 299 ? kBatchReplyCap : kConflictBodyCap; };
    return http;
  };
  RelayJudge<BatchResponse> judge = [&](RelayClient& client,
                                        const RelayHttpAnswer& answer) -> std::expected<BatchResponse, RelayFault> {
    // A root mismatch is looked for before the general judgement, which would otherwise settle the
    // answer without this more specific error. Other non-2xx answers fall through to it.
    if (answer.status < 200 || answer.status > 299) {
      if (auto mismatch = read_root_mismatch(answer)) return std::unexpected(RelayFault::terminal(std::move(*mismatch)));
    }
    auto body = judge_relay_answer_view(client, op, answer, clock, true);
    if (!body) return std::unexpected(std::move(body.error()));
    auto response = batch::read_batch_response(*body);
    // The parser's own error is dropped for the common unreadable one, and the fault is terminal.
    // No partly read response gets out.
    if (!response) return std::unexpected(RelayFault::terminal(wire::unreadable_reply()));
    return std::move(*response);
  };
  auto response = run_relay_operation<BatchResponse>(context.client, op, true, build, judge, context.pacing);
  // The mark is only ever set here, so an exchange that moves nothing leaves an earlier one's mark
  // standing. It is set before any caller judges the verdict.
  if (response && batch_moved_data(*response)) context.round.follow_up = true;
  return response;
}

// The verdict is checked before the page is looked up, so a refusal is reported as such and not as
// an omitted page. The version vector is copied out, because the response it sits in ends with
// this function.
std::expected<VersionVector, AppError> post_sync_batch_checked(RelayVaultContext& context, const VaultId& vault) {
  BatchRequest request;
  request.vault = vault;
  request.mode.value = BatchMode::Targeted{};
  request.pages.push_back(PageRequest{.page = sync_protocol::kRegistryPageId});
  auto response = post_sync_batch(context, request);
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto verdict = check_batch_verdict(*response); !verdict) return std::unexpected(std::move(verdict.error()));
  auto result = find_page_result(response->pages, sync_protocol::kRegistryPageId);
  if (!result) return std::unexpected(std::move(result.error()));
  return result->get().server_vv;
}

// The reference points into `results`, so the caller must keep that storage alive and unchanged
// while using it. If a page appears twice the first result wins; an empty span gives the error.
std::expected<std::reference_wrapper<const batch::PageResult>, AppError> find_page_result(std::span<const batch::PageResult> results,
                                                                                   const PageId& page) {
  for (const batch::PageResult& result : results)
    if (result.page == page) return std::cref(result);
  return std::unexpected(AppError::sync("relay omitted the requested page from its batch response"));
}

AppError unrecognised_refusal_error(const std::optional<std::string>& sentence) {
  // A sentence of nothing but whitespace, such as " \n", is treated like a missing one.
  if (!sentence || sentence->find_first_not_of(" \t\n\r\f\v") == std::string::npos) return wire::unreadable_reply();
  std::string cut = sync_protocol::truncate_utf8_256(*sentence);
  // Logging comes before the return because the error then takes `cut` by move.
  log::info("tovel::sync::relay::client", "the relay refused for a reason this app predates", {{"sentence", cut}});
  return AppError::relay_refused({.sentence = std::move(cut)});
}

// Suits only requests that neither poll nor push. `CursorOverAdvanced` and `PushWithheld` become
// plain sync errors here, so a caller that polls or pushes must handle those verdicts itself
// before coming here.
std::expected<void, AppError> check_batch_verdict(const BatchResponse& response) {
  switch (response.verdict) {
    case BatchVerdict::Ok: return {};
    case BatchVerdict::CursorOverAdvanced:
      return std::unexpected(AppError::sync("relay returned cursor_over_advanced to a non-poll request"));
    case BatchVerdict::ForeignVault:
      return std::unexpected(AppError::sync("relay reports this vault is owned by another account"));
    case BatchVerdict::PushWithheld:
      return std::unexpected(AppError::sync("relay returned push_withheld to a non-push request"));
    case BatchVerdict::Refused: return std::unexpected(unrecognised_refusal_error(response.sentence));
    case BatchVerdict::WriteRefused: return std::unexpected(AppError::write_refused());
  }
  return {};
}

}  // namespace tovel::sync
