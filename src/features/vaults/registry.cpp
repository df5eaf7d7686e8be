/*
 * Turns folder paths into vault records and keeps those records in the configuration. A path is
 * first made canonical, its bytes are hashed into the id, and that id is what registration,
 * removal and the free-name search compare. The functions taking a `toml::Document` edit a
 * document in memory. Those taking `AppState` run such an edit inside `write_config`, or read
 * through `snapshot` and `registered_vaults`. Adding a vault also clears its traces from the two
 * closed-vault keys in the same edit. The last part checks typed names, picks the default location
 * and inspects a folder chosen for a new vault.
 */
#include "features/vaults/registry.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "components/unicode/unicode.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::vaults {

namespace fs = std::filesystem;

namespace {

// The components of a path without empty and "." ones (a trailing "/" or "/."
// names the same folder), the root kept as the first component.
std::vector<std::string> meaningful_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    // Iterating a path with a trailing slash yields an empty last element, so "/a/./b/" comes out
    // as "/", "a", "b". Callers rely on `back()` being a real name.
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// Rebuilds the path from the first `count` parts: with "/", "home", "a", "Notes" and a count of 3
// it gives "/home/a".
fs::path join_components(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

// The `error_code` overload reports a failure without throwing, and each cause of failure becomes
// an empty answer. Callers that need an error text build their own.
std::optional<fs::path> try_canonical(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// Zero-padded to 16 digits, so 0xab becomes "00000000000000ab". Ids are compared as text, and a
// change of width or case would stop stored ids from matching.
std::string hex16(std::uint64_t value) { return fmt::format("{:016x}", value); }

AppError not_array_of_tables(std::string_view key) {
  return AppError::config(fmt::format("`{}` is not an array of tables", key));
}

// Asks `stat` instead of opening the path, so an entry whose content can't be read still counts as
// present.
bool path_metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Two spellings pass: `[[key]]` tables, known from the kind alone, and a plain array, whose items
// must be looked at one by one. An empty plain array passes too, so `vaults = []` can still be
// appended to. A missing key answers false, which is why callers test for `Missing` first.
bool holds_tables(const toml::Document& doc, std::string_view key) {
  const toml::Kind kind = doc.kind({std::string(key)});
  if (kind == toml::Kind::ArrayOfTables) return true;
  if (kind != toml::Kind::Array) return false;
  auto value = doc.get({std::string(key)});
  if (!value || !value->as_array()) return false;
  for (const auto& item : *value->as_array())
    if (!item.as_table()) return false;
  return true;
}

Result<std::optional<std::string>> remove_vault_entries(toml::Document& doc, std::string_view id) {
  if (doc.kind({"vaults"}) == toml::Kind::Missing) return std::nullopt;
  if (!holds_tables(doc, "vaults")) return std::unexpected(not_array_of_tables("vaults"));
  // A copy of the entries, not a reference, because the document is edited below while this list
  // is still being walked.
  const auto entries = *doc.get({"vaults"})->as_array();
  std::optional<std::string> first_path;
  // Stops at the first table with this id, even when it has no text `path`; the answer is then
  // none although tables are still removed.
  for (const auto& entry : entries) {
    if (closed_vault_entry_differs(id, entry)) continue;
    const toml::Value* path = entry.find("path");
    if (path && path->as_string()) first_path = *path->as_string();
    break;
  }
  // From the end, so that earlier indices stay valid.
  for (std::size_t i = entries.size(); i-- > 0;) {
    // The index is shared between the copy and the document. With matches at 1 and 3, removing 3
    // first leaves 1 where it was; going upwards, the second removal would hit the wrong table.
    if (closed_vault_entry_differs(id, entries[i])) continue;
    auto removed = doc.remove({"vaults", i});
    if (!removed) return std::unexpected(config_edit_error(removed.error()));
  }
  return first_path;
}

// An existing path is resolved directly. Otherwise the missing tail is kept as text behind its
// nearest existing ancestor. With "/home/a" present, "/home/a/Notes/New" loses "New", then
// "Notes", resolves "/home/a" and gets both back. This lets an id be worked out before the folder
// is created.
Result<fs::path> canonical_vault_path(const fs::path& path) {
  if (auto direct = try_canonical(path)) return *direct;
  const auto parts = meaningful_components(path);
  auto refuse = [&] { return std::unexpected(AppError::invalid_path("cannot resolve: " + utf8_lossy(path.native()))); };
  // Peel missing components off the end until an ancestor exists, then put them back.
  std::size_t kept = parts.size();
  while (true) {
    if (kept == 0) return refuse();
    const std::string& last = parts[kept - 1];
    // A ".." behind a missing folder can't be resolved against the disk, so it is refused instead
    // of being cut out as text. Reaching the root means no ancestor could be resolved, and the
    // loop ends here too.
    if (last == ".." || (kept == 1 && (path.is_absolute() || path.has_root_directory()))) return refuse();
    if (kept == 1) return refuse();  // a relative single name: its parent is empty
    --kept;
    if (auto ancestor = try_canonical(join_components(parts, kept))) {
      fs::path out = *ancestor;
      for (std::size_t i = kept; i < parts.size(); ++i) {
        if (parts[i] == "..") return refuse();
        out /= parts[i];
      }
      return out;
    }
  }
}

// Must hash the same canonical bytes as `vault_record_for_folder`, since ids from both are
// compared with registered ones.
Result<std::string> vault_id_for_path(const fs::path& path) {
  auto canonical = canonical_vault_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return hex16(fnv1a64(canonical->native()));
}

// Unlike `canonical_vault_path`, this needs the folder to exist, as a record is made for a real
// directory. The error texts quote the path as given, not its canonical form.
Result<Vault> vault_record_for_folder(const fs::path& path, const std::optional<std::string>& name) {
  const std::string given = utf8_lossy(path.native());
  auto canonical = try_canonical(path);
  if (!canonical) return std::unexpected(AppError::invalid_path("not found: " + given));
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec)) return std::unexpected(AppError::vault("not a directory: " + given));
  // The registry holds paths as UTF-8 text: a lossy copy would name another folder.
  const std::string printable = utf8_lossy(canonical->native());
  if (printable != canonical->native()) {
    return std::unexpected(AppError::vault("the folder's path is not valid UTF-8 and cannot be registered: " + printable));
  }
  Vault vault;
  vault.path = utf8_lossy(canonical->native());
  vault.id = hex16(fnv1a64(canonical->native()));
  if (name) {
    vault.name = *name;
  } else if (canonical->has_filename()) {
    vault.name = utf8_lossy(canonical->filename().native());
  } else {
    // The root has no file name, so its path "/" serves as the name.
    vault.name = vault.path;
  }
  return vault;
}

// For an id that is registered already nothing is written, and the answer is the record built
// here, whose name comes from this call and not from the registry.
Result<Vault> register_vault_folder(AppState& state, const fs::path& path, const std::optional<std::string>& name) {
  auto record = vault_record_for_folder(path, name);
  if (!record) return record;
  auto registered = state.registered_vaults();
  if (!registered) return std::unexpected(std::move(registered.error()));
  for (const auto& vault : *registered)
    if (vault.id == record->id) return record;
  if (auto r = commit_vault_registration(state, *record); !r) return std::unexpected(std::move(r.error()));
  return record;
}

Result<void> commit_vault_registration(AppState& state, const Vault& vault) {
  return state.write_config(
      [&](toml::Document& doc) -> Result<void> { return add_vault_entry(doc, vault.id, vault.name, vault.path); });
}

Result<void> add_vault_entry(toml::Document& doc, std::string_view id, std::string_view name, std::string_view path) {
  // Runs before the duplicate check, so a vault that is already listed still loses its closed
  // records.
  if (auto r = forget_closed_vault_records(doc, id); !r) return r;
  const toml::Kind kind = doc.kind({"vaults"});
  if (kind != toml::Kind::Missing) {
    if (!holds_tables(doc, "vaults")) return std::unexpected(not_array_of_tables("vaults"));
    auto entries = doc.get({"vaults"});
    for (const auto& entry : *entries->as_array()) {
      const toml::Value* entry_id = entry.find("id");
      if (entry_id && entry_id->as_string() && *entry_id->as_string() == id) return {};
    }
  }
  toml::Value::Table table{{"id", toml::Value(id)}, {"name", toml::Value(name)}, {"path", toml::Value(path)}};
  // Also reached when `vaults` is missing, so the append has to work without an existing array.
  auto appended = doc.append({"vaults"}, toml::Value(std::move(table)));
  if (!appended) return std::unexpected(config_edit_error(appended.error()));
  return {};
}

Result<void> forget_closed_vault_records(toml::Document& doc, std::string_view id) {
  if (auto r = remove_closed_vault_id(doc, id); !r) return r;
  // A missing key has to be caught here, because `closed_vaults_as_array` treats it as an error.
  if (doc.kind({"closed_vaults"}) == toml::Kind::Missing) return {};
  auto tables = closed_vaults_as_array(doc);
  if (!tables) return std::unexpected(std::move(tables.error()));
  // From the end, so that earlier indices stay valid.
  for (std::size_t i = tables->size(); i-- > 0;) {
    if (closed_vault_entry_differs(id, (*tables)[i])) continue;
    auto removed = doc.remove({"closed_vaults", i});
    if (!removed) return std::unexpected(config_edit_error(removed.error()));
  }
  return {};
}

Result<void> remove_closed_vault_id(toml::Document& doc, std::string_view id) {
  const toml::Kind kind = doc.kind({"closed_vault_ids"});
  if (kind == toml::Kind::Missing) return {};
  if (kind != toml::Kind::Array) return std::unexpected(AppError::config("`closed_vault_ids` is not an array"));
  auto value = doc.get({"closed_vault_ids"});
  const auto& items = *value->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string* text = items[i].as_string();
    // Items that aren't strings are stepped over here, while `read_closed_vault_ids` fails on
    // them.
    if (!text || *text != id) continue;
    auto removed = doc.remove({"closed_vault_ids", i});
    if (!removed) return std::unexpected(config_edit_error(removed.error()));
    return {};
  }
  return {};
}

