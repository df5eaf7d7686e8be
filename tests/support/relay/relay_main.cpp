// tovel-test-relay --db <file> [--port <n>]: the loopback relay the sync tests talk to, its public
// API on port <n> when given (so a relay killed can be started again where its clients look). Prints
// "listening http://127.0.0.1:<port> control http://127.0.0.1:<port>" once both ports are bound
// and serves until its standard input closes, then exits 0.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "support/relay/relay.hpp"

namespace {

constexpr const char* kUsage = "usage: tovel-test-relay --db <file> [--port <n>]\n";

// A port from 1 to 65535, the whole argument read.
bool read_port(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path db;
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--db" && i + 1 < argc) {
      db = argv[++i];
    } else if (arg == "--port" && i + 1 < argc && read_port(argv[i + 1], port)) {
      ++i;
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (db.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  auto relay = tovel::test_relay::Relay::start(db, port);
  if (!relay) {
    std::fprintf(stderr, "tovel-test-relay: %s\n", relay.error().message().c_str());
    return 1;
  }
  std::printf("listening http://127.0.0.1:%u control http://127.0.0.1:%u\n", (*relay)->port(), (*relay)->control_port());
  std::fflush(stdout);
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  (*relay)->stop();
  return 0;
}
