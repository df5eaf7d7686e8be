/*
 * Gives the asset tests a temporary vault folder, a real store and a deterministic clock and
 * random source. Tests place files and rows with the helpers, `scan` runs the real scan over them,
 * and results are read back from its return value or from the store. The scan context reports each
 * file opened for hashing, which lets tests prove that a file was not read.
 */
#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/asset_records.hpp"
#include "harness/desktop_trash.hpp"
#include "support/file_bytes.hpp"

namespace tovel::sync_testing {

namespace fs = std::filesystem;
using namespace std::chrono;

Hash sha_of(std::string_view bytes) { return sync_protocol::Sha256().update(bytes).finish(); }

AssetId asset_id(std::uint8_t fill) {
  AssetId id{};
  id.fill(fill);
  return id;
}

sync::RegisterHalf register_of(std::uint64_t counter, std::uint64_t actor, std::string path, std::string_view bytes,
                               bool tombstone) {
  sync::RegisterHalf reg;
  reg.revision = {counter, actor};
  reg.reg_path = std::move(path);
  reg.reg_hash = sha_of(bytes);
  reg.reg_size = bytes.size();
  reg.tombstone = tombstone;
  return reg;
}

// Members are built in declaration order, so the data folder and the exhaustion state exist before
// the store that takes them. The clock starts at 05:06:07 on 4 March 2026, which tests expect in
// conflict copy names.
AssetVaultTest::AssetVaultTest()
    : data_dir_("tovel-asset-data", tovel::testing::desktop_trash_area()),
      vault_dir_("tovel-asset-vault", tovel::testing::desktop_trash_area()),
      db_(data_dir_.path(), exhaustion_, false),
      clock_(sys_days{2026y / 3 / 4} + 5h + 6min + 7s) {
  // The context points at members of this fixture, and its callback captures `this`, so it must
  // not be used after the fixture is gone.
  context_.clock = &clock_;
  context_.random = &random_;
  context_.on_hash_open = [this](std::string_view rel) { ++opens_[std::string(rel)]; };
}

void AssetVaultTest::put(std::string_view rel, std::string_view bytes, std::optional<std::uint64_t> mtime_ms) {
  const fs::path path = abs(rel);
  fs::create_directories(path.parent_path());
  tovel::testing::spit(path, bytes);
  // Adds before use, so the first automatic time is 1,700,000,001,000 and each later one is a
  // second on.
  set_mtime(rel, mtime_ms ? *mtime_ms : (next_mtime_ms_ += 1000));
}

void AssetVaultTest::set_mtime(std::string_view rel, std::uint64_t mtime_ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime_ms / 1000);
  // Milliseconds are split into seconds and nanoseconds: 1,700,000,005,250 becomes 1,700,000,005 s
  // and 250,000,000 ns.
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(mtime_ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, abs(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::uint64_t AssetVaultTest::mtime_of(std::string_view rel) const {
  struct stat st {};
  // A path that cannot be read gives 0, without failing the test.
  if (::lstat(abs(rel).c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::string AssetVaultTest::read(std::string_view rel) const { return tovel::testing::slurp(abs(rel)); }
// Looks at the entry itself, so a link whose target is missing still exists.
bool AssetVaultTest::exists(std::string_view rel) const { return fs::exists(fs::symlink_status(abs(rel))); }

Result<std::vector<AssetRow>> AssetVaultTest::scan() {
  return sync::scan_vault_assets(db_, write_lock_, vault_, root(), context_);
}

std::vector<AssetRow> AssetVaultTest::stored_rows() {
  auto rows = sync::all_assets(db_, vault_);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  return rows ? *rows : std::vector<AssetRow>{};
}

void AssetVaultTest::store(const AssetRow& row) {
  auto stored = sync::put_asset_row(db_, vault_, row);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
}

AssetRow AssetVaultTest::row_at(std::string_view path) {
  std::vector<AssetRow> found;
  for (AssetRow& row : stored_rows()) {
    if (row.path == path) found.push_back(std::move(row));
  }
  EXPECT_EQ(found.size(), 1u) << "rows at " << path;
  // The count check does not stop the test, so an empty result needs a default row here.
  return found.empty() ? AssetRow{} : found.front();
}

std::size_t AssetVaultTest::opens_of(std::string_view rel) const {
  auto it = opens_.find(std::string(rel));
  return it == opens_.end() ? 0 : it->second;
}

void AssetVaultTest::exec(std::string_view sql) {
  auto done = db_.write(vault_, [&](sqlite::Connection& conn) -> Result<void> { return conn.exec(sql); });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

}  // namespace tovel::sync_testing
