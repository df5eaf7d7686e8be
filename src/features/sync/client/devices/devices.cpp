/*
 * Lists, enrolls and retires the account's devices and stores a device's attestation on the relay.
 * Each call pairs a builder for the request with a judge for the answer and hands both to the
 * shared runner; JSON replies go through strict field tables. The writing calls also send the
 * account-write capability, which they wipe from the caller's object when they end. Listing,
 * enrolling and retiring work on a client the caller already holds, while storing an attestation
 * takes the client lock itself.
 */
#include "features/sync/client/devices/devices.hpp"

#include "features/sync/client/session/judging.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/relay/relay_fault.hpp"
#include "features/sync/relay/wire_reader.hpp"
#include "features/sync/relay/wire_writer.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::client::devices";

// Wipes the capability text when the call ends, whichever way it ends.
struct WipeOnExit {
  // A reference, so the wipe clears the caller's own text and not a copy.
  CapabilityText& text;
  ~WipeOnExit() { text.wipe(); }
};

// The returned reader writes straight into `entry`, so the entry must stay alive and in place
// until the record has been read. Of its keys only `attest` may be missing.
wire::ValueReader device_entry_reader(DeviceEntry& entry) {
  return [&entry](const json::Value& v, wire::Context& c) -> wire::Status {
    const wire::Field fields[] = {
        {"actor", wire::Presence::Required, wire::u64(entry.actor)},
        {"label", wire::Presence::Required, wire::text(entry.label)},
        {"created_s", wire::Presence::Required, wire::u64(entry.created_s)},
        {"last_seen_s", wire::Presence::Required, wire::u64(entry.last_seen_s)},
        {"attest", wire::Presence::Optional,
         wire::optional(entry.attest, [](std::vector<std::uint8_t>& out) { return wire::bytes(out); })},
    };
    return wire::read_record(v, fields, c);
  };
}

}  // namespace

