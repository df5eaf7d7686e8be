#include "kernel/fs/note_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/fs/fs.hpp"

namespace tovel {

std::string note_title_of(std::string_view rel_path) {
  std::string_view name = rel_path;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.size() > 3 && name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

std::optional<std::string_view> file_name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string_view> last_component(std::string_view rel_path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= rel_path.size()) {
    std::size_t end = rel_path.find('/', start);
    if (end == std::string_view::npos) end = rel_path.size();
    const std::string_view part = rel_path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  return last;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    if (i + len > n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return std::nullopt;
}

AppError invalid_utf8_error(std::size_t offset) {
  return AppError::io(IoError::with_message(IoErrorKind::InvalidData,
                                            "stream did not contain valid UTF-8: invalid sequence at byte " +
                                                std::to_string(offset)));
}

bool is_scratch_file_name(std::string_view name) {
  return name.starts_with(".tovel-write-") || name.starts_with(".tovel-paste-") || name.starts_with(".tovel-voice-");
}

Result<void> create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto r = refuse_nul_in_path(path); !r) return r;
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) return std::unexpected(AppError::io_errno(errno));
  UniqueFd fd(raw);

  // From here on a failure leaves no partial note behind.
  auto fail = [&](int err) -> Result<void> {
    fd.reset();
    ::unlink(path.c_str());
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(err), path)));
  };
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // A new day page or conflict copy must survive a crash right after its creation.
  if (::fsync(fd.get()) != 0) return fail(errno);
  fd.reset();
  std::filesystem::path parent = path.parent_path();
  fsync_dir_after_rename(parent.empty() ? std::filesystem::path(".") : parent);
  return {};
}

}  // namespace tovel
