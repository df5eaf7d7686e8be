#pragma once
// Fixtures of the page history tests: a temporary data root, a fake clock that
// starts at a fixed wall time, a `HistoryDb` over both with a short busy
// timeout (a locked store answers at once), and small SQL helpers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "features/history/db/mod.hpp"
#include "kernel/time/clock.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace tovel::history::testing {

inline constexpr std::string_view kVaultId = "0123456789abcdef";
// 2026-03-01T00:00:00Z.
inline constexpr std::int64_t kStartSecs = 1772323200;

struct HistoryFixture {
  HistoryFixture();

  tovel::testing::TempDir root{"tovel-history"};
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kStartSecs))};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  std::unique_ptr<HistoryDb> db;

  std::filesystem::path vault_dir() const { return root.path() / std::string(kVaultId); }
  std::filesystem::path store_path() const { return vault_dir() / "history.db"; }
  std::shared_ptr<HistoryVaultSlot> slot();
};

// The only row's first column of a query that must answer one row.
std::int64_t query_int(sqlite::Connection& conn, std::string_view sql);
std::string query_text(sqlite::Connection& conn, std::string_view sql);
unsigned mode_of(const std::filesystem::path& path);

}  // namespace tovel::history::testing
