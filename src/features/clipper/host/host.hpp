#pragma once
// The web clipper's native-messaging host: one framed request on standard
// input, one staged capture record in the inbox, one framed reply on standard
// output. The program entry runs it when the browser starts the executable.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "kernel/runtime/random.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::clipper {

enum class ClipRefusal { FrameTooLarge, Malformed, UnknownKind, BodyTooLarge, NothingToFile, NotStaged };

std::string_view clip_refusal_code(ClipRefusal refusal);
std::string_view clip_refusal_reason(ClipRefusal refusal);
// The name in the diagnostic line "tovel clipper: refused <name>".
std::string_view clip_refusal_name(ClipRefusal refusal);

inline constexpr std::uint32_t kMaxClipFrame = 1'048'576;
inline constexpr std::size_t kMaxClipRecord = 65'536;

// The class of a kind's first character for the diagnostic line: none, lower, upper, digit, punct or
// non-ascii (the kind's text itself is never written).
std::string_view first_character_class(std::string_view kind);

// Today's date in the device's local time ("YYYY-MM-DD"; UTC when the local time is unknown).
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

// Runs the whole exchange; answers the exit status: 0 after a reply, 1 when no reply could be given.
int serve_clip_request(const std::filesystem::path& manifest_path, const ClipperHostContext& context);

}  // namespace tovel::clipper
