/*
 * Deletes entries of one folder that carry the quarantine suffix and have outlived the keep time.
 * The folder is listed in full first, then each name is filtered, its age worked out from lstat,
 * and the entry removed. One entry's failure does not stop the others.
 */
#include "kernel/store/quarantine_expiry.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"

namespace tovel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::kernel::quarantine";
constexpr std::string_view kSuffix = ".unreadable";

// The folder's entry names, without "." and "..". Nothing when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  // Names are gathered before anything is removed, so the folder does not change under the open
  // listing.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes a directory with everything below it, anything else (a link included) by unlinking it.
std::expected<void, IoError> remove_entry(const fs::path& path, const struct stat& st) {
  // The caller's `st` comes from lstat, so a link to a directory is not a directory here: the link
  // goes and its target stays.
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    // With an error code passed in, a failed removal is reported through `ec` instead of thrown as
    // a filesystem error.
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    return {};
  }
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

bool is_quarantined_name(std::string_view name) { return name.ends_with(kSuffix); }

void expire_quarantined_captures(const fs::path& folder, std::chrono::system_clock::time_point now) {
  auto names = list_names(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    // A file name may hold bytes that are not UTF-8. The lossy text serves only this test; the
    // path below is built from the raw name.
    if (!is_quarantined_name(utf8_lossy(name))) continue;
    const fs::path path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // The nanosecond part must lie in 0 to 999,999,999 to form a valid time; an entry outside that
    // range is kept.
    if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) continue;
    const std::chrono::nanoseconds modified_ns =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    const std::chrono::nanoseconds now_ns = now.time_since_epoch();
    if (modified_ns > now_ns) continue;
    // An age of exactly 2,592,000 seconds is still kept; one nanosecond more and the entry goes.
    if (now_ns - modified_ns <= kQuarantineKeep) continue;
    // Paths outside a vault are logged by their hash.
    const std::string key = path_hash_key(path);
    if (auto removed = remove_entry(path, st); removed) {
      log::info(kTarget, "a quarantined capture expired", {{"path", key}});
    } else {
      log::warn(kTarget, "a quarantined capture stays past its time",
                {{"error", removed.error().message}, {"path", key}});
    }
  }
}

}  // namespace tovel
