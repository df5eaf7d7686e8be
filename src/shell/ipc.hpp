// Reading an IPC call from the web view: "ipc://localhost/<command>" with a POST body.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

struct IpcReplyBody {
  std::string content_type;
  std::string body;
};

// A reply of raw bytes (a JSON binary value) goes out as "application/octet-stream" with exactly
// those bytes; any other reply as JSON text.
IpcReplyBody ipc_reply_body(const Json& value);

}  // namespace tovel::shell
