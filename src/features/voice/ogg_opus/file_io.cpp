/*
 * Loops over pread and write until the whole span is served, because either call may move fewer
 * bytes than asked, and repeats a call that a signal interrupted.
 */
#include "features/voice/ogg_opus/file_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace tovel::voice {

Result<std::size_t> read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io_errno(errno));
    }
    // pread returns 0 at the end of the file, so the short count is a success here; read_exact_at
    // turns it into an error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  auto got = read_some_at(fd, offset, out);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got < out.size()) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  }
  return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io_errno(errno));
    }
    // Without this exit, a write that takes nothing would leave `done` unchanged and the loop
    // would never end.
    if (n == 0) return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "failed to write whole buffer")));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tovel::voice
