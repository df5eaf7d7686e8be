// tovel-invoke: runs JSON lines of command calls against the environment's configuration and data
// (TOVEL_CONFIG, TOVEL_DATA, TOVEL_STATE, HOME) with the program's managed state and no window.
//
//   in:  {"cmd": <name>, "args": <object>}            one per line
//   out: {"cmd": <name>, "ok": true|false, "reply": <value>}
//        {"cmd": <name>, "ok": true, "reply_base64": <text>}   for a reply of raw bytes
//        {"event": <name>, "payload": <value>}        for events emitted meanwhile
#include <algorithm>
#include <cstdint>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/managed_state.hpp"
#include "app/setup_step.hpp"
#include "app/version.hpp"
#include "kernel/command/command.hpp"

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

}  // namespace

int main() {
  using namespace tovel;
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
  const app::Dispatcher dispatcher(app::build_command_table());

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json request = Json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      print_line(result_line(nullptr, false, "invalid request line: expected {\"cmd\": <name>, \"args\": <object>}"));
      continue;
    }
    auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = answer->get_future();
    Invocation inv;
    inv.name = request["cmd"].get<std::string>();
    inv.payload = request.contains("args") ? request["args"] : Json::object();
    inv.app = app.get();
    inv.reply = ReplyHandle([answer](bool ok, Json value) { answer->set_value({ok, std::move(value)}); });
    if (!dispatcher.dispatch_command(std::move(inv))) {
      print_line(result_line(request["cmd"], false, app::not_found_text(request["cmd"].get<std::string>())));
      continue;
    }
    auto [ok, reply] = future.get();
    print_line(result_line(request["cmd"], ok, std::move(reply)));
  }
  app->runtime().wait_idle();
  return 0;
}
