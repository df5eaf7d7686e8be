#pragma once
// The capture inbox: the folder "inbox" under the data root through which
// captures from outside the running program (the web clipper's host, share
// producers) reach a vault, the capture id that names a record and its images,
// and setting aside an image that will not decode.

#include <filesystem>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel {
class RandomSource;
}

namespace tovel::capture {

// The alphabet of the ids the web clipper's host makes.
inline constexpr std::string_view kCaptureIdAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
inline constexpr std::size_t kCaptureIdLength = 12;

// The data root joined with "inbox".
std::filesystem::path capture_inbox_dir(const Env& env = Env::process());

// 12 characters of [0-9a-z], each equally likely: bytes 252 to 255 of the source are skipped so that
// the remaining 252 values (seven times 36) map evenly. Fails only when the source fails.
Result<std::string> new_capture_id(RandomSource& random);

// Whether " ^" followed by the id reads back through the block anchor reader as exactly that id: the
// test every id must pass before it names a block.
bool is_anchor_capture_id(std::string_view id);

// Hard-links the image into "<inbox>/<id>.unreadable/" under its own file name (the folder is made as
// needed); a link already there counts as done. The image itself stays where it is.
Result<void> quarantine_capture_image(const std::filesystem::path& inbox, std::string_view capture_id,
                                      const std::filesystem::path& image);

}  // namespace tovel::capture
