#pragma once
// The test relay: the relay's public HTTP API on one loopback port, and on a second port the
// control API through which a test creates accounts and sessions, reads and changes rows, reads
// the request log (and clears it), scripts faults, sets the relay's clock and holds requests. Control requests
// are never logged and never meet a fault.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/json/strict_json.hpp"
#include "support/relay/http_wire.hpp"
#include "support/relay/loopback_server.hpp"
#include "support/relay/relay_clock.hpp"
#include "support/relay/relay_reply.hpp"
#include "support/relay/relay_store.hpp"
#include "support/relay/relay_blobs.hpp"
#include "support/relay/relay_history.hpp"
#include "support/relay/relay_sync.hpp"

namespace tovel::test_relay {

// Whether a request's method and path match a pattern: a method of "*" matches every method, and a
// path ending in "*" matches every path that starts with what comes before it.
bool request_matches(std::string_view method_pattern, std::string_view path_pattern, std::string_view method,
                     std::string_view path);

// One scripted misbehaviour, matched by method and path and used up by the first request it matches.
struct Fault {
  enum class Kind : std::uint8_t {
    Answer,    // this status, headers and body instead of the handler's answer
    Redirect,  // a 302 to `location`
    Cut,       // the body announced in full, the connection closed after `cut_after` of its bytes
    Early,     // answered before the request body is read, then the connection closed
    Stall,     // `stall_ms` before the head, then the handler's answer
    LongHead,  // the handler's answer with a head padded to `head_bytes`
    Drop,      // the connection closed with no answer
  };
  std::string method = "*";  // patterns, as `request_matches` reads them
  std::string path;
  Kind kind = Kind::Answer;
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<std::string> relay_version = "2";  // none: no tovel-relay header
  std::optional<std::string> traceparent;          // none: a fresh one
  std::size_t cut_after = 0;
  std::int64_t stall_ms = 0;
  std::size_t head_bytes = 0;
  std::string location = "http://127.0.0.1:9/moved";

  static json::ReadResult<Fault> from_json(const json::Value& value);
  bool matches(std::string_view method, std::string_view path) const;
};

struct LoggedRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  bool body_read = false;
  std::uint64_t connection = 0;
  std::optional<std::uint64_t> actor;  // the device of the session whose token the request carried
};

// The relay client refuses a response head over 64 KiB; the relay reads request heads up to the same.
inline constexpr std::size_t kRequestHeadLimit = 64 * 1024;

class Relay {
 public:
  using Reply = RelayReply;

  // The public API on `port` (0: any free one), the control API on a free port.
  static Result<std::unique_ptr<Relay>> start(const std::filesystem::path& db, std::uint16_t port = 0);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return public_->port(); }
  std::uint16_t control_port() const { return control_->port(); }
  void stop();

 private:
  struct Hold {
    std::string method;
    std::string path;
    std::optional<std::uint64_t> actor;  // only this device's requests, when set
    enum class State : std::uint8_t { Armed, Held, Released } state = State::Armed;
  };
  // A control request with its JSON body read.
  struct ControlCall {
    std::string_view method;
    std::string_view path;
    std::string_view target;
    json::Value body;
  };

  Relay() = default;
  void serve_public(Socket& socket, std::uint64_t connection);
  void serve_control(Socket& socket, std::uint64_t connection);
  std::optional<Fault> take_fault(std::string_view method, std::string_view path);
  // Logs the request; the actor its bearer token names, if any.
  std::optional<std::uint64_t> log_request(const Request& request, std::uint64_t connection);
  void wait_if_held(const Request& request, std::optional<std::uint64_t> actor);
  bool pause(std::int64_t ms);
  // Applies a fault; false when the connection is finished.
  bool answer_with_fault(Socket& socket, const Request& request, const Fault& fault);
  Reply handle(const Request& request);
  Reply control(const Request& request);
  Reply control_log();
  Reply control_faults(const ControlCall& call);
  Reply control_holds(const ControlCall& call);
  Reply control_clock(const ControlCall& call);
  Reply control_accounts(const ControlCall& call);
  Reply control_rows(const ControlCall& call);

  RelayClock clock_;
  std::unique_ptr<RelayStore> store_;
  SyncPlane sync_;
  BlobPlane blobs_;
  HistoryPlane history_;
  std::mutex mutex_;  // faults, holds, log, stopping
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Fault> faults_;
  std::map<std::uint64_t, Hold> holds_;
  std::uint64_t next_hold_ = 1;
  std::vector<LoggedRequest> log_;
  std::unique_ptr<LoopbackServer> public_;
  std::unique_ptr<LoopbackServer> control_;
};

}  // namespace tovel::test_relay
