// The session's token pair: a refresh rotates both tokens, a logout ends the session.
#include "support/relay/account_endpoints.hpp"
#include "support/relay/random_hex.hpp"
#include "support/relay/relay_auth.hpp"

namespace tovel::test_relay {
namespace {

// Exchanges a refresh token for a new pair. The session is found by the refresh token it holds
// now, so once a rotation is stored the token that was used no longer finds it.
RelayReply refresh(RelayStore& store, const RelayClock& clock, const Request& request) {
  auto body = json_body(request);
  if (!body || !body->is_object() || !body->contains("refresh_token") || !(*body)["refresh_token"].is_string()) {
    return json_reply(400, {{"error", "a refresh needs its refresh_token"}});
  }
  const std::string token = (*body)["refresh_token"].get<std::string>();
  const std::int64_t now = clock.now();
  return store.with_connection([&](sqlite::Connection& conn) -> RelayReply {
    // The column reads below go by position: 0 is the session id and 4 the refresh expiry. A
    // change to this list must change those numbers too.
    auto find = conn.prepare(
        "SELECT s.id, a.suspended, a.suspension_sentence, a.account_instance, s.refresh_expires_at "
        "FROM sessions s JOIN accounts a ON a.id = s.account WHERE s.refresh_token = ?1");
    if (!find || !find->bind(1, std::string_view(token))) return json_reply(500, {{"error", "store"}});
    auto row = find->step();
    // step() answers in two layers: an empty outer result is a store failure, while a false inner
    // one means no session holds this token.
    if (!row) return json_reply(500, {{"error", "store"}});
    // The expiry second itself is too late: a token expiring at 1000 passes at 999 and is refused
    // at 1000.
    if (!*row || find->column_int(4) <= now) return unauthorized_reply();
    const std::int64_t session = find->column_int(0);
    // This comes before the update, so a suspended account's refresh is refused with its tokens
    // unchanged. The sentence is added only if the column holds one.
    if (find->column_int(1) != 0) {
      json::Value refusal = {{"kind", "suspended"}};
      if (auto sentence = find->column_optional_text(2)) refusal["sentence"] = *sentence;
      return json_reply(403, refusal);
    }
    const std::string instance = find->column_text(3);
    const std::string access = random_hex(32);
    const std::string rotated = random_hex(32);
    // One statement replaces both tokens and both expiries, so the old pair ends together. The
    // reply reuses the same now and so states the expiries that were stored.
    auto update = conn.prepare(
        "UPDATE sessions SET access_token = ?1, refresh_token = ?2, access_expires_at = ?3, refresh_expires_at = ?4 "
        "WHERE id = ?5");
    if (!update || !update->bind(1, std::string_view(access)) || !update->bind(2, std::string_view(rotated)) ||
        !update->bind(3, now + kAccessLifetimeSecs) || !update->bind(4, now + kRefreshLifetimeSecs) ||
        !update->bind(5, session) || !update->run()) {
      return json_reply(500, {{"error", "store"}});
    }
    return json_reply(200, {{"access_token", access},
                            {"refresh_token", rotated},
                            {"access_expires_at", now + kAccessLifetimeSecs},
                            {"refresh_expires_at", now + kRefreshLifetimeSecs},
                            {"account_instance", hex_to_byte_array(instance)}});
  });
}

// The row holds both tokens, so deleting the session that authenticate found ends the refresh
// token as well.
RelayReply logout(RelayStore& store, const RelayClock& clock, const Request& request) {
  auto owner = authenticate(store, clock, request);
  if (!owner) return unauthorized_reply();
  return store.with_connection([&](sqlite::Connection& conn) -> RelayReply {
    auto stmt = conn.prepare("DELETE FROM sessions WHERE id = ?1");
    if (!stmt || !stmt->bind(1, owner->session) || !stmt->run()) return json_reply(500, {{"error", "store"}});
    return json_reply(200, json::Value::object());
  });
}

}  // namespace

// Other paths are left to other handlers with an empty result, but a wrong method on these two is
// answered here with 405.
std::optional<RelayReply> serve_session_endpoints(RelayStore& store, const RelayClock& clock, const Request& request) {
  const std::string_view path = request.path();
  if (path != "/auth/refresh" && path != "/auth/logout") return std::nullopt;
  if (request.method != "POST") return json_reply(405, {{"error", "method not allowed"}});
  return path == "/auth/refresh" ? refresh(store, clock, request) : logout(store, clock, request);
}

}  // namespace tovel::test_relay
