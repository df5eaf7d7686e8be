#pragma once
// An account store in a temporary data root, and what its tests check it with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "features/sync/account/store.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync::test {

// Answers the given ids, one per draw, then fails.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint64_t> ids) : ids_(std::move(ids)) {}
  Result<void> fill(std::span<std::uint8_t> out) override;

 private:
  std::vector<std::uint64_t> ids_;
  std::size_t next_ = 0;
};

struct AccountFixture {
  testing::TempDir dir{"tovel-account"};
  std::filesystem::path data_root = dir.path() / "data" / "vaults";
  std::filesystem::path file = data_root / "account.db";
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}}};
  ScriptedRandom random{{0x8000'0000'0000'0001ull, 42, 43, 44}};

  std::shared_ptr<AccountStore> open();
  // A second connection to the file, for set-up and checks the store's API does not offer.
  sqlite::Connection raw();
  void exec(std::string_view sql);
  std::int64_t count(std::string_view sql);
};

}  // namespace tovel::sync::test
