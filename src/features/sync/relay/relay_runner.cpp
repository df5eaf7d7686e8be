/*
 * Carries one relay operation through its attempts, under the loop in run_relay_operation.
 * relay_attempt sends a request and checks the answer's header, a judge turns the answer into a
 * body or a fault, and relay_after_failure turns a fault into a pause or the final error. That
 * pause comes from relay_retry_delay, which weighs the kind of fault against the operation's flags
 * and the re-issues so far. Two things in the client outlive an attempt: the trace slot, and the
 * flag that limits a lasting transport failure to one warning.
 */
#include "features/sync/relay/relay_runner.hpp"

#include <array>
#include <charconv>

#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTransportTarget = "tovel::sync::relay::transport";
constexpr std::string_view kClientTarget = "tovel::sync::relay::client";
constexpr auto kLongestRetryAfter = std::chrono::milliseconds(10'000);

// The count starts at 0, so the pauses are 100, 200 and 300 ms plus jitter, and the next failure
// ends the operation: four attempts at most.
std::optional<std::chrono::milliseconds> backoff(const RelayOperation& op, int reissues, const Clock& clock) {
  if (!op.reissue || reissues > 2) return std::nullopt;
  return std::chrono::milliseconds((reissues + 1) * 100) + retry_jitter(clock);
}

std::optional<int> field(std::string_view text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "Sun, 06 Nov 1994 08:49:37 GMT": fields by position, the weekday and separators unchecked.
std::optional<std::chrono::system_clock::time_point> imf_fixdate(std::string_view text) {
  // The length test comes first because the indexing and each substr below rely on 29 characters.
  // In the sample the day starts at 5, the month at 8, the year at 12, the time at 17 and " GMT"
  // at 25.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text.substr(25) != " GMT") return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  while (month < kMonths.size() && kMonths[month] != text.substr(8, 3)) ++month;
  const auto day = field(text.substr(5, 2));
  const auto year = field(text.substr(12, 4));
  const auto hour = field(text.substr(17, 2));
  const auto minute = field(text.substr(20, 2));
  const auto second = field(text.substr(23, 2));
  if (month == kMonths.size() || !day || !year || !hour || !minute || !second) return std::nullopt;
  // Second 60, a leap second, is let through and rolls over in the sum: 23:59:60 becomes 00:00:00
  // of the next day.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  using namespace std::chrono;
  const sys_days date{year_month_day{std::chrono::year{*year}, std::chrono::month{month + 1}, std::chrono::day{1}}};
  return date + days{*day - 1} + hours{*hour} + minutes{*minute} + seconds{*second};
}

// Looks at the innermost error, so added context can't hide the variant. relay_after_failure logs
// these refusals at debug level rather than as warnings.
bool quiet_refusal(const AppError& error) {
  switch (error.innermost().variant()) {
    case AppError::Variant::KitSeedRequired:
    case AppError::Variant::KitGenerationStale:
    case AppError::Variant::AddressUnverified:
    case AppError::Variant::InvitationRefused: return true;
    default: return false;
  }
}

}  // namespace

// The mixing spreads clock readings that lie close together over the whole range. The clock is its
// only input, so a fixed clock gives the same jitter each time.
std::chrono::milliseconds retry_jitter(const Clock& clock) {
  const auto since = clock.now().time_since_epoch();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::uint64_t z = ns < 0 ? 0 : static_cast<std::uint64_t>(ns % 1'000'000'000);
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return std::chrono::milliseconds(z % 250);
}

std::optional<std::chrono::seconds> retry_after_seconds(const RelayHttpAnswer& answer, const Clock& clock) {
  const auto header = answer.header("retry-after");
  if (!header) return std::nullopt;
  for (const char c : *header) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  std::string_view value = *header;
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  if (value == "+" || value == "-") return std::nullopt;
  // from_chars takes no leading plus, so it is cut off here: "+30" reads as 30, while "-5" fails
  // the digit test and is then refused as a date.
  const std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t secs = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Anything this long is far past what is honoured; keep it representable.
    constexpr std::uint64_t kCap = 1ull << 40;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kCap)));
  }
  const auto when = imf_fixdate(value);
  if (!when) return std::nullopt;
  const auto now = clock.now();
  if (*when <= now) return std::nullopt;
  // Fractions are dropped: a date 4.7 s ahead gives 4, and one 0.4 s ahead gives 0, which still
  // counts as a Retry-After and leaves only the jitter as the pause.
  return std::chrono::duration_cast<std::chrono::seconds>(*when - now);
}

std::optional<std::chrono::milliseconds> relay_retry_delay(const RelayOperation& op, const RelayFault& fault,
                                                           int reissues, const Clock& clock) {
  switch (fault.kind) {
    case RelayFault::Class::Terminal: return std::nullopt;
    case RelayFault::Class::Wire:
      if (fault.failure && fault.failure->final) return std::nullopt;
      return backoff(op, reissues, clock);
    case RelayFault::Class::WireMidBody:
      // After a cut in the body the relay may already have carried out the request, so this case
      // has its own flag: put_part is re-issued when the connection fails but not after a cut,
      // get_blob_part in both cases.
      if ((fault.failure && fault.failure->final) || !op.reissue_after_cut) return std::nullopt;
      return backoff(op, reissues, clock);
    case RelayFault::Class::Transient:
      // Tested here as well as in backoff, because the Retry-After path below doesn't go through
      // it.
      if (!op.reissue || reissues > 2) return std::nullopt;
      if (!fault.retry_after) return backoff(op, reissues, clock);
      // A wait of 10 s is honoured; one of 11 s ends the operation rather than being shortened.
      if (*fault.retry_after > kLongestRetryAfter) return std::nullopt;
      return *fault.retry_after + retry_jitter(clock);
  }
  return std::nullopt;
}

