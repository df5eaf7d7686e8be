// tovel-invoke: runs JSON lines of command calls against the environment's configuration and data
// (TOVEL_CONFIG, TOVEL_DATA, TOVEL_STATE, HOME) with the program's managed state and no window.
//
//   in:  {"cmd": <name>, "args": <object>}            one per line
//   out: {"cmd": <name>, "ok": true|false, "reply": <value>}
//        {"cmd": <name>, "ok": true, "reply_base64": <text>}   for a reply of raw bytes
//        {"event": <name>, "payload": <value>}        for events emitted meanwhile
//
// Standard output carries only those lines, so the program's log goes nowhere unless
// TOVEL_DEBUG_LOG names a file: the log's lines (filtered by TOVEL_LOG, the program's defaults
// when that is unset) are then appended there, so a test can read what a child warned about.
//
// The arguments are read as the window's command door reads a call's body: the same strict reader
// and limits, so a call the window refuses is refused here with the same words.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/managed_state.hpp"
#include "app/run_events.hpp"
#include "app/setup_step.hpp"
#include "app/version.hpp"
#include "kernel/command/call_arguments.hpp"
#include "kernel/command/command.hpp"
#include "kernel/json/strict_json.hpp"
#include "kernel/log/log_setup.hpp"
#include "kernel/log/log_sinks.hpp"

namespace {

std::mutex out_mutex;

void print_line(const tovel::Json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump(-1, ' ', false, tovel::Json::error_handler_t::replace) << '\n' << std::flush;
}

class PrintingSink : public tovel::EventSink {
 public:
  void emit(std::string_view event, const tovel::Json& payload) override {
    tovel::Json line;
    line["event"] = event;
    line["payload"] = payload;
    print_line(line);
  }
};

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

tovel::Json result_line(const tovel::Json& cmd, bool ok, tovel::Json reply) {
  tovel::Json line;
  line["cmd"] = cmd;
  line["ok"] = ok;
  if (reply.is_binary()) {
    line["reply_base64"] = base64(reply.get_binary());
  } else {
    line["reply"] = std::move(reply);
  }
  return line;
}

constexpr std::size_t kNone = std::string_view::npos;

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// One past the closing quote of the string opening at s[i], or kNone.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// One past the end of the value starting at s[i], or kNone. Containers are skipped by counting
// brackets outside strings, without recursion, whatever their depth; the value is not checked.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return kNone;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        if (i == kNone) return kNone;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return kNone;
  }
  std::size_t end = i;
  while (end < s.size() && std::string_view(",}] \t\r\n").find(s[end]) == kNone) ++end;
  return end == i ? kNone : end;
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Where the value of the request's top-level "args" member lies in the line, so that exactly
// those bytes are read as a call's body is; none when the line has no such member or is not an
// object the scan can follow (the strict reading of the line then says why).
std::optional<Span> args_span(std::string_view line) {
  std::size_t i = skip_space(line, 0);
  if (i >= line.size() || line[i] != '{') return std::nullopt;
  i = skip_space(line, i + 1);
  while (i < line.size() && line[i] == '"') {
    const std::size_t key_end = skip_string(line, i);
    if (key_end == kNone) return std::nullopt;
    auto key = tovel::json::parse(line.substr(i, key_end - i));
    i = skip_space(line, key_end);
    if (i >= line.size() || line[i] != ':') return std::nullopt;
    const std::size_t value_begin = skip_space(line, i + 1);
    const std::size_t value_end = skip_value(line, value_begin);
    if (value_end == kNone) return std::nullopt;
    if (key && key->is_string() && key->get_ref<const std::string&>() == "args") return Span{value_begin, value_end};
    i = skip_space(line, value_end);
    if (i >= line.size() || line[i] != ',') return std::nullopt;
    i = skip_space(line, i + 1);
  }
  return std::nullopt;
}

struct Request {
  std::string cmd;
  tovel::Json cmd_value;  // as written, for the answer
  std::expected<tovel::Json, std::string> args;
};

