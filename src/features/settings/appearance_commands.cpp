// The appearance commands, the interface language commands, and the dispatcher's own appearance
// commands (`get_sidebar_width`, `get_files_prefs`, `set_right_panel_collapsed` and the two
// right-panel section setters), all built on the appearance reader and writers.
#include <algorithm>

#include "features/settings/appearance.hpp"
#include "features/settings/commands.hpp"
#include "features/settings/ui_language.hpp"
#include "kernel/config/managed_states.hpp"

namespace tovel {

// Lets a handler take a ColorScheme straight from its JSON argument: "dark" is found at index 2
// and becomes ColorScheme::Dark, while "Dark" or the number 2 is refused. A specialisation must be
// declared before the first use that would instantiate the template, so these stay above the code
// that registers the handlers.
template <>
struct ArgTraits<ColorScheme> {
  static constexpr std::string_view type_name = "value";
  static std::expected<ColorScheme, std::string> decode(const Json& v) {
    return settings::decode_name<ColorScheme>(v, kColorSchemeNames);
  }
};

// Refusals name the choices: "arial" gives "unknown variant `arial`, expected one of `sans`,
// `serif`, `mono`". The text is built from the names array, so a new font needs both an enumerator
// and a name at the same position.
template <>
struct ArgTraits<EditorFont> {
  static constexpr std::string_view type_name = "value";
  static std::expected<EditorFont, std::string> decode(const Json& v) {
    return settings::decode_name<EditorFont>(v, kEditorFontNames);
  }
};

// Stricter than the reader: an unknown spacing sent as an argument is an error, while an unknown
// one already stored reads as Default.
template <>
struct ArgTraits<LineSpacing> {
  static constexpr std::string_view type_name = "value";
  static std::expected<LineSpacing, std::string> decode(const Json& v) {
    return settings::decode_name<LineSpacing>(v, kLineSpacingNames);
  }
};

// As with the other enums, the position in the names array is cast to the enumerator, so the two
// must keep the same order.
template <>
struct ArgTraits<LanguagePreference> {
  static constexpr std::string_view type_name = "value";
  static std::expected<LanguagePreference, std::string> decode(const Json& v) {
    return settings::decode_name<LanguagePreference>(v, kLanguagePreferenceNames);
  }
};

namespace {

// Filters a copy for the reply, keeping stored order and duplicates. Unknown ids are left out of
// the reply but remain in the configuration.
template <std::size_t N>
std::vector<std::string> only_ids(const std::vector<std::string>& stored, const std::array<std::string_view, N>& ids) {
  std::vector<std::string> out;
  for (const auto& entry : stored)
    if (std::find(ids.begin(), ids.end(), entry) != ids.end()) out.push_back(entry);
  return out;
}

// The default argument is evaluated where this helper is called, so `caller` points at the
// individual setter. Passing it on keeps that location; leaving it out further down would lose it.
Result<void> set_appearance_value(AppState& state, std::string_view key, toml::Value value,
                                  std::source_location caller = std::source_location::current()) {
  return settings::commit_config_value(state, kAppearanceKey, key, std::move(value), caller);
}

Result<void> set_right_panel_membership(AppState& state, AppearanceList list, const std::string& id, bool member) {
  // write_appearance_config accepts any id, so the check has to happen here, before an edit is
  // started.
  if (std::find(kRightPanelSections.begin(), kRightPanelSections.end(), id) == kRightPanelSections.end()) {
    return std::unexpected(AppError::config("`" + id + "` is not a right-panel section id"));
  }
  return write_appearance_config(state, list, id, member);
}

// --- getters ---

Result<std::string> get_appearance(AppState& state) {
  auto scheme = read_appearance_for_window(state);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  return std::string(color_scheme_name(*scheme));
}

Result<bool> get_sidebar_collapsed(AppState& state) {
  auto a = read_appearance_config(state);
  if (!a) return std::unexpected(std::move(a.error()));
  return a->sidebar_collapsed;
}

Result<std::int64_t> get_sidebar_width(AppState& state) {
  auto a = read_appearance_config(state);
  if (!a) return std::unexpected(std::move(a.error()));
  // The bounds apply to a stored width only: 100 is served as 200, 900 as 480, and an absent one
  // as the default 280.
  return a->sidebar_width ? kSidebarWidth.clamp(*a->sidebar_width) : kDefaultSidebarWidth;
}

Result<Json> get_right_panel_prefs(AppState& state) {
  auto a = read_appearance_config(state);
  if (!a) return std::unexpected(std::move(a.error()));
  Json reply = Json::object();
  reply["collapsed"] = a->right_panel_collapsed;
  // Same rule as the sidebar with its own bounds: 100 is served as 260, 900 as 560, and an absent
  // width as 320.
  reply["width"] = a->right_panel_width ? kRightPanelWidth.clamp(*a->right_panel_width) : kDefaultRightPanelWidth;
  reply["hidden_sections"] = only_ids(a->right_panel_hidden_sections, kRightPanelSections);
  reply["collapsed_sections"] = only_ids(a->right_panel_collapsed_sections, kRightPanelSections);
  return reply;
}

Result<Json> get_files_prefs(AppState& state) {
  auto shown = read_files_shown_folders(state);
  if (!shown) return std::unexpected(std::move(shown.error()));
  Json reply = Json::object();
  // Already restricted to the known folder ids by read_files_shown_folders, so no second filter is
  // needed.
  reply["shown_folders"] = *shown;
  return reply;
}

Result<std::int64_t> get_editor_font_size(AppState& state) {
  auto a = read_appearance_config(state);
  if (!a) return std::unexpected(std::move(a.error()));
  // The reader has already put 15 in place of an absent size, so clamping is enough: 8 is served
  // as 12 and 40 as 24.
  return kEditorFontSize.clamp(a->editor_font_size);
}

Result<std::string> get_editor_font(AppState& state) {
  auto a = read_appearance_config(state);
  if (!a) return std::unexpected(std::move(a.error()));
  // An unknown stored font has become Sans in the reader, so the index is in range and the reply
  // is a valid name.
  return std::string(editor_font_name(a->editor_font));
}

Result<std::string> get_editor_line_spacing(AppState& state) {
  auto a = read_appearance_config(state);
  if (!a) return std::unexpected(std::move(a.error()));
  return std::string(line_spacing_name(a->editor_line_spacing));
}

Result<Json> get_readable_line_width(AppState& state) {
  auto a = read_appearance_config(state);
  if (!a) return std::unexpected(std::move(a.error()));
  Json reply = Json::object();
  // An absent value, or one that is not a boolean, reads as on; only a stored false turns it off.
  reply["enabled"] = a->readable_line_width.value_or(true);
  // A constant, not a setting: it does not depend on the configuration.
  reply["adjustable"] = true;
  return reply;
}

Result<Json> get_ui_language(AppState& state) {
  // Asked for on each call and handed to the reader, which returns a pair: the stored preference
  // first, the language it resolves to second.
  const auto locales = system_locales();
  auto language = read_ui_language(state, locales);
  if (!language) return std::unexpected(std::move(language.error()));
  Json reply = Json::object();
  reply["preference"] = std::string(language_preference_name(language->first));
  reply["resolved"] = std::string(ui_language_tag(language->second));
  return reply;
}

// --- setters ---

// Its row takes no managed state: the configuration store is reached through the application.
Result<void> set_appearance(ColorScheme scheme, AppHandle& app) {
  auto state = app.states().get<AppState>();
  // Without this check the next line would dereference a store that is not there; the command
  // fails with a Config error instead.
  if (!state) return std::unexpected(AppError::config("the configuration store is not available"));
  return set_appearance_value(*state, "color_scheme", toml::Value(color_scheme_name(scheme)));
}

Result<void> set_sidebar_collapsed(bool collapsed, AppState& state) {
  return set_appearance_value(state, "sidebar_collapsed", toml::Value(collapsed));
}

Result<void> set_sidebar_width(std::int64_t width, AppState& state) {
  // Clamped rather than refused: a width of 100 is stored as 200 and the command succeeds, so the
  // next get may differ from what was sent.
  return set_appearance_value(state, "sidebar_width", toml::Value(kSidebarWidth.clamp(width)));
}

Result<void> set_right_panel_width(std::int64_t width, AppState& state) {
  // A width of 1000 is stored as 560.
  return set_appearance_value(state, "right_panel_width", toml::Value(kRightPanelWidth.clamp(width)));
}

Result<void> set_right_panel_collapsed(bool collapsed, AppState& state) {
  return set_appearance_value(state, "right_panel_collapsed", toml::Value(collapsed));
}

// `hidden` is the wanted state, not a toggle: true adds the id to the list and false removes it,
// so repeating a call changes nothing.
Result<void> set_right_panel_section_hidden(std::string id, bool hidden, AppState& state) {
  return set_right_panel_membership(state, AppearanceList::RightPanelHidden, id, hidden);
}

// Uses a list of its own, so a section can be hidden and collapsed at once, and showing it again
// keeps its collapsed state.
Result<void> set_right_panel_section_collapsed(std::string id, bool collapsed, AppState& state) {
  return set_right_panel_membership(state, AppearanceList::RightPanelCollapsed, id, collapsed);
}

Result<void> set_files_folder_shown(std::string id, bool shown, AppState& state) {
  // Checked against the folder ids, not the panel sections, because the writer behind it takes any
  // id. A folder added to this list drops out of hidden_special_folders.
  if (std::find(kFilesFolders.begin(), kFilesFolders.end(), id) == kFilesFolders.end()) {
    return std::unexpected(AppError::config("`" + id + "` is not a files folder id"));
  }
  return write_appearance_config(state, AppearanceList::FilesShown, id, shown);
}

Result<void> set_editor_font_size(std::int64_t size, AppState& state) {
  // Stored within 12 to 24, so a request for 30 writes 24. The getter still clamps, since a stored
  // value may not have come through here.
  return set_appearance_value(state, "editor_font_size", toml::Value(kEditorFontSize.clamp(size)));
}

Result<void> set_editor_font(EditorFont font, AppState& state) {
  // Stores the name and not the number, because the reader looks the value up in the same names
  // array.
  return set_appearance_value(state, "editor_font", toml::Value(editor_font_name(font)));
}

Result<void> set_editor_line_spacing(LineSpacing spacing, AppState& state) {
  return set_appearance_value(state, "editor_line_spacing", toml::Value(line_spacing_name(spacing)));
}

Result<void> set_readable_line_width(bool enabled, AppState& state) {
  // Turning it on stores an explicit true, although an absent key reads the same.
  return set_appearance_value(state, "readable_line_width", toml::Value(enabled));
}

Result<void> set_ui_language(LanguagePreference language, AppState& state) {
  // Stored as a string, so the next read sees it as StoredLanguage::Kind::Text.
  return set_appearance_value(state, "language", toml::Value(language_preference_name(language)));
}

}  // namespace

// Binds command names to the handlers above. The names in braces go by position and must follow
// the handler's parameter order, as in "id", "hidden", "state" for set_right_panel_section_hidden.
void register_appearance_commands(CommandTable& table) {
  constexpr auto in_place = CommandRun::InPlace;
  // The dispatcher's own five.
  table.add("get_sidebar_width", in_place, {"state"}, &get_sidebar_width);
  table.add("get_files_prefs", in_place, {"state"}, &get_files_prefs);
  // The argument is called "rightPanelCollapsed" for callers, although the C++ parameter is
  // `collapsed`; renaming the parameter has no effect on them.
  table.add("set_right_panel_collapsed", in_place, {"rightPanelCollapsed", "state"}, &set_right_panel_collapsed);
  table.add("set_right_panel_section_collapsed", in_place, {"id", "collapsed", "state"},
            &set_right_panel_section_collapsed);
  table.add("set_right_panel_section_hidden", in_place, {"id", "hidden", "state"}, &set_right_panel_section_hidden);

  table.add("get_appearance", in_place, {"state"}, &get_appearance);
  // The one row that names "app" instead of "state", because set_appearance takes the application
  // handle and looks the store up itself.
  table.add("set_appearance", in_place, {"colorScheme", "app"}, &set_appearance);
  table.add("get_sidebar_collapsed", in_place, {"state"}, &get_sidebar_collapsed);
  table.add("set_sidebar_collapsed", in_place, {"sidebarCollapsed", "state"}, &set_sidebar_collapsed);
  table.add("set_sidebar_width", in_place, {"width", "state"}, &set_sidebar_width);
  table.add("get_right_panel_prefs", in_place, {"state"}, &get_right_panel_prefs);
  table.add("set_right_panel_width", in_place, {"width", "state"}, &set_right_panel_width);
  table.add("set_files_folder_shown", in_place, {"id", "shown", "state"}, &set_files_folder_shown);
  table.add("get_editor_font_size", in_place, {"state"}, &get_editor_font_size);
  table.add("set_editor_font_size", in_place, {"editorFontSize", "state"}, &set_editor_font_size);
  table.add("get_editor_font", in_place, {"state"}, &get_editor_font);
  table.add("set_editor_font", in_place, {"editorFont", "state"}, &set_editor_font);
  table.add("get_editor_line_spacing", in_place, {"state"}, &get_editor_line_spacing);
  table.add("set_editor_line_spacing", in_place, {"editorLineSpacing", "state"}, &set_editor_line_spacing);
  table.add("get_readable_line_width", in_place, {"state"}, &get_readable_line_width);
  table.add("set_readable_line_width", in_place, {"enabled", "state"}, &set_readable_line_width);
  table.add("get_ui_language", in_place, {"state"}, &get_ui_language);
  table.add("set_ui_language", in_place, {"language", "state"}, &set_ui_language);
}

}  // namespace tovel
