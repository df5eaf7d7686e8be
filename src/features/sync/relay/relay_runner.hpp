// The attempt loop every relay operation runs: build, send, judge; on failure either re-issue after
// a short pause (backoff, jitter, the relay's Retry-After up to 10 s) or give up with one error and
// one log record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/relay/relay_fault.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

struct RelayOperation {
  std::string_view label;
  bool reissue = false;
  bool reissue_after_cut = false;
  bool fresh_connection = false;
  // 408, 429 and 503 are transient (re-issued) rather than terminal.
  bool transient_statuses = false;
};

namespace relay_ops {
// clang-format off
//                                      label                    reissue cut    fresh  transient
inline constexpr RelayOperation login{"login", false, false, true, false};
inline constexpr RelayOperation register_account{"register", false, false, true, false};
inline constexpr RelayOperation verify_address{"verify_address", false, false, true, false};
inline constexpr RelayOperation request_verification{"request_verification", false, false, true, false};
inline constexpr RelayOperation reset_request{"reset_request", false, false, true, false};
inline constexpr RelayOperation reset_complete{"reset_complete", false, false, true, false};
inline constexpr RelayOperation reset_undo{"reset_undo", false, false, true, false};
inline constexpr RelayOperation reset_cancel{"reset_cancel", false, false, true, false};
inline constexpr RelayOperation logout{"logout", false, false, true, false};
inline constexpr RelayOperation refresh{"refresh", false, false, true, false};
inline constexpr RelayOperation delete_account{"delete_account", false, false, false, false};
inline constexpr RelayOperation open_part_session{"open_part_session", false, false, false, true};
inline constexpr RelayOperation open_asset_session{"open_asset_session", false, false, false, true};
inline constexpr RelayOperation open_history_session{"open_history_session", false, false, false, true};
inline constexpr RelayOperation probe_health{"probe_health", false, false, false, false};
inline constexpr RelayOperation rebind{"rebind", true, false, true, false};
inline constexpr RelayOperation change_password{"change_password", true, false, true, true};
inline constexpr RelayOperation purge_page{"purge_page", true, false, false, false};
inline constexpr RelayOperation authed_put_bytes{"authed_put_bytes", true, false, false, false};
// The kit-seed write runs under authed_put_bytes and treats the busy statuses as transient.
inline constexpr RelayOperation authed_put_kit_seed{"authed_put_bytes", true, false, false, true};
inline constexpr RelayOperation retire_device{"retire_device", true, false, false, false};
inline constexpr RelayOperation put_asset_part{"put_asset_part", true, false, false, true};
inline constexpr RelayOperation register_device{"register_device", true, false, false, false};
inline constexpr RelayOperation supersede_vault{"supersede_vault", true, false, false, false};
inline constexpr RelayOperation put_part{"put_part", true, false, false, true};
inline constexpr RelayOperation put_history_blob{"put_history_blob", true, false, false, true};
inline constexpr RelayOperation put_history_part{"put_history_part", true, false, false, true};
inline constexpr RelayOperation delete_history_blob{"delete_history_blob", true, false, false, true};
inline constexpr RelayOperation post_blobs{"post_blobs", true, true, false, true};
inline constexpr RelayOperation commit_asset{"commit_asset", true, true, false, true};
inline constexpr RelayOperation put_root{"put_root", true, true, false, true};
inline constexpr RelayOperation get_blob_part{"get_blob_part", true, true, false, true};
inline constexpr RelayOperation get_asset_part{"get_asset_part", true, true, false, true};
inline constexpr RelayOperation begin_key_epoch{"begin_key_epoch", true, true, false, true};
inline constexpr RelayOperation post_blob_reads{"post_blob_reads", true, true, false, true};
inline constexpr RelayOperation authed_get_bytes{"authed_get_bytes", true, true, false, false};
inline constexpr RelayOperation batch{"batch", true, true, false, true};
inline constexpr RelayOperation bind_root{"bind_root", true, true, false, true};
inline constexpr RelayOperation get_history_frame{"get_history_frame", true, true, false, true};
inline constexpr RelayOperation commit_history_blob{"commit_history_blob", true, true, false, true};
inline constexpr RelayOperation lineage_transition{"lineage_transition", true, true, false, false};
inline constexpr RelayOperation authed_put_bytes_json{"authed_put_bytes_json", true, true, false, false};
inline constexpr RelayOperation authed_get_json{"authed_get_json", true, true, false, false};
// clang-format on
}  // namespace relay_ops

