#pragma once
// The notes of a transfer: walking a vault (or a package) for its note files, irregular ones
// included so that an export can refuse them and an import skip them, and copying them into a
// staging folder. The staging folder is private until its final rename, so each note is written
// once with O_EXCL and the whole tree is made durable by one filesystem sync before the move.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::sync {

enum class NoteCopyMode : std::uint8_t { Export, Import };

inline constexpr std::uint64_t kImportNoteLimitMib = 32;
inline constexpr std::uint64_t kImportNoteLimitBytes = kImportNoteLimitMib * 1024 * 1024;
// Cancellation is looked at once per batch.
inline constexpr std::size_t kNoteBatch = 64;

enum class SkipReason : std::uint8_t { Irregular, Oversized };

struct SkippedFile {
  std::string path;  // vault-relative, "/" separators
  SkipReason reason = SkipReason::Irregular;
  friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};

struct TransferNote {
  std::string rel_path;
  bool regular = true;  // false: a symbolic link, a FIFO, a device… with a note's name
};

// Every entry with a note's name under the root, sorted by path in byte order. Hidden entries are
// skipped (folders not entered) and links are never followed; a folder below the root that cannot
// be read is skipped with a warning, an unreadable root is an error.
Result<std::vector<TransferNote>> list_transfer_notes(const std::filesystem::path& root);

struct NoteCopyObserver {
  // Before each batch's cancel check, with the batch's index (tests hold a transfer here).
  std::function<void(std::size_t batch)> before_batch;
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// Copies the notes into `staging` at their relative paths. Export fails on the first irregular
// note (`ExportHasIrregularFile`); import skips irregular notes and notes over 32 MiB and answers
// them. `TransferCancelled` when the slot holds `operation` with a cancel asked for.
Result<std::vector<SkippedFile>> copy_vault_notes(const std::filesystem::path& root,
                                                  const std::filesystem::path& staging, NoteCopyMode mode,
                                                  std::string_view operation, const NoteCopyObserver& observer = {});

// Makes everything written under the folder durable (one syncfs of its filesystem).
Result<void> sync_staging_tree(const std::filesystem::path& staging);

}  // namespace tovel::sync
