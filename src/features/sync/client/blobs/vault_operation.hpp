// The attempt loop of the vault-scoped upload and blob operations, and their judgement of an answer:
// a 409 root mismatch, a 403 refusal, 2xx, the busy statuses as transient, and every other status
// through the upload mapping, where 507 means the relay has no room for an upload.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/part_sessions.hpp"
#include "features/sync/relay/wire_writer.hpp"

namespace tovel::sync {

// 507: logged at info as "the relay has no room for an upload" and `RelayStorageFull`; any other
// status as the ordinary mapping reads it.
AppError upload_status_error(const RelayClient& client, long status);

// The body of a 2xx answer, or the fault the answer stands for.
std::expected<std::string, RelayFault> judge_upload_answer(RelayClient& client, const RelayOperation& op,
                                                           const RelayHttpAnswer& answer, const Clock& clock);

// Judges an answer before its protocol header is checked; none to go on to the header.
using EarlyJudge = std::function<std::optional<RelayFault>(const RelayHttpAnswer&)>;

// The runner's loop for one call of a vault-scoped operation (the caller counts the call).
template <class T>
std::expected<T, AppError> run_vault_operation(RelayVaultContext& context, const RelayOperation& op,
                                               const RelayBuild& build, const RelayJudge<T>& judge,
                                               const EarlyJudge& early = {}) {
  RelayClient& client = context.client;
  auto bearer = bearer_authorization(client);
  if (!bearer) return std::unexpected(std::move(bearer.error()));
  const std::optional<std::string> value = std::move(*bearer);
  for (int reissues = 0;; ++reissues) {
    if (client.trace_slot) client.trace_slot->clear();
    auto sent = client.send(build(client, value));
    std::expected<T, RelayFault> outcome = std::unexpected(RelayFault::terminal(AppError::sync("unjudged")));
    std::optional<RelayFault> first;
    if (sent && early) first = early(*sent);
    if (first) {
      outcome = std::unexpected(std::move(*first));
    } else {
      auto answer = check_relay_response_header(client, std::move(sent), false);
      outcome = answer ? judge(client, *answer) : std::expected<T, RelayFault>(std::unexpected(std::move(answer.error())));
    }
    if (outcome) {
      client.transport_failure_logged = false;
      return std::move(*outcome);
    }
    auto pause = detail::relay_after_failure(client, op, std::move(outcome.error()), reissues, context.pacing);
    if (!pause) return std::unexpected(std::move(pause.error()));
    if (context.pacing.sleep) context.pacing.sleep(*pause);
  }
}

// "/vaults/<vault hex>" and the rest of the path.
std::string vault_path(const VaultId& vault, std::string_view rest);

}  // namespace tovel::sync