constexpr std::string_view kInvalidLine = "invalid request line: expected {\"cmd\": <name>, \"args\": <object>}";

// The request of one line: its envelope read strictly, and its arguments read as the command door
// reads a body of that size. Nothing when the envelope itself is not a request.
std::optional<Request> read_request(std::string_view line, const tovel::CommandTable& table) {
  const std::optional<Span> span = args_span(line);
  std::string envelope_text(line);
  if (span) envelope_text.replace(span->begin, span->end - span->begin, "null");
  auto envelope = tovel::json::parse(envelope_text);
  if (!envelope || !envelope->is_object() || !envelope->contains("cmd") || !(*envelope)["cmd"].is_string()) {
    return std::nullopt;
  }
  Request request;
  request.cmd_value = (*envelope)["cmd"];
  request.cmd = request.cmd_value.get<std::string>();
  const std::string_view body = span ? line.substr(span->begin, span->end - span->begin) : std::string_view();
  if (const std::size_t limit = tovel::ipc_body_limit(table, request.cmd); body.size() > limit) {
    request.args = std::unexpected(tovel::body_too_large_text(request.cmd, limit));
  } else {
    request.args = tovel::read_call_arguments(body);
  }
  return request;
}

// The log switched on by TOVEL_DEBUG_LOG (see the head of this file); a file that cannot be
// opened is said once on standard error and the run goes on without a log.
void open_trace_log() {
  const char* path = std::getenv("TOVEL_DEBUG_LOG");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "tovel-invoke: the debug log " << path << " could not be opened\n";
    return;
  }
  const char* filter = std::getenv("TOVEL_LOG");
  // The descriptor stays open for the life of the process, as the logger does.
  tovel::log::install(std::make_shared<tovel::log::Logger>(
      tovel::log::Filter::from_env_value(filter ? std::optional<std::string>(filter) : std::nullopt),
      std::vector<std::shared_ptr<tovel::log::Sink>>{std::make_shared<tovel::log::FdSink>(fd, false)}));
}

}  // namespace

int main() {
  using namespace tovel;
  open_trace_log();
  auto app = std::make_unique<AppHandle>(std::string(app::app_version()), std::make_shared<PrintingSink>());
  app::register_managed_state(*app, app::process_environment());
  // The same setup step as the program: a running copy of Tovel on the same data keeps the lock,
  // and this tool then refuses to touch the notes.
  app::SetupOptions options;
#ifdef TOVEL_INVOKE_UPDATE_CHECKS
  // The test build of the updater asks its loopback release server at once, as the program does.
  options.start_update_checks = true;
#endif
  auto setup = app::setup_app(*app, nullptr, options);
  if (!setup || setup->refused) {
    std::cerr << "tovel-invoke: " << (setup ? setup->dialog_body : setup.error().message()) << '\n';
    return 1;
  }
  const auto table = app::build_command_table();
  const app::Dispatcher dispatcher(table);

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = read_request(text, *table);
    if (!request) {
      print_line(result_line(nullptr, false, std::string(kInvalidLine)));
      continue;
    }
    if (!request->args) {
      print_line(result_line(request->cmd_value, false, std::move(request->args.error())));
      continue;
    }
    auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = answer->get_future();
    Invocation inv;
    inv.name = request->cmd;
    inv.payload = std::move(*request->args);
    inv.app = app.get();
    inv.reply = ReplyHandle([answer](bool ok, Json value) { answer->set_value({ok, std::move(value)}); });
    if (!dispatcher.dispatch_command(std::move(inv))) {
      print_line(result_line(request->cmd_value, false, app::not_found_text(request->cmd)));
      continue;
    }
    auto [ok, reply] = future.get();
    print_line(result_line(request->cmd_value, ok, std::move(reply)));
  }
  // The program's own exit steps before its states go: the watcher's threads stop first, since a
  // batch still running at teardown would write the vault's cache through freed states and could
  // crash in the middle of a commit.
  app::handle_run_event(*app, app::Exiting{}, nullptr);
  app->runtime().wait_idle();
  return 0;
}
