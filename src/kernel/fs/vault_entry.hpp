#pragma once
// Which files of a vault folder are notes, and what their vault-relative
// paths are. The note listing, the folder walks, the derived index and the
// file watcher all decide it here, so a file is a note for all of them or for
// none of them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovel {

enum class VaultEntryClass : std::uint8_t {
  Note,             // a Markdown note, with its relative path
  OtherFile,        // any other file under the root, with its relative path
  Ignored,          // a scratch file, a path outside the root, or a hidden note
  Unrepresentable,  // under the root, but its relative path cannot be written
};

struct VaultEntry {
  VaultEntryClass kind = VaultEntryClass::Ignored;
  std::string rel_path;  // for Note and OtherFile
  friend bool operator==(const VaultEntry&, const VaultEntry&) = default;
};

// The file name's extension is exactly "md"; a name whose only "." is its
// first byte (".md") has no extension.
bool is_markdown_path(const std::filesystem::path& path);

// The components of `path` below `root` joined with "/"; nothing when the
// path is not below the root, is the root, climbs with "..", or has a
// component that is not valid UTF-8.
std::optional<std::string> vault_rel_path_string(const std::filesystem::path& path, const std::filesystem::path& root);

VaultEntry classify_vault_entry(const std::filesystem::path& path, const std::filesystem::path& root);

// The relative path when the entry is a note; else nothing.
std::optional<std::string> note_rel_path_of(const std::filesystem::path& path, const std::filesystem::path& root);

// Pages under the reserved "templates" folder (exact case).
bool is_templates_path(std::string_view rel_path);

// How logs and listings name a path: its relative form under the root
// (lossy UTF-8), else "path#" and the 16 hex digits of its FNV-1a hash.
std::string vault_path_label(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tovel
