#include "shell/ipc.hpp"

#include <glib.h>

#include "kernel/json/strict_json.hpp"

namespace tovel::shell {

std::expected<IpcCall, std::string> parse_ipc_call(std::string_view uri, std::string_view content_type,
                                                   std::string_view body) {
  constexpr std::string_view kPrefix = "ipc://localhost/";
  if (!uri.starts_with(kPrefix)) return std::unexpected("not an IPC address");
  std::string_view path = uri.substr(kPrefix.size());
  const auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  const std::string escaped(path);
  char* decoded = g_uri_unescape_string(escaped.c_str(), nullptr);
  if (!decoded) return std::unexpected("the command name is not valid");
  IpcCall call;
  call.command = decoded;
  g_free(decoded);
  if (call.command.empty()) return std::unexpected("no command named");
  if (content_type.starts_with("application/octet-stream")) {
    call.payload = RawBody{std::vector<std::uint8_t>(body.begin(), body.end())};
    return call;
  }
  if (body.empty()) {
    call.payload = Json::object();
    return call;
  }
  auto value = json::parse(body);
  if (!value) {
    // The parser quotes the bytes it stopped at, which need not be UTF-8; the refusal goes back to the
    // page as JSON text.
    gchar* valid = g_utf8_make_valid(value.error().message.data(), static_cast<gssize>(value.error().message.size()));
    std::string message = "the call's arguments are not JSON: " + std::string(valid);
    g_free(valid);
    return std::unexpected(std::move(message));
  }
  call.payload = std::move(*value);
  return call;
}

IpcReplyBody ipc_reply_body(const Json& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    return {"application/octet-stream", std::string(bytes.begin(), bytes.end())};
  }
  return {"application/json", value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace tovel::shell
