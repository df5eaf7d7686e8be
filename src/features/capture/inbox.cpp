/*
 * Locates the capture inbox, draws capture ids, tests whether an id can serve as a block anchor,
 * and links an undecodable image into a folder named after its capture.
 */
#include "features/capture/inbox.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "components/markdown/inline.hpp"
#include "kernel/runtime/random.hpp"

namespace tovel::capture {

std::filesystem::path capture_inbox_dir(const Env& env) {
  return resolve_data_root(data_root_sources(env), env) / "inbox";
}

Result<std::string> new_capture_id(RandomSource& random) {
  std::string id;
  id.reserve(kCaptureIdLength);
  while (id.size() < kCaptureIdLength) {
    std::array<std::uint8_t, 24> bytes{};
    if (auto r = random.fill(bytes); !r) return std::unexpected(std::move(r.error()));
    for (const std::uint8_t b : bytes) {
      // A batch holds twice the bytes an id needs; the surplus is dropped, and another batch is
      // drawn if too many were skipped. Byte 251 gives 251 % 36 = 35, the letter "z".
      if (id.size() == kCaptureIdLength) break;
      if (b >= 252) continue;
      id += kCaptureIdAlphabet[b % kCaptureIdAlphabet.size()];
    }
  }
  return id;
}

bool is_anchor_capture_id(std::string_view id) {
  const std::string text = " ^" + std::string(id);
  const auto anchor = markdown::find_block_anchor(text);
  // Position 0 and an equal id together mean the anchor spans the whole text, with no part of the
  // id left outside it.
  return anchor && anchor->position == 0 && anchor->id == id;
}

Result<void> quarantine_capture_image(const std::filesystem::path& inbox, std::string_view capture_id,
                                      const std::filesystem::path& image) {
  const auto folder = inbox / (std::string(capture_id) + ".unreadable");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  const auto link = folder / image.filename();
  // A hard link cannot cross file systems, so the image must lie on the same one as the inbox.
  if (::link(image.c_str(), link.c_str()) != 0 && errno != EEXIST) return std::unexpected(AppError::io_errno(errno));
  return {};
}

}  // namespace tovel::capture
