/*
 * Reads and writes three-part release versions. Parsing is strict, so a text that is accepted
 * comes back unchanged from text(), and release_of cuts off build metadata before parsing:
 * "1.4.0+abc" is read as 1.4.0.
 */
#include "features/updates/core/release_version.hpp"

#include <charconv>

namespace tovel::updates {

namespace {

std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The digits were checked above, so what fails here is a number beyond 64 bits, such as
  // 18446744073709551616.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
  std::uint64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto value = parse_part(last ? text : text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[i] = *value;
    if (!last) text.remove_prefix(dot + 1);
  }
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

std::string ReleaseVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<ReleaseVersion> release_of(std::string_view version_text) {
  return ReleaseVersion::parse(version_text.substr(0, version_text.find('+')));
}

}  // namespace tovel::updates
