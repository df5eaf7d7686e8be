// The front end's settings commands: appearance (with the interface language and the five commands
// the dispatcher answers itself), editor, optional modules and launch behaviour. All run in place.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "kernel/command/command.hpp"

namespace tovel {

void register_appearance_commands(CommandTable& table);
void register_editor_commands(CommandTable& table);
void register_modules_commands(CommandTable& table);
void register_launch_commands(CommandTable& table);

// All of the above.
void register_settings_commands(CommandTable& table);

namespace settings {

// Decodes an enumerated argument given as one of its names (exact, case-sensitive).
template <class E, std::size_t N>
std::expected<E, std::string> decode_name(const Json& value, const std::array<std::string_view, N>& names) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) expected += ", ";
    expected += "`" + std::string(names[i]) + "`";
  }
  if (!value.is_string()) return std::unexpected(detail::invalid_type(value, expected));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (text == names[i]) return static_cast<E>(i);
  return std::unexpected("unknown variant `" + text + "`, expected " + expected);
}

}  // namespace settings

}  // namespace tovel
