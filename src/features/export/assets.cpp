/*
 * Reads one vault file into memory for an export and names its MIME type. The target is resolved
 * against the vault root, opened, checked through its descriptor and read to at most one byte over
 * the ceiling; a step that fails gives an asset value saying so, not an error. The MIME type comes
 * from the target's text, not from the file's content.
 */
#include "features/export/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"

namespace tovel::exports {

namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};

// Extensions must be in lower case here, as the lookup lowers the path's extension before it
// compares.
constexpr std::array<MimeEntry, 15> kMimeTypes{{
    {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},  {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},   {"wav", "audio/wav"},
    {"aac", "audio/aac"},   {"flac", "audio/flac"}, {"vtt", "text/vtt"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

std::string_view export_mime_for_extension(std::string_view path) {
  // Cutting to the last component keeps a dot in a folder name from counting: "v1.2/clip" has no
  // extension. ".png" counts as png.
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kOctetStream;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& entry : kMimeTypes) {
    if (entry.extension == extension) return entry.mime;
  }
  return kOctetStream;
}

ExportAsset read_export_asset(const std::filesystem::path& vault_root, std::string_view target,
                              std::uint64_t ceiling) {
  auto path = resolve_vault_path(vault_root, target);
  if (!path) return ExportAsset::missing();
  // Non-blocking, no final link: a FIFO or device under an image's name must not hold the
  // preflight's worker, and only regular files are read.
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return ExportAsset::missing();
  struct stat st {};
  // Asking the descriptor and not the path ties the type and size to the very file that is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ExportAsset::missing();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > ceiling) return ExportAsset::too_large(size);

  // Adding one to the largest value would wrap to zero, so that ceiling is its own limit.
  const std::uint64_t limit = ceiling == std::numeric_limits<std::uint64_t>::max() ? ceiling : ceiling + 1;
  std::string bytes;
  // The spare byte lets the end be seen without growing the buffer: a 100-byte file gets 101
  // bytes, the first read can fill 100, and the next returns zero.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, limit)));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got >= limit) break;  // read ceiling + 1 bytes: the file grew past the ceiling
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(got * 2, 4096), limit)));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ExportAsset::missing();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  // At most one byte over the ceiling was read, so the size reported here is that count and not
  // the grown file's full size.
  if (got > ceiling) return ExportAsset::too_large(got);
  return ExportAsset::loaded(std::string(export_mime_for_extension(target)), std::move(bytes));
}

}  // namespace tovel::exports
