#include "support/relay/relay.hpp"

#include <charconv>
#include <chrono>
#include <string_view>

#include "support/relay/random_hex.hpp"

namespace tovel::test_relay {

namespace {

// The relay client refuses a response head over 64 KiB; the relay reads request heads up to the same.
constexpr std::size_t kHeadLimit = 64 * 1024;
// How long an early answer waits for the client to stop sending before the socket goes.
constexpr auto kLingerLimit = std::chrono::milliseconds(2000);
// The longest a control request waits for a request to be held.
constexpr auto kHoldWaitLimit = std::chrono::seconds(30);

std::string json_text(const json::Value& value) { return value.dump(); }

json::Value error_body(std::string_view text) {
  json::Value out = json::Value::object();
  out["error"] = text;
  return out;
}

// Closes after an early answer the way servers do: stop sending, read and drop what the client
// still sends for a while, then close, so that the answer is not lost to a reset.
void linger_close(Socket& socket) {
  socket.shutdown_write();
  const auto until = std::chrono::steady_clock::now() + kLingerLimit;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (socket.read_some(1 << 20, left).empty()) break;
  }
  socket.close();
}

json::ReadResult<Headers> headers_from_json(const json::Value& value) {
  Headers out;
  if (value.is_object()) {  // names in the order written
    for (const auto& [name, v] : value.items()) {
      auto text = json::read_string(v);
      if (!text) return std::unexpected(text.error());
      out.push_back({name, std::move(*text)});
    }
    return out;
  }
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "headers as a map or [name, value] pairs"));
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2) return std::unexpected(json::invalid_type(pair, "a [name, value] pair"));
    auto name = json::read_string(pair[0]);
    if (!name) return std::unexpected(name.error());
    auto text = json::read_string(pair[1]);
    if (!text) return std::unexpected(text.error());
    out.push_back({std::move(*name), std::move(*text)});
  }
  return out;
}

json::Value headers_to_json(const Headers& headers) {
  json::Value out = json::Value::array();
  for (const auto& h : headers) out.push_back(json::Value::array({h.name, h.value}));
  return out;
}

