/*
 * Compares paths component by component and sorts them into notes, other files and entries to
 * leave out. The functions that take a root strip it with below_root, directly or through one
 * another, and work on what remains. classify_vault_entry combines the tests, and note_rel_path_of
 * narrows its answer to notes.
 */
#include "kernel/fs/vault_entry.hpp"

#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"

namespace tovel {
namespace {

// The components of `path` after those of `root`; nothing when `root` is not a prefix.
std::optional<std::filesystem::path::const_iterator> below_root(const std::filesystem::path& path,
                                                                const std::filesystem::path& root) {
  // The returned iterator points into `path`, which must outlive it. Comparing whole components
  // keeps /vault2/a.md from counting as below /vault.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing "/" of the root
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  return p;
}

}  // namespace

bool is_markdown_path(const std::filesystem::path& path) {
  const std::filesystem::path file_name = path.filename();
  const std::string& name = file_name.native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "md";
}

std::optional<std::string> vault_rel_path_string(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto start = below_root(path, root);
  if (!start) return std::nullopt;
  std::string out;
  for (auto p = *start; p != path.end(); ++p) {
    const std::string& part = p->native();
    // A trailing "/" yields an empty last component. With root /v, the path /v/a/./b.md becomes
    // "a/b.md".
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty() || !is_valid_utf8(out)) return std::nullopt;
  return out;
}

VaultEntry classify_vault_entry(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::filesystem::path file_name = path.filename();
  const std::string& name = file_name.native();
  if (is_valid_utf8(name) && is_scratch_file_name(name)) return {};
  auto start = below_root(path, root);
  if (!start) return {};
  bool climbs = false;
  bool hidden = false;
  for (auto p = *start; p != path.end(); ++p) {
    const std::string& part = p->native();
    if (part == "..") climbs = true;
    if (part.starts_with('.') && part != ".") hidden = true;
  }
  if (climbs) return {};  // lexically outside the root
  const bool markdown = is_markdown_path(path);
  // Hiding applies to notes alone: ".old/a.md" is ignored, while ".old/a.png" is still an
  // OtherFile, as long as neither is a scratch name.
  if (markdown && hidden) return {};
  auto rel = vault_rel_path_string(path, root);
  // The path is below the root and does not climb, so what fails here is the root itself or a
  // component that is not valid UTF-8.
  if (!rel) return {VaultEntryClass::Unrepresentable, {}};
  return {markdown ? VaultEntryClass::Note : VaultEntryClass::OtherFile, std::move(*rel)};
}

std::optional<std::string> note_rel_path_of(const std::filesystem::path& path, const std::filesystem::path& root) {
  VaultEntry entry = classify_vault_entry(path, root);
  if (entry.kind != VaultEntryClass::Note) return std::nullopt;
  return std::move(entry.rel_path);
}

bool is_templates_path(std::string_view rel_path) { return rel_path.starts_with("templates/"); }

// Unlike vault_rel_path_string this does not refuse: ".." parts stay in the label and the text
// goes through utf8_lossy, so a label is for showing, not for opening a file. The root itself
// gives an empty label.
std::string vault_path_label(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto start = below_root(path, root);
  if (!start) return path_hash_key(path);
  std::string out;
  for (auto p = *start; p != path.end(); ++p) {
    const std::string& part = p->native();
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return utf8_lossy(out);
}

}  // namespace tovel
