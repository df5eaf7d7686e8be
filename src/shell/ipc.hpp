// Reading an IPC call from the web view: "ipc://localhost/<command>" with a POST body.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/command/call_arguments.hpp"
#include "kernel/command/command.hpp"

namespace tovel::shell {

struct IpcCall {
  std::string command;
  IpcPayload payload;
};

// The command is the percent-decoded path after the host; a body sent as
// "application/octet-stream" is a raw byte body, any other body is JSON (an empty body is {}).
std::expected<IpcCall, std::string> parse_ipc_call(std::string_view uri, std::string_view content_type,
                                                   std::string_view body);

// ---------------------------------------------------------------------------------------------
// Who may call: the bridge is the one door to every command, so it answers only the program's own
// page, and only the way that page calls.

// The origin of the program's page; the only one the bridge answers.
inline constexpr std::string_view kAppOrigin = "tovel://localhost";

struct IpcRequestFacts {
  std::string_view method;
  std::optional<std::string_view> origin;  // the Origin header, when sent
  bool from_main_view = false;             // sent by the program's own web view
  std::string_view page_uri;               // what that view shows
};

struct IpcVerdict {
  enum class Kind { Call, Preflight, Refuse } kind = Kind::Refuse;
  int status = 403;
  std::string reason;  // the HTTP reason phrase of a refusal
  std::string message;  // the refusal's text for the caller and the log
};

// POST is a call and OPTIONS its preflight; any other method is 405. A call or preflight from
// anything but the main view while it shows the program's page, or with another Origin, is 403.
IpcVerdict check_ipc_request(const IpcRequestFacts& facts);

// The headers every answer of the bridge carries: the program's own origin, never "*".
std::vector<std::pair<std::string, std::string>> ipc_response_headers();

struct IpcReplyBody {
  std::string content_type;
  std::string body;
};

// The content type of an object reply whose longest text member goes out apart from the rest: the
// JSON of the other members, a newline, the member's name as a JSON string, a newline, then the
// member's UTF-8 bytes as they are. A note's text is the bulk of its reply; sent raw it is neither
// escaped here nor parsed out of a JSON text by the page (each a copy of the whole note).
inline constexpr std::string_view kTextApartType = "application/vnd.tovel.json-text-apart";

// A text member at least this long goes out apart; a shorter one is not worth the second format.
inline constexpr std::size_t kTextApartMin = 64 * 1024;

// A reply of raw bytes (a JSON binary value) goes out as "application/octet-stream" with exactly
// those bytes; an object with a text member of at least kTextApartMin bytes of valid UTF-8 as
// kTextApartType; any other reply as JSON text.
IpcReplyBody ipc_reply_body(Json value);

}  // namespace tovel::shell
