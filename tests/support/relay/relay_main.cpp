// tovel-test-relay --db <file> [--port <n>] [--verify-addresses] [--print-mail]: the loopback relay
// the sync tests talk to, its public API on port <n> when given (so a relay killed can be started
// again where its clients look). Prints "listening http://127.0.0.1:<port> control
// http://127.0.0.1:<port>" once both ports are bound and serves until its standard input closes,
// then exits 0.
//
// --verify-addresses: a new account answers pending verification and cannot sign in until its
// address is verified (the setting is kept in the file; without the switch the file's stands).
// --print-mail: each code the relay would e-mail is printed as one line at once,
// "mail <address> <purpose> <code>", the purpose "verify", "reset" or "cancel".
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "support/relay/relay.hpp"
#include "support/relay/relay_mail.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tovel-test-relay --db <file> [--port <n>] [--verify-addresses] [--print-mail]\n";

// A port from 1 to 65535, the whole argument read.
bool read_port(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Turns address verification on in the relay's file before it serves.
bool verify_addresses(const std::filesystem::path& db) {
  tovel::test_relay::RelayClock clock;
  auto store = tovel::test_relay::RelayStore::open(db, clock);
  if (!store) {
    std::fprintf(stderr, "tovel-test-relay: %s\n", store.error().message().c_str());
    return false;
  }
  auto changed = (*store)->update_rows("relay_settings", {{"id", 0}}, {{"verify_new_accounts", 1}});
  if (!changed || *changed != 1) {
    std::fprintf(stderr, "tovel-test-relay: address verification could not be turned on\n");
    return false;
  }
  return true;
}

void print_mail(std::string_view address, std::string_view purpose, std::string_view code) {
  std::printf("mail %.*s %.*s %.*s\n", static_cast<int>(address.size()), address.data(),
              static_cast<int>(purpose.size()), purpose.data(), static_cast<int>(code.size()), code.data());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path db;
  std::uint16_t port = 0;
  bool verify = false;
  bool mail = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--db" && i + 1 < argc) {
      db = argv[++i];
    } else if (arg == "--port" && i + 1 < argc && read_port(argv[i + 1], port)) {
      ++i;
    } else if (arg == "--verify-addresses") {
      verify = true;
    } else if (arg == "--print-mail") {
      mail = true;
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (db.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  if (verify && !verify_addresses(db)) return 1;
  // Set before the relay serves its first request.
  if (mail) tovel::test_relay::set_mail_hook(print_mail);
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
