#pragma once
// A vault folder and its real sync store for the asset tests, with a fake clock, a seeded random
// source, a count of the files the scan opened and helpers to place files with chosen times.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/assets/scan.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/time/clock.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync_testing {

using sync::AssetId;
using sync::AssetRow;
using sync::Hash;

Hash sha_of(std::string_view bytes);
AssetId asset_id(std::uint8_t fill);
// A live register half at (counter, actor) naming `path` and the bytes' hash.
sync::RegisterHalf register_of(std::uint64_t counter, std::uint64_t actor, std::string path, std::string_view bytes,
                               bool tombstone = false);

class AssetVaultTest : public ::testing::Test {
 public:
  AssetVaultTest();

  const std::filesystem::path& root() const { return vault_dir_.path(); }
  std::filesystem::path abs(std::string_view rel) const { return root() / std::string(rel); }
  // Writes the file (folders made) and sets its modification time to `mtime_ms`, or to a time of its
  // own that no other file of the test has when none is given.
  void put(std::string_view rel, std::string_view bytes, std::optional<std::uint64_t> mtime_ms = std::nullopt);
  void set_mtime(std::string_view rel, std::uint64_t mtime_ms);
  std::uint64_t mtime_of(std::string_view rel) const;
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;

  Result<std::vector<AssetRow>> scan();
  std::vector<AssetRow> stored_rows();
  void store(const AssetRow& row);
  // The one stored row at the path; fails the test when there is not exactly one.
  AssetRow row_at(std::string_view path);
  std::size_t opens_of(std::string_view rel) const;
  // Runs fixed SQL on the store's own connection.
  void exec(std::string_view sql);

  testing::TempDir data_dir_;
  testing::TempDir vault_dir_;
  std::shared_ptr<ExhaustionState> exhaustion_ = std::make_shared<ExhaustionState>();
  sync::SyncDb db_;
  FileWriteLock write_lock_;
  FakeClock clock_;
  SeededRandom random_{7};
  std::map<std::string, std::size_t> opens_;
  sync::ScanContext context_;
  std::string vault_ = "vault-a";
  std::uint64_t next_mtime_ms_ = 1'700'000'000'000;
};

}  // namespace tovel::sync_testing
