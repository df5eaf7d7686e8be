/*
 * Wraps POSIX file calls for the rest of the program: owning descriptors, owner-only files and
 * folders, whole-file reads, and destinations given as a path or a file URL. Failures come back as
 * error results, except a failed directory sync, which is only logged. Most functions that take a
 * path first refuse an embedded NUL, then go to the system. The two destination functions share
 * the same scheme test and URL decoder but report refusals differently.
 */
#include "kernel/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "kernel/log/log.hpp"

namespace tovel {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "tovel::kernel::fs";

AppError io_at(int err) { return AppError::io(IoError::from_errno(err)); }

// Gives 0 to 15, so 'f' is 5 + 10 = 15; -1 marks any other character and lets the decoder refuse
// the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "scheme:" at the start of a destination makes it a URL.
std::optional<std::string_view> url_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i >= 2 ? std::optional(text.substr(0, i)) : std::nullopt;  // "C:" is not a scheme here
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

AppError plugin_error(std::string text) { return AppError::io(IoError::with_message(IoErrorKind::Other, std::move(text))); }

}  // namespace

Result<FileWriteLock::Guard> FileWriteLock::lock() {
  auto guard = lock_.lock();
  if (!guard) return std::unexpected(AppError::editor("file write lock poisoned"));
  return std::move(*guard);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Closes the held descriptor before storing the new one, so `fd` must not be the number already
// held. A negative `fd` leaves the object empty.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// System calls read a path only up to its first NUL, so without this check "a\0b" would act on the
// file "a".
Result<void> refuse_nul_in_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(AppError::invalid_path("path contains a NUL byte: " + utf8_lossy(path.native())));
  }
  return {};
}

// Returns nothing because the rename has already taken effect; a failed open or sync costs only
// the durability of the entry, and is logged.
void fsync_dir_after_rename(const fs::path& dir) {
  // A bare file name has an empty parent path, which `open` would reject; "." names the same
  // folder.
  const fs::path target = dir.empty() ? fs::path(".") : dir;
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = 0;
  if (!fd) {
    err = errno;
  } else if (::fsync(fd.get()) != 0) {
    err = errno;
  }
  if (err != 0) {
    const std::string text = IoError::from_errno(err).message;
    log::warn(kTarget, "could not fsync a directory after a rename", {{"error", text}});
  }
}

Result<void> create_private_dir(const fs::path& path) {
  if (auto r = refuse_nul_in_path(path); !r) return r;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  // Folders are created with the umask's default bits and may also exist already, so the mode is
  // set explicitly. Only the last folder is narrowed; parents made on the way keep their default
  // bits.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(io_at(errno));
  return {};
}

Result<void> create_private_file(const fs::path& path) {
  if (auto r = refuse_nul_in_path(path); !r) return r;
  // The exclusive create tells a new file from an existing one. A new file has at most 0600 from
  // its first moment, with no wider mode to narrow afterwards.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return std::unexpected(io_at(errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_at(errno));
  // An existing file keeps its owner bits and loses the others: 0644 becomes 0600 and 0755 becomes
  // 0700. One with no group or other bits is left untouched.
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return std::unexpected(io_at(errno));
  }
  return {};
}

