// The account's roster of devices and each device's check-in slot.
#include "support/relay/account_endpoints.hpp"
#include "support/relay/relay_auth.hpp"

namespace tovel::test_relay {
namespace {

// The limit is inclusive: a body of 32,768 bytes is accepted and one of 32,769 gets 413.
constexpr std::size_t kAttestationSlotBytes = 32'768;

RelayReply store_failure() { return json_reply(500, {{"error", "store"}}); }

// Checks the body before touching the store, then looks for the device, checks the account's
// limit, inserts the row and ties the session to the device. Each step that fails in the store
// ends the request with 500.
RelayReply register_device(RelayStore& store, const RelayClock& clock, const SessionOwner& owner, const Request& request) {
  auto body = json_body(request);
  if (!body || !body->is_object() || !body->contains("actor_id") || !body->contains("label")) {
    return json_reply(400, {{"error", "a device needs actor_id and label"}});
  }
  auto actor = json::read_u64((*body)["actor_id"]);
  auto label = json::read_string((*body)["label"]);
  if (!actor || !label) return json_reply(400, {{"error", "actor_id must be an unsigned integer, label a string"}});
  return store.with_connection([&](sqlite::Connection& conn) -> RelayReply {
    auto known = conn.prepare("SELECT COUNT(*) FROM devices WHERE account = ?1 AND actor = ?2");
    if (!known || !known->bind(1, owner.account) || !known->bind_u64(2, *actor) || !known->step()) {
      return store_failure();
    }
    // A session from a sign-in belongs to no device (actor 0) until its device enrols.
    auto claim = [&]() {
      // The condition on actor 0 means a session that already belongs to a device keeps it.
      auto move = conn.prepare("UPDATE sessions SET actor = ?1 WHERE id = ?2 AND actor = 0");
      return move && move->bind_u64(1, *actor) && move->bind(2, owner.session) && move->run();
    };
    // An enrolled device that signs in again has a new session with actor 0. It is claimed here
    // before the 409, so that answer still leaves the session tied to the device. Coming before
    // the limit check, this also gives a known device on a full roster 409 and not 403.
    if (known->column_int(0) > 0) {
      if (!claim()) return store_failure();
      return json_reply(409, {{"error", "this device is already enrolled"}});
    }
    auto limit = conn.prepare(
        "SELECT a.device_limit, (SELECT COUNT(*) FROM devices d WHERE d.account = a.id AND d.actor != 0) FROM accounts a WHERE a.id = ?1");
    if (!limit || !limit->bind(1, owner.account) || !limit->step()) return store_failure();
    // A null limit means no limit. With a limit of 3, a third device is accepted because the count
    // is 2, and a fourth gets 403. Rows with actor 0 are not counted.
    if (!limit->column_is_null(0) && limit->column_int(1) >= limit->column_int(0)) return RelayReply{403, {}, ""};
    // Parameter 4 is used twice, so a new device starts with equal creation and last-seen times.
    auto insert = conn.prepare(
        "INSERT INTO devices (account, actor, label, created_s, last_seen_s) VALUES (?1, ?2, ?3, ?4, ?4)");
    if (!insert || !insert->bind(1, owner.account) || !insert->bind_u64(2, *actor) ||
        !insert->bind(3, std::string_view(*label)) || !insert->bind(4, clock.now()) || !insert->run()) {
      return store_failure();
    }
    if (!claim()) return store_failure();
    return json_reply(201, {{"actor_id", *actor}});
  });
}

// Stores the request body as the device's attestation and numbers the write from a counter on the
// account. If slot_writes was 41, it becomes 42, the device row gets put_seq 42 and the reply
// carries 42. The device is taken from the session, so a caller can write its own slot only.
RelayReply put_attestation(RelayStore& store, const SessionOwner& owner, const Request& request) {
  if (request.body.size() > kAttestationSlotBytes) return json_reply(413, {{"error", "the check-in is too large"}});
  return store.with_connection([&](sqlite::Connection& conn) -> RelayReply {
    // The account's count moves first; a put refused below only leaves a number unused.
    auto count = conn.prepare("UPDATE accounts SET slot_writes = slot_writes + 1 WHERE id = ?1 RETURNING slot_writes");
    if (!count || !count->bind(1, owner.account)) return store_failure();
    auto counted = count->step();
    if (!counted || !*counted) return store_failure();
    const std::int64_t position = count->column_int(0);
    // The first step yields the RETURNING row while the statement is still open. This one runs it
    // to its end, where an error can still appear; the value was copied out before.
    if (!count->step()) return store_failure();
    auto update = conn.prepare(
        "UPDATE devices SET attestation = ?1, put_seq = ?4 WHERE account = ?2 AND actor = ?3 RETURNING put_seq");
    if (!update || !update->bind_blob(1, std::string_view(request.body)) || !update->bind(2, owner.account) ||
        !update->bind_u64(3, owner.actor) || !update->bind(4, position)) {
      return store_failure();
    }
    auto row = update->step();
    if (!row) return store_failure();
    // The update ran but matched no row, which happens when the session's actor has no device row
    // in this account.
    if (!*row) return json_reply(404, {{"error", "this device is not on the roster"}});
    const std::int64_t seq = update->column_int(0);
    if (!update->step()) return store_failure();
    return json_reply(200, {{"put_seq", seq}});
  });
}

// The account's enrolled devices in enrolment order; a sign-in's device-less session (actor 0) is
// no device.
RelayReply list_devices(RelayStore& store, const SessionOwner& owner) {
  return store.with_connection([&](sqlite::Connection& conn) -> RelayReply {
    auto rows = conn.prepare(
        "SELECT actor, label, created_s, last_seen_s, attestation FROM devices WHERE account = ?1 AND actor != 0 "
        "ORDER BY rowid");
    if (!rows || !rows->bind(1, owner.account)) return store_failure();
    json::Value devices = json::Value::array();
    for (;;) {
      // A step has three outcomes: an error, a row, or a successful end of the rows. Treating an
      // error as the end would return a shortened roster as if it were whole.
      auto row = rows->step();
      if (!row) return store_failure();
      if (!*row) break;
      auto actor = rows->column_u64(0);
      if (!actor) return store_failure();
      // A slot that was not filled is sent as null, which differs from an empty array for an empty
      // blob. Bytes are sent as numbers, so 0x01 0xff becomes [1,255]; reading them as unsigned
      // keeps values above 127 from turning negative.
      json::Value attest = nullptr;
      if (!rows->column_is_null(4)) {
        attest = json::Value::array();
        for (const unsigned char byte : rows->column_blob(4)) attest.push_back(static_cast<int>(byte));
      }
      devices.push_back({{"actor", *actor},
                         {"label", rows->column_text(1)},
                         {"created_s", rows->column_int(2)},
                         {"last_seen_s", rows->column_int(3)},
                         {"attest", std::move(attest)}});
    }
    // This is the counter that put_attestation draws put_seq from, so read_seq and put_seq are on
    // one scale across the account's devices.
    auto seq = conn.prepare("SELECT slot_writes FROM accounts WHERE id = ?1");
    if (!seq || !seq->bind(1, owner.account) || !seq->step()) return store_failure();
    return json_reply(200, {{"devices", std::move(devices)}, {"read_seq", seq->column_int(0)}});
  });
}

// Retires another device: its row and its sessions go; this device's own session cannot retire it.
RelayReply retire_device(RelayStore& store, const SessionOwner& owner, std::string_view actor_text) {
  std::uint64_t actor = 0;
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused at
  // once, even if it is padded with zeros.
  if (actor_text.empty() || actor_text.size() > 20) return json_reply(400, {{"error", "the actor must be a decimal number"}});
  for (const char c : actor_text) {
    if (c < '0' || c > '9') return json_reply(400, {{"error", "the actor must be a decimal number"}});
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With actor at
    // 1844674407370955161, a final digit of 5 just fits, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (actor > (UINT64_MAX - digit) / 10) return json_reply(400, {{"error", "the actor is over 64 bits"}});
    actor = actor * 10 + digit;
  }
  // The comparison is between numbers, so "007" counts as device 7 here too.
  if (actor == owner.actor) return json_reply(409, {{"error", "a device cannot retire itself"}});
  return store.with_connection([&](sqlite::Connection& conn) -> RelayReply {
    // RETURNING shows whether a row was deleted. A device of another account matches nothing and
    // gets the same 404 as an unknown one.
    auto remove = conn.prepare("DELETE FROM devices WHERE account = ?1 AND actor = ?2 RETURNING actor");
    if (!remove || !remove->bind(1, owner.account) || !remove->bind_u64(2, actor)) return store_failure();
    auto row = remove->step();
    if (!row) return store_failure();
    if (!*row) return json_reply(404, {{"error", "no such device"}});
    if (!remove->step()) return store_failure();
    return RelayReply{204, {}, ""};
  });
}

}  // namespace

// Chooses a handler by path and method. An empty result means the request is not for these
// endpoints, so the caller can tell that apart from an error reply. The session is resolved before
// anything else is judged, so a caller without one gets the unauthorized reply whatever else is
// wrong with the request.
std::optional<RelayReply> serve_device_endpoints(RelayStore& store, const RelayClock& clock, const Request& request) {
  const std::string_view path = request.path();
  const bool roster = path == "/devices" && request.method == "POST";
  const bool slot = path == "/devices/attest" && request.method == "PUT";
  const bool listing = path == "/devices" && request.method == "GET";
  // Whatever follows the prefix goes to retire_device, which answers 400 when it is empty or not a
  // number.
  const bool retiring = path.starts_with("/devices/") && request.method == "DELETE";
  if (!roster && !slot && !listing && !retiring) return std::nullopt;
  auto owner = authenticate(store, clock, request);
  if (!owner) return unauthorized_reply();
  // Listing returns before the capability check, which applies to the three writes only.
  if (listing) return list_devices(store, *owner);
  if (!account_write_well_formed(request)) return json_reply(400, {{"error", "a device write needs its capability"}});
  if (retiring) return retire_device(store, *owner, path.substr(std::string_view("/devices/").size()));
  return roster ? register_device(store, clock, *owner, request) : put_attestation(store, *owner, request);
}

}  // namespace tovel::test_relay
