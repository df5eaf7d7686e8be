// A plain release version "X.Y.Z" and the release version of this build.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovel::updates {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  // Exactly three parts of ASCII digits joined by ".", no leading zero unless the part is "0", each
  // within 64 bits; no sign, no white space.
  static std::optional<ReleaseVersion> parse(std::string_view text);
  std::string text() const;

  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// The release version of a build's version text: the part before the first "+" (the whole text when
// there is none), or nothing when it is not a release version.
std::optional<ReleaseVersion> release_of(std::string_view version_text);

}  // namespace tovel::updates
