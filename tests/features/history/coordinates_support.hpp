#pragma once
// Test stand-ins for the account store and the sync store's page registry,
// over real SQLite files: account.db with this device's actor, the vault
// roots and the `history_seq_floor` upsert; sync.db with `page_registry`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "features/history/coordinates.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::history::testing {

class TestAccount final : public AccountCoordinates {
 public:
  TestAccount(const std::filesystem::path& path, std::uint64_t actor);
  Result<std::uint64_t> device_actor_id() override;
  Result<std::optional<HistoryPlane>> vault_root(std::string_view vault_id) override;
  Result<std::int64_t> draw_history_seq_floor(std::uint64_t actor) override;
  // Ranges only while `ranges` is set; each draw counted in `range_draws`.
  Result<std::optional<std::int64_t>> draw_history_seq_range(std::uint64_t actor, std::int64_t count) override;
  bool ranges = false;
  int range_draws = 0;

  void set_root(std::string_view vault_id, const HistoryPlane& root);
  // While set, every call fails as an unopened account store does.
  bool unavailable = false;

 private:
  sqlite::Connection conn_;
};

class TestRegistry final : public SyncPageRegistry {
 public:
  explicit TestRegistry(const std::filesystem::path& path);
  Result<std::optional<std::string>> page_id_at(std::string_view vault_id, std::string_view rel_path) override;
  void set(std::string_view rel_path, std::string_view page_id);

 private:
  sqlite::Connection conn_;
};

}  // namespace tovel::history::testing
