#pragma once
// The recovery slot store: the editor's unsaved text of one note, kept in one
// file per note in the vault's state folder ("recovery/<16 hex>.snapshot",
// named by the FNV-1a 64 of the vault-relative path as given), so that a crash
// or a closed window loses nothing. A slot file holds a JSON record that says
// whose it is; two paths with one hash share a file and the record decides.
// Every change is one atomic replacement or one deletion, and a clear that
// follows a read checks the stamp it read, so newer text is never lost.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel::recovery {

inline constexpr std::string_view kRecoveryDirName = "recovery";
inline constexpr std::string_view kSetAsideDirName = "recovery-set-aside";
inline constexpr std::string_view kSlotSuffix = ".snapshot";

// The managed state of the feature: where the vaults' state folders are.
class RecoveryStore {
 public:
  explicit RecoveryStore(std::filesystem::path data_root) : data_root_(std::move(data_root)) {}
  const std::filesystem::path& data_root() const { return data_root_; }

 private:
  std::filesystem::path data_root_;
};

// A slot file's record, written compactly with the keys in this order.
struct SlotRecord {
  std::string rel_path;
  std::string baseline_hash;
  std::string contents;
  std::optional<std::string> page_identity;  // 32 lower-case hex digits of the live history page
  friend bool operator==(const SlotRecord&, const SlotRecord&) = default;
};

// What a slot read yields; `stamp` is the FNV-1a 64 of the file's bytes as read.
struct RecoverySlot {
  std::string contents;
  std::string baseline_hash;
  std::optional<std::string> page_identity;
  std::uint64_t stamp = 0;
  friend bool operator==(const RecoverySlot&, const RecoverySlot&) = default;
};

// The compact JSON of a record.
std::string serialize_slot_record(const SlotRecord& record);
// The strict reader: the four keys in any order (unknown keys ignored, a
// repeated key refused, `page_identity` present but possibly null) or the
// four values as an array in record order; only white space after the value.
Result<SlotRecord> read_slot_record(std::string_view bytes);

// data_root/<vault id>/recovery/<16 hex of FNV-1a 64 of rel_path>.snapshot;
// Vault "unknown vault: <id>" for a refused vault id.
Result<std::filesystem::path> recovery_slot_path(const std::filesystem::path& data_root, std::string_view vault_id,
                                                 std::string_view rel_path);
// Creates the folder (and parents) owner-only. Never fails: a folder that
// cannot be made owner-only is logged once per folder per run.
void open_recovery_dir(const std::filesystem::path& dir);

// Replaces the path's slot whole; answers the stamp of the bytes written.
Result<std::uint64_t> write_recovery_slot(const std::filesystem::path& data_root, std::string_view vault_id,
                                          std::string_view rel_path, std::string_view contents,
                                          std::string_view baseline_hash,
                                          const std::optional<std::string>& page_identity);
// The path's slot; nothing for a missing file, a file that does not parse or
// a record of another path. Other read failures are errors.
Result<std::optional<RecoverySlot>> read_recovery_slot(const std::filesystem::path& data_root,
                                                       std::string_view vault_id, std::string_view rel_path);
// Whether read_recovery_slot yields a slot (an error counts as no slot).
bool recovery_slot_exists(const std::filesystem::path& data_root, std::string_view vault_id,
                          std::string_view rel_path);
// Deletes the slot file by name without reading it; a missing file is success.
Result<void> clear_recovery_slot(const std::filesystem::path& data_root, std::string_view vault_id,
                                 std::string_view rel_path);
// Deletes the slot only when its bytes still have `stamp`: a slot rewritten
// since the caller read it is kept (and that is success).
Result<void> clear_replayed_slot(const std::filesystem::path& data_root, std::string_view vault_id,
                                 std::string_view rel_path, std::uint64_t stamp);

}  // namespace tovel::recovery
