#include "features/vaults/walk.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kernel/fs.hpp"
#include "kernel/log.hpp"

namespace tovel::vaults {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::vaults::walk";

// Returns false when the walk must end (on_error said so); `failure` then holds the errno.
bool walk_dir(const fs::path& dir, int depth, const std::function<WalkStep(const WalkEntry&)>& visit,
              const std::function<bool(const fs::path&, int)>& on_error, int& failure, fs::path& failed_at) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) {
    const int err = errno;
    if (on_error(dir, err)) return true;
    failure = err;
    failed_at = dir;
    return false;
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int read_err = errno;
  ::closedir(handle);
  if (read_err != 0) {
    if (!on_error(dir, read_err)) {
      failure = read_err;
      failed_at = dir;
      return false;
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path path = dir / name;
    WalkEntry entry{path, name, depth};
    if (::lstat(path.c_str(), &entry.st) == 0) {
      entry.stat_ok = true;
    } else {
      entry.stat_errno = errno;
    }
    const WalkStep step = visit(entry);
    if (step == WalkStep::Enter && entry.is_dir()) {
      if (!walk_dir(path, depth + 1, visit, on_error, failure, failed_at)) return false;
    }
  }
  return true;
}

}  // namespace

Result<void> walk_tree(const fs::path& top, const std::function<WalkStep(const WalkEntry&)>& visit,
                       const std::function<bool(const fs::path&, int)>& on_error) {
  int failure = 0;
  fs::path failed_at;
  if (walk_dir(top, 1, visit, on_error, failure, failed_at)) return {};
  return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(failure), failed_at)));
}

bool is_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

std::optional<std::string> vault_rel_path_string(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing "/" of the root
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    const std::string& part = p->native();
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty() || !is_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string_view> name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_scratch_file_name(std::string_view name) {
  return name.starts_with(".tovel-write-") || name.starts_with(".tovel-paste-") || name.starts_with(".tovel-voice-");
}

std::optional<std::string> note_rel_path_of(const fs::path& path, const fs::path& root) {
  const std::string name = path.filename().native();
  if (is_scratch_file_name(name)) return std::nullopt;
  auto ext = name_extension(name);
  if (!ext || *ext != "md") return std::nullopt;
  auto rel = vault_rel_path_string(path, root);
  if (!rel) return std::nullopt;
  std::string_view rest = *rel;
  while (true) {
    if (rest.starts_with('.')) return std::nullopt;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return rel;
}

bool is_journal_page_path(std::string_view rel_path) {
  if (!rel_path.starts_with("journal/")) return false;
  std::string_view rest = rel_path.substr(8);
  if (!rest.ends_with(".md")) return false;
  rest.remove_suffix(3);
  if (rest.size() != 10 || rest[4] != '-' || rest[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (rest[i] < '0' || rest[i] > '9') return false;
  const int month = (rest[5] - '0') * 10 + (rest[6] - '0');
  const int day = (rest[8] - '0') * 10 + (rest[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::string note_title_of(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  if (name.size() > 3 && name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

Result<std::vector<NoteItem>> list_vault_notes(const fs::path& root) {
  std::vector<NoteItem> notes;
  auto walked = walk_tree(
      root,
      [&](const WalkEntry& entry) {
        if (entry.name.starts_with('.')) return WalkStep::Skip;
        if (entry.is_regular()) {
          if (auto rel = note_rel_path_of(entry.path, root)) notes.push_back({*rel, note_title_of(*rel)});
        }
        return WalkStep::Enter;
      },
      [&](const fs::path& dir, int err) {
        if (dir == root) return false;
        log::warn(kTarget, "a vault folder is unreadable; its notes are left out",
                  {{"path", path_hash_key(dir)}, {"error", IoError::from_errno(err).message}});
        return true;
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::sort(notes.begin(), notes.end(), [](const NoteItem& a, const NoteItem& b) { return a.rel_path < b.rel_path; });
  return notes;
}

}  // namespace tovel::vaults
