/*
 * Moves a store file to a free name beside it without ever overwriting another file. Names are
 * tried in turn, and only a taken name leads to the next try; another failure ends the run with
 * its errno turned into an error. The rename step reports through errno, so whatever replaces it
 * through the hooks must set errno too.
 */
#include "kernel/store/quarantine.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"

namespace tovel {
namespace {
constexpr std::string_view kTarget = "tovel::kernel::quarantine";
constexpr unsigned kMaxAttempts = 1000;
#ifndef RENAME_NOREPLACE
constexpr unsigned RENAME_NOREPLACE = 1;
#endif
}  // namespace

int rename_no_replace(const char* from, const char* to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean the flag or the call is not supported, so the link route is tried.
  // Other errors, EEXIST among them, go straight to the caller.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link(2) never replaces either; the old name goes once the new one exists.
  if (::link(from, to) != 0) return -1;
  if (::unlink(from) != 0) {
    // The unlink that takes the new name back may overwrite errno, so the first failure's value is
    // kept for the caller.
    const int saved = errno;
    ::unlink(to);
    errno = saved;
    return -1;
  }
  return 0;
}

std::filesystem::path quarantine_name(const std::filesystem::path& store_path, std::string_view reason,
                                      std::uint64_t unix_secs, unsigned attempt) {
  std::string name = store_path.native();
  name += fmt::format(".{}-{}", reason, unix_secs);
  // With reason "corrupt", time 1700000000 and attempt 2, "/d/a.db" becomes
  // "/d/a.db.corrupt-1700000000-2".
  if (attempt > 1) name += fmt::format("-{}", attempt);
  return name;
}

Result<std::filesystem::path> quarantine_store_file(std::string_view store_label, const std::filesystem::path& store_path,
                                                    std::string_view reason, const Clock& clock,
                                                    const QuarantineHooks& hooks) {
  if (auto r = restrict_file_to_owner(store_path); !r) return std::unexpected(std::move(r.error()));
  // Read once, so that the attempts differ only in their suffix.
  const std::uint64_t secs = unix_now_secs(clock);
  const auto rename = hooks.rename ? hooks.rename : rename_no_replace;
  for (unsigned attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const auto target = quarantine_name(store_path, reason, secs, attempt);
    if (rename(store_path.c_str(), target.c_str()) == 0) {
      fsync_dir_after_rename(store_path.parent_path());
      const std::string from = path_hash_key(store_path), to = path_hash_key(target);
      log::warn(kTarget, "store file quarantined", {{"store", store_label}, {"why", reason}, {"from", from}, {"to", to}});
      return target;
    }
    if (errno == EEXIST) continue;
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), store_path)));
  }
  return std::unexpected(AppError::io(
      IoError::with_message(IoErrorKind::Other, "no free quarantine name near " + path_hash_key(store_path))));
}

}  // namespace tovel
