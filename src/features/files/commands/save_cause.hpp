#pragma once
// The `cause` argument of the note saves (the save command and the editor's
// snapshot commit): which page-history revision kind a save records.

#include <array>
#include <cstdint>
#include <string_view>

#include "features/settings/commands.hpp"
#include "kernel/command/command.hpp"

namespace tovel {

namespace files {

enum class SaveCause : std::uint8_t { Edit, ModeChange };
inline constexpr std::array<std::string_view, 2> kSaveCauseNames = {"edit", "mode-change"};

// "save" for an edit, "mode-change" for a mode change.
constexpr std::string_view revision_kind_of(SaveCause cause) {
  return cause == SaveCause::ModeChange ? "mode-change" : "save";
}

}  // namespace files

template <>
struct ArgTraits<files::SaveCause> {
  static constexpr std::string_view type_name = "value";
  static std::expected<files::SaveCause, std::string> decode(const Json& v) {
    return settings::decode_name<files::SaveCause>(v, files::kSaveCauseNames);
  }
};

}  // namespace tovel
