/*
 * Checks where a transfer may write, makes a marked staging folder beside the destination and
 * later moves it into place in one step. The caller fills the folder between stage_transfer_folder
 * and finish_transfer_move, and the yes or no from check_transfer_destination tells the latter
 * whether an empty folder has to give way. The marker file is written when staging is made, lets a
 * later sweep recognise a leftover folder, and is removed just before the move.
 */
#include "features/sync/transfer/preflight/preflight.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "features/vaults/activation.hpp"
#include "features/vaults/registry.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/log/log.hpp"

#ifndef RENAME_NOREPLACE
// For C library headers that lack it; the value is fixed by the Linux renameat2 interface.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tovel::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tovel::features::sync::transfer::preflight";
constexpr std::string_view kAlphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kStagingAttempts = 65'536;

TransferAction action_of(TransferPurpose purpose) {
  switch (purpose) {
    case TransferPurpose::Export:
      return TransferAction::Export;
    case TransferPurpose::Import:
      return TransferAction::Import;
    case TransferPurpose::Recovery:
      break;
  }
  return TransferAction::Recover;
}

AppError io_at(int errno_value, const fs::path& path) {
  return AppError::io(io_error_with_context(IoError::from_errno(errno_value), path));
}

// The marker's whole content, when the entry is a file holding at most a few bytes more than the
// marker (so a large file of that name is never read whole).
bool holds_marker(const fs::path& folder) {
  const fs::path marker = folder / std::string(kStagingMarkerName);
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Any other size is turned down before the file is opened. The read below asks for one byte
  // more, to notice a file that has grown since.
  if (static_cast<std::size_t>(st.st_size) != kStagingMarkerText.size()) return false;
  std::ifstream in(marker, std::ios::binary);
  std::string bytes(kStagingMarkerText.size() + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes == kStagingMarkerText;
}

bool is_staging_name(std::string_view name) {
  return name.size() >= 14 && (name.starts_with(kImportStagingPrefix) || name.starts_with(kExportStagingPrefix));
}

Result<void> make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(AppError::io(io_error_with_context(IoError::from_error_code(ec), path)));
  return {};
}

Result<void> write_marker(const fs::path& staging) {
  return write_new_file(staging / std::string(kStagingMarkerName), kStagingMarkerText);
}

}  // namespace

std::string_view transfer_purpose_name(TransferPurpose purpose) {
  switch (purpose) {
    case TransferPurpose::Export:
      return "export";
    case TransferPurpose::Import:
      return "import";
    case TransferPurpose::Recovery:
      break;
  }
  return "recovery";
}

// Compares whole components, so "/a/vault2" is not inside "/a/vault", while equal paths count as
// inside. Links and ".." are not resolved, so both paths have to be resolved beforehand.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// True means an empty folder is there, false that nothing is; every other state is an error.
Result<bool> check_transfer_destination(const fs::path& path, TransferPurpose purpose) {
  auto state = vaults::folder_is_empty_or_absent(path);
  if (!state) {
    return std::unexpected(AppError::sync("could not read the " + std::string(transfer_purpose_name(purpose)) +
                                          " destination: " + state.error().message()));
  }
  const std::string shown = utf8_lossy(path.native());
  switch (*state) {
    case vaults::FolderState::Absent:
      return false;
    case vaults::FolderState::Empty:
      return true;
    case vaults::FolderState::HasEntries:
      return std::unexpected(AppError::destination_not_empty(err::DestinationNotEmpty{action_of(purpose), shown}));
    case vaults::FolderState::NotAFolder:
      break;
  }
  return std::unexpected(AppError::destination_is_file(err::DestinationIsFile{action_of(purpose), shown}));
}

Result<void> refuse_destination_inside_vault(const fs::path& destination, AppState& config) {
  auto registered = config.registered_vaults();
  if (!registered) return std::unexpected(std::move(registered.error()));
  for (const Vault& vault : *registered) {
    // Only the vault's folder is resolved here; the destination is compared as given, so the
    // caller has to pass it in canonical form. A vault folder that cannot be resolved fails the
    // whole check instead of being passed over.
    auto folder = vaults::canonical_vault_path(vaults::vault_root_of(config, vault));
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (path_within(destination, *folder)) {
      return std::unexpected(AppError::destination_inside_vault(
          err::DestinationInsideVault{vault.name.empty() ? vault.id : vault.name, utf8_lossy(destination.native())}));
    }
  }
  return {};
}

Result<std::string> staging_name(std::string_view prefix, RandomSource& random) {
  std::array<std::uint8_t, 6> bytes{};
  if (auto filled = random.fill(bytes); !filled) return std::unexpected(std::move(filled.error()));
  std::string name(prefix);
  // Each byte picks one of 62 characters by remainder: 200 leaves 14, the letter 'O'.
  for (std::uint8_t b : bytes) name += kAlphanumerics[b % kAlphanumerics.size()];
  return name;
}

