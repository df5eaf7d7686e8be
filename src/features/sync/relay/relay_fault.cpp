/*
 * Turns the outcome of one relay attempt into a usable answer or an error.
 * check_relay_response_header rejects transport failures and answers without an acceptable
 * protocol header. A status becomes a RelayFaultKind in classify_relay_status, or in
 * classify_forbidden_response when a 403 body explains the refusal, and relay_fault_to_error words
 * that kind as an AppError. Bodies are checked for completeness before they are parsed or handed
 * out. The functions keep no state, but a 403 can set the account_write_refused flag on the
 * client.
 */
#include "features/sync/relay/relay_fault.hpp"

#include <charconv>

#include "components/sync_protocol/relay_text.hpp"
#include "features/sync/relay/wire_reader.hpp"
#include "kernel/json/strict_json.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::relay::fault";
constexpr std::string_view kMismatch = "the relay's version doesn't match this app";
// Both wordings of an unauthorized fault begin with this text, and error_is_session_unauthorized
// finds a rejected session by that prefix, so a message that starts differently would go
// undetected.
constexpr std::string_view kUnauthorized = "relay session unauthorized (401)";

using Kind = RelayFaultKind::Kind;

bool printable(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

AppError unknown_version_error() {
  return AppError::version_mismatch(
      {.skew = {.relay = std::nullopt, .app = kAppRelayVersion, .behind = VersionBehind::Unknown},
       .message = std::string(kMismatch) + ": it reported a version this app doesn't recognise (the app speaks version " +
                  std::to_string(kAppRelayVersion) + ")"});
}

}  // namespace

std::string_view relay_fault_label(RelayFault::Class kind) {
  switch (kind) {
    case RelayFault::Class::Wire: return "wire";
    case RelayFault::Class::WireMidBody: return "wire-mid-body";
    case RelayFault::Class::Terminal: return "terminal";
    case RelayFault::Class::Transient: return "transient";
  }
  return "terminal";
}

std::string relay_address_for_display(std::string_view base_url) {
  const auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(base_url);
  const std::size_t start = scheme_end + 3;
  const std::size_t end = std::min(base_url.find_first_of("/?#", start), base_url.size());
  const auto at = base_url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(base_url);
  return std::string(base_url.substr(0, start)) + std::string(base_url.substr(start + at + 1));
}

// None means the version is accepted. With kAppRelayVersion at 2, "2" and "3" pass, "1" blames the
// relay, "4" blames the app, and "abc" or an unprintable value gives the unknown-version error.
std::optional<AppError> check_relay_protocol_version(const RelayClient& client, const RelayHttpAnswer& answer) {
  const auto header = answer.header("tovel-relay");
  if (!header) return relay_fault_to_error({.kind = Kind::Unreachable}, client.base_url);
  std::string_view value = printable(*header) ? *header : std::string_view();
  // The canonical form: what prints back exactly as written.
  if (auto v = decimal(value); v && std::to_string(*v) == value && *v >= kAppRelayVersion &&
                               *v <= std::max<std::uint32_t>(kAppRelayVersion, 3)) {
    return std::nullopt;
  }
  // A looser second reading that only picks which error to return: surrounding space, a leading
  // '+' and leading zeros are tolerated, so "01" still names the relay as out of date, but nothing
  // read here is accepted.
  const std::string_view trimmed = trim_space(value);
  std::optional<std::uint64_t> version;
  if (!trimmed.empty() && trimmed.size() <= 8 && trimmed != "+" && trimmed != "-") {
    const std::string_view digits = trimmed.starts_with('+') ? trimmed.substr(1) : trimmed;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) version = decimal(digits);
  }
  // The app's own version gets this far only in a non-canonical spelling such as "02" or "+2".
  // Neither side is behind then, so it is reported as unrecognised.
  if (!version || *version == kAppRelayVersion) return unknown_version_error();
  // The eight-character limit above keeps the number at 99999999 or less, so the narrowing loses
  // nothing.
  const auto v = static_cast<std::uint32_t>(*version);
  const std::string numbers = " (the app speaks version " + std::to_string(kAppRelayVersion) + ", the relay version " +
                              std::to_string(v) + ")";
  if (v > kAppRelayVersion) {
    return AppError::version_mismatch({.skew = {.relay = v, .app = kAppRelayVersion, .behind = VersionBehind::App},
                                       .message = std::string(kMismatch) +
                                                  ": this app is out of date, so update the app" + numbers});
  }
  return AppError::version_mismatch(
      {.skew = {.relay = v, .app = kAppRelayVersion, .behind = VersionBehind::Relay},
       .message = std::string(kMismatch) + ": the relay is out of date, so update the relay server" + numbers});
}

