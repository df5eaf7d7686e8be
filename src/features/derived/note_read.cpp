/*
 * Turns a vault-relative path into a NoteRead, starting each direct open from a folder descriptor
 * taken once in the constructor. The path's text is checked first, then openat2 resolves it, and
 * the type check and the read use only the descriptor it returned. Without a folder descriptor or
 * openat2, read_guarded_by_path does the work by path instead. The only state that reads change
 * together is one flag that goes from false to true, so relaxed ordering is enough.
 */
#include "features/derived/note_read.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kernel/fs/path_guard.hpp"

namespace tovel::derived {
namespace {

// Set once the running kernel turns out to have no openat2 (before Linux 5.6).
std::atomic<bool> g_no_openat2{false};

// Compares whole components: "a/../b" climbs, while "a/..b" does not.
bool climbs(std::string_view rel_path) {
  std::size_t start = 0;
  while (start <= rel_path.size()) {
    std::size_t end = rel_path.find('/', start);
    if (end == std::string_view::npos) end = rel_path.size();
    if (rel_path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

NoteRead failed(IoError error, const std::filesystem::path& path) {
  NoteRead out;
  out.kind = NoteRead::Kind::Failed;
  out.error = AppError::io(io_error_with_context(std::move(error), path));
  return out;
}

}  // namespace

VaultFolder::VaultFolder(std::filesystem::path root) : root_(std::move(root)) {
  const int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) fd_ = UniqueFd(fd);
}

NoteRead VaultFolder::read_guarded_by_path(std::string_view rel_path) const {
  NoteRead out;
  auto path = resolve_vault_path(root_, rel_path);
  if (!path) {
    out.kind = NoteRead::Kind::Outside;
    return out;
  }
  auto bytes = read_file_if_present(*path);
  if (!bytes) {
    out.kind = NoteRead::Kind::Failed;
    out.error = std::move(bytes.error());
  } else if (*bytes) {
    // A read that succeeds without a value leaves the kind at its default, Absent.
    out.kind = NoteRead::Kind::Bytes;
    out.bytes = std::move(**bytes);
  }
  return out;
}

NoteRead VaultFolder::read(std::string_view rel_path) const {
  NoteRead out;
  // The NUL check is needed because openat2 takes a C string, which would end at the NUL and name
  // a different path.
  if (rel_path.empty() || rel_path.starts_with('/') || climbs(rel_path) ||
      rel_path.find('\0') != std::string_view::npos) {
    out.kind = NoteRead::Kind::Outside;
    return out;
  }
  if (!fd_ || g_no_openat2.load(std::memory_order_relaxed)) return read_guarded_by_path(rel_path);
  const std::string rel(rel_path);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a FIFO must not block the walk
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, fd_.get(), rel.c_str(), &how, sizeof how);
  if (opened < 0) {
    const int err = errno;
    if (err == ENOSYS) {
      g_no_openat2.store(true, std::memory_order_relaxed);
      return read_guarded_by_path(rel_path);
    }
    if (err == ENOENT || err == ENOTDIR) return out;  // absent
    if (err == ELOOP || err == EXDEV) {
      out.kind = NoteRead::Kind::Outside;  // a symbolic link on the way, or a way out of the folder
      return out;
    }
    return failed(IoError::from_errno(err), root_ / rel);
  }
  UniqueFd fd(static_cast<int>(opened));
  // Asking the descriptor, not the path, keeps the type and size those of the file opened, even if
  // the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(IoError::from_errno(errno), root_ / rel);
  if (S_ISDIR(st.st_mode)) return failed(IoError::from_errno(EISDIR), root_ / rel);
  if (!S_ISREG(st.st_mode)) {
    return failed(IoError::with_message(IoErrorKind::InvalidInput, "not a regular file"), root_ / rel);
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // The size is only a first guess; a read of 0 ends the loop. For 10 bytes, the first read fills
  // the buffer, it grows to 4106, the next read returns 0, and the resize below cuts it back to
  // 10.
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() + 4096);  // the file grew meanwhile
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(IoError::from_errno(errno), root_ / rel);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  out.kind = NoteRead::Kind::Bytes;
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace tovel::derived
