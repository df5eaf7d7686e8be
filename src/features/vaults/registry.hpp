#pragma once
// The vault registry: vault ids, canonical folder paths, the `vaults`,
// `closed_vaults` and `closed_vault_ids` keys of "config.toml", vault names,
// the default place of new vaults and free folder names for them.
//
// A vault id is the 64-bit FNV-1a hash of the bytes of the folder's canonical
// path, as 16 lower-case hexadecimal digits. The raw bytes are hashed (not a
// text form with invalid UTF-8 replaced), so two folders whose names differ
// only in invalid bytes never share an id; for UTF-8 paths both are the same.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/config/config.hpp"
#include "kernel/config/toml_document.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel::vaults {

struct ClosedVault {
  std::string id;
  std::string path;
  friend bool operator==(const ClosedVault&, const ClosedVault&) = default;
};

enum class FolderState : std::uint8_t { Absent, Empty, HasEntries, NotAFolder };

using HeldVaultIds = std::set<std::string, std::less<>>;

// The absolute canonical path, also when its last components do not exist yet;
// InvalidPath "cannot resolve: <path>".
Result<std::filesystem::path> canonical_vault_path(const std::filesystem::path& path);
// FNV-1a 64 of the canonical path's bytes, 16 lower-case hexadecimal digits.
Result<std::string> vault_id_for_path(const std::filesystem::path& path);
// InvalidPath "not found: <p>", Vault "not a directory: <p>".
Result<Vault> vault_record_for_folder(const std::filesystem::path& path, const std::optional<std::string>& name);
// Adds the folder to `vaults` unless its id is registered already.
Result<Vault> register_vault_folder(AppState& state, const std::filesystem::path& path,
                                    const std::optional<std::string>& name);
// One edit of "config.toml" adding the entry; on failure file and document stay as they were.
Result<void> commit_vault_registration(AppState& state, const Vault& vault);

// Document edits (the caller writes the document).
// Whether the key holds tables only (a `[[key]]` array or an array of inline tables).
bool holds_tables(const toml::Document& doc, std::string_view key);
// Removes every `vaults` table whose `id` is this id (tables without a text `id` stay). Answers the
// text `path` of the first one removed, none when there was none. Config "`vaults` is not an array
// of tables".
Result<std::optional<std::string>> remove_vault_entries(toml::Document& doc, std::string_view id);
Result<void> add_vault_entry(toml::Document& doc, std::string_view id, std::string_view name, std::string_view path);
Result<void> forget_closed_vault_records(toml::Document& doc, std::string_view id);
Result<void> remove_closed_vault_id(toml::Document& doc, std::string_view id);
// The `closed_vaults` entries as tables; Config "`closed_vaults` is not an array of tables".
Result<std::vector<toml::Value>> closed_vaults_as_array(const toml::Document& doc);
// True unless the table's `id` is a string equal to `id`.
bool closed_vault_entry_differs(std::string_view id, const toml::Value& table);
// The typed views; a table without `id` or `path` fails the read.
Result<std::vector<ClosedVault>> read_closed_vaults(AppState& state);
Result<std::vector<std::string>> read_closed_vault_ids(AppState& state);
// Removes the entry equal to `id` from `closed_vault_ids` in one configuration edit (the list
// untouched when it has none); Config "`closed_vault_ids` is not an array" for any other value.
Result<void> drop_closed_vault_id(AppState& state, std::string_view id);

// `parent` joined with the trimmed name; InvalidPath "vault name must be a single folder name".
Result<std::filesystem::path> validate_vault_name(const std::filesystem::path& parent, std::string_view name);
// The user's documents folder (XDG user dirs), else the home folder; none when neither is known.
std::optional<std::filesystem::path> user_documents_folder(const Env& env = Env::process());
// The documents folder (XDG user dirs) or the home folder, joined with "Tovel".
Result<std::filesystem::path> default_vault_location(const Env& env = Env::process());
// "Notes", "Notes 2", … "Notes 1000": the first candidate nothing exists at and no
// registered or held vault id claims; Vault "no free vault name near <base>".
Result<std::string> find_free_vault_folder_name(const std::filesystem::path& parent, std::string_view base,
                                                const std::vector<Vault>& registered, const HeldVaultIds& held);

struct VaultDestination {
  std::filesystem::path path;
  std::optional<std::string> name;
};
// The free-name suggestion for a taken destination; none on any failure.
std::optional<std::string> choose_new_vault_folder(const VaultDestination& destination, AppState& state,
                                                   const HeldVaultIds& held);

Result<FolderState> folder_is_empty_or_absent(const std::filesystem::path& path);
// The last component (lossy text), or "the folder you picked".
std::string folder_display_name(const std::filesystem::path& path);

}  // namespace tovel::vaults
