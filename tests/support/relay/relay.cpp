#include "support/relay/relay.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "support/relay/account_endpoints.hpp"
#include "support/relay/random_hex.hpp"

namespace tovel::test_relay {

namespace {

// How long an early answer waits for the client to stop sending before the socket goes.
constexpr auto kLingerLimit = std::chrono::milliseconds(2000);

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

std::optional<std::string> bearer_token(const Request& request) {
  auto value = request.header("authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

}  // namespace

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

bool request_matches(std::string_view method_pattern, std::string_view path_pattern, std::string_view method,
                     std::string_view path) {
  if (method_pattern != "*" && method_pattern != method) return false;
  if (path_pattern.ends_with('*')) return path.starts_with(path_pattern.substr(0, path_pattern.size() - 1));
  return path == path_pattern;
}

bool Fault::matches(std::string_view m, std::string_view p) const { return request_matches(method, path, m, p); }

Result<std::unique_ptr<Relay>> Relay::start(const std::filesystem::path& db, std::uint16_t port) {
  std::unique_ptr<Relay> relay(new Relay());
  auto store = RelayStore::open(db, relay->clock_);
  if (!store) return std::unexpected(std::move(store.error()));
  relay->store_ = std::move(*store);
  if (auto attached = relay->blobs_.attach(*relay->store_); !attached) return std::unexpected(std::move(attached.error()));
  if (auto attached = relay->sync_.attach(*relay->store_, relay->blobs_); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  Relay* self = relay.get();
  relay->public_ = LoopbackServer::start([self](Socket& s, std::uint64_t id) { self->serve_public(s, id); }, port);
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

std::optional<std::uint64_t> Relay::log_request(const Request& request, std::uint64_t connection) {
  LoggedRequest entry{request.method, request.target, request.headers, request.body, request.body_read, connection, {}};
  if (auto token = bearer_token(request)) entry.actor = store_->actor_of_access_token(*token);
  const auto actor = entry.actor;
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(entry));
  return actor;
}

void Relay::wait_if_held(const Request& request, std::optional<std::uint64_t> actor) {
  std::unique_lock lock(mutex_);
  for (auto& [id, hold] : holds_) {
    if (hold.state != Hold::State::Armed) continue;
    if (!request_matches(hold.method, hold.path, request.method, request.path())) continue;
    if (hold.actor && hold.actor != actor) continue;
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
    auto request = read_request_head(socket, kRequestHeadLimit);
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
    const auto actor = log_request(*request, connection);
    wait_if_held(*request, actor);
    if (fault && !answer_with_fault(socket, *request, *fault)) return;
    if (!fault || fault->kind == Fault::Kind::Stall) {
      Reply reply = handle(*request);
      Headers headers = relay_answer_headers();
      headers.insert(headers.end(), reply.headers.begin(), reply.headers.end());
      headers.push_back({"content-length", std::to_string(spliced_size(reply.body, reply.splices))});
      if (request->wants_close()) headers.push_back({"connection", "close"});
      if (!socket.write_all(format_answer_head(reply.status, headers), reply.body, reply.splices)) return;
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
    reply.body = spliced_body(reply.body, std::exchange(reply.splices, {}));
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
    if (request.method != "GET") return json_reply(405, {{"error", "method not allowed"}});
    return json_reply(200, {{"status", "ok"}});
  }
  if (auto reply = serve_session_endpoints(*store_, clock_, request)) return std::move(*reply);
  if (auto reply = serve_device_endpoints(*store_, clock_, request)) return std::move(*reply);
  if (auto reply = serve_auth_endpoints(*store_, clock_, request)) return std::move(*reply);
  if (auto reply = serve_key_endpoints(*store_, clock_, request)) return std::move(*reply);
  if (auto reply = serve_root_endpoints(*store_, clock_, request)) return std::move(*reply);
  if (auto reply = serve_vault_endpoints(*store_, clock_, request)) return std::move(*reply);
  if (path == "/sync") {
    const auto token = bearer_token(request);
    auto answer = sync_.batch(request, token ? store_->actor_of_access_token(*token) : std::nullopt,
                              [this](const std::string& name) { return history_.holds_blob(name); },
                              [this](const std::string& name) { return history_.committed_asset(name); });
    return {answer.status, {{"content-type", "application/json"}}, std::move(answer.text), std::move(answer.splices),
            std::move(answer.spent)};
  }
  const bool history = HistoryPlane::serves(path);
  if (history || BlobPlane::serves(path)) {
    const auto token = bearer_token(request);
    if (!token || !store_->actor_of_access_token(*token)) return json_reply(401, {{"error", "unauthorized"}});
    auto answer = history ? history_.handle(request) : blobs_.handle(request);
    // /vaults/<vault>/assets/<asset>/commit that committed: the register entry is news again.
    if (history && request.method == "POST" && path.size() == 8 + 32 + 8 + 32 + 7 &&
        path.substr(40, 8) == "/assets/" && path.ends_with("/commit") && answer.status == 200 &&
        answer.body == "\"committed\"") {
      sync_.asset_bytes_landed(std::string(path.substr(8, 32)), std::string(path.substr(48, 32)));
    }
    if (!history) {
      // /vaults/<vault>/…: the page plane's slots follow the blobs stored, and a purge takes its frames.
      const std::string vault(path.substr(8, 32));
      sync_.fill_slots(vault, answer.stored);
      const auto pages = path.find("/pages/");
      if (request.method == "DELETE" && pages != std::string_view::npos &&
          sync_.purge(vault, std::string(path.substr(pages + 7, 32))) && answer.status == 404) {
        answer = {204, "", "", {}};
      }
    }
    Headers headers;
    if (!answer.content_type.empty()) headers.push_back({"content-type", answer.content_type});
    return {answer.status, std::move(headers), std::move(answer.body)};
  }
  return json_reply(404, {{"error", "no such endpoint"}});
}

}  // namespace tovel::test_relay
