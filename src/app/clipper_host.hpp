// The web clipper's native-messaging host: one framed request on standard input, one staged capture
// record in the inbox, one framed reply on standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/runtime/random.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::app {

enum class ClipRefusal { FrameTooLarge, Malformed, UnknownKind, BodyTooLarge, NothingToFile, NotStaged };

std::string_view clip_refusal_code(ClipRefusal refusal);
std::string_view clip_refusal_reason(ClipRefusal refusal);
std::string_view clip_refusal_name(ClipRefusal refusal);

inline constexpr std::uint32_t kMaxClipFrame = 1'048'576;
inline constexpr std::size_t kMaxClipRecord = 65'536;

// The class of a kind's first character for the diagnostic line: none, lower, upper, digit, punct or
// non-ascii (the kind's text itself is never written).
std::string_view first_character_class(std::string_view kind);

// 12 characters of [0-9a-z] from the random source; nothing when the source fails.
std::optional<std::string> new_capture_id(RandomSource& random);

// The journal day of a capture: the first 10 bytes of `captured_at` when they are a date, else
// `today` (the device's local date).
std::string clip_journal_day(const std::optional<std::string>& captured_at, std::string_view today);

// Today's date in the device's local time ("YYYY-MM-DD"; UTC when the offset is unknown).
std::string local_today(const Clock& clock);

struct ClipperHostContext {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // The data root's inbox, used when no pointer file beside the manifest names another data root.
  std::filesystem::path default_inbox;
  RandomSource& random;
  const Clock& clock;
};

// Runs the whole exchange; answers the exit status (0 when a reply was written or the frame was too
// large, 1 when no request frame could be read).
int run_clipper_host(const std::filesystem::path& manifest_path, const ClipperHostContext& context);

}  // namespace tovel::app
