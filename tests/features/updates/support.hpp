// Shared pieces of the updater tests: a loopback HTTP server the test scripts, an event sink that
// counts "updates://changed", and a configuration store over a temporary file.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/paths.hpp"
#include "support/temp_dir.hpp"

namespace tovel::testing {

// A cpp-httplib server on 127.0.0.1 with a free port, serving until the test ends.
class LoopbackServer {
 public:
  LoopbackServer() {
    server.set_keep_alive_max_count(1);  // one request per connection, so stopping never waits on one
    port_ = server.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
  }
  ~LoopbackServer() { stop(); }

  // Starts serving once the routes are set.
  void start() {
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// An origin on which nothing listens: a port taken and released again.
inline std::string refused_origin() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

class CountingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json&) override {
    std::lock_guard hold(mutex_);
    events_.emplace_back(event);
  }
  std::size_t count(std::string_view event) {
    std::lock_guard hold(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e == event;
    return n;
  }
  void clear() {
    std::lock_guard hold(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Runs `body` in a child process under the unprivileged "nobody" ids, so a permission refusal is
// real even when the tests run as root; the child's answer comes back as its exit status.
inline bool run_unprivileged(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The configuration store over "config.toml" in `folder`, holding `text` (no file when empty).
inline std::shared_ptr<AppState> config_store(const std::filesystem::path& folder, std::string_view text = {}) {
  const auto path = folder / "config.toml";
  if (!text.empty()) write_text(path, text);
  auto loaded = load_config(Env::fixed({{"TOVEL_CONFIG", path.string()}}));
  EXPECT_TRUE(loaded.has_value());
  return loaded ? *loaded : nullptr;
}

}  // namespace tovel::testing
