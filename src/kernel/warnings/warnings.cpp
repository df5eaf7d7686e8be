/*
 * Reads and extends the lists of dismissed warning roots kept in the configuration. Queries go
 * through listed, which searches a fresh read_dismissed_roots result for the root's exact text.
 * The dismiss commands first settle which root is meant, then share dismiss, which skips the write
 * for a root already listed and otherwise appends it inside state.write_config. Both sides check
 * the section and list types themselves, since the file may hold any TOML there.
 */
#include "kernel/warnings/warnings.hpp"

#include <algorithm>

#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel {

namespace fs = std::filesystem;

namespace {

std::string not_a_list(std::string_view list_key) {
  return "[warnings]." + std::string(list_key) + " is not a list";
}

// A read error counts as "not listed", so a broken configuration shows a warning again rather than
// hiding it. For dismiss it means going on to the write, where append_dismissal reports a wrongly
// typed section or list.
bool listed(AppState& state, std::string_view list_key, const fs::path& root) {
  auto roots = read_dismissed_roots(state, list_key);
  if (!roots) return false;
  const std::string text = root_text(root);
  // The comparison is exact: with "/mnt/a" listed, "/mnt/a/" is still not dismissed.
  return std::find(roots->begin(), roots->end(), text) != roots->end();
}

// Appends `text` to `[warnings].<list_key>`, creating the section and the list when missing.
Result<void> append_dismissal(toml::Document& doc, std::string_view list_key, const std::string& text) {
  const toml::Path section{std::string(kWarningsKey)};
  const toml::Kind section_kind = doc.kind(section);
  // Only a missing section is created. Any other non-table value under this key is refused, so a
  // user's setting is not overwritten.
  if (section_kind == toml::Kind::Missing) {
    if (auto made = doc.ensure_table(section); !made) return std::unexpected(config_edit_error(made.error()));
  } else if (!toml::is_table(section_kind)) {
    return std::unexpected(AppError::config("[warnings] is not a table"));
  }
  const toml::Path list{std::string(kWarningsKey), std::string(list_key)};
  const toml::Kind list_kind = doc.kind(list);
  if (list_kind != toml::Kind::Missing && list_kind != toml::Kind::Array) {
    return std::unexpected(AppError::config(not_a_list(list_key)));
  }
  // A missing list is created holding the one entry.
  if (auto appended = doc.append(list, toml::Value(text)); !appended) {
    return std::unexpected(config_edit_error(appended.error()));
  }
  return {};
}

Result<void> dismiss(AppState& state, std::string_view list_key, const fs::path& root) {
  if (listed(state, list_key, root)) return {};
  const std::string text = root_text(root);
  return state.write_config([&](toml::Document& doc) { return append_dismissal(doc, list_key, text); });
}

}  // namespace

std::string root_text(const fs::path& root) { return utf8_lossy(root.native()); }

// Three outcomes must stay apart: the snapshot failed (error), the section or key is absent (empty
// list), or the value has the wrong type (Config error).
Result<std::vector<std::string>> read_dismissed_roots(AppState& state, std::string_view list_key) {
  auto section = state.snapshot(kWarningsKey);
  if (!section) return std::unexpected(std::move(section.error()));
  std::vector<std::string> out;
  if (!*section) return out;
  if (!(*section)->as_table()) return std::unexpected(AppError::config("[warnings] is not a table"));
  const toml::Value* list = (*section)->find(list_key);
  if (!list) return out;
  const toml::Value::Array* items = list->as_array();
  if (!items) return std::unexpected(AppError::config(not_a_list(list_key)));
  out.reserve(items->size());
  for (const toml::Value& item : *items) {
    const std::string* s = item.as_string();
    // One non-string item fails the whole read, so through listed none of the roots in that list
    // counts as dismissed.
    if (!s) return std::unexpected(AppError::config("[warnings]." + std::string(list_key) + " holds a non-string"));
    out.push_back(*s);
  }
  return out;
}

bool network_warning_dismissed(AppState& state, const fs::path& root) {
  return listed(state, kDismissedNetworkRoots, root);
}

bool read_storm_warning_dismissed(AppState& state, const fs::path& root) {
  return listed(state, kDismissedReadStormRoots, root);
}

// A failed vault lookup is returned as the error. Falling back to the data root would dismiss the
// warning of a different folder.
Result<void> dismiss_network_warning_at(const std::optional<std::string>& vault_id, AppState& state,
                                        const fs::path& data_root) {
  fs::path root = data_root;
  if (vault_id) {
    auto found = find_registered_vault(state, *vault_id);
    if (!found) return std::unexpected(std::move(found.error()));
    root = std::move(*found);
  }
  return dismiss(state, kDismissedNetworkRoots, root);
}

Result<void> dismiss_network_warning(std::optional<std::string> vault_id, AppState& state) {
  return dismiss_network_warning_at(vault_id, state, resolve_data_root(data_root_sources()));
}

Result<void> dismiss_read_storm_warning(std::string root, AppState& state) {
  // The root comes from outside and is stored for good: no path is longer than this.
  if (root.size() > kLongestDismissedRoot) {
    return std::unexpected(AppError::invalid_path(
        "the root to dismiss is longer than " + std::to_string(kLongestDismissedRoot) + " bytes"));
  }
  return dismiss(state, kDismissedReadStormRoots, fs::path(root));
}

void register_warning_commands(CommandTable& table) {
  // The argument names stand in the order of the function's parameters, so a change to either
  // signature has to be made here too.
  table.add("dismiss_network_warning", CommandRun::InPlace, {"vaultId", "state"}, &dismiss_network_warning);
  table.add("dismiss_read_storm_warning", CommandRun::InPlace, {"root", "state"}, &dismiss_read_storm_warning);
}

}  // namespace tovel
