#include "kernel/fs/atomic_write.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "kernel/fs/fs.hpp"
#include "kernel/runtime/random.hpp"

namespace tovel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kMaxTempNames = 65536;

std::uint64_t os_seed() {
  std::uint64_t seed = 0;
  if (auto r = random_u64(system_random())) return *r;
  // Names only need to differ; the exclusive create keeps them safe anyway.
  seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
  return seed;
}

std::mt19937_64& name_generator() {
  thread_local std::mt19937_64 generator(os_seed());
  return generator;
}

std::string temp_name() {
  auto& gen = name_generator();
  std::uniform_int_distribution<std::size_t> pick(0, kNameChars.size() - 1);
  std::string name(kTempFilePrefix);
  for (int i = 0; i < 6; ++i) name.push_back(kNameChars[pick(gen)]);
  return name;
}

int sys_rename_noreplace(const char* from, const char* to) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

AppError io_at(int err) { return AppError::io(IoError::from_errno(err)); }
AppError io_at(int err, const fs::path& path) {
  return AppError::io(io_error_with_context(IoError::from_errno(err), path));
}

// Removes the temporary file on every early return.
struct TempFile {
  fs::path path;
  UniqueFd fd;
  bool armed = true;
  ~TempFile() {
    if (armed) ::unlink(path.c_str());
  }
};

}  // namespace

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, bool keep_existing) {
  return write_file_atomically(target, bytes, keep_existing, AtomicWriteHooks{});
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, bool keep_existing,
                                   const AtomicWriteHooks& hooks) {
  if (auto r = refuse_nul_in_path(target); !r) return r;
  if (target.empty() || !target.has_relative_path()) {
    return std::unexpected(AppError::invalid_path("no parent directory: " + utf8_lossy(target.native())));
  }
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  if (parent.is_relative()) {
    parent = fs::absolute(parent, ec);
    if (ec) return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  }

  TempFile temp;
  std::size_t collisions = 0;
  while (true) {
    fs::path candidate = parent / temp_name();
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.path = std::move(candidate);
      temp.fd.reset(fd);
      break;
    }
    if (errno != EEXIST) {
      temp.armed = false;
      return std::unexpected(io_at(errno, candidate));
    }
    ++collisions;
    if (collisions == 3) name_generator().seed(os_seed());
    if (collisions >= kMaxTempNames) {
      temp.armed = false;
      return std::unexpected(AppError::io(io_error_with_context(
          IoError::with_message(IoErrorKind::AlreadyExists, "too many temporary files exist"), parent)));
    }
  }

  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = hooks.write ? hooks.write(temp.fd.get(), data, left) : ::write(temp.fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_at(errno, temp.path));
    }
    if (n == 0) return std::unexpected(io_at(EIO, temp.path));
    data += n;
    left -= static_cast<std::size_t>(n);
  }

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    int rc;
    do {
      rc = ::fchmod(temp.fd.get(), st.st_mode & 07777);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(io_at(errno));
  }

  if (::fsync(temp.fd.get()) != 0) return std::unexpected(io_at(errno));

  if (!keep_existing) {
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(io_at(errno));
    temp.armed = false;
    temp.fd.reset();
  } else {
    temp.fd.reset();
    const auto noreplace = hooks.rename_noreplace ? hooks.rename_noreplace : sys_rename_noreplace;
    if (noreplace(temp.path.c_str(), target.c_str()) != 0) {
      const int err = errno;
      if (err != EINVAL && err != ENOSYS) return std::unexpected(io_at(err));
      // The filesystem has no no-replace rename: link refuses an existing
      // name just the same, then the temporary name goes.
      if (::link(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(io_at(errno));
      ::unlink(temp.path.c_str());
    }
    temp.armed = false;
  }

  fsync_dir_after_rename(parent);
  return {};
}

}  // namespace tovel