Result<std::vector<toml::Value>> closed_vaults_as_array(const toml::Document& doc) {
  if (!holds_tables(doc, "closed_vaults")) return std::unexpected(not_array_of_tables("closed_vaults"));
  auto value = doc.get({"closed_vaults"});
  return *value->as_array();
}

bool closed_vault_entry_differs(std::string_view id, const toml::Value& table) {
  const toml::Value* entry_id = table.find("id");
  // A table whose `id` is absent or not text counts as different, so the removal loops leave it in
  // place.
  return !(entry_id && entry_id->as_string() && *entry_id->as_string() == id);
}

Result<std::vector<ClosedVault>> read_closed_vaults(AppState& state) {
  auto value = state.snapshot("closed_vaults");
  if (!value) return std::unexpected(std::move(value.error()));
  std::vector<ClosedVault> out;
  // A key that was never written reads as an empty list, not as an error.
  if (!*value) return out;
  const auto* items = (*value)->as_array();
  if (!items) return std::unexpected(not_array_of_tables("closed_vaults"));
  for (std::size_t i = 0; i < items->size(); ++i) {
    const toml::Value& table = (*items)[i];
    const toml::Value* id = table.find("id");
    const toml::Value* path = table.find("path");
    if (!table.as_table() || !id || !id->as_string() || !path || !path->as_string()) {
      return std::unexpected(AppError::config(fmt::format("`closed_vaults[{}]` needs the strings `id` and `path`", i)));
    }
    // One malformed table fails the whole read, with its index in the message, so callers never
    // get a shortened list.
    out.push_back({*id->as_string(), *path->as_string()});
  }
  return out;
}

