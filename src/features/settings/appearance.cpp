/*
 * Turns the `appearance` section into an `Appearance` and edits the membership of its list keys.
 * The readers share one full read of the section, so a malformed strict key fails even a reader
 * that wants a different field. Stored folder ids are first narrowed to the known ones, and the
 * hidden folders are the known ones left over. A list edit reads, changes and sets the list inside
 * one commit callback.
 */
#include "features/settings/appearance.hpp"

#include <algorithm>

namespace tovel {

namespace {

// The count is written out, so removing a name without lowering 13 still compiles and leaves an
// empty name at the end.
constexpr std::array<std::string_view, 13> kFields = {
    "color_scheme",
    "sidebar_collapsed",
    "sidebar_width",
    "editor_font_size",
    "editor_font",
    "editor_line_spacing",
    "readable_line_width",
    "right_panel_collapsed",
    "right_panel_width",
    "right_panel_hidden_sections",
    "right_panel_collapsed_sections",
    "files_shown_folders",
    "language",
};

// Returns the error and leaves `into` alone on failure; otherwise moves the value in and returns
// nothing. `if (auto e = take(...))` therefore means "if the read failed".
template <class T>
std::optional<AppError> take(Result<T> read, T& into) {
  if (!read) return std::move(read.error());
  into = std::move(*read);
  return std::nullopt;
}

Result<Appearance> appearance_from(const settings::SectionView& view) {
  Appearance a;
  auto scheme = view.choice("color_scheme", kColorSchemeNames, 0);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  // The index becomes the enumerator directly, so the names array must keep the enum's order:
  // "light" is index 1 and ColorScheme::Light is 1.
  a.color_scheme = static_cast<ColorScheme>(*scheme);
  if (auto e = take(view.boolean("sidebar_collapsed", false), a.sidebar_collapsed)) return std::unexpected(*e);
  // Kept as stored, without bounds: a 900 stays 900 here and is served as 480 by
  // get_sidebar_width. An absent width stays empty, so the getter can tell it from a stored one.
  a.sidebar_width = view.lenient_integer("sidebar_width");
  if (auto e = take(view.integer("editor_font_size", 15), a.editor_font_size)) return std::unexpected(*e);
  a.editor_font = static_cast<EditorFont>(view.lenient_choice("editor_font", kEditorFontNames).value_or(0));
  // The fallback is index 1, "default", and not 0, which would be "compact".
  a.editor_line_spacing =
      static_cast<LineSpacing>(view.lenient_choice("editor_line_spacing", kLineSpacingNames).value_or(1));
  a.readable_line_width = view.lenient_boolean("readable_line_width");
  if (auto e = take(view.boolean("right_panel_collapsed", false), a.right_panel_collapsed)) return std::unexpected(*e);
  a.right_panel_width = view.lenient_integer("right_panel_width");
  if (auto e = take(view.string_list("right_panel_hidden_sections"), a.right_panel_hidden_sections))
    return std::unexpected(*e);
  if (auto e = take(view.string_list("right_panel_collapsed_sections"), a.right_panel_collapsed_sections))
    return std::unexpected(*e);
  if (auto e = take(view.string_list("files_shown_folders"), a.files_shown_folders)) return std::unexpected(*e);
  // Keeps three cases apart for read_ui_language: no key leaves Missing, a string gives Text, and
  // a value of another type gives NotText instead of failing the read.
  if (const toml::Value* language = view.find("language")) {
    if (const std::string* text = language->as_string()) {
      a.language = {StoredLanguage::Kind::Text, *text};
    } else {
      a.language = {StoredLanguage::Kind::NotText, {}};
    }
  }
  return a;
}

}  // namespace

settings::SectionShape appearance_shape() { return {kAppearanceKey, kFields}; }

Result<Appearance> read_appearance_config(AppState& state) {
  auto view = settings::read_config_section(state, appearance_shape());
  if (!view) return std::unexpected(std::move(view.error()));
  return appearance_from(*view);
}

std::string_view appearance_list_key(AppearanceList list) {
  switch (list) {
    case AppearanceList::RightPanelHidden: return "right_panel_hidden_sections";
    case AppearanceList::RightPanelCollapsed: return "right_panel_collapsed_sections";
    case AppearanceList::FilesShown: return "files_shown_folders";
  }
  // Reached only by a value outside the enum, since the switch returns for each enumerator.
  return "files_shown_folders";
}

Result<void> write_appearance_config(AppState& state, AppearanceList list, std::string_view id, bool member) {
  const std::string_view key = appearance_list_key(list);
  return settings::commit_config_edit(
      state, kAppearanceKey, [&](settings::SectionTable& table) -> Result<settings::EditOutcome> {
        // Elements that are not strings are dropped, so a changing write repairs a malformed list.
        std::vector<std::string> items;
        // A missing key, or one that holds no array, counts as an empty list, so adding an id
        // starts a new one.
        if (auto current = table.get(key)) {
          if (const toml::Value::Array* array = current->as_array()) {
            for (const toml::Value& item : *array)
              if (const std::string* text = item.as_string()) items.push_back(*text);
          }
        }
        const bool present = std::find(items.begin(), items.end(), id) != items.end();
        // This return comes before the set, so a call that changes nothing leaves odd elements in
        // place. With `["assets", 5]`, adding "templates" writes `["assets", "templates"]`, but
        // adding "assets" keeps the 5.
        if (present == member) return settings::EditOutcome::Unchanged;
        if (member) {
          items.emplace_back(id);
        } else {
          // Removes each copy of the id; a leftover duplicate would keep it a member.
          std::erase(items, std::string(id));
        }
        toml::Value::Array array;
        for (auto& item : items) array.emplace_back(std::move(item));
        if (auto r = table.set(key, toml::Value(std::move(array))); !r) return std::unexpected(std::move(r.error()));
        return settings::EditOutcome::Changed;
      });
}

Result<ColorScheme> read_appearance_for_window(AppState& state) {
  auto appearance = read_appearance_config(state);
  if (!appearance) return std::unexpected(std::move(appearance.error()));
  return appearance->color_scheme;
}

Result<std::vector<std::string>> read_files_shown_folders(AppState& state) {
  auto appearance = read_appearance_config(state);
  if (!appearance) return std::unexpected(std::move(appearance.error()));
  std::vector<std::string> shown;
  for (const auto& id : appearance->files_shown_folders)
    if (std::find(kFilesFolders.begin(), kFilesFolders.end(), id) != kFilesFolders.end()) shown.push_back(id);
  return shown;
}

Result<std::vector<std::string>> hidden_special_folders(AppState& state) {
  auto shown = read_files_shown_folders(state);
  if (!shown) return std::unexpected(std::move(shown.error()));
  std::vector<std::string> hidden;
  // Walks the known folders, not the stored list, which fixes the order and makes duplicates
  // harmless: `["templates", "templates"]` hides just "assets", and an empty list hides both.
  for (std::string_view id : kFilesFolders)
    if (std::find(shown->begin(), shown->end(), id) == shown->end()) hidden.emplace_back(id);
  return hidden;
}

}  // namespace tovel
