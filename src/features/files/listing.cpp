/*
 * Walks a vault folder to list its notes and reads single notes as editor text, as a parsed
 * document or as a content hash. Each call that takes a vault id first turns it into a root
 * folder; the single-note reads then resolve the relative path below that root, and both steps
 * pass their error on. The listing is built in full by an explicit-stack walk, sorted, and only
 * then filtered for the file tree. The three reads treat a missing file and bytes that are not
 * UTF-8 differently, so they are not interchangeable. Nothing is kept between calls, and the write
 * lock is not taken here.
 */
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
#include "components/unicode/unicode.hpp"
#include "features/files/save.hpp"
#include "features/files/templates.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/fs/vault_entry.hpp"
#include "kernel/log/log.hpp"

namespace tovel::files {

namespace {

constexpr std::string_view kTarget = "tovel::features::files";

// An empty parent stands for the vault root, so its entries get no leading slash: "" and "a.md"
// give "a.md", "sub" and "a.md" give "sub/a.md".
std::string join_rel(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).push_back('/');
  out.append(name);
  return out;
}

// closedir also closes the descriptor that fdopendir took over, so open_dir closes it by hand only
// when fdopendir fails.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a folder of the walk; below the root a symbolic link is never entered.
DirHandle open_dir(const std::filesystem::path& path, bool is_root) {
  // The walk has already seen a subfolder as a real folder, but it may be replaced by a link
  // before it is opened; O_NOFOLLOW makes that open fail. The root itself may be a link.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // close may overwrite errno, and the caller reads errno after a null handle to report the
    // cause.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return DirHandle(dir);
}

// The raw value of the front matter's first "mode:" line (key matched without case, as the
// note-mode reader does), white space trimmed.
std::string_view raw_mode_value(std::string_view block_text) {
  // Starting at the first newline skips the opening "---" line. For "---\nmode: outliner\n---\n"
  // the first line looked at is "mode: outliner", which yields "outliner".
  std::size_t start = block_text.find('\n');
  while (start != std::string_view::npos && start + 1 < block_text.size()) {
    const std::size_t from = start + 1;
    const std::size_t end = block_text.find('\n', from);
    std::string_view line = block_text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "Mode:" matches. The key
    // must begin the line and the colon must follow it directly.
    if (line.size() >= 5 && (line[0] | 0x20) == 'm' && (line[1] | 0x20) == 'o' && (line[2] | 0x20) == 'd' &&
        (line[3] | 0x20) == 'e' && line[4] == ':') {
      return unicode::trim_white_space(line.substr(5));
    }
    start = end;
  }
  return {};
}

// The mode a day page opens in by default: the template's front-matter mode when it is exactly
// "document" or "outliner". A value in another case ("Outliner") names no default here, although the
// note-mode reader accepts it for the note itself.
std::optional<std::string> template_default_mode(std::string_view template_text) {
  const markdown::Document doc = markdown::parse_document(template_text);
  // An empty template has no first block; the pointer is then null and is dereferenced below only
  // after a mode was recognised.
  const markdown::ParsedBlock* first = doc.blocks.empty() ? nullptr : &doc.blocks.front();
  const markdown::NoteMode mode = markdown::read_note_mode(first);
  if (mode != markdown::NoteMode::Document && mode != markdown::NoteMode::Outliner) return std::nullopt;
  const std::string_view value = raw_mode_value(first->block.text);
  if (value == "document" || value == "outliner") return std::string(value);
  return std::nullopt;
}

void warn_unreadable(std::string_view rel, int err) {
  const std::string text = IoError::from_errno(err).message;
  log::warn(kTarget, "a folder of the vault could not be read; skipping it", {{"path", rel}, {"error", text}});
}

}  // namespace

