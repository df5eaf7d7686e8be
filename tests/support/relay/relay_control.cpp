// The control API: only on the control port, never logged and never met by a fault.
#include <array>
#include <charconv>

#include "support/relay/random_hex.hpp"
#include "support/relay/relay.hpp"

namespace tovel::test_relay {

namespace {

// The longest a control request waits for a request to be held.
constexpr auto kHoldWaitLimit = std::chrono::seconds(30);

Relay::Reply ok(const json::Value& body) { return json_reply(200, body); }
Relay::Reply refused(int status, std::string_view text) { return json_reply(status, {{"error", text}}); }
Relay::Reply bad(std::string_view text) { return refused(400, text); }

// Takes the whole text as a decimal number or nothing: "12" gives 12, while "", "12x" and "-1"
// give none, since from_chars must both succeed and stop at the very end.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// None both for an absent key and for a value that does not read as a string, so callers cannot
// tell the two apart and optional members fall to their defaults either way.
std::optional<std::string> text_of(const json::Value& body, std::string_view key) {
  if (!body.is_object() || !body.contains(key)) return std::nullopt;
  auto t = json::read_string(body[std::string(key)]);
  return t ? std::optional(*t) : std::nullopt;
}

// The body goes out as hex because it may hold bytes a JSON string cannot carry. Headers stay an
// array of [name, value] pairs, which keeps their order and repeated names.
json::Value log_entry_json(const LoggedRequest& e) {
  json::Value headers = json::Value::array();
  for (const auto& h : e.headers) headers.push_back(json::Value::array({h.name, h.value}));
  return {{"method", e.method},
          {"target", e.target},
          {"headers", std::move(headers)},
          {"body_hex", to_hex(e.body)},
          {"body_read", e.body_read},
          {"connection", e.connection},
          {"actor", e.actor ? json::Value(*e.actor) : json::Value(nullptr)}};
}

}  // namespace

// Serves one connection, request after request, until a head or body cannot be read, a write fails
// or the client asked to close. The content-length is added here from the finished body, so
// handlers leave it out.
void Relay::serve_control(Socket& socket, std::uint64_t) {
  for (;;) {
    auto request = read_request_head(socket, kRequestHeadLimit);
    if (!request || !read_request_body(socket, *request)) return;
    Reply reply = control(*request);
    Headers headers = reply.headers;
    headers.push_back({"content-length", std::to_string(reply.body.size())});
    if (!socket.write_all(format_answer_head(reply.status, headers), reply.body)) return;
    if (request->wants_close()) return;
  }
}

// An empty body stands as an empty object, so handlers can look members up at once; a body that
// does not parse is answered 400 before the path is looked at.
Relay::Reply Relay::control(const Request& request) {
  ControlCall call{request.method, request.path(), request.target, json::Value::object()};
  if (!request.body.empty()) {
    auto parsed = json::parse(request.body);
    if (!parsed) return bad(parsed.error().message);
    call.body = std::move(*parsed);
  }
  if (call.path == "/control/log" && call.method == "GET") return control_log();
  if (call.path == "/control/log" && call.method == "DELETE") {
    // A long run (a benchmark) forgets what it already read instead of holding every body sent.
    std::lock_guard lock(mutex_);
    // Swapping with an empty vector gives the log's storage back, where clear() would keep the
    // capacity.
    std::vector<LoggedRequest>().swap(log_);
    return ok(json::Value::object());
  }
  if (call.path == "/control/faults") return control_faults(call);
  if (call.path.starts_with("/control/holds")) return control_holds(call);
  if (call.path == "/control/clock") return control_clock(call);
  if (call.path == "/control/accounts" || call.path == "/control/sessions") return control_accounts(call);
  if (call.path.starts_with("/control/rows/")) return control_rows(call);
  if (call.path == "/control/asset-part-size" && call.method == "POST") {
    // A missing member reads as 0, which puts the default part size back.
    history_.set_asset_part_bytes(call.body.value("bytes", std::size_t{0}));
    return ok(json::Value::object());
  }
  if (call.path == "/control/sync-history" && call.method == "POST") {
    std::string error;
    // Success is told by `error` staying empty: any text in it turns the answer into a 400 with
    // that text, whatever value came back. The calls for sync-assets, sync-pages and blobs below
    // follow the same rule.
    json::Value out = sync_.script(call.body, error);
    return error.empty() ? ok(std::move(out)) : bad(error);
  }
  if (call.path == "/control/sync-assets" && call.method == "POST") {
    std::string error;
    json::Value out = sync_.script_assets(call.body, error);
    return error.empty() ? ok(std::move(out)) : bad(error);
  }
  if (call.path == "/control/sync-pages") {
    std::string error;
    json::Value out = sync_.control_pages(call.method, call.target, call.body, error);
    return error.empty() ? ok(std::move(out)) : bad(error);
  }
  if (call.path == "/control/blobs/raw") {
    auto bytes = blobs_.raw(call.target);
    if (!bytes) return refused(404, "no such blob");
    // The one control answer that is not JSON; the bytes are moved out of the optional so that a
    // large blob is not copied again.
    return {200, {{"content-type", "application/octet-stream"}}, std::move(*bytes)};
  }
  if (call.path == "/control/blobs") {
    std::string error;
    json::Value out = blobs_.control(call.method, call.body, error);
    return error.empty() ? ok(std::move(out)) : bad(error);
  }
  return refused(404, "no such control request");
}

// The lock lasts until the answer is built, because the loop walks log_ itself and not a copy.
Relay::Reply Relay::control_log() {
  json::Value out = json::Value::array();
  std::lock_guard lock(mutex_);
  for (const auto& e : log_) out.push_back(log_entry_json(e));
  return ok({{"requests", std::move(out)}});
}

Relay::Reply Relay::control_faults(const ControlCall& call) {
  std::lock_guard lock(mutex_);
  if (call.method == "DELETE") {
    faults_.clear();
    return ok(json::Value::object());
  }
  if (call.method != "POST") return bad("faults are added with POST and cleared with DELETE");
  auto fault = Fault::from_json(call.body);
  if (!fault) return bad(fault.error().message);
  faults_.push_back(std::move(*fault));
  // The number is the list's length after adding, not an id: a fault added behind two still listed
  // answers 3.
  return ok({{"queued", faults_.size()}});
}

// Adds a hold, or, with an id in the path, reads, awaits or releases it. The state is shared under
// mutex_, and changed_ wakes those who wait for it to change.
Relay::Reply Relay::control_holds(const ControlCall& call) {
  if (call.path == "/control/holds") {
    if (call.method != "POST") return bad("holds are added with POST");
    auto path = text_of(call.body, "path");
    if (!path) return bad("a hold needs a path");
    std::optional<std::uint64_t> actor;
    if (call.body.contains("actor")) {
      auto v = json::read_i64(call.body["actor"]);
      if (!v) return bad(v.error().message);
      actor = static_cast<std::uint64_t>(*v);
    }
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_hold_++;
    holds_[id] = Hold{text_of(call.body, "method").value_or("*"), *path, actor};
    return ok({{"id", id}});
  }
  // Cannot start past the end: the path begins with "/control/holds" and is longer than that, so
  // it has at least the 15 characters cut here. "/control/holds/7/release" leaves "7/release", and
  // then "7" once the suffix is off.
  std::string_view rest = call.path.substr(std::string_view("/control/holds/").size());
  const bool release = rest.ends_with("/release");
  if (release) rest.remove_suffix(std::string_view("/release").size());
  auto id = parse_id(rest);
  std::unique_lock lock(mutex_);
  // An id that does not parse is treated as an unknown one, so both end in the 404.
  auto it = id ? holds_.find(*id) : holds_.end();
  if (it == holds_.end()) return refused(404, "no such hold");
  Hold& hold = it->second;
  if (call.method == "POST" && release) {
    // Set whatever the state was, so a hold can be released while still armed, and releasing it
    // again does no more. All sleepers are woken because each has to test its own condition.
    hold.state = Hold::State::Released;
    changed_.notify_all();
  } else if (call.method == "GET" && call.target.ends_with("?wait=held")) {
    // The wait gives up the mutex while it sleeps, so another request can change the hold
    // meanwhile. Shutdown or the time limit ends it too, so the answer may still be "armed" and
    // the caller has to read the state.
    changed_.wait_for(lock, kHoldWaitLimit, [&] { return stopping_ || hold.state != Hold::State::Armed; });
  } else if (call.method != "GET") {
    return bad("unknown hold request");
  }
  // Indexed by the enum's number, so the names must keep the order of the values in Hold::State.
  static constexpr std::array<std::string_view, 3> kStates{"armed", "held", "released"};
  return ok({{"state", kStates[static_cast<std::size_t>(hold.state)]}});
}

Relay::Reply Relay::control_clock(const ControlCall& call) {
  // The member present picks the mode: "fixed" wins when both are sent, and with neither, as with
  // an empty body, the clock goes back to real time. Any other method only reads, and {"offset":
  // 60} answers a time one minute ahead.
  if (call.method == "PUT") {
    const json::Value& body = call.body;
    if (body.contains("fixed") || body.contains("offset")) {
      const bool fixed = body.contains("fixed");
      auto v = json::read_i64(body[fixed ? "fixed" : "offset"]);
      if (!v) return bad(v.error().message);
      fixed ? clock_.set_fixed(*v) : clock_.set_offset(*v);
    } else {
      clock_.set_real();
    }
  }
  return ok({{"now", clock_.now()}});
}

Relay::Reply Relay::control_accounts(const ControlCall& call) {
  if (call.method != "POST") return bad("accounts and sessions are created with POST");
  const json::Value& body = call.body;
  if (call.path == "/control/accounts") {
    NewAccount account;
    auto email = text_of(body, "email");
    if (!email) return bad("an account needs an email");
    account.email = *email;
    account.auth_hash = text_of(body, "auth_hash").value_or(std::string(64, '0'));
    account.verifier = text_of(body, "verifier").value_or("");
    if (body.contains("verified")) {
      auto v = json::read_bool(body["verified"]);
      if (!v) return bad(v.error().message);
      account.verified = *v;
    }
    auto created = store_->create_account(account);
    // The input has been accepted by now, so a failure is the store's own and is answered 500
    // rather than 400.
    if (!created) return refused(500, created.error().message());
    return ok(*created);
  }
  if (!body.contains("account") || !body.contains("actor")) return bad("a session needs an account and an actor");
  auto account = json::read_i64(body["account"]);
  auto actor = json::read_u64(body["actor"]);
  if (!account || !actor) return bad("account and actor must be integers");
  auto session = store_->issue_session(*account, *actor, text_of(body, "label"));
  if (!session) return refused(500, session.error().message());
  return ok({{"account", session->account},
             {"actor", session->actor},
             {"access_token", session->access_token},
             {"refresh_token", session->refresh_token},
             {"access_expires_at", session->access_expires_at},
             {"refresh_expires_at", session->refresh_expires_at}});
}

// The table name goes to the store just as the path gives it; an error the store returns comes
// back as a 400 with its message.
Relay::Reply Relay::control_rows(const ControlCall& call) {
  const std::string_view table = call.path.substr(std::string_view("/control/rows/").size());
  if (call.method == "GET") {
    auto rows = store_->rows(table);
    if (!rows) return bad(rows.error().message());
    return ok({{"rows", std::move(*rows)}});
  }
  if (call.method == "PATCH") {
    // A "where" or "set" left out is passed on as an empty object and not refused here.
    auto changed = store_->update_rows(table, call.body.value("where", json::Value::object()),
                                       call.body.value("set", json::Value::object()));
    if (!changed) return bad(changed.error().message());
    return ok({{"changed", *changed}});
  }
  return bad("rows are read with GET and changed with PATCH");
}

}  // namespace tovel::test_relay
