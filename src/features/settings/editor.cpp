/*
 * Builds the editor settings from their configuration section and writes single values back. A
 * read of the current configuration and a section handed in by the caller end in the same field
 * reader, so defaults and errors agree. The formatting bar toggle uses the second way, because it
 * has to read the working copy that it changes within the same commit.
 */
#include "features/settings/editor.hpp"

namespace tovel {

namespace {

constexpr std::array<std::string_view, 5> kFields = {
    "new_file_mode", "auto_pair_enabled", "paste_html_convert", "formatting_bar", "empty_line_hint",
};

Result<EditorConfig> editor_from_view(const settings::SectionView& view) {
  EditorConfig config;
  auto mode = view.choice("new_file_mode", kNewFileModeNames, 0);
  if (!mode) return std::unexpected(std::move(mode.error()));
  config.new_file_mode = static_cast<NewFileMode>(*mode);
  // Each row pairs a key with the member it fills. A switch that is absent reads as true, and the
  // first malformed one ends the read with its error.
  for (auto [field, slot] : {std::pair{"auto_pair_enabled", &config.auto_pair_enabled},
                             {"paste_html_convert", &config.paste_html_convert},
                             {"formatting_bar", &config.formatting_bar},
                             {"empty_line_hint", &config.empty_line_hint}}) {
    auto value = view.boolean(field, true);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = *value;
  }
  return config;
}

}  // namespace

settings::SectionShape editor_shape() { return {kEditorKey, kFields}; }

Result<EditorConfig> read_editor_config(AppState& state) {
  auto view = settings::read_config_section(state, editor_shape());
  if (!view) return std::unexpected(std::move(view.error()));
  return editor_from_view(*view);
}

Result<EditorConfig> editor_config_from(const std::optional<toml::Value>& section) {
  auto view = settings::section_view(editor_shape(), section);
  if (!view) return std::unexpected(std::move(view.error()));
  return editor_from_view(*view);
}

Result<settings::SectionTable> editor_table(toml::Document& copy) { return settings::section_table(copy, kEditorKey); }

Result<void> write_editor_value(AppState& state, std::string_view key, toml::Value value,
                                std::source_location caller) {
  // Passes the caller's location on, so the commit does not receive this wrapper's.
  return settings::commit_config_value(state, kEditorKey, key, std::move(value), caller);
}

Result<bool> toggle_formatting_bar(AppState& state) {
  // Filled inside the callback through the reference capture, and returned only once the commit
  // has succeeded.
  bool now = false;
  auto committed = settings::commit_document_edit(state, [&](toml::Document& copy) -> Result<settings::EditOutcome> {
    // The read comes first and sees the copy as it stands, so two toggles never read the same value.
    auto config = editor_config_from(copy.get({std::string(kEditorKey)}));
    // The whole section is read, so a malformed neighbour such as `auto_pair_enabled` also stops
    // the toggle, before the copy is touched.
    if (!config) return std::unexpected(std::move(config.error()));
    auto table = editor_table(copy);
    if (!table) return std::unexpected(std::move(table.error()));
    // An absent key reads as true, so the first toggle writes false.
    now = !config->formatting_bar;
    if (auto r = table->set("formatting_bar", toml::Value(now)); !r) return std::unexpected(std::move(r.error()));
    // The new value is the opposite of the one read, so there is no Unchanged case.
    return settings::EditOutcome::Changed;
  });
  if (!committed) return std::unexpected(std::move(committed.error()));
  return now;
}

}  // namespace tovel
