#include "features/files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "components/markdown/frontmatter.hpp"
#include "components/markdown/parse.hpp"
#include "features/files/note_paths.hpp"
#include "features/files/save.hpp"
#include "features/files/templates.hpp"
#include "kernel/fs.hpp"
#include "kernel/log.hpp"
#include "kernel/path_guard.hpp"
#include "kernel/paths.hpp"
#include "kernel/vault_entry.hpp"

namespace tovel::files {

namespace {

constexpr std::string_view kTarget = "tovel::features::files";

std::string join_rel(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).push_back('/');
  out.append(name);
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a folder of the walk; below the root a symbolic link is never entered.
DirHandle open_dir(const std::filesystem::path& path, bool is_root) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return DirHandle(dir);
}

void warn_unreadable(std::string_view rel, int err) {
  const std::string text = IoError::from_errno(err).message;
  log::warn(kTarget, "a folder of the vault could not be read; skipping it", {{"path", rel}, {"error", text}});
}

}  // namespace

std::optional<std::string> note_rel_path_of(const std::filesystem::path& path, const std::filesystem::path& root) {
  VaultEntry entry = classify_vault_entry(path, root);
  if (entry.kind != VaultEntryClass::Note) return std::nullopt;
  return std::move(entry.rel_path);
}

Result<std::vector<NoteEntry>> list_vault_notes(const std::filesystem::path& root) {
  std::vector<NoteEntry> entries;
  // Folders still to read: absolute path and vault-relative path ("" for the root).
  std::vector<std::pair<std::filesystem::path, std::string>> pending{{root, std::string()}};
  while (!pending.empty()) {
    auto [dir_path, dir_rel] = std::move(pending.back());
    pending.pop_back();
    const bool is_root = dir_rel.empty();
    DirHandle dir = open_dir(dir_path, is_root);
    if (!dir) {
      const int err = errno;
      if (is_root) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(err), dir_path)));
      // One unreadable folder (a "lost+found" at the top of a drive) must not hide the whole vault.
      warn_unreadable(dir_rel, err);
      continue;
    }
    const int dfd = ::dirfd(dir.get());
    while (true) {
      errno = 0;
      const dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0) {
          if (is_root) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), dir_path)));
          warn_unreadable(dir_rel, errno);
        }
        break;
      }
      const std::string_view name = ent->d_name;
      if (name.starts_with('.')) continue;  // hidden entries, scratch files, "." and ".."
      struct stat st {};
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      std::string rel = join_rel(dir_rel, name);
      if (S_ISDIR(st.st_mode)) {
        pending.emplace_back(dir_path / std::string(name), std::move(rel));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      std::filesystem::path file = dir_path / std::string(name);
      VaultEntry classified = classify_vault_entry(file, root);
      if (classified.kind == VaultEntryClass::Unrepresentable && is_markdown_path(file)) {
        log::warn(kTarget, "note path is not valid UTF-8; omitting it from the listing", {{"path", utf8_lossy(rel)}});
        continue;
      }
      if (classified.kind != VaultEntryClass::Note) continue;
      NoteEntry entry{std::move(classified.rel_path), {}};
      entry.name = note_title_of(entry.rel_path);
      entries.push_back(std::move(entry));
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const NoteEntry& a, const NoteEntry& b) { return a.rel_path < b.rel_path; });
  return entries;
}

Result<std::vector<NoteEntry>> list_markdown(const FilesContext& ctx, std::string_view vault_id, bool tree_only) {
  auto root = find_registered_vault(*ctx.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto entries = list_vault_notes(*root);
  if (!entries || !tree_only) return entries;

  std::vector<std::string> shown;
  if (ctx.services.files_shown_folders) {
    auto read = ctx.services.files_shown_folders();
    if (!read) return std::unexpected(std::move(read.error()));
    shown = std::move(*read);
  }
  std::vector<std::string_view> hidden;
  for (const std::string_view folder : kHiddenSystemFolders) {
    if (std::find(shown.begin(), shown.end(), folder) == shown.end()) hidden.push_back(folder);
  }
  std::erase_if(*entries, [&](const NoteEntry& e) {
    if (is_journal_page_path(e.rel_path)) return true;
    const std::string_view path = e.rel_path;
    return std::any_of(hidden.begin(), hidden.end(), [&](std::string_view folder) {
      return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
    });
  });
  return entries;
}

Result<ReadFileReply> read_file(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path) {
  auto root = find_registered_vault(*ctx.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto bytes = read_file_if_present(*abs);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::unexpected(AppError::io(IoError::from_errno(ENOENT)));
  if (auto bad = first_invalid_utf8(**bytes)) return std::unexpected(invalid_utf8_error(*bad));

  ReadFileReply reply{std::move(**bytes), std::nullopt};
  if (is_journal_page_path(rel_path)) {
    if (auto tmpl = read_journal_template(*root)) {
      const markdown::Document doc = markdown::parse_document(*tmpl);
      switch (markdown::read_note_mode(doc.blocks.empty() ? nullptr : &doc.blocks.front())) {
        case markdown::NoteMode::Document: reply.default_mode = "document"; break;
        case markdown::NoteMode::Outliner: reply.default_mode = "outliner"; break;
        default: break;
      }
    }
  }
  return reply;
}

Result<NoteFile> read_note_file(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto bytes = read_bytes_if_present(*abs);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string hash = hash_hex(fnv1a64(*bytes));
  if (auto bad = first_invalid_utf8(*bytes)) return std::unexpected(invalid_utf8_error(*bad));
  return NoteFile{markdown::parse_document(*bytes), std::move(hash)};
}

std::string format_numbered_name(std::string_view stem, std::uint32_t n, std::string_view extension) {
  std::string out(stem);
  if (n > 0) out += "-" + std::to_string(n);
  out.push_back('.');
  out.append(extension);
  return out;
}

}  // namespace tovel::files