// Folders wait on a heap stack instead of in recursive calls, so deep nesting does not use up the
// call stack, and one directory handle at most is open at a time. The order of discovery is
// arbitrary until the final sort.
Result<std::vector<NoteEntry>> list_vault_notes(const std::filesystem::path& root) {
  std::vector<NoteEntry> entries;
  // Folders still to read: absolute path and vault-relative path ("" for the root).
  std::vector<std::pair<std::filesystem::path, std::string>> pending{{root, std::string()}};
  while (!pending.empty()) {
    // The pair is moved into locals before pop_back destroys the element; later pushes may also
    // reallocate the vector.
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
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it has to be cleared before each call.
      errno = 0;
      const dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        // A subfolder that fails midway keeps the notes already found in it, while a failure in
        // the root discards the whole result.
        if (errno != 0) {
          if (is_root) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), dir_path)));
          warn_unreadable(dir_rel, errno);
        }
        break;
      }
      const std::string_view name = ent->d_name;
      if (name.starts_with('.')) continue;  // hidden entries, scratch files, "." and ".."
      struct stat st {};
      // The lookup goes through the open folder's descriptor, and a link is reported as a link,
      // which the regular-file test below then drops.
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      std::string rel = join_rel(dir_rel, name);
      if (S_ISDIR(st.st_mode)) {
        pending.emplace_back(dir_path / std::string(name), std::move(rel));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      std::filesystem::path file = dir_path / std::string(name);
      VaultEntry classified = classify_vault_entry(file, root);
      // The result holds UTF-8 paths only. The warning is limited to Markdown names, so an image
      // with such a name is dropped silently.
      if (classified.kind == VaultEntryClass::Unrepresentable && is_markdown_path(file)) {
        log::warn(kTarget, "note path is not valid UTF-8; omitting it from the listing", {{"path", utf8_lossy(rel)}});
        continue;
      }
      if (classified.kind != VaultEntryClass::Note) continue;
      NoteEntry entry{std::move(classified.rel_path), {}};
      // The title is taken from the entry because classified.rel_path has just been moved from.
      entry.name = note_title_of(entry.rel_path);
      entries.push_back(std::move(entry));
    }
  }
  // The order follows the bytes of the whole path, not folder by folder: "a-b.md" comes before
  // "a/b.md", since "-" (0x2D) is less than "/" (0x2F).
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
  // Without this service the shown list stays empty and both system folders are hidden; a service
  // that fails makes the whole listing fail.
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
    // The byte after the prefix must be a slash: "assets/x.md" is hidden, but "assets2/x.md" stays
    // because its byte 6 is "2".
    return std::any_of(hidden.begin(), hidden.end(), [&](std::string_view folder) {
      return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
    });
  });
  return entries;
}

// A missing file is an error here, unlike in file_hash and read_note_file, which take it as empty
// bytes.
Result<ReadFileReply> read_file(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path) {
  auto root = find_registered_vault(*ctx.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto bytes = read_file_if_present(*abs);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::unexpected(AppError::io(IoError::from_errno(ENOENT)));
  ReadFileReply reply{std::move(**bytes), std::nullopt};
  if (first_invalid_utf8(reply.source)) {
    reply.source = utf8_lossy(reply.source);
    reply.decodable = false;
  }
  // This is the permission at the time of reading; a later save can still fail.
  reply.writable = ::access(abs->c_str(), W_OK) == 0;
  if (is_journal_page_path(rel_path)) {
    // The template is read only for day pages. Without a template, or with one that names no
    // usable mode, default_mode stays empty.
    if (auto tmpl = read_journal_template(*root)) reply.default_mode = template_default_mode(*tmpl);
  }
  return reply;
}

// The hash covers the raw bytes, so a file that is not UTF-8 has one too.
Result<std::string> file_hash(AppState& state, std::string_view vault_id, std::string_view rel_path) {
  auto root = find_registered_vault(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto bytes = read_bytes_if_present(*abs);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return hash_hex(fnv1a64(*bytes));
}

Result<NoteFile> read_note_file(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto bytes = read_bytes_if_present(*abs);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Hash and document come from the same read, so the hash describes exactly the bytes that were
  // parsed, even if the file changes afterwards.
  std::string hash = hash_hex(fnv1a64(*bytes));
  // Bad bytes are refused rather than replaced as in read_file, because an in-place writer would
  // store the replacement characters.
  if (auto bad = first_invalid_utf8(*bytes)) return std::unexpected(invalid_utf8_error(*bad));
  return NoteFile{markdown::parse_document(*bytes), std::move(hash)};
}

// The extension is passed without its dot: "photo", 2 and "png" give "photo-2.png", and 0 gives
// "photo.png".
std::string format_numbered_name(std::string_view stem, std::uint32_t n, std::string_view extension) {
  std::string out(stem);
  if (n > 0) out += "-" + std::to_string(n);
  out.push_back('.');
  out.append(extension);
  return out;
}

}  // namespace tovel::files
