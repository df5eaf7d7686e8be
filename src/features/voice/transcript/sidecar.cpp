/*
 * Turns a recording's path into the path of its transcript, then writes or reads the file there.
 * Writing looks for an existing entry under the lock, builds the text with build_sidecar_text and
 * creates the file; reading loads a bounded number of bytes and hands them to parse_sidecar_text.
 * Both resolve the path first, so a path that is no recording fails before the lock is taken or a
 * file is opened.
 */
#include "features/voice/transcript/sidecar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "features/assets/census.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kTarget = "tovel::features::voice::transcript";

Result<std::filesystem::path> sidecar_path(const std::filesystem::path& root, std::string_view recording_path) {
  const auto name = assets::transcript_sidecar_name(recording_path);
  if (!name) return std::unexpected(AppError::invalid_path("not a recording: " + std::string(recording_path)));
  return resolve_vault_path(root, *name);
}

bool is_already_exists(const AppError& error) {
  const IoError* io = error.find_io_error();
  return io != nullptr && io->kind == IoErrorKind::AlreadyExists;
}

}  // namespace

Result<SidecarWrite> write_transcript_sidecar(FileWriteLock& lock, const std::filesystem::path& vault_root,
                                              std::string_view recording_path, const SidecarHeader& header,
                                              std::span<const TranscriptSegment> segments) {
  auto path = sidecar_path(vault_root, recording_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto guard = lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink also counts as present. When the
  // check itself fails, the code goes on and the write reports the error.
  if (std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found && !ec) {
    return SidecarWrite::AlreadyPresent;
  }
  const std::string text = build_sidecar_text(header, segments);
  // Created only when absent, so even a writer outside the lock cannot be overwritten.
  if (auto written = write_file_atomically(*path, text, true); !written) {
    // Something took the name after the check above; the outcome is the same as finding it there,
    // not an error.
    if (is_already_exists(written.error())) return SidecarWrite::AlreadyPresent;
    return std::unexpected(std::move(written.error()));
  }
  return SidecarWrite::Written;
}

Result<std::optional<SidecarContents>> read_transcript_sidecar(const std::filesystem::path& vault_root,
                                                               std::string_view recording_path) {
  using Out = std::optional<SidecarContents>;
  auto path = sidecar_path(vault_root, recording_path);
  if (!path) return std::unexpected(std::move(path.error()));
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return Out();
    return std::unexpected(AppError::io_errno(error));
  }
  // One byte more than the limit tells an oversized file from one of exactly the limit.
  std::string bytes(kLargestSidecarBytes + 1, '\0');
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so the loop runs until the end of the file or a
  // full buffer.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io_errno(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kLargestSidecarBytes) {
    log::warn(kTarget, "a transcript sidecar is over 1 MiB; its cues are not read", {{"rel_path", recording_path}});
    // The optional is filled although the contents are empty, so a caller can tell an oversized
    // file from an absent one.
    return Out(SidecarContents{});
  }
  bytes.resize(filled);
  return Out(parse_sidecar_text(bytes));
}

}  // namespace tovel::voice
