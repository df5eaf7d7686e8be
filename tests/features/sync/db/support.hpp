#pragma once
// Shared fixtures of the sync store tests: a temporary data root with a SyncDb over it, and small
// readers that look at a store file through a connection of their own.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/sync/db/sync_db.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync_testing {

using sync::Bytes;
using sync::PageId;
using sync::SyncDb;
using sync::VersionVector;

unsigned mode_of(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// A connection of the test's own, outside the handle.
sqlite::Connection open_raw(const std::filesystem::path& path);
std::int64_t count_rows(sqlite::Connection& conn, std::string_view table);
// "V<version>__<name>" for every ledger row, by version.
std::vector<std::string> ledger_rows(sqlite::Connection& conn);
// The ledger of a store that has every migration of this build.
inline const std::vector<std::string> kFullLedger{"V1__sync", "V2__asset_held", "V3__asset_kept",
                                                  "V4__frames_keyed"};
std::string quick_check(sqlite::Connection& conn);
// The names of the tables the schema defines that exist in the store.
std::vector<std::string> existing_tables(sqlite::Connection& conn);
// Writes a page's GC checkpoint row as given, whatever stood there: a fixture writer only; the
// program's one writer never moves a checkpoint back.
Result<void> put_gc_row(SyncDb& db, std::string_view vault, const PageId& page, const VersionVector& cut,
                        const VersionVector& floor, const Bytes& state);
// Runs fixed SQL on the handle's own connection for the vault.
void exec_on(SyncDb& db, std::string_view vault, std::string_view sql);

PageId page_id(std::uint8_t fill);
Bytes bytes_of(std::string_view text);
VersionVector vv(std::initializer_list<std::pair<const std::uint64_t, std::uint64_t>> entries);

class SyncDbTest : public ::testing::Test {
 protected:
  SyncDbTest();

  std::filesystem::path store_path() const { return root_.path() / vault_ / "sync.db"; }
  std::filesystem::path state_dir() const { return root_.path() / vault_; }

  testing::TempDir root_{"tovel-syncdb"};
  std::shared_ptr<ExhaustionState> exhaustion_ = std::make_shared<ExhaustionState>();
  std::string vault_ = "vault-a";
  SyncDb db_;
};

}  // namespace tovel::sync_testing