// The order matters: a failed transport has no headers to look at, and an answer without the
// relay's header is reported as an unreachable relay, whatever its status. `presence_only` skips
// the version comparison but not the presence check.
std::expected<RelayHttpAnswer, RelayFault> check_relay_response_header(
    const RelayClient& client, std::expected<RelayHttpAnswer, TransportFailure> result, bool presence_only) {
  if (!result) return std::unexpected(RelayFault::wire(std::move(result.error())));
  if (!result->header("tovel-relay")) {
    return std::unexpected(RelayFault::terminal(relay_fault_to_error({.kind = Kind::Unreachable}, client.base_url)));
  }
  if (!presence_only) {
    if (auto error = check_relay_protocol_version(client, *result)) return std::unexpected(RelayFault::terminal(std::move(*error)));
  }
  return std::move(*result);
}

// Meant for statuses already known not to be a success: outside 400 to 499 everything but 507 ends
// as ServerError, so 500 and 302 do, and 200 would too. `reason` is a view, so it must point at
// text that outlives the fault, as these literals do.
RelayFaultKind classify_relay_status(long status, bool after_refresh) {
  switch (status) {
    case 401: return {.kind = Kind::Unauthorized, .after_refresh = after_refresh};
    case 410: return {.kind = Kind::Gone};
    case 423: return {.kind = Kind::Locked};
    case 429: return {.kind = Kind::Busy};
    case 400: return {.kind = Kind::Rejected, .status = 400, .reason = "mismatch"};
    case 403: return {.kind = Kind::Rejected, .status = 403, .reason = "foreign"};
    case 409: return {.kind = Kind::Rejected, .status = 409, .reason = "equivocation"};
    case 422: return {.kind = Kind::Rejected, .status = 422, .reason = "gap"};
    case 507: return {.kind = Kind::Rejected, .status = 507, .reason = "rejected"};
    default: break;
  }
  if (status >= 400 && status <= 499) {
    return {.kind = Kind::Rejected, .status = static_cast<std::uint16_t>(status), .reason = "rejected"};
  }
  return {.kind = Kind::ServerError};
}

AppError relay_fault_to_error(const RelayFaultKind& kind, std::string_view base_url) {
  switch (kind.kind) {
    case Kind::Unreachable: return AppError::relay_unreachable({.relay = relay_address_for_display(base_url)});
    case Kind::Unauthorized:
      return AppError::sync(kind.after_refresh ? std::string(kUnauthorized) + ": the relay didn't accept the session"
                                               : std::string(kUnauthorized));
    case Kind::Gone: return AppError::sync("the relay's copy of this vault was replaced (410 gone)");
    case Kind::Rejected:
      // 507 is classed as Rejected but stands for the vault limit here, so it must be caught
      // before the generic refusal text.
      if (kind.status == 507) {
        log::info(kTarget, "the relay refused a vault over the account's limit", {{"status", 507}});
        return AppError::vault_limit_reached();
      }
      return AppError::sync("the relay refused the request (" + std::to_string(kind.status) + " " +
                            std::string(kind.reason) + ")");
    case Kind::Busy: return AppError::sync("the relay is busy handling other requests, try again shortly");
    case Kind::ServerError: return AppError::sync("the relay hit a server error, try again shortly");
    case Kind::Unreadable: return wire::unreadable_reply();
    case Kind::UnknownVersion: return unknown_version_error();
    case Kind::Suspended: return AppError::account_suspended({.sentence = kind.sentence});
    case Kind::Locked: return AppError::write_refused();
    case Kind::AccountWriteRefused: return AppError::account_write_refused();
  }
  return AppError::sync("the relay hit a server error, try again shortly");
}

// Gone is turned back into a plain refusal, so a 410 reads "the relay refused the request (410
// rejected)" and does not claim that a vault was replaced.
AppError status_to_relay_fault(const RelayClient& client, long status) {
  RelayFaultKind kind = classify_relay_status(status, false);
  if (kind.kind == Kind::Gone) kind = {.kind = Kind::Rejected, .status = 410, .reason = "rejected"};
  return relay_fault_to_error(kind, client.base_url);
}