std::optional<std::uint64_t> parse_id(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> bearer_token(const Request& request) {
  auto value = request.header("authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

}  // namespace

Headers relay_answer_headers(const std::optional<std::string>& version, const std::optional<std::string>& traceparent) {
  Headers out;
  if (version) out.push_back({"tovel-relay", *version});
  out.push_back({"traceparent", traceparent ? *traceparent : "00-" + random_hex(16) + "-" + random_hex(8) + "-01"});
  return out;
}

json::ReadResult<Fault> Fault::from_json(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a fault object"));
  Fault fault;
  static constexpr std::array<std::string_view, 7> kKinds{"answer", "redirect", "cut", "early", "stall", "long_head", "drop"};
  for (const auto& [key, v] : value.items()) {
    if (key == "method" || key == "path" || key == "body" || key == "location") {
      auto text = json::read_string(v);
      if (!text) return std::unexpected(text.error());
      if (key == "method") fault.method = std::move(*text);
      if (key == "path") fault.path = std::move(*text);
      if (key == "body") fault.body = std::move(*text);
      if (key == "location") fault.location = std::move(*text);
    } else if (key == "kind") {
      auto text = json::read_string(v);
      if (!text) return std::unexpected(text.error());
      auto it = std::find(kKinds.begin(), kKinds.end(), *text);
      if (it == kKinds.end()) return std::unexpected(json::unknown_variant(*text, kKinds));
      fault.kind = static_cast<Kind>(it - kKinds.begin());
    } else if (key == "status") {
      auto n = json::read_unsigned(v, 999, "status");
      if (!n) return std::unexpected(n.error());
      fault.status = static_cast<int>(*n);
    } else if (key == "headers") {
      auto h = headers_from_json(v);
      if (!h) return std::unexpected(h.error());
      fault.headers = std::move(*h);
    } else if (key == "relay" || key == "traceparent") {
      std::optional<std::string> text;
      if (!v.is_null()) {
        auto t = json::read_string(v);
        if (!t) return std::unexpected(t.error());
        text = std::move(*t);
      }
      (key == "relay" ? fault.relay_version : fault.traceparent) = std::move(text);
    } else if (key == "cut_after" || key == "stall_ms" || key == "head_bytes") {
      auto n = json::read_unsigned(v, 1u << 30, "a count");
      if (!n) return std::unexpected(n.error());
      if (key == "cut_after") fault.cut_after = *n;
      if (key == "stall_ms") fault.stall_ms = static_cast<std::int64_t>(*n);
      if (key == "head_bytes") fault.head_bytes = *n;
    } else {
      return std::unexpected(json::invalid_value(key, "a fault member"));
    }
  }
  if (fault.path.empty()) return std::unexpected(json::missing_field("path"));
  if (fault.kind == Kind::Redirect && !value.contains("status")) fault.status = 302;
  return fault;
}

bool Fault::matches(std::string_view m, std::string_view p) const {
  if (method != "*" && method != m) return false;
  if (path.ends_with('*')) return p.starts_with(std::string_view(path).substr(0, path.size() - 1));
  return p == path;
}

Result<std::unique_ptr<Relay>> Relay::start(const std::filesystem::path& db) {
  std::unique_ptr<Relay> relay(new Relay());
  auto store = RelayStore::open(db, relay->clock_);
  if (!store) return std::unexpected(std::move(store.error()));
  relay->store_ = std::move(*store);
  Relay* self = relay.get();
  relay->public_ = LoopbackServer::start([self](Socket& s, std::uint64_t id) { self->serve_public(s, id); });
  relay->control_ = LoopbackServer::start([self](Socket& s, std::uint64_t id) { self->serve_control(s, id); });
  if (!relay->public_ || !relay->control_) return std::unexpected(AppError::sync("no loopback port could be bound"));
  return relay;
}

Relay::~Relay() { stop(); }

void Relay::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (public_) public_->stop();
  if (control_) control_->stop();
}

std::optional<Fault> Relay::take_fault(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->matches(method, path)) {
      Fault fault = std::move(*it);
      faults_.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

void Relay::log_request(const Request& request, std::uint64_t connection) {
  LoggedRequest entry{request.method, request.target, request.headers, request.body, request.body_read, connection, {}};
  if (auto token = bearer_token(request)) entry.actor = store_->actor_of_access_token(*token);
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(entry));
}

void Relay::wait_if_held(const Request& request) {
  std::unique_lock lock(mutex_);
  for (auto& [id, hold] : holds_) {
    if (hold.state != Hold::State::Armed) continue;
    if (!Fault{.method = hold.method, .path = hold.path}.matches(request.method, request.path())) continue;
    hold.state = Hold::State::Held;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || hold.state == Hold::State::Released; });
    return;
  }
}

