// The `editor` section of "config.toml": five preferences of the note editor. The core acts only on
// `new_file_mode` (a new note starts in outliner mode); the others are stored for the front end.
#pragma once

#include <array>
#include <cstdint>
#include <source_location>
#include <string_view>

#include "features/settings/section.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel {

enum class NewFileMode : std::uint8_t { Document, Outliner };
inline constexpr std::array<std::string_view, 2> kNewFileModeNames = {"document", "outliner"};
inline std::string_view new_file_mode_name(NewFileMode v) { return kNewFileModeNames[static_cast<std::size_t>(v)]; }

struct EditorConfig {
  NewFileMode new_file_mode = NewFileMode::Document;
  bool auto_pair_enabled = true;
  bool paste_html_convert = true;
  bool formatting_bar = true;
  bool empty_line_hint = true;
  friend bool operator==(const EditorConfig&, const EditorConfig&) = default;
};

inline constexpr std::string_view kEditorKey = "editor";

settings::SectionShape editor_shape();

// All five values or the Config error of the first malformed one; never partial values.
Result<EditorConfig> read_editor_config(AppState& state);

// The editor section from the value under `editor` (for readers that already hold a document).
Result<EditorConfig> editor_config_from(const std::optional<toml::Value>& section);

// The editor table of a working copy, or "`editor` is not a table".
Result<settings::SectionTable> editor_table(toml::Document& copy);

// Writes one key of the section (`new_file_mode` as its name, the others as booleans).
Result<void> write_editor_value(AppState& state, std::string_view key, toml::Value value,
                                std::source_location caller = std::source_location::current());

// Reads `formatting_bar` and writes its negation under one hold of the configuration lock; gives the
// value now stored.
Result<bool> toggle_formatting_bar(AppState& state);

}  // namespace tovel