// Best effort: failures are logged or passed over, never returned. A folder goes only when both
// name and marker match; a plain file goes by name alone, and only if the caller asks. Links are
// left, since lstat does not follow them.
void remove_dead_transfer_staging(const fs::path& folder, bool also_plain_files) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    const std::string name = entry.filename().native();
    if (!is_staging_name(name) || !is_valid_utf8(name)) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    std::error_code removed;
    if (S_ISDIR(st.st_mode)) {
      if (!holds_marker(entry)) continue;
      fs::remove_all(entry, removed);
    } else if (S_ISREG(st.st_mode) && also_plain_files) {
      fs::remove(entry, removed);
    } else {
      continue;
    }
    if (removed) {
      log::warn(kTarget, "could not remove dead transfer staging",
                {{"path", path_hash_key(entry)}, {"error", removed.message()}});
    }
  }
}

// Staging sits in the destination's own parent so that the final rename stays within one
// filesystem, as renaming requires. A bare name such as "backup" has no parent and is refused.
Result<fs::path> stage_transfer_folder(const fs::path& destination, std::string_view prefix, RandomSource& random) {
  fs::path parent = destination.parent_path();
  if (parent.empty()) {
    return std::unexpected(AppError::invalid_path("a transfer destination needs a parent folder: " +
                                                  utf8_lossy(destination.native())));
  }
  if (auto made = make_dirs(parent); !made) return std::unexpected(std::move(made.error()));
  // The sweep has to come before the new folder is made, since a freshly marked one would match it
  // too.
  remove_dead_transfer_staging(parent, false);
  if (parent.is_relative()) {
    std::error_code ec;
    parent = fs::absolute(parent, ec);
    if (ec) return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  }
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    auto name = staging_name(prefix, random);
    if (!name) return std::unexpected(std::move(name.error()));
    const fs::path staging = parent / *name;
    // mkdir tests and claims the name in one step; a name already taken gives EEXIST and a new
    // draw.
    if (::mkdir(staging.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(io_at(errno, staging));
    }
    // A folder left without its marker would be passed over by later sweeps, so it is removed at
    // once.
    if (auto marked = write_marker(staging); !marked) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      return std::unexpected(std::move(marked.error()));
    }
    return staging;
  }
  return std::unexpected(
      AppError::io(IoError::with_message(IoErrorKind::AlreadyExists, "too many temporary files exist")));
}

// O_EXCL refuses any existing entry, links included, so nothing is overwritten. The data is not
// flushed here, and a failed write leaves the partial file behind.
Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(io_at(errno, path));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_at(errno, path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some filesystems report a late write error only at close, so the result counts. Releasing the
  // descriptor first keeps UniqueFd from closing it again.
  if (::close(fd.release()) != 0) return std::unexpected(io_at(errno, path));
  return {};
}

// A plain rename would silently replace an empty folder at the target; with this flag the kernel
// fails with EEXIST and changes nothing.
Result<void> move_folder_no_replace(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // A filesystem without support for the flag answers EINVAL, a kernel without the call ENOSYS.
  // Falling back to a check and a plain rename would leave a gap between the two, so the move
  // fails instead.
  if (err == EINVAL || err == ENOSYS) {
    IoError io = IoError::with_message(
        IoErrorKind::Other, "this filesystem can't move a folder atomically; nothing was moved: " + utf8_lossy(to.native()));
    io.os_error = err;
    return std::unexpected(AppError::io(std::move(io)));
  }
  return std::unexpected(io_at(err, to));
}

Result<void> finish_transfer_move(bool destination_was_empty_folder, const fs::path& staging, const fs::path& destination) {
  const fs::path marker = staging / std::string(kStagingMarkerName);
  // The marker must not end up in the finished folder. Once it is gone, a sweep no longer takes
  // staging for a leftover, so after a later failure the caller has to clean up.
  if (::unlink(marker.c_str()) != 0) return std::unexpected(io_at(errno, marker));
  if (destination_was_empty_folder) {
    // The move refuses even an empty folder, so it is removed first. rmdir fails if something was
    // put in since the check, and that content stays untouched.
    if (::rmdir(destination.c_str()) != 0) return std::unexpected(io_at(errno, destination));
    if (auto moved = move_folder_no_replace(staging, destination); !moved) {
      // The user's empty folder comes back; the package stays in staging for the caller to drop.
      ::mkdir(destination.c_str(), 0777);
      return moved;
    }
  } else if (auto moved = move_folder_no_replace(staging, destination); !moved) {
    return moved;
  }
  // The rename changes the parent folder, so that is what has to reach the disk for the move to
  // survive a power loss.
  fsync_dir_after_rename(destination.parent_path());
  return {};
}

}  // namespace tovel::sync