// Sets 0600 outright, so 0400 gains owner write here, whereas `create_private_file` would leave
// it. The file must exist.
Result<void> restrict_file_to_owner(const fs::path& path) {
  if (auto r = refuse_nul_in_path(path); !r) return r;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_at(errno));
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(io_at(errno));
  return {};
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
  if (auto r = refuse_nul_in_path(path); !r) return std::unexpected(std::move(r.error()));
  // Non-blocking open: a FIFO under a note's name must not stall the reader (and with it
  // whoever holds the file write lock); only regular files are read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Only a missing file gives the empty optional; an existing empty file gives an empty string,
    // so callers can tell them apart.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(io_at(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_at(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_at(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(AppError::io(io_error_with_context(
        IoError::with_message(IoErrorKind::InvalidInput, "not a regular file"), path)));
  }
  // Read straight into the result, sized for the file and one byte more: the usual first read
  // takes the whole file and the second finds its end. A file that grows meanwhile grows the
  // buffer. Regular files ignore O_NONBLOCK; should one answer EAGAIN all the same, the flag is
  // cleared and the read tried again.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t len = 0;
  bool blocking = false;
  while (true) {
    // Keeps the read size above zero, since a zero-length read returns 0 and would pass for the
    // end of the file. For 10 bytes the buffer is 11: the first read leaves one byte free, and if
    // the file has grown to fill it, the buffer doubles to 22.
    if (len == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The flag allows this retry once; a second EAGAIN is returned as an error instead of
      // looping.
      if (errno == EAGAIN && !blocking) {
        blocking = true;
        if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        continue;
      }
      return std::unexpected(io_at(errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  return std::optional<std::string>(std::move(out));
}

IoError io_error_with_context(IoError error, const fs::path& path) {
  error.message += " at path \"" + utf8_lossy(path.native()) + "\"";
  return error;
}

namespace {

// The local path of a "file:" URL ("file:///a%20b" or "file://localhost/…"), or why there is none.
std::expected<fs::path, std::string> decode_file_url(std::string_view destination, std::string_view scheme) {
  // `scheme` must be the prefix that `url_scheme` found in `destination`; the extra one skips its
  // colon.
  std::string_view rest = destination.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return std::unexpected(std::string("invalid file URL"));
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (slash == std::string_view::npos || !(host.empty() || host == "localhost")) {
    return std::unexpected(std::string("invalid file URL"));
  }
  std::string_view encoded = rest.substr(slash);
  // The query and fragment are cut before unescaping, so an escaped '#' stays in the name:
  // "/a%23b#c" becomes "/a#b".
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      // Both digits must lie inside the text: in "/a%2" the '%' is at index 2 of 4 characters, so
      // the URL is refused. "%20" gives 2 * 16 + 0 = 32, a space.
      const int hi = i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
      const int lo = i + 2 < encoded.size() ? hex_value(encoded[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid file URL"));
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(encoded[i]);
    }
  }
  // Checked after decoding because "%00" turns into a NUL only there.
  if (decoded.find('\0') != std::string::npos) return std::unexpected(std::string("invalid file URL"));
  return fs::path(decoded);
}

// `url_scheme` keeps the case as written, so "FILE:" is lowered here to match.
bool is_file_scheme(std::string_view scheme) {
  std::string lower(scheme);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "file";
}

}  // namespace

// Text without a scheme is returned exactly as written, so a "%20" in a plain path is not decoded.
Result<fs::path> parse_destination(std::string_view destination) {
  const auto scheme = url_scheme(destination);
  if (!scheme) return fs::path(std::string(destination));
  const auto refused = [&] {
    return AppError::invalid_path("not a file path or file URL: " + std::string(destination));
  };
  if (!is_file_scheme(*scheme)) return std::unexpected(refused());
  auto path = decode_file_url(destination, *scheme);
  if (!path) return std::unexpected(refused());
  return std::move(*path);
}

// Follows the same path-or-URL rules as `parse_destination`, but a refused URL becomes an I/O
// error, which carries the decoder's reason if decoding failed.
Result<UniqueFd> open_destination_for_write(std::string_view destination, unsigned mode) {
  fs::path path;
  if (auto scheme = url_scheme(destination)) {
    if (!is_file_scheme(*scheme)) {
      return std::unexpected(plugin_error("cannot use a URL to load files on desktop and iOS"));
    }
    auto decoded = decode_file_url(destination, *scheme);
    if (!decoded) return std::unexpected(plugin_error(decoded.error()));
    path = std::move(*decoded);
  } else {
    path = fs::path(std::string(destination));
  }
  if (auto r = refuse_nul_in_path(path); !r) return std::unexpected(std::move(r.error()));
  // An existing file is emptied as soon as it opens, before the caller writes anything. `mode`
  // applies only to a newly created file and is reduced by the umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return std::unexpected(io_at(errno));
  return fd;
}

}  // namespace tovel