bool Relay::pause(std::int64_t ms) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void Relay::serve_public(Socket& socket, std::uint64_t connection) {
  for (;;) {
    auto request = read_request_head(socket, kHeadLimit);
    if (!request) return;
    auto fault = take_fault(request->method, request->path());
    if (fault && fault->kind == Fault::Kind::Early) {
      log_request(*request, connection);
      Headers headers = relay_answer_headers(fault->relay_version, fault->traceparent);
      headers.insert(headers.end(), fault->headers.begin(), fault->headers.end());
      headers.push_back({"content-length", std::to_string(fault->body.size())});
      headers.push_back({"connection", "close"});
      socket.write_all(format_answer(fault->status, headers, fault->body));
      linger_close(socket);
      return;
    }
    // A client that asked to be told before it sends a large body waits for this.
    if (auto expect = request->header("expect"); expect && iequals(*expect, "100-continue")) {
      if (!socket.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    if (!read_request_body(socket, *request)) return;
    log_request(*request, connection);
    wait_if_held(*request);
    if (fault && !answer_with_fault(socket, *request, *fault)) return;
    if (!fault || fault->kind == Fault::Kind::Stall) {
      Reply reply = handle(*request);
      Headers headers = relay_answer_headers();
      headers.insert(headers.end(), reply.headers.begin(), reply.headers.end());
      headers.push_back({"content-length", std::to_string(reply.body.size())});
      if (request->wants_close()) headers.push_back({"connection", "close"});
      if (!socket.write_all(format_answer(reply.status, headers, reply.body))) return;
    }
    if (request->wants_close()) return;
  }
}

bool Relay::answer_with_fault(Socket& socket, const Request& request, const Fault& fault) {
  using Kind = Fault::Kind;
  if (fault.kind == Kind::Drop) return false;
  if (fault.kind == Kind::Stall) return pause(fault.stall_ms);
  Reply reply;
  if (fault.kind == Kind::LongHead) {
    reply = handle(request);
  } else {
    reply = {fault.status, {}, fault.body};
  }
  Headers headers = relay_answer_headers(fault.relay_version, fault.traceparent);
  headers.insert(headers.end(), reply.headers.begin(), reply.headers.end());
  headers.insert(headers.end(), fault.headers.begin(), fault.headers.end());
  if (fault.kind == Kind::Redirect) headers.push_back({"location", fault.location});
  headers.push_back({"content-length", std::to_string(reply.body.size())});
  if (fault.kind == Kind::LongHead) {
    const std::size_t head = format_answer(reply.status, headers, "").size();
    const std::size_t line = std::string_view("x-padding: \r\n").size();
    if (fault.head_bytes > head + line) headers.push_back({"x-padding", std::string(fault.head_bytes - head - line, 'a')});
  }
  std::string bytes = format_answer(reply.status, headers, reply.body);
  if (fault.kind == Kind::Cut) {
    bytes.resize(bytes.size() - reply.body.size() + std::min(fault.cut_after, reply.body.size()));
    socket.write_all(bytes);
    return false;
  }
  return socket.write_all(bytes);
}

Relay::Reply Relay::handle(const Request& request) {
  const std::string_view path = request.path();
  if (path == "/health") {
    if (request.method != "GET") return {405, {{"content-type", "application/json"}}, json_text(error_body("method not allowed"))};
    return {200, {{"content-type", "application/json"}}, R"({"status":"ok"})"};
  }
  return {404, {{"content-type", "application/json"}}, json_text(error_body("no such endpoint"))};
}

void Relay::serve_control(Socket& socket, std::uint64_t) {
  for (;;) {
    auto request = read_request_head(socket, kHeadLimit);
    if (!request || !read_request_body(socket, *request)) return;
    Reply reply = control(*request);
    Headers headers{{"content-type", "application/json"}, {"content-length", std::to_string(reply.body.size())}};
    if (!socket.write_all(format_answer(reply.status, headers, reply.body))) return;
    if (request->wants_close()) return;
  }
}

Relay::Reply Relay::control(const Request& request) {
  auto bad = [](std::string_view text) { return Reply{400, {}, json_text(error_body(text))}; };
  auto ok = [](const json::Value& body) { return Reply{200, {}, json_text(body)}; };
  auto failed = [](const AppError& e) { return Reply{500, {}, json_text(error_body(e.message()))}; };
  const std::string_view path = request.path();
  const std::string& method = request.method;
  json::Value body = json::Value::object();
  if (!request.body.empty()) {
    auto parsed = json::parse(request.body);
    if (!parsed) return bad(parsed.error().message);
    body = std::move(*parsed);
  }
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    if (!body.is_object() || !body.contains(key)) return std::nullopt;
    auto t = json::read_string(body[std::string(key)]);
    return t ? std::optional(*t) : std::nullopt;
  };

  if (method == "GET" && path == "/control/log") {
    json::Value out = json::Value::array();
    std::lock_guard lock(mutex_);
    for (const auto& e : log_) {
      json::Value entry = json::Value::object();
      entry["method"] = e.method;
      entry["target"] = e.target;
      entry["headers"] = headers_to_json(e.headers);
      entry["body_hex"] = to_hex(e.body);
      entry["body_read"] = e.body_read;
      entry["connection"] = e.connection;
      entry["actor"] = e.actor ? json::Value(*e.actor) : json::Value(nullptr);
      out.push_back(std::move(entry));
    }
    return ok({{"requests", std::move(out)}});
  }
  if (method == "POST" && path == "/control/faults") {
    auto fault = Fault::from_json(body);
    if (!fault) return bad(fault.error().message);
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(*fault));
    return ok({{"queued", faults_.size()}});
  }
  if (method == "DELETE" && path == "/control/faults") {
    std::lock_guard lock(mutex_);
    faults_.clear();
    return ok(json::Value::object());
  }
  if (method == "POST" && path == "/control/holds") {
    auto m = text_of("method");
    auto p = text_of("path");
    if (!p) return bad("a hold needs a path");
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_hold_++;
    holds_[id] = Hold{m.value_or("*"), *p};
    return ok({{"id", id}});
  }
  if (path.starts_with("/control/holds/")) {
    std::string_view rest = path.substr(std::string_view("/control/holds/").size());
    const bool release = rest.ends_with("/release");
    if (release) rest.remove_suffix(std::string_view("/release").size());
    auto id = parse_id(rest);
    std::unique_lock lock(mutex_);
    auto it = id ? holds_.find(*id) : holds_.end();
    if (it == holds_.end()) return Reply{404, {}, json_text(error_body("no such hold"))};
    if (method == "POST" && release) {
      it->second.state = Hold::State::Released;
      changed_.notify_all();
    } else if (method == "GET" && request.target.ends_with("?wait=held")) {
      changed_.wait_for(lock, kHoldWaitLimit,
                        [&] { return stopping_ || it->second.state != Hold::State::Armed; });
    } else if (method != "GET") {
      return bad("unknown hold request");
    }
    static constexpr std::array<std::string_view, 3> kStates{"armed", "held", "released"};
    return ok({{"state", kStates[static_cast<std::size_t>(it->second.state)]}});
  }
  if (path == "/control/clock") {
    if (method == "PUT") {
      if (body.contains("fixed")) {
        auto v = json::read_i64(body["fixed"]);
        if (!v) return bad(v.error().message);
        clock_.set_fixed(*v);
      } else if (body.contains("offset")) {
        auto v = json::read_i64(body["offset"]);
        if (!v) return bad(v.error().message);
        clock_.set_offset(*v);
      } else {
        clock_.set_real();
      }
    }
    return ok({{"now", clock_.now()}});
  }
  if (method == "POST" && path == "/control/accounts") {
    NewAccount account;
    auto email = text_of("email");
    if (!email) return bad("an account needs an email");
    account.email = *email;
    account.auth_hash = text_of("auth_hash").value_or(std::string(64, '0'));
    account.verifier = text_of("verifier").value_or("");
    if (body.contains("verified")) {
      auto v = json::read_bool(body["verified"]);
      if (!v) return bad(v.error().message);
      account.verified = *v;
    }
    auto created = store_->create_account(account);
    if (!created) return failed(created.error());
    return ok(*created);
  }
  if (method == "POST" && path == "/control/sessions") {
    if (!body.contains("account") || !body.contains("actor")) return bad("a session needs an account and an actor");
    auto account = json::read_i64(body["account"]);
    auto actor = json::read_u64(body["actor"]);
    if (!account || !actor) return bad("account and actor must be integers");
    auto session = store_->issue_session(*account, *actor, text_of("label"));
    if (!session) return failed(session.error());
    return ok({{"account", session->account},
               {"actor", session->actor},
               {"access_token", session->access_token},
               {"refresh_token", session->refresh_token},
               {"access_expires_at", session->access_expires_at},
               {"refresh_expires_at", session->refresh_expires_at}});
  }
  if (path.starts_with("/control/rows/")) {
    const std::string_view table = path.substr(std::string_view("/control/rows/").size());
    if (method == "GET") {
      auto rows = store_->rows(table);
      if (!rows) return bad(rows.error().message());
      return ok({{"rows", std::move(*rows)}});
    }
    if (method == "PATCH") {
      auto changed = store_->update_rows(table, body.value("where", json::Value::object()),
                                         body.value("set", json::Value::object()));
      if (!changed) return bad(changed.error().message());
      return ok({{"changed", *changed}});
    }
  }
  return Reply{404, {}, json_text(error_body("no such control request"))};
}

}  // namespace tovel::test_relay