Result<void> drop_closed_vault_id(AppState& state, std::string_view id) {
  return state.write_config([&](toml::Document& doc) -> Result<void> { return remove_closed_vault_id(doc, id); });
}

Result<std::vector<std::string>> read_closed_vault_ids(AppState& state) {
  auto value = state.snapshot("closed_vault_ids");
  if (!value) return std::unexpected(std::move(value.error()));
  std::vector<std::string> out;
  if (!*value) return out;
  const auto* items = (*value)->as_array();
  if (!items) return std::unexpected(AppError::config("`closed_vault_ids` is not an array"));
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string* text = (*items)[i].as_string();
    if (!text) return std::unexpected(AppError::config(fmt::format("`closed_vault_ids[{}]` is not a string", i)));
    out.push_back(*text);
  }
  return out;
}

Result<fs::path> validate_vault_name(const fs::path& parent, std::string_view name) {
  const std::string_view trimmed = unicode::trim_white_space(name);
  auto refuse = [] { return std::unexpected(AppError::invalid_path("vault name must be a single folder name")); };
  // A leading slash is refused because joining an absolute path to `parent` would discard
  // `parent`.
  if (trimmed.empty() || trimmed.front() == '/') return refuse();
  std::size_t normal = 0;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('/', start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view part = trimmed.substr(start, end - start);
    if (part == "..") return refuse();
    // Counts real components: "Notes/" and "./Notes" give 1 and pass, "a/b" gives 2 and "." gives
    // 0, and both are refused.
    if (!part.empty() && part != ".") ++normal;
    start = end + 1;
  }
  if (normal != 1) return refuse();
  return parent / fs::path(std::string(trimmed));
}