AppError relay_transport_failure(RelayClient& client, const TransportFailure& failure) {
  const std::string address = relay_address_for_display(client.base_url);
  // run_relay_operation clears the flag when an operation succeeds, so the next outage is logged
  // again. Until then callers still get the error, without another record from here.
  if (!client.transport_failure_logged) {
    client.transport_failure_logged = true;
    log::warn(kClientTarget, "relay transport failure — no HTTP response", {{"base_url", address}, {"cause", failure.text}});
  }
  return AppError::relay_unreachable({.relay = address});
}

std::optional<TraceId> copy_relay_trace(const RelayClient& client) {
  return client.trace_slot ? client.trace_slot->copy() : std::nullopt;
}

std::expected<std::string, RelayFault> judge_relay_answer(RelayClient& client, const RelayOperation& op,
                                                          const RelayHttpAnswer& answer, const Clock& clock,
                                                          bool vault_scoped) {
  auto body = judge_relay_answer_view(client, op, answer, clock, vault_scoped);
  if (!body) return std::unexpected(std::move(body.error()));
  // The copy outlives the answer, which the loop drops at the end of the attempt; the view from
  // judge_relay_answer_view does not.
  return std::string(*body);
}

std::expected<std::string_view, RelayFault> judge_relay_answer_view(RelayClient& client, const RelayOperation& op,
                                                                    const RelayHttpAnswer& answer, const Clock& clock,
                                                                    bool vault_scoped) {
  if (auto refusal = classify_forbidden_response(client, answer.status, answer)) {
    return std::unexpected(RelayFault::terminal(relay_fault_to_error(*refusal, client.base_url)));
  }
  if (answer.status >= 200 && answer.status <= 299) return read_relay_body_view(client, answer);
  // The flag only sets the kind of fault. open_part_session has it without reissue, so a 503 there
  // is transient yet still ends the operation after one attempt.
  if (op.transient_statuses && (answer.status == 408 || answer.status == 429 || answer.status == 503)) {
    const auto after = retry_after_seconds(answer, clock);
    return std::unexpected(RelayFault::transient(
        status_to_relay_fault(client, answer.status),
        after ? std::optional<std::chrono::milliseconds>(*after) : std::nullopt));
  }
  // Every 2xx has returned above, and the dereference relies on that: the call must have a fault
  // to give.
  if (vault_scoped) return std::unexpected(*require_success_status(client, answer.status));
  return std::unexpected(RelayFault::terminal(status_to_relay_fault(client, answer.status)));
}

namespace detail {

std::expected<RelayHttpAnswer, RelayFault> relay_attempt(RelayClient& client, const RelayOperation& op,
                                                         const RelayBuild& build,
                                                         const std::optional<std::string>& bearer) {
  // Without this a failed attempt could be logged under the trace id of the one before, as
  // read_response_traceparent never empties the slot.
  if (client.trace_slot) client.trace_slot->clear();
  const RelayHttpRequest request = build(client, bearer);
  // The session calls only need to know a relay answered; their own Part reads the version.
  const bool presence_only = op.label == relay_ops::logout.label || op.label == relay_ops::refresh.label;
  return check_relay_response_header(client, client.send(request), presence_only);
}

std::expected<std::chrono::milliseconds, AppError> relay_after_failure(RelayClient& client, const RelayOperation& op,
                                                                       RelayFault fault, int reissues,
                                                                       const RelayPacing& pacing) {
  if (auto pause = relay_retry_delay(op, fault, reissues, *pacing.clock)) {
    log::debug(kTransportTarget, "re-issuing a relay operation",
               {{"base_url", relay_address_for_display(client.base_url)},
                {"op", op.label},
                {"attempt", reissues + 1},
                {"pause_ms", static_cast<std::int64_t>(pause->count())}});
    return *pause;
  }
  const auto trace = copy_relay_trace(client);
  // A fault that has no error must carry a transport failure, so whoever makes one has to fill in
  // either. Only the error is moved out, which leaves fault.kind usable for the record below.
  AppError error = fault.error ? std::move(*fault.error) : relay_transport_failure(client, *fault.failure);
  const std::string trace_text = trace ? encode_hex(*trace) : std::string("-");
  log::emit(quiet_refusal(error) ? log::Level::Debug : log::Level::Warn, kClientTarget, "relay request failed",
            {{"op", op.label}, {"fault", relay_fault_label(fault.kind)}, {"trace_id", trace_text}});
  if (trace) return std::unexpected(error_with_context(std::move(error), trace_text));
  return std::unexpected(std::move(error));
}

}  // namespace detail
}  // namespace tovel::sync
