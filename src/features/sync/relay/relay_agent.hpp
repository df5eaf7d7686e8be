// The relay's own HTTP agent over libcurl: one easy handle whose connection cache is the pool,
// HTTP/1.1, no redirects, https only unless the relay is on this device, the proxy read once when
// built, certificates checked against the roots compiled into the program, and the relay's trace
// id taken from every answer. Nothing of it is shared with the kernel's downloader.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/sync/relay/relay_request.hpp"

namespace tovel {
struct Env;
}

namespace tovel::sync {

inline constexpr std::size_t kRelayHeadLimit = 65'536;
inline constexpr std::size_t kRelayBufferBytes = 131'072;
inline constexpr std::size_t kRelayDefaultBodyCap = 1'048'576;

// The roots the relay is trusted under, as one PEM bundle.
std::string_view relay_trust_roots();

// The proxy the agent uses, read from the environment once.
struct RelayProxy {
  enum class Kind : std::uint8_t { None, Http, Socks };
  Kind kind = Kind::None;
  std::string address;
  std::string no_proxy;  // hosts reached directly, comma-separated
};
// NO_PROXY else no_proxy; the first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy that holds a usable http, https or SOCKS proxy address.
RelayProxy read_relay_proxy(const Env& env);

// Knobs for tests only; nothing in configuration reaches them.
struct RelayAgentOptions {
  std::optional<std::string> trust_pem;  // replaces the compiled-in roots
  std::vector<std::string> resolve;      // "host:port:address" entries
  // Name resolution and connecting share this limit: libcurl has no separate one for resolving.
  std::chrono::milliseconds connect_limit{10'000};
  // Sending and receiving fail after this long without progress.
  std::chrono::milliseconds progress_limit{30'000};
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct RelayHttpRequest {
  std::string method;
  std::string url;
  HttpHeaders headers;  // wiped when the request is dropped: capability values travel here
  std::optional<std::string> body;  // wiped too
  // Bytes the caller keeps alive for the call, sent when `body` is none: large parts go as slices
  // of what the caller holds, never as copies.
  std::optional<std::span<const std::uint8_t>> borrowed_body;
  bool loopback = false;
  bool fresh_connection = false;
  std::optional<std::chrono::milliseconds> call_deadline;
  // The largest body read for an answer of this status.
  std::function<std::size_t(long status)> body_cap;

  RelayHttpRequest() = default;
  RelayHttpRequest(RelayHttpRequest&&) = default;
  RelayHttpRequest& operator=(RelayHttpRequest&&) = default;
  ~RelayHttpRequest();
  void header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// A failure of the HTTP client: its code, its text, and whether re-issuing could cure it.
struct TransportFailure {
  int code = 0;
  std::string text;
  bool final = false;
};

// How reading the body ended.
enum class BodyEnd : std::uint8_t { Complete, OverCap, Cut };

struct RelayHttpAnswer {
  long status = 0;
  HttpHeaders headers;  // names in lower case
  std::string body;
  BodyEnd end = BodyEnd::Complete;
  std::optional<TransportFailure> cut;  // set when `end` is Cut

  std::optional<std::string_view> header(std::string_view name) const;
};

// Whether the retry loop may re-issue after libcurl failed with this code.
bool curl_failure_is_final(int code);

class RelayAgent {
 public:
  RelayAgent(RelayProxy proxy, RelayAgentOptions options);
  ~RelayAgent();
  RelayAgent(const RelayAgent&) = delete;
  RelayAgent& operator=(const RelayAgent&) = delete;

  // The trace id of every answer lands in this slot.
  void set_trace_slot(std::shared_ptr<RelayTraceSlot> slot) { trace_slot_ = std::move(slot); }
  const RelayProxy& proxy() const { return proxy_; }

  std::expected<RelayHttpAnswer, TransportFailure> send(const RelayHttpRequest& request);

 private:
  RelayProxy proxy_;
  RelayAgentOptions options_;
  std::shared_ptr<RelayTraceSlot> trace_slot_;
  void* handle_ = nullptr;
};

// The transport half of a relay client.
struct RelayAgentParts {
  std::string client_id;
  std::optional<std::chrono::milliseconds> call_deadline;
  std::unique_ptr<RelayAgent> agent;
  std::shared_ptr<RelayTraceSlot> trace_slot;
};

// `client_version` is the client version string; the identifier adds "; linux".
RelayAgentParts build_relay_agent(std::string_view client_version, const Env& env, RelayAgentOptions options = {});

}  // namespace tovel::sync
