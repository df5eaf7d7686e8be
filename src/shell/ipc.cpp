/*
 * Turns bridge requests into calls, judges who may make them, and encodes the replies. The
 * functions share no state: check_ipc_request() gives a verdict from the request's facts,
 * parse_ipc_call() reads address and body, and ipc_reply_body() picks one of three formats for the
 * result.
 */
#include "shell/ipc.hpp"

#include <glib.h>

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
  // GLib answers null for a malformed escape, and also for "%00", which a C string could not hold.
  if (!decoded) return std::unexpected("the command name is not valid");
  IpcCall call;
  call.command = decoded;
  g_free(decoded);
  if (call.command.empty()) return std::unexpected("no command named");
  // Matched as a prefix so that parameters after the type, such as "; charset=…", do not matter.
  if (content_type.starts_with("application/octet-stream")) {
    call.payload = RawBody{std::vector<std::uint8_t>(body.begin(), body.end())};
    return call;
  }
  auto value = read_call_arguments(body);
  if (!value) return std::unexpected(std::move(value.error()));
  call.payload = std::move(*value);
  return call;
}

IpcVerdict check_ipc_request(const IpcRequestFacts& facts) {
  const bool preflight = facts.method == "OPTIONS";
  // The method is judged first, so a wrong one gets 405 whatever its origin.
  if (facts.method != "POST" && !preflight) {
    return {IpcVerdict::Kind::Refuse, 405, "Method Not Allowed",
            "the bridge takes POST only, not " + std::string(facts.method.substr(0, 16))};
  }
  // A missing Origin header passes here; the page check below still applies to it.
  if (facts.origin && *facts.origin != kAppOrigin) {
    return {IpcVerdict::Kind::Refuse, 403, "Forbidden", "the call came from another origin"};
  }
  const std::string own_page = std::string(kAppOrigin) + "/";
  if (!facts.from_main_view || !(facts.page_uri == kAppOrigin || facts.page_uri.starts_with(own_page))) {
    return {IpcVerdict::Kind::Refuse, 403, "Forbidden", "the call did not come from the program's page"};
  }
  if (preflight) return {IpcVerdict::Kind::Preflight, 204, "No Content", ""};
  return {IpcVerdict::Kind::Call, 200, "OK", ""};
}

std::vector<std::pair<std::string, std::string>> ipc_response_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
          {"Access-Control-Allow-Methods", "POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Vary", "Origin"}};
}

namespace {

// The object's longest text member that may go out apart (valid UTF-8, so that the page decodes the
// very characters the JSON text would have held), or none.
Json::iterator text_to_send_apart(Json& value) {
  if (!value.is_object()) return value.end();
  auto longest = value.end();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() < kTextApartMin) continue;
    // Strictly greater, so of two equally long texts the first in iteration order is kept.
    if (longest == value.end() || text.size() > longest->get_ref<const std::string&>().size()) longest = it;
  }
  if (longest == value.end()) return longest;
  // Only the longest text is tested. If it is not valid, the whole object goes out as JSON, even
  // when a shorter member would have qualified.
  const auto& text = longest->get_ref<const std::string&>();
  // g_utf8_validate_len refuses a NUL byte too: such a text goes out as JSON, escaped.
  return g_utf8_validate_len(text.data(), text.size(), nullptr) ? longest : value.end();
}

}  // namespace

IpcReplyBody ipc_reply_body(Json value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    return {"application/octet-stream", std::string(bytes.begin(), bytes.end())};
  }
  const auto apart = text_to_send_apart(value);
  // The `replace` handler puts U+FFFD for invalid UTF-8, where the default one would throw.
  if (apart == value.end()) return {"application/json", value.dump(-1, ' ', false, Json::error_handler_t::replace)};
  // Key and text are taken out before the erase, which invalidates the iterator.
  const std::string name = apart.key();
  std::string text = std::move(apart->get_ref<std::string&>());
  value.erase(apart);
  // Compact JSON escapes newlines inside strings, so the first two newlines of the body are always
  // the separators, whatever the raw text holds. {"id":7,"text":T} goes out as {"id":7}, newline,
  // "text", newline, T.
  std::string body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  body += '\n';
  body += Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
  body += '\n';
  body.reserve(body.size() + text.size());
  body += text;
  return {std::string(kTextApartType), std::move(body)};
}

}  // namespace tovel::shell
