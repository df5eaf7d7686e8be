#pragma once
// The one checked write of a whole note. The caller names the content hash of
// the bytes it last read; a file that changed (or vanished) since is refused,
// never merged. The file write lock is held over the compare-and-write, the
// disk-full bookkeeping and the history capture only; the reindex, the
// retention request and the notification re-plan follow after its release and
// never change the save's answer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "features/files/context.hpp"
#include "kernel/error/error.hpp"

namespace tovel::files {

// The existence rule of the compare-and-write.
enum class WriteMode : std::uint8_t {
  MustExist,  // the file must be present
  MustBeNew,  // the name must be free; nothing is replaced
  Unchecked,  // no existence rule; the hash alone decides
};

struct SaveTarget {
  std::filesystem::path vault_root;
  std::filesystem::path abs_path;
  std::uint64_t expected_hash = 0;
};

// A refused compare-and-write: the file was gone (no disk hash) or held other bytes.
struct SaveRefusal {
  std::string rel_path;
  std::optional<std::uint64_t> disk_hash;
  friend bool operator==(const SaveRefusal&, const SaveRefusal&) = default;
};

// Written (the new content hash) or refused.
using CheckedWrite = std::variant<std::uint64_t, SaveRefusal>;

// The FNV-1a 64 hash of empty contents.
inline constexpr std::uint64_t kEmptyContentHash = 0xcbf29ce484222325ULL;

// 16 lower-case hexadecimal digits, zero-padded.
std::string hash_hex(std::uint64_t hash);

// An optional "+", then one or more hexadecimal digits of either case whose
// value fits 64 bits (leading zeros allowed); anything else is refused with
// InvalidPath "<rel_path>: the save's baseline isn't a content hash".
Result<std::uint64_t> parse_expected_hash(std::string_view text, std::string_view rel_path);

// The vault's root from the registry, refused when the presence witness says
// the folder is unavailable or no longer the recorded vault.
Result<std::filesystem::path> resolve_writable_vault_root(const FilesContext& ctx, std::string_view vault_id);

// The note's absolute path under the root; refused by the vault path guard, or
// with InvalidPath "not a note: <rel_path>" unless the extension is "md" in any case.
Result<std::filesystem::path> resolve_note_path(const std::filesystem::path& root, std::string_view rel_path);

Result<SaveTarget> resolve_save_target(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                       std::string_view expected_hash);

// The whole file, empty when it does not exist; any other failure is Io.
Result<std::string> read_bytes_if_present(const std::filesystem::path& path);

// The compare-and-write. Call with the file write lock held. `before_replace` is given the bytes on
// disk once the check agreed, just before the new ones take their place (never for a new note).
Result<CheckedWrite> write_note_checked(const std::filesystem::path& abs_path, std::string_view rel_path,
                                        std::string_view contents, std::uint64_t expected_hash, WriteMode mode,
                                        const std::function<void(std::string_view on_disk)>& before_replace = {});

// The compare-and-write, then the disk-full bookkeeping and, for a successful
// write, the history capture. The bytes it replaces reach history first when
// history does not hold them yet. Call with the file write lock held.
Result<CheckedWrite> write_and_capture(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                       const SaveTarget& target, std::string_view contents,
                                       std::string_view revision_kind, std::optional<RevisionSource> revision_source,
                                       WriteMode mode);

// After the lock is released: reindex, history retention, notification re-plan. Never fails.
void finish_save(const FilesContext& ctx, std::string_view vault_id, const std::filesystem::path& vault_root,
                 std::string_view rel_path, std::string_view contents);

// The whole road: resolve, lock, write and capture, release, finish. Answers
// the new content hash as 16 hexadecimal digits; a refusal is StaleWrite
// "file changed on disk since it was opened: <rel_path>".
Result<std::string> save_document_locked(const FilesContext& ctx, std::string_view vault_id,
                                         std::string_view rel_path, std::string_view contents,
                                         std::string_view expected_hash, std::string_view revision_kind,
                                         std::optional<RevisionSource> revision_source, WriteMode mode);

// The blocking body of the `save_document` command: cause "mode-change" saves
// with revision kind "mode-change", every other cause with "save"; MustExist.
Result<std::string> save_document_task(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                       std::string_view contents, std::string_view expected_hash,
                                       std::string_view cause);

}  // namespace tovel::files