inline constexpr int kMostRelayReissues = 3;

// 0 to 249 ms from the sub-second part of the wall clock.
std::chrono::milliseconds retry_jitter(const Clock& clock);
// The answer's Retry-After in whole seconds: a number, or an IMF date still in the future.
std::optional<std::chrono::seconds> retry_after_seconds(const RelayHttpAnswer& answer, const Clock& clock);
// The pause before the next attempt, or none to give up.
std::optional<std::chrono::milliseconds> relay_retry_delay(const RelayOperation& op, const RelayFault& fault,
                                                           int reissues, const Clock& clock);

// The error for a transport failure that ends an operation, logged once per outage.
AppError relay_transport_failure(RelayClient& client, const TransportFailure& failure);
std::optional<TraceId> copy_relay_trace(const RelayClient& client);

// Where the loop reads the time and how it pauses; tests record the pauses instead of sleeping.
struct RelayPacing {
  const Clock* clock = &system_clock();
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The default judgement of an answer that passed the header check: a usable 403 refusal, then 2xx
// (its body under the cap the request chose), then the transient statuses, then the terminal ones.
// A vault-scoped operation reads a 410 as its vault replaced; the account-level ones as a refusal.
std::expected<std::string, RelayFault> judge_relay_answer(RelayClient& client, const RelayOperation& op,
                                                          const RelayHttpAnswer& answer, const Clock& clock,
                                                          bool vault_scoped = false);
// The same judgement with the body left in the answer.
std::expected<std::string_view, RelayFault> judge_relay_answer_view(RelayClient& client, const RelayOperation& op,
                                                                    const RelayHttpAnswer& answer, const Clock& clock,
                                                                    bool vault_scoped = false);

// One operation. `build` makes the request of one attempt (it gets the bearer value for an
// authenticated operation); `judge` turns an answer into the result or a fault.
template <class T>
using RelayJudge = std::function<std::expected<T, RelayFault>(RelayClient&, const RelayHttpAnswer&)>;
using RelayBuild = std::function<RelayHttpRequest(const RelayClient&, const std::optional<std::string>& bearer)>;

namespace detail {
// One attempt; a fault, or the answer to judge.
std::expected<RelayHttpAnswer, RelayFault> relay_attempt(RelayClient& client, const RelayOperation& op,
                                                         const RelayBuild& build,
                                                         const std::optional<std::string>& bearer);
// The pause before a re-issue (logged), or the final error (logged) when the loop gives up.
std::expected<std::chrono::milliseconds, AppError> relay_after_failure(RelayClient& client, const RelayOperation& op,
                                                                       RelayFault fault, int reissues,
                                                                       const RelayPacing& pacing);
}  // namespace detail

template <class T>
std::expected<T, AppError> run_relay_operation(RelayClient& client, const RelayOperation& op, bool authenticated,
                                               const RelayBuild& build, const RelayJudge<T>& judge,
                                               const RelayPacing& pacing = {}) {
  std::optional<std::string> bearer;
  if (authenticated) {
    auto value = bearer_authorization(client);
    if (!value) return std::unexpected(std::move(value.error()));
    bearer = std::move(*value);
  }
  for (int reissues = 0;; ++reissues) {
    auto answer = detail::relay_attempt(client, op, build, bearer);
    std::expected<T, RelayFault> outcome =
        answer ? judge(client, *answer) : std::expected<T, RelayFault>(std::unexpected(std::move(answer.error())));
    if (outcome) {
      client.transport_failure_logged = false;
      return std::move(*outcome);
    }
    auto pause = detail::relay_after_failure(client, op, std::move(outcome.error()), reissues, pacing);
    if (!pause) return std::unexpected(std::move(pause.error()));
    if (pacing.sleep) pacing.sleep(*pause);
  }
}

}  // namespace tovel::sync
