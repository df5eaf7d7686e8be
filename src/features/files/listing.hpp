#pragma once
// Listing and reading the notes of a vault: the walk of the vault folder, the
// bodies of the `list_markdown` and `read_file` commands, the read used by the
// core's own in-place writers, and the numbered-name helper of writers that
// look for a free file name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/markdown/model.hpp"
#include "features/files/context.hpp"
#include "kernel/error/error.hpp"

namespace tovel::files {

struct NoteEntry {
  std::string rel_path;  // "/" separators, valid UTF-8
  std::string name;      // the title: the last component without ".md"
  friend bool operator==(const NoteEntry&, const NoteEntry&) = default;
};

// The system folders the file tree hides unless the user shows them, in this order.
inline constexpr std::string_view kHiddenSystemFolders[] = {"assets", "templates"};

// Every note under the root, sorted by path in byte order. Entries whose name
// begins with "." are skipped (folders not entered), symbolic links are not
// followed, and a folder below the root that cannot be read is skipped with a
// warning; a root that cannot be read is an Io error.
Result<std::vector<NoteEntry>> list_vault_notes(const std::filesystem::path& root);

// Body of `list_markdown`: the vault's notes; with `tree_only`, without the
// journal's day pages and without the hidden system folders.
Result<std::vector<NoteEntry>> list_markdown(const FilesContext& ctx, std::string_view vault_id, bool tree_only);

struct ReadFileReply {
  std::string source;
  std::optional<std::string> default_mode;  // "outliner" or "document", for journal day pages only
  // False when the bytes are not UTF-8: `source` then shows them with U+FFFD in place of each bad
  // sequence, for reading only, since writing it back would change the file.
  bool decodable = true;
  // False when this process may not write the file (mode, immutable flag, read-only mount).
  bool writable = true;
  friend bool operator==(const ReadFileReply&, const ReadFileReply&) = default;
};

// Body of `read_file`: the note's text, whether it can be edited and saved, and for a day page the
// note mode of the journal template.
Result<ReadFileReply> read_file(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path);

// Body of `file_hash`: the content hash of the file as it is now (16 hexadecimal
// digits); a missing file hashes as empty bytes, any other read failure is Io.
// Reads through the registration only, without the presence witness.
Result<std::string> file_hash(AppState& state, std::string_view vault_id, std::string_view rel_path);

struct NoteFile {
  markdown::Document document;
  std::string content_hash;  // 16 lower-case hexadecimal digits
};

// The note parsed for an in-place writer (presence witness consulted; a
// missing note reads as empty contents).
Result<NoteFile> read_note_file(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path);

// "stem.ext" for n = 0, else "stem-n.ext".
std::string format_numbered_name(std::string_view stem, std::uint32_t n, std::string_view extension);

}  // namespace tovel::files
