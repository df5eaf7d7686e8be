/*
 * Changes the `keybindings` section through edits handed to `settings::commit_document_edit`,
 * which passes in the document copy to work on. Setting a binding checks all chords first and
 * starts the commit only when none was refused, so a refusal leaves the file alone. Within the
 * commit, alias keys are moved to their ids before the new value is assigned. Removing one entry
 * and resetting share one removal helper; they differ in how the keys are chosen.
 */
#include "features/keybindings/write.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "components/keymap/chord.hpp"
#include "components/keymap/registry.hpp"
#include "components/keymap/resolve.hpp"
#include "features/keybindings/keybindings.hpp"
#include "features/settings/section.hpp"

namespace tovel::keybindings {

namespace {

using settings::EditOutcome;

// Wraps the error in the result type the edit callbacks return. `move_aliases` returns another
// type and so converts its errors itself.
Result<EditOutcome> edit_failed(const toml::EditError& error) { return std::unexpected(config_edit_error(error)); }

// Moves every alias key of the section to its command's id, at the end of the table. The entry
// moves whole, with the comment lines above it and its trailing comment; an alias whose command
// already has an entry is dropped.
Result<void> move_aliases(toml::Document& copy) {
  const std::string section(kSectionKey);
  for (const std::string& key : copy.keys({section})) {
    const keymap::KeymapCommand* command = keymap::lookup_command(key);
    // Keys that name no command stay untouched, as do those that already are the id.
    if (!command || command->id == key) continue;
    const std::string id(command->id);
    // Checked anew for each key, so two aliases of one command do not clash: the first is moved to
    // the id, the second then finds the id taken and is removed.
    if (!copy.contains({section, id})) {
      // A successful move leaves nothing under the alias, so the removal below is skipped.
      if (copy.move_to_end({section, key}, id)) continue;
      // A table under the alias's key has no line of its own to move: its value is copied.
      if (auto value = copy.get({section, key})) {
        if (auto r = copy.set({section, id}, *value); !r) return std::unexpected(config_edit_error(r.error()));
      }
    }
    if (auto r = copy.remove({section, key}); !r) return std::unexpected(config_edit_error(r.error()));
  }
  return {};
}

// Removes `keys` from the section when it is a table, and writes the file whatever was removed.
Result<void> remove_keys(AppState& state, const std::vector<std::string>& keys) {
  return settings::commit_document_edit(state, [&](toml::Document& copy) -> Result<EditOutcome> {
    // Still reports a change, so the commit writes the file even though there was nothing to
    // remove.
    if (!has_keybindings_table(copy)) return EditOutcome::Changed;
    for (const std::string& key : keys) {
      if (auto r = copy.remove({std::string(kSectionKey), key}); !r) return edit_failed(r.error());
    }
    return EditOutcome::Changed;
  });
}

AppError refusal(std::string message) { return AppError::config(std::move(message)); }

}  // namespace

Result<void> write_keybindings_table(AppState& state, std::string_view command_id, const std::vector<std::string>& texts) {
  return settings::commit_document_edit(state, [&](toml::Document& copy) -> Result<EditOutcome> {
    // A missing section is created by the assignment below; anything but a table is refused.
    auto table = settings::section_table(copy, kSectionKey);
    if (!table) return std::unexpected(std::move(table.error()));
    // Aliases move before the assignment so that an alias of this very command becomes the entry
    // that gets the new value. In the other order the id would already be taken and the alias
    // would be dropped along with its comments.
    if (copy.contains({std::string(kSectionKey)})) {
      if (auto moved = move_aliases(copy); !moved) return std::unexpected(std::move(moved.error()));
    }
    toml::Value value;
    // No texts give an empty array, which unbinds the command. That is not the same as removing
    // the entry, which lets the defaults apply again.
    if (texts.size() == 1) {
      value = toml::Value(texts.front());
    } else {
      toml::Value::Array items;
      for (const std::string& text : texts) items.emplace_back(text);
      value = toml::Value(std::move(items));
    }
    if (auto r = copy.set({std::string(kSectionKey), std::string(command_id)}, value); !r) return edit_failed(r.error());
    return EditOutcome::Changed;
  });
}

// The command may be given by an alias; from here on `found->id` is used, so the entry is written
// under the id. An empty chord list passes the checks and unbinds the command.
Result<void> set_keybinding(AppState& state, std::string_view command, const std::vector<std::string>& chords) {
  const keymap::KeymapCommand* found = keymap::lookup_command(command);
  if (!found) return std::unexpected(refusal(fmt::format("no command named `{}`", command)));
  const auto row = keymap::binding_row(found->id);
  // Fixed rows are refused, as are commands without a row, because an override for them could not
  // take effect.
  if (!row || row->row->kind != keymap::kCommandRow) {
    return std::unexpected(refusal(fmt::format("`{}` cannot be bound to a chord", found->id)));
  }
  std::vector<keymap::ChordSequence> accepted;
  std::vector<std::string> texts;
  for (const std::string& chord : chords) {
    auto sequence = keymap::parse_chord(chord);
    if (!sequence) {
      return std::unexpected(
          refusal(fmt::format("`{}` is not a chord: {}", chord, keymap::format_chord_error(sequence.error()))));
    }
    // Whether a chord may be used depends on the context of the command's row, so the same chord
    // can be accepted for one command and refused for another.
    switch (keymap::check_chord_eligibility(*sequence, row->row->context)) {
      case keymap::Eligibility::Reserved:
        return std::unexpected(refusal(fmt::format("`{}` is one of the editor's own keys", chord)));
      case keymap::Eligibility::Ineligible:
        return std::unexpected(refusal(fmt::format("`{}` needs a modifier other than Shift, or an F-key", chord)));
      case keymap::Eligibility::Eligible: break;
    }
    // Compares parsed sequences, not the given texts, so two spellings of one chord count as
    // listed twice.
    if (std::find(accepted.begin(), accepted.end(), *sequence) != accepted.end()) {
      return std::unexpected(refusal(fmt::format("`{}` is listed twice", chord)));
    }
    // Has to come before the move below, which empties the sequence.
    texts.push_back(keymap::format_chord(*sequence));
    accepted.push_back(std::move(*sequence));
  }
  return write_keybindings_table(state, found->id, texts);
}

Result<void> remove_keybinding_entry(AppState& state, std::string_view key) {
  return remove_keys(state, {std::string(key)});
}

// Resolves the entries without the module gate, so entries of switched-off commands can be reset
// too and the gate's added entries never get in. An entry that gave no override is not a candidate
// and stays.
Result<void> reset_keybindings(AppState& state) {
  auto entries = read_keybindings_section(state);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const keymap::KeymapResolution resolution = keymap::resolve_keymap(*entries);
  std::vector<std::string> clean;
  for (const auto& o : resolution.overrides) {
    const bool needs_attention = std::any_of(resolution.issues.begin(), resolution.issues.end(), [&](const auto& issue) {
      // This kind of issue alone does not protect an entry from removal; any other issue under the
      // same key does.
      return issue.key == o.key && issue.kind != keymap::KeymapIssueKind::SequenceNotDispatched;
    });
    // Takes the key as written in the file, not the command's id, because an entry under an alias
    // could not be found by its id.
    if (!needs_attention) clean.push_back(o.key);
  }
  return remove_keys(state, clean);
}

}  // namespace tovel::keybindings
