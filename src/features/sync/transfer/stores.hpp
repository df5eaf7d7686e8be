#pragma once
// The stores a transfer carries: the consistent copies an export writes, the judgement of a
// package's history store, and the import's copies into the data root, each built as a hidden
// temporary file beside its destination, adjusted there, and put in place by a rename that never
// replaces a store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "features/history/db/mod.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

class AccountStore;

inline constexpr std::string_view kPackageSyncFolder = ".tovel-sync";
inline constexpr std::string_view kPackageHistoryFolder = ".tovel-history";

enum class HistorySpec : std::uint8_t { Absent, Current, Earlier };
std::string_view history_spec_name(HistorySpec spec);

// A consistent copy of the vault's history store at `target` through its reader connection;
// false when the vault has no history store, `ExportStoreUnopenable` when it cannot be opened.
Result<bool> vacuum_history_store_into(history::HistoryDb& history, std::string_view vault_id,
                                       const std::filesystem::path& target);

// Whether a store file (anything at all) exists at the path; a failed look is the error.
Result<bool> import_store_exists(const std::filesystem::path& path);
// Whether the path names a regular file, links followed.
bool regular_file_at(const std::filesystem::path& path);

// The package's history store judged: absent, of this build's schema, or of an earlier one;
// `ImportHistoryUnreadable` for anything else.
Result<HistorySpec> inspect_package_history(const std::filesystem::path& package);

// A copy of a store file beside its destination, deleted unless persisted.
class StoreCopy {
 public:
  StoreCopy() = default;
  explicit StoreCopy(std::filesystem::path path) : path_(std::move(path)) {}
  StoreCopy(StoreCopy&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StoreCopy& operator=(StoreCopy&& other) noexcept;
  StoreCopy(const StoreCopy&) = delete;
  StoreCopy& operator=(const StoreCopy&) = delete;
  ~StoreCopy();

  const std::filesystem::path& path() const { return path_; }
  // The file is no longer this copy's to delete.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The parent made and swept (plain files too), then ".tovel-import-<6>" there with the source's
// bytes, synced.
Result<StoreCopy> copy_store_to_temp(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     RandomSource& random = system_random());
// Renamed onto the destination without replacing anything, the folder synced.
Result<void> persist_store_copy(StoreCopy copy, const std::filesystem::path& destination);
Result<void> copy_store_into_place(const std::filesystem::path& source, const std::filesystem::path& destination,
                                   RandomSource& random = system_random());

// Pending history records another device minted become local-only (and lose their nonce), so that
// this device never publishes them; its own pending records stay as they are.
Result<void> rewrite_imported_history_shares(AccountStore* account, const std::filesystem::path& history_copy);

// The package carries no attachments: what the copied sync store says about this device's files
// (local halves, materialised revisions, held hashes) is cleared so that the first round fetches
// them instead of reading them as removed.
Result<void> clear_imported_asset_halves(const std::filesystem::path& sync_copy);

}  // namespace tovel::sync
