#pragma once
// Fixtures of the registry tests: a store whose clock stands still unless moved, reproducible
// random bytes, a generation key, and readers of single values through a connection of their own.

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_state.hpp"
#include "kernel/time/clock.hpp"
#include "support.hpp"

namespace tovel::sync_testing {

using sync::PageRegister;
using sync::RegisterClock;

// Bytes 1, 2, 3, ... across every fill, or a failure once `fail` is set.
class CountingRandom final : public sync_protocol::RandomBytes {
 public:
  std::expected<void, sync_protocol::RandomError> fill(std::span<std::uint8_t> out) override;
  bool fail = false;

 private:
  std::uint8_t next_ = 0;
};

inline constexpr std::array<std::uint8_t, 32> kKey = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
inline constexpr std::uint64_t kActor = 41;

PageRegister make_register(std::string path, std::uint8_t page, RegisterClock clock, bool deleted = false,
                           std::uint64_t actor = kActor);

// The register carried by a stored registry frame, opened with kKey; none when it does not open.
std::optional<PageRegister> open_registry_frame(const Bytes& frame);

// The page as an SQL blob literal: x'..'.
std::string blob_literal(const PageId& page);

// The first column of the first row as text ("NULL" for NULL, hex for a blob, "none" without a row).
std::string scalar(sqlite::Connection& conn, std::string_view sql);

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest();

  std::filesystem::path store_path() const { return root_.path() / vault_ / "sync.db"; }
  // Reads through a fresh connection of the test's own.
  std::string read(std::string_view sql) {
    auto conn = open_raw(store_path());
    return scalar(conn, sql);
  }
  std::int64_t rows(std::string_view table) {
    auto conn = open_raw(store_path());
    return count_rows(conn, table);
  }
  RegisterClock vault_clock();
  void set_vault_clock(RegisterClock clock);
  sync::RegistryState fresh_state() const;

  testing::TempDir root_{"tovel-syncdb-registry"};
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(5000))};
  std::string vault_ = "vault-r";
  SyncDb db_;
  CountingRandom random_;
};

}  // namespace tovel::sync_testing
