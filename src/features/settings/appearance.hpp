// The `appearance` section of "config.toml": look and layout preferences of the front end. The core
// itself paints the window background from the colour scheme, hides the special folders that are not
// shown from the vault listings, and resolves the interface language (ui_language.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/settings/section.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel {

enum class ColorScheme : std::uint8_t { Auto, Light, Dark };
enum class EditorFont : std::uint8_t { Sans, Serif, Mono };
enum class LineSpacing : std::uint8_t { Compact, Default, Relaxed, Loose };

inline constexpr std::array<std::string_view, 3> kColorSchemeNames = {"auto", "light", "dark"};
inline constexpr std::array<std::string_view, 3> kEditorFontNames = {"sans", "serif", "mono"};
inline constexpr std::array<std::string_view, 4> kLineSpacingNames = {"compact", "default", "relaxed", "loose"};

inline std::string_view color_scheme_name(ColorScheme v) { return kColorSchemeNames[static_cast<std::size_t>(v)]; }
inline std::string_view editor_font_name(EditorFont v) { return kEditorFontNames[static_cast<std::size_t>(v)]; }
inline std::string_view line_spacing_name(LineSpacing v) { return kLineSpacingNames[static_cast<std::size_t>(v)]; }

// The ids the right panel's section lists may hold, and the vault's two special folders.
inline constexpr std::array<std::string_view, 3> kRightPanelSections = {"properties", "structure", "references"};
inline constexpr std::array<std::string_view, 2> kFilesFolders = {"assets", "templates"};

// Bounds applied when a value is served or written (never when read).
struct Bounds {
  std::int64_t low;
  std::int64_t high;
  std::int64_t clamp(std::int64_t v) const { return v < low ? low : (v > high ? high : v); }
};
inline constexpr Bounds kSidebarWidth{200, 480};
inline constexpr Bounds kRightPanelWidth{260, 560};
inline constexpr Bounds kEditorFontSize{12, 24};
inline constexpr std::int64_t kDefaultSidebarWidth = 280;
inline constexpr std::int64_t kDefaultRightPanelWidth = 320;

// The stored `language` value; what it means is decided by read_ui_language.
struct StoredLanguage {
  enum class Kind : std::uint8_t { Missing, Text, NotText } kind = Kind::Missing;
  std::string text;
  friend bool operator==(const StoredLanguage&, const StoredLanguage&) = default;
};

struct Appearance {
  ColorScheme color_scheme = ColorScheme::Auto;
  bool sidebar_collapsed = false;
  std::optional<std::int64_t> sidebar_width;
  std::int64_t editor_font_size = 15;
  EditorFont editor_font = EditorFont::Sans;
  LineSpacing editor_line_spacing = LineSpacing::Default;
  std::optional<bool> readable_line_width;
  bool right_panel_collapsed = false;
  std::optional<std::int64_t> right_panel_width;
  std::vector<std::string> right_panel_hidden_sections;
  std::vector<std::string> right_panel_collapsed_sections;
  std::vector<std::string> files_shown_folders;
  StoredLanguage language;
  friend bool operator==(const Appearance&, const Appearance&) = default;
};

inline constexpr std::string_view kAppearanceKey = "appearance";

// The section's fields in field order (the order of its array form).
settings::SectionShape appearance_shape();

// Reads the section: strict keys fail the whole read with Config, lenient ones read as absent.
Result<Appearance> read_appearance_config(AppState& state);

// The three list keys whose membership the commands change.
enum class AppearanceList : std::uint8_t { RightPanelHidden, RightPanelCollapsed, FilesShown };
std::string_view appearance_list_key(AppearanceList list);

// Sets (member) or clears the membership of `id` in one list key and commits; a call that changes
// nothing writes nothing and succeeds. The caller checks `id` against the key's id set.
Result<void> write_appearance_config(AppState& state, AppearanceList list, std::string_view id, bool member);

// The colour scheme for the main window's background.
Result<ColorScheme> read_appearance_for_window(AppState& state);

// `files_shown_folders` restricted to the special folder ids, in stored order (duplicates stay).
Result<std::vector<std::string>> read_files_shown_folders(AppState& state);
// The special folders the vault listings leave out, in the order "assets", "templates".
Result<std::vector<std::string>> hidden_special_folders(AppState& state);

}  // namespace tovel
