/*
 * Runs the test relay as a child process and drives it from a test. The constructor starts the
 * program and takes two ports from the first line it prints, one for the relay and one for
 * control. The helpers from create_account to set_clock_offset all go through control(), which
 * sends one request to the control port and throws unless the answer is a 200 with a JSON body.
 * stop() and kill() set stopped_, which tells the destructor that the process has been dealt with
 * and its end needs no report.
 */
#include "support/relay/test_relay.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace tovel::test_relay {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(10);

std::optional<std::uint16_t> port_after(std::string_view line, std::string_view prefix) {
  const auto at = line.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint32_t port = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + prefix.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
    port = port * 10 + static_cast<std::uint32_t>(line[i] - '0');
  }
  if (digits == 0 || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Takes lowercase digits only: "4a" becomes 4 * 16 + 10 = 74, the letter J. An odd digit at the
// end is dropped.
std::string from_hex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return out;
}

}  // namespace

std::filesystem::path test_relay_program() { return TOVEL_TEST_RELAY_PATH; }

TestRelay::TestRelay(std::filesystem::path db, std::optional<std::uint16_t> port,
                     const std::vector<std::string>& switches)
    : db_(std::move(db)) {
  std::vector<std::string> argv{test_relay_program().string(), "--db", db_.string()};
  if (port) argv.insert(argv.end(), {"--port", std::to_string(*port)});
  argv.insert(argv.end(), switches.begin(), switches.end());
  child_ = std::make_unique<ChildProcess>(argv);
  auto line = child_->read_line(kStartLimit);
  if (!line) {
    // The destructor does not run for an object whose constructor throws, so the child is ended
    // here first.
    child_->kill_now();
    throw std::runtime_error("the test relay did not start: " + child_->standard_error());
  }
  // Both ports are expected on the same line. Without a port argument the switch is left out, and
  // this line is how the test learns the port.
  auto listening = port_after(*line, "listening http://127.0.0.1:");
  auto control = port_after(*line, " control http://127.0.0.1:");
  if (!listening || !control) {
    child_->kill_now();
    throw std::runtime_error("the test relay printed no listening line: " + *line + "\n" + child_->standard_error());
  }
  port_ = *listening;
  control_port_ = *control;
}

TestRelay::~TestRelay() {
  if (stopped_) return;
  // Asked before stop(), after which the process has ended in any case. A relay that quit by
  // itself during the test is reported even if its status was 0. The report is a test failure and
  // not an exception, since throwing from a destructor would end the test program.
  const bool died_early = child_->exited();
  const int status = stop();
  if (died_early || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the test relay ended badly (status " << status << "): " << child_->standard_error();
  }
}

// Closing standard input asks the relay to end. It gets 10 seconds, then is killed and waited for
// up to 10 more. The result is a wait status, to be read with WIFEXITED and WEXITSTATUS, or -1 if
// even the killed child was not collected in time.
int TestRelay::stop() {
  stopped_ = true;
  child_->close_stdin();
  auto status = child_->wait(kStopLimit);
  if (status) return *status;
  child_->kill_now();
  return child_->wait(kStopLimit).value_or(-1);
}

// For a test that ends the relay on purpose: the destructor then returns at once and reports no
// failure.
void TestRelay::kill() {
  stopped_ = true;
  child_->kill_now();
}

std::optional<std::string> TestRelay::next_output_line(std::chrono::milliseconds limit) {
  return child_->read_line(limit);
}

json::Value TestRelay::control(std::string_view method, std::string_view target, const json::Value& body) {
  // A null body is sent as no body and without a content type, while an empty object is still sent
  // as {}.
  const std::string text = body.is_null() ? std::string() : body.dump();
  Headers headers;
  if (!text.empty()) headers.push_back({"content-type", "application/json"});
  Answer answer = exchange(control_port_, method, target, headers, text);
  if (!answer.got_status || answer.status != 200) {
    throw std::runtime_error("control request " + std::string(method) + " " + std::string(target) + " failed (" +
                             std::to_string(answer.status) + "): " + answer.body + "\n" + child_->standard_error());
  }
  auto parsed = json::parse(answer.body);
  if (!parsed) throw std::runtime_error("control reply is not JSON: " + answer.body);
  return std::move(*parsed);
}

RelayAccount TestRelay::create_account(std::string_view email, bool verified) {
  auto reply = control("POST", "/control/accounts", {{"email", email}, {"verified", verified}});
  return {reply["id"].get<std::int64_t>(), reply["account_instance"].get<std::string>()};
}

RelaySession TestRelay::issue_session(std::int64_t account, std::uint64_t actor, std::string_view label) {
  auto reply = control("POST", "/control/sessions", {{"account", account}, {"actor", actor}, {"label", label}});
  return {reply["account"].get<std::int64_t>(), reply["actor"].get<std::uint64_t>(),
          reply["access_token"].get<std::string>(),
          reply["refresh_token"].get<std::string>(), reply["access_expires_at"].get<std::int64_t>(),
          reply["refresh_expires_at"].get<std::int64_t>()};
}

// The subscript refers into a temporary reply, so the rows are returned by value; a reference
// would outlive them.
json::Value TestRelay::rows(std::string_view table) {
  return control("GET", "/control/rows/" + std::string(table))["rows"];
}

std::int64_t TestRelay::update_rows(std::string_view table, const json::Value& where, const json::Value& set) {
  return control("PATCH", "/control/rows/" + std::string(table), {{"where", where}, {"set", set}})["changed"]
      .get<std::int64_t>();
}

std::vector<LogEntry> TestRelay::log() {
  std::vector<LogEntry> out;
  // The reply is kept in a variable because the loop runs over a part of it, which must live until
  // the loop ends.
  const json::Value reply = control("GET", "/control/log");
  for (const auto& e : reply["requests"]) {
    LogEntry entry;
    entry.method = e["method"].get<std::string>();
    entry.target = e["target"].get<std::string>();
    for (const auto& h : e["headers"]) entry.headers.push_back({h[0].get<std::string>(), h[1].get<std::string>()});
    entry.body = from_hex(e["body_hex"].get<std::string>());
    entry.connection = e["connection"].get<std::uint64_t>();
    // A null actor leaves the entry's actor empty.
    if (!e["actor"].is_null()) entry.actor = e["actor"].get<std::uint64_t>();
    out.push_back(std::move(entry));
  }
  return out;
}

void TestRelay::add_fault(const json::Value& fault) { control("POST", "/control/faults", fault); }

// Returns the id that wait_held and release take. Without an actor the key is left out of the
// request, not sent as null.
std::uint64_t TestRelay::hold(std::string_view method, std::string_view path, std::optional<std::uint64_t> actor) {
  json::Value body{{"method", method}, {"path", path}};
  if (actor) body["actor"] = static_cast<std::int64_t>(*actor);
  return control("POST", "/control/holds", body)["id"].get<std::uint64_t>();
}

std::string TestRelay::wait_held(std::uint64_t hold) {
  return control("GET", "/control/holds/" + std::to_string(hold) + "?wait=held")["state"].get<std::string>();
}

void TestRelay::release(std::uint64_t hold) { control("POST", "/control/holds/" + std::to_string(hold) + "/release"); }

std::int64_t TestRelay::set_clock_fixed(std::int64_t unix_secs) {
  return control("PUT", "/control/clock", {{"fixed", unix_secs}})["now"].get<std::int64_t>();
}

std::int64_t TestRelay::set_clock_offset(std::int64_t secs) {
  return control("PUT", "/control/clock", {{"offset", secs}})["now"].get<std::int64_t>();
}

}  // namespace tovel::test_relay