// Everything outside 200 to 299 is terminal here, 429 and 5xx included; no retry delay is carried.
std::optional<RelayFault> require_success_status(const RelayClient& client, long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  return RelayFault::terminal(relay_fault_to_error(classify_relay_status(status, false), client.base_url));
}

// One bad part voids the whole refusal: an incomplete or oversized body, a non-object, a `kind`
// that is missing or not among the four below, or a `sentence` that is neither text nor null.
// Other keys are ignored.
std::optional<AuthRefusal> read_auth_refusal(const RelayHttpAnswer& answer) {
  if (answer.end != BodyEnd::Complete || answer.body.size() > kRelayDefaultBodyCap) return std::nullopt;
  auto parsed = json::parse(answer.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<std::string> kind;
  AuthRefusal refusal;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "kind") {
      auto text = json::read_string(value);
      if (!text) return std::nullopt;
      kind = std::move(*text);
    } else if (key == "sentence" && !value.is_null()) {
      auto text = json::read_string(value);
      if (!text) return std::nullopt;
      refusal.sentence = std::move(*text);
    }
  }
  if (!kind || (*kind != "address_unverified" && *kind != "invitation_refused" && *kind != "suspended" &&
                *kind != "account_write_refused")) {
    return std::nullopt;
  }
  refusal.kind = std::move(*kind);
  return refusal;
}

// Only a suspension has a fault here; the other kinds give none. The sentence is the relay's own
// text, so its length is bounded before it enters an error.
std::optional<RelayFaultKind> auth_refusal_to_fault(const AuthRefusal& refusal) {
  if (refusal.kind != "suspended") return std::nullopt;
  RelayFaultKind kind{.kind = Kind::Suspended};
  if (refusal.sentence) kind.sentence = sync_protocol::truncate_utf8_256(*refusal.sentence);
  return kind;
}

// None leaves the caller with the status alone, which classify_relay_status maps to a "foreign"
// refusal. The flag set on the client outlasts this answer, and nothing in this function clears
// it.
std::optional<RelayFaultKind> classify_forbidden_response(RelayClient& client, long status,
                                                          const RelayHttpAnswer& answer) {
  if (status != 403) return std::nullopt;
  const auto refusal = read_auth_refusal(answer);
  if (!refusal) return std::nullopt;
  if (refusal->kind == "account_write_refused") {
    client.account_write_refused = true;
    return RelayFaultKind{.kind = Kind::AccountWriteRefused};
  }
  return auth_refusal_to_fault(*refusal);
}

// The view points into `answer.body`, so the answer must outlive it unmodified; read_relay_body
// makes a copy instead. An answer that ended as Cut must have `cut` set, since it is dereferenced
// here.
std::expected<std::string_view, RelayFault> read_relay_body_view(const RelayClient& client,
                                                                 const RelayHttpAnswer& answer) {
  switch (answer.end) {
    case BodyEnd::OverCap:
      return std::unexpected(RelayFault::terminal(relay_fault_to_error({.kind = Kind::Unreadable}, client.base_url)));
    case BodyEnd::Cut: return std::unexpected(RelayFault::wire_mid_body(*answer.cut));
    case BodyEnd::Complete: break;
  }
  return std::string_view(answer.body);
}

std::expected<std::string, RelayFault> read_relay_body(const RelayClient& client, const RelayHttpAnswer& answer) {
  auto body = read_relay_body_view(client, answer);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::string(*body);
}

bool error_is_session_unauthorized(const AppError& error) {
  const AppError& inner = error.innermost();
  if (inner.variant() == AppError::Variant::SignInRefused) return true;
  if (inner.variant() != AppError::Variant::Sync || inner.text() == nullptr) return false;
  return inner.text()->starts_with(kUnauthorized);
}

std::optional<std::optional<std::string>> suspension_in_error(const AppError& error) {
  const AppError& inner = error.innermost();
  const auto* suspended = inner.payload<err::AccountSuspended>();
  if (inner.variant() != AppError::Variant::AccountSuspended || suspended == nullptr) return std::nullopt;
  return suspended->sentence;
}

AppError error_with_context(AppError error, std::string trace_id) {
  return AppError::traced(std::move(trace_id), std::move(error));
}

// The new error takes over the trace id of the one it replaces; if that had none, it is returned
// unwrapped.
AppError error_keep_context(AppError error, const AppError& replaced) {
  if (const std::string* id = replaced.trace_id()) return AppError::traced(*id, std::move(error));
  return error;
}

}  // namespace tovel::sync