namespace {

// XDG_DOCUMENTS_DIR from "user-dirs.dirs": "$HOME/…" or an absolute path, in double quotes.
std::optional<fs::path> xdg_documents_dir(const Env& env, const std::optional<fs::path>& home) {
  auto config = platform_config_dir(env);
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view key = "XDG_DOCUMENTS_DIR=";
    std::string_view text = unicode::trim_white_space(line);
    if (!text.starts_with(key)) continue;
    text.remove_prefix(key.size());
    // The first line with the key decides: a malformed value ends the search with none, and the
    // caller falls back to the home folder.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
    std::string value(text.substr(1, text.size() - 2));
    fs::path dir;
    if (value.starts_with("$HOME")) {
      if (!home) return std::nullopt;
      std::string rest = value.substr(5);
      // Rejects text such as "$HOMEWORK/x", where "$HOME" is just the start of a longer word.
      if (!rest.empty() && rest.front() != '/') return std::nullopt;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      // A documents folder that is the home folder itself means the entry is unset.
      if (rest.empty()) return std::nullopt;
      // `rest` has lost its leading slashes by now; with them, the join would drop `home` and turn
      // "$HOME/Documents" into "/Documents".
      dir = *home / rest;
    } else if (value.starts_with('/')) {
      dir = value;
    } else {
      return std::nullopt;
    }
    return dir;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> user_documents_folder(const Env& env) {
  const auto home = home_dir(env);
  if (auto documents = xdg_documents_dir(env, home)) return documents;
  return home;
}

Result<fs::path> default_vault_location(const Env& env) {
  if (auto folder = user_documents_folder(env)) return *folder / "Tovel";
  return std::unexpected(AppError::vault("no default vault location on this platform"));
}

Result<std::string> find_free_vault_folder_name(const fs::path& parent, std::string_view base,
                                                const std::vector<Vault>& registered, const HeldVaultIds& held) {
  for (std::uint32_t n = 1; n <= 1000; ++n) {
    std::string candidate(base);
    // The first candidate is the bare base; numbering starts with " 2".
    if (n >= 2) candidate += " " + std::to_string(n);
    auto joined = validate_vault_name(parent, candidate);
    if (!joined) return std::unexpected(std::move(joined.error()));
    auto id = vault_id_for_path(*joined);
    if (!id) return std::unexpected(std::move(id.error()));
    // The disk alone isn't enough: a registered or held vault may have no folder at its path at
    // the moment, yet its id is still claimed.
    bool taken = path_metadata_readable(*joined) || held.contains(*id);
    for (const auto& vault : registered) taken = taken || vault.id == *id;
    if (!taken) return candidate;
  }
  return std::unexpected(AppError::vault("no free vault name near " + std::string(base)));
}

std::optional<std::string> choose_new_vault_folder(const VaultDestination& destination, AppState& state,
                                                   const HeldVaultIds& held) {
  // The root is its own parent, so it is caught by the comparison and not by `has_parent_path`.
  if (!destination.name || !destination.path.has_parent_path() ||
      destination.path.parent_path() == destination.path) {
    return std::nullopt;
  }
  auto registered = state.registered_vaults();
  if (!registered) return std::nullopt;
  auto name = find_free_vault_folder_name(destination.path.parent_path(), *destination.name, *registered, held);
  if (!name) return std::nullopt;
  return *name;
}

Result<FolderState> folder_is_empty_or_absent(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FolderState::Absent;
  if (!S_ISDIR(st.st_mode)) return FolderState::NotAFolder;
  DIR* dir = ::opendir(path.c_str());
  // A directory that exists but can't be listed is an error, because neither `Empty` nor
  // `HasEntries` could be claimed for it.
  if (!dir) return std::unexpected(AppError::io_errno(errno));
  FolderState state = FolderState::Empty;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // These two entries appear in an empty directory as well; the first other name settles the
    // answer, so a large folder isn't read to its end.
    if (name == "." || name == "..") continue;
    state = FolderState::HasEntries;
    break;
  }
  ::closedir(dir);
  return state;
}

// Works on the filtered components, so "/home/a/Notes/" shows as "Notes", where `filename()` would
// be empty.
std::string folder_display_name(const fs::path& path) {
  const auto parts = meaningful_components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return "the folder you picked";
  return utf8_lossy(parts.back());
}

}  // namespace tovel::vaults