// The field readers fill `out` as they go. A body that fails halfway leaves it partly filled,
// which is why it is returned only after the whole read succeeded.
std::expected<DevicesResponse, AppError> read_devices_response(std::string_view body) {
  DevicesResponse out;
  const wire::Field fields[] = {
      {"devices", wire::Presence::Required, wire::list(out.devices, device_entry_reader)},
      {"read_seq", wire::Presence::Required, wire::u64(out.read_seq)},
  };
  if (auto read = wire::read_reply(body, fields); !read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<DevicesResponse> list_devices(RelayClient& client, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::authed_get_json;
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = authed_request(c.get(relay_url(c.base_url, "/devices"), op.fresh_connection), bearer);
    // Only a success may bring the large list of up to 5,242,880 bytes; an error body stays under
    // the default cap.
    request.body_cap = [](long status) { return status_is_success(status) ? kDeviceListBodyCap : kRelayDefaultBodyCap; };
    return request;
  };
  const RelayJudge<DevicesResponse> judge = [](RelayClient& c,
                                               const RelayHttpAnswer& a) -> std::expected<DevicesResponse, RelayFault> {
    // Runs before the general status mapping so that a refusal with its own meaning is not
    // reported as a plain status error.
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    if (!status_is_success(a.status)) return std::unexpected(account_status_fault(c, a.status));
    return decode_success<DevicesResponse>(c, a, read_devices_response);
  };
  return run_relay_operation<DevicesResponse>(client, op, true, build, judge, pacing);
}

Result<void> retire_device(RelayClient& client, std::uint64_t actor_id, CapabilityText& account_write,
                           const RelayPacing& pacing) {
  // Declared before anything that can return, so it covers each exit. The text must outlive the
  // run, because the builder reads it whenever a request is made; afterwards the caller's object
  // is wiped and can't serve a second call.
  WipeOnExit wipe{account_write};
  const RelayOperation& op = relay_ops::retire_device;
  const std::string path = "/devices/" + std::to_string(actor_id);
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    // No protocol header goes out here; the reply's is still checked.
    RelayHttpRequest request = c.del(relay_url(c.base_url, path), op.fresh_connection);
    if (bearer) request.header("authorization", *bearer);
    request.header("tovel-account-write", account_write.header_value());
    return request;
  };
  const RelayJudge<bool> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> std::expected<bool, RelayFault> {
    // Success is decided by the status alone, and the body is not decoded. The `true` only gives
    // the runner a value to carry; it is dropped below.
    if (status_is_success(a.status)) return true;
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    return std::unexpected(account_status_fault(c, a.status));
  };
  auto done = run_relay_operation<bool>(client, op, true, build, judge, pacing);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Reads `put_seq`, the one required field; a body without it is an error, so the initial 0 is
// never returned in its place.
std::expected<std::uint64_t, AppError> read_put_attest_response(std::string_view body) {
  std::uint64_t seq = 0;
  const wire::Field fields[] = {{"put_seq", wire::Presence::Required, wire::u64(seq)}};
  if (auto read = wire::read_reply(body, fields); !read) return std::unexpected(std::move(read.error()));
  return seq;
}

Result<void> register_device(RelayClient& client, std::uint64_t actor_id, std::string_view label,
                             CapabilityText& account_write, const RelayPacing& pacing) {
  // Same rule as in `retire_device`: the caller's text is gone after this call, even when
  // enrollment fails.
  WipeOnExit wipe{account_write};
  const RelayOperation& op = relay_ops::register_device;
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = c.post(relay_url(c.base_url, "/devices"), op.fresh_connection);
    if (bearer) request.header("authorization", *bearer);
    request.header("tovel-account-write", account_write.header_value());
    request.header("content-type", std::string(kJsonBodyType));
    // The body is made afresh for each request from the id and the label, and `label` is a view,
    // so its characters must stay valid until the run returns.
    request.body = WireWriter().begin_object().key("actor_id").u64(actor_id).key("label").text(label).end_object().take();
    return request;
  };
  const RelayJudge<bool> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> std::expected<bool, RelayFault> {
    // Accepting 409 makes enrollment repeatable: if an earlier attempt reached the relay but its
    // answer was lost, the next one still ends in success.
    if (a.status == 409 || status_is_success(a.status)) return true;  // the body is never read
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    // Must stay below `forbidden_fault`, which picks out the 403s it knows. A 403 it leaves over
    // is taken to mean that the account has reached its device limit.
    if (a.status == 403) {
      log::info(kTarget, "the relay refused a device over the account's limit", {{"status", 403}});
      return std::unexpected(RelayFault::terminal(AppError::device_limit_reached()));
    }
    return std::unexpected(account_status_fault(c, a.status));
  };
  auto done = run_relay_operation<bool>(client, op, true, build, judge, pacing);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<void> register_device(RelayClient& client, std::uint64_t actor_id, std::string_view label,
                             sync_protocol::KeyView account_write, const RelayPacing& pacing) {
  // Makes the header text from the key for this one call; the overload called next wipes it. The
  // key itself is only viewed, so the caller can use it again.
  CapabilityText text(account_write);
  return register_device(client, actor_id, label, text, pacing);
}

Result<std::uint64_t> put_device_attestation(SharedRelayClient& shared, std::span<const std::uint8_t> attestation,
                                             CapabilityText& account_write, const RelayPacing& pacing) {
  // Stands ahead of the lock so that the capability is wiped even when the lock can't be had.
  // Locals are destroyed in reverse order, so the guard goes first and the wipe follows.
  WipeOnExit wipe{account_write};
  auto guard = lock_relay_client(shared);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Exactly 32,768 bytes still pass; 32,769 are refused here without a request being sent. The
  // relay's own 413 maps to the same error below, so callers handle one case.
  if (attestation.size() > kAttestationSlotBytes) return std::unexpected(AppError::attest_oversize());
  const RelayOperation& op = relay_ops::authed_put_bytes_json;
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = authed_request(c.put(relay_url(c.base_url, "/devices/attest"), op.fresh_connection), bearer);
    request.header("tovel-account-write", account_write.header_value());
    // Copies the bytes into the request as they are; the explicit length keeps zero bytes, which a
    // C string would end at.
    request.body = std::string(reinterpret_cast<const char*>(attestation.data()), attestation.size());
    return request;
  };
  const RelayJudge<std::uint64_t> judge = [](RelayClient& c,
                                             const RelayHttpAnswer& a) -> std::expected<std::uint64_t, RelayFault> {
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    if (a.status == 413) return std::unexpected(RelayFault::terminal(AppError::attest_oversize()));
    if (!status_is_success(a.status)) return std::unexpected(account_status_fault(c, a.status));
    return decode_success<std::uint64_t>(c, a, read_put_attest_response);
  };
  return run_relay_operation<std::uint64_t>(**guard, op, true, build, judge, pacing);
}

Result<std::uint64_t> put_device_attestation(SharedRelayClient& shared, std::span<const std::uint8_t> attestation,
                                             sync_protocol::KeyView account_write, const RelayPacing& pacing) {
  // The text is local to this call, so wiping it costs the caller nothing and the call can be
  // repeated with the same key.
  CapabilityText text(account_write);
  return put_device_attestation(shared, attestation, text, pacing);
}

Result<std::uint64_t> put_device_attestation_with_session(SharedRelayClient& shared, AccountStore& store,
                                                          std::span<const std::uint8_t> attestation,
                                                          sync_protocol::KeyView account_write, const Clock& clock,
                                                          const RelayPacing& pacing) {
  // The lambda passes the key and not a prepared text: each run wipes the text it used, so a
  // second run with the same one would send a wiped capability. The client lock is likewise taken
  // inside each run.
  return with_relay_session<std::uint64_t>(
      shared, store, clock, [&] { return put_device_attestation(shared, attestation, account_write, pacing); }, pacing);
}

}  // namespace tovel::sync
