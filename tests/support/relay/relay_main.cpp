// tovel-test-relay --db <file>: the loopback relay the sync tests talk to. Prints
// "listening http://127.0.0.1:<port> control http://127.0.0.1:<port>" once both ports are bound
// and serves until its standard input closes, then exits 0.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "support/relay/relay.hpp"

int main(int argc, char** argv) {
  std::filesystem::path db;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--db" && i + 1 < argc) {
      db = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tovel-test-relay --db <file>\n");
      return 2;
    }
  }
  if (db.empty()) {
    std::fprintf(stderr, "usage: tovel-test-relay --db <file>\n");
    return 2;
  }
  auto relay = tovel::test_relay::Relay::start(db);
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
