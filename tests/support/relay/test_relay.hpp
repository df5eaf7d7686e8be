#pragma once
// The test side of the loopback relay: `TestRelay` starts `tovel-test-relay` as a child with its
// database in the test's temporary folder, reads its "listening" line under a deadline, gives the
// relay's address and wraps the control API. Its destructor closes the child's standard input,
// waits for it, and kills it only after a deadline; a child that died early fails the test with
// its standard error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json/strict_json.hpp"
#include "support/relay/child_process.hpp"
#include "support/relay/http_wire.hpp"
#include "support/relay/relay_store.hpp"

namespace tovel::test_relay {

struct RelayAccount {
  std::int64_t id = 0;
  std::string account_instance;
};

// A session issued through the control API, as the relay stored it.
using RelaySession = IssuedSession;

struct LogEntry {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::uint64_t connection = 0;
  std::optional<std::uint64_t> actor;
};

class TestRelay {
 public:
  // Starts the relay on `db` (created when missing), its public API on `port` when one is given:
  // a relay killed is started again on its file and port, where its clients still look.
  // `switches` are passed on to the program ("--verify-addresses", "--print-mail").
  explicit TestRelay(std::filesystem::path db, std::optional<std::uint16_t> port = std::nullopt,
                     const std::vector<std::string>& switches = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // "http://127.0.0.1:<port>", what a client's `[sync] relay_url` names.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  std::uint16_t control_port() const { return control_port_; }
  pid_t pid() const { return child_->pid(); }
  const std::filesystem::path& db() const { return db_; }

  // Closes standard input and waits for the exit; the status as waitpid gives it.
  int stop();
  // Kills the child without letting it finish.
  void kill();
  // The relay's next line of standard output after its "listening" line (a relay started with
  // "--print-mail" prints one for each code it mails); none when `limit` passes first.
  std::optional<std::string> next_output_line(std::chrono::milliseconds limit);

  // One control request; a status other than 200 fails the test (thrown).
  json::Value control(std::string_view method, std::string_view target, const json::Value& body = nullptr);

  RelayAccount create_account(std::string_view email, bool verified = true);
  RelaySession issue_session(std::int64_t account, std::uint64_t actor, std::string_view label = "");
  json::Value rows(std::string_view table);
  std::int64_t update_rows(std::string_view table, const json::Value& where, const json::Value& set);
  std::vector<LogEntry> log();
  void add_fault(const json::Value& fault);
  // A hold on the next request matching method and path (and sent by `actor`, when given); its id.
  std::uint64_t hold(std::string_view method, std::string_view path, std::optional<std::uint64_t> actor = std::nullopt);
  // Waits until the hold has caught a request; its state ("held" unless the wait ran out).
  std::string wait_held(std::uint64_t hold);
  void release(std::uint64_t hold);
  // The relay's clock: a fixed instant, or real time moved by an offset (Unix seconds).
  std::int64_t set_clock_fixed(std::int64_t unix_secs);
  std::int64_t set_clock_offset(std::int64_t secs);

 private:
  std::filesystem::path db_;
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  bool stopped_ = false;
};

// Where the build put the relay program.
std::filesystem::path test_relay_program();

}  // namespace tovel::test_relay
