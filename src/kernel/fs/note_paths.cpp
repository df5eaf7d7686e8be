/*
 * Applies the naming and UTF-8 rules for notes to plain bytes; only create_new_file touches the
 * disk, through create_file_atomically. The offset found by first_invalid_utf8 is what
 * invalid_utf8_error puts into its message. The views returned by file_name_extension and
 * last_component point into the caller's text, which must outlive them.
 */
#include "kernel/fs/note_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel {

std::string note_title_of(std::string_view rel_path) {
  std::string_view name = rel_path;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  // The match is exact: "daily/Plan.md" gives "Plan", but "Plan.MD" stays as it is.
  if (name.size() > 3 && name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

std::optional<std::string_view> file_name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A name ending in "." has an empty extension, which differs from having none; "a.tar.gz" gives
  // "gz".
  return name.substr(dot + 1);
}

std::optional<std::string_view> last_component(std::string_view rel_path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= rel_path.size()) {
    std::size_t end = rel_path.find('/', start);
    if (end == std::string_view::npos) end = rel_path.size();
    const std::string_view part = rel_path.substr(start, end - start);
    // "a/b/./" gives "b". A ".." is kept like any other name, so callers that must not climb have
    // to check for it.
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
    // Keeps the reads below inside the text. A sequence cut off by the end is reported at its lead
    // byte: "a" followed by a lone 0xC3 gives 1.
    if (i + len > n) return i;
    // Only the second byte can have a narrowed range; the later ones take the full 0x80 to 0xBF.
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

// The first prefix has the same text as kTempFilePrefix in fs.hpp, and the two must change
// together.
bool is_scratch_file_name(std::string_view name) {
  return name.starts_with(".tovel-write-") || name.starts_with(".tovel-paste-") || name.starts_with(".tovel-voice-");
}

Result<void> create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // A new day page or conflict copy must survive a crash right after its creation, and nothing (the
  // watcher, another program) may ever read it empty or half written.
  auto created = create_file_atomically(path, bytes, 0666);
  if (!created) {
    // The OS error as the note's own, never naming the writer's temporary file.
    if (const IoError* io = created.error().find_io_error(); io != nullptr && io->os_error != 0) {
      return std::unexpected(AppError::io_errno(io->os_error));
    }
  }
  return created;
}

}  // namespace tovel
