/*
 * Each command here chains lookups, path checks, store calls and registry edits, and answers with
 * the first error met. A folder given by the caller is checked for NUL, made canonical, turned
 * into an id and held against its presence witness, in that order, since each step feeds the next
 * and none may follow the folder's creation or registration. Create and open then share one ending
 * that registers and activates, while reopen registers or adopts without activating. Services come
 * from the app's managed states on every call: a missing required one fails the command, a missing
 * optional one is skipped.
 */
#include "features/vaults/vault_commands.hpp"

#include <system_error>

#include "features/files/context.hpp"
#include "features/vaults/activation.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/vaults/adoption.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/registry.hpp"
#include "features/vaults/services.hpp"
#include "features/vaults/welcome.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/witness.hpp"
#include "kernel/warnings/network_fs.hpp"

namespace tovel::vaults {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::vaults::registry";

AppError missing_state(std::string_view name) {
  return AppError::io(IoError::with_message(IoErrorKind::Other, std::string(name) + " is not managed"));
}

// Looks the state up by its type; the name serves only the error text, so a missing cache reads
// "CacheDb is not managed". The shared pointer keeps the state alive for as long as the caller
// holds it.
template <class T>
Result<std::shared_ptr<T>> require(AppHandle& app, std::string_view name) {
  auto value = app.states().get<T>();
  if (!value) return std::unexpected(missing_state(name));
  return value;
}

Result<fs::path> data_root_of(AppHandle& app) {
  auto cache = require<CacheDb>(app, "CacheDb");
  if (!cache) return std::unexpected(std::move(cache.error()));
  return (*cache)->data_root();
}

// The `closed_vaults` record (and for an id of another form the `closed_vault_ids` one) of a closed vault.
Result<void> record_closed_vault(toml::Document& doc, std::string_view id, std::string_view path) {
  // Records matching this id are dropped before the new one is appended, so closing the same vault
  // twice leaves one record, holding the latest path.
  if (doc.kind({"closed_vaults"}) != toml::Kind::Missing) {
    auto tables = closed_vaults_as_array(doc);
    if (!tables) return std::unexpected(std::move(tables.error()));
    // Runs from the back so that a removal never shifts an index still to be visited: with matches
    // at 1 and 2, removing 2 leaves 1 where it was. The test before the decrement also ends the
    // unsigned count at zero and skips an empty array.
    for (std::size_t i = tables->size(); i-- > 0;) {
      if (closed_vault_entry_differs(id, (*tables)[i])) continue;
      auto removed = doc.remove({"closed_vaults", i});
      if (!removed) return std::unexpected(config_edit_error(removed.error()));
    }
  }
  toml::Value::Table table{{"id", toml::Value(id)}, {"path", toml::Value(path)}};
  if (auto appended = doc.append({"closed_vaults"}, toml::Value(std::move(table))); !appended) {
    return std::unexpected(config_edit_error(appended.error()));
  }
  if (is_vault_id_form(id)) return {};
  const toml::Kind kind = doc.kind({"closed_vault_ids"});
  if (kind != toml::Kind::Missing) {
    if (kind != toml::Kind::Array) return std::unexpected(AppError::config("`closed_vault_ids` is not an array"));
    // The kind check above guarantees an array here, which both dereferences below rely on.
    const auto ids = doc.get({"closed_vault_ids"});
    for (const auto& item : *ids->as_array()) {
      // An id already listed ends the call with success, so it is not appended a second time;
      // items that are not strings are passed over.
      if (const std::string* text = item.as_string(); text && *text == id) return {};
    }
  }
  if (auto appended = doc.append({"closed_vault_ids"}, toml::Value(id)); !appended) {
    return std::unexpected(config_edit_error(appended.error()));
  }
  return {};
}

// Writes the welcome note into an empty vault and records its first revision, under the file write lock.
Result<bool> seed_new_vault(AppHandle& app, std::string_view id, const fs::path& folder) {
  auto lock = require<FileWriteLock>(app, "FileWriteLock");
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Both of these may be absent. The note is still written without them, only without a history
  // revision or a report on the store's state.
  auto notes = app.states().get<files::NoteServices>();
  auto exhaustion = app.states().get<ExhaustionState>();
  {
    // The block ends the lock's life before retention is scheduled, while the note and its first
    // revision are handled under one hold, so no other holder of the lock can write between them.
    auto guard = (*lock)->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto seeded = seed_welcome_note(folder);
    // A failure or a real write is reported; a plain false is not, because nothing was written and
    // the result says nothing about the store.
    if (exhaustion && (!seeded || *seeded)) exhaustion->note_store_result(seeded, id);
    // Errors and false both leave here, so the capture and the retention below run only for a note
    // that was just written.
    if (!seeded || !*seeded) return seeded;
    if (notes && notes->capture_history_after_write) {
      notes->capture_history_after_write(files::HistoryCapture{
          .vault_id = id,
          .rel_path = kWelcomeNoteName,
          .contents = welcome_note_text(),
          .revision_kind = "created",
          .revision_source = std::nullopt,
      });
    }
  }
  if (notes && notes->schedule_history_retention) notes->schedule_history_retention(id);
  return true;
}

// Registers, activates and answers the folder's entry (the end of create and open).
Result<Json> register_and_activate(AppHandle& app, AppState& state, const fs::path& folder) {
  // Fetched first, so that a missing cache fails the command before the registry is touched.
  auto data_root = data_root_of(app);
  if (!data_root) return std::unexpected(std::move(data_root.error()));
  // Registration has to come first, because activation and the final answer both go by the id it
  // returns.
  auto vault = register_vault_folder(state, folder, std::nullopt);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (auto r = run_vault_activation(app, vault->id); !r) return std::unexpected(std::move(r.error()));
  return vault_list_entry_by_id(state, *data_root, vault->id);
}

// The adoption step of `open_vault`: success means the command goes on to register the folder.
Result<void> offer_or_adopt(AppHandle& app, AppState& state, CacheDb& cache, const fs::path& folder,
                            std::string_view id, std::optional<bool> adopt) {
  // The three values of adopt part here and below: false skips the search and lets the folder open
  // under its own id, unset searches but only offers what it finds, and true adopts or fails.
  if (adopt == false) return {};
  auto candidate = find_adoptable_stores(cache, state, folder, id);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  const std::string shown = utf8_lossy(folder.native());
  if (!adopt) {
    if (!*candidate) return {};
    // The offer travels as an error, so the caller stops before registering and can repeat the
    // command with an answer. A candidate without a registry entry leaves the name and last place
    // unset, and the folder alone is shown.
    err::VaultAdoptable fields{.vault = std::nullopt, .last_seen = std::nullopt, .folder = shown};
    if ((*candidate)->entry) {
      fields.vault = (*candidate)->entry->name;
      fields.last_seen = (*candidate)->entry->path;
    }
    return std::unexpected(AppError::vault_adoptable(std::move(fields)));
  }
  // An explicit wish to adopt is not quietly turned into a fresh opening when no candidate is
  // found.
  if (!*candidate) return std::unexpected(AppError::adoption_unavailable({.folder = shown}));
  // The candidate may be the vault that is active now, so it is deactivated before adoption works
  // on its stores; if that fails, adoption is not started.
  if (auto r = deactivate_if_active(app, (*candidate)->id); !r) return r;
  auto adopted = adopt_vault_stores(app, **candidate, id, folder);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  return {};
}

}  // namespace

Json vault_list_entry(AppState& state, const fs::path& data_root, const Vault& vault) {
  VaultListingProbes probes;
  // Every outcome but Confirmed counts as unavailable, including one where the check could not
  // decide.
  probes.presence_unavailable = [&state](const Vault& v, const fs::path& root_of_data) {
    return check_vault_presence_by_id(root_of_data, v.id, vault_root_of(state, v)) != VaultPresence::Confirmed;
  };
  const VaultListingEntry entry = vault_network_warning(vault, data_root, state, probes);
  return Json{{"id", entry.id},
              {"name", entry.name},
              {"path", entry.path},
              {"display_path", entry.display_path},
              {"exists", entry.exists},
              {"unavailable", entry.unavailable},
              {"root_on_network", entry.root_on_network}};
}

Result<Json> vault_list_entry_by_id(AppState& state, const fs::path& data_root, std::string_view id) {
  auto vault = find_registered_vault_entry(state, id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  return vault_list_entry(state, data_root, *vault);
}

// The check yields a verdict and the second call turns it into success or an error naming the
// folder, so create, open and reopen all refuse in the same way.
Result<void> refuse_unconfirmed_folder(CacheDb& cache, std::string_view id, const fs::path& folder) {
  return vault_presence_refusal(check_vault_presence_allowing_new(cache, id, folder), folder);
}

Result<Json> list_vaults(AppState& state, CacheDb& cache) {
  auto registered = state.registered_vaults();
  if (!registered) return std::unexpected(std::move(registered.error()));
  // Starts as an array, so an empty registry answers [] and not null.
  Json out = Json::array();
  for (const auto& vault : *registered) out.push_back(vault_list_entry(state, cache.data_root(), vault));
  return out;
}

Result<Json> create_vault(AppHandle& app, const std::optional<std::string>& path,
                          const std::optional<std::string>& name) {
  // Equal answers mean both were given or neither was, and both cases are refused; past this point
  // a missing path guarantees a name, which the dereference below needs.
  if (path.has_value() == name.has_value()) {
    return std::unexpected(AppError::invalid_path("create vault requires exactly one of path or name"));
  }
  auto state = require<AppState>(app, "AppState");
  if (!state) return std::unexpected(std::move(state.error()));
  auto cache = require<CacheDb>(app, "CacheDb");
  if (!cache) return std::unexpected(std::move(cache.error()));

  fs::path folder;
  if (path) {
    folder = *path;
  } else {
    auto services = app.states().get<VaultServices>();
    // The managed environment wins when there is one; otherwise the process's own decides the
    // default location.
    auto location = default_vault_location(services ? services->env : Env::process());
    if (!location) return std::unexpected(std::move(location.error()));
    auto joined = validate_vault_name(*location, *name);
    if (!joined) return std::unexpected(std::move(joined.error()));
    folder = std::move(*joined);
  }
  if (auto r = refuse_nul_in_path(folder); !r) return std::unexpected(std::move(r.error()));
  auto canonical = canonical_vault_path(folder);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto id = vault_id_for_path(*canonical);
  if (!id) return std::unexpected(std::move(id.error()));
  // Has to precede the directory creation, so that a refused folder is not brought into being by
  // the very command that refuses it.
  if (auto r = refuse_unconfirmed_folder(**cache, *id, *canonical); !r) return std::unexpected(std::move(r.error()));

  std::error_code ec;
  // A directory that already exists sets no error, so create also accepts an existing folder;
  // missing parents are made along the way.
  fs::create_directories(*canonical, ec);
  if (ec) return std::unexpected(AppError::io(io_error_with_context(IoError::from_error_code(ec), *canonical)));
  // Only an error stops the command. False, meaning no note was written, goes on to registration
  // like true.
  if (auto seeded = seed_new_vault(app, *id, *canonical); !seeded) return std::unexpected(std::move(seeded.error()));
  return register_and_activate(app, **state, *canonical);
}

Result<Json> open_vault(AppHandle& app, const std::string& path, std::optional<bool> adopt) {
  auto state = require<AppState>(app, "AppState");
  if (!state) return std::unexpected(std::move(state.error()));
  auto cache = require<CacheDb>(app, "CacheDb");
  if (!cache) return std::unexpected(std::move(cache.error()));
  if (auto r = refuse_nul_in_path(path); !r) return std::unexpected(std::move(r.error()));
  auto canonical = canonical_vault_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto id = vault_id_for_path(*canonical);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto r = refuse_unconfirmed_folder(**cache, *id, *canonical); !r) return std::unexpected(std::move(r.error()));
  // Runs before registration, so an offer or a failed adoption returns without this command
  // registering the folder.
  if (auto r = offer_or_adopt(app, **state, **cache, *canonical, *id, adopt); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return register_and_activate(app, **state, *canonical);
}

Result<void> close_vault(AppHandle& app, std::string_view id) {
  auto state = require<AppState>(app, "AppState");
  if (!state) return std::unexpected(std::move(state.error()));
  auto active = require<ActiveVaultState>(app, "ActiveVaultState");
  if (!active) return std::unexpected(std::move(active.error()));
  // The active-vault lock first, then the configuration lock; both held until the file is written.
  auto guard = (*active)->lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // With no vault active the optional is empty and equals no id, so closing an inactive vault
  // leaves the active stores alone. For the active one they are dealt with before the
  // configuration is edited, and a failure returns with the vault still registered.
  if (**guard == std::optional<std::string>(id)) {
    if (auto r = activate_vault_stores(app, **guard, nullptr); !r) return r;
  }
  // Removing the entry and recording the closed vault share one edit, so the vault does not vanish
  // from one list before it appears in the other. An id that is not registered removes nothing and
  // still succeeds, without a closed record.
  return (*state)->write_config([&](toml::Document& doc) -> Result<void> {
    auto removed = remove_vault_entries(doc, id);
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (!*removed) return {};
    return record_closed_vault(doc, id, **removed);
  });
}

// Confirms first that the closed store is still what the caller was shown, then that the given
// folder belongs to it. Only after both does it register the folder or adopt the store.
Result<Json> reopen_vault(AppHandle& app, std::string_view store_id, std::string_view vault_hex,
                          const std::string& path) {
  auto state = require<AppState>(app, "AppState");
  if (!state) return std::unexpected(std::move(state.error()));
  auto cache = require<CacheDb>(app, "CacheDb");
  if (!cache) return std::unexpected(std::move(cache.error()));
  auto services = app.states().get<VaultServices>();

  auto registered = (*state)->registered_vaults();
  if (!registered) return std::unexpected(std::move(registered.error()));
  for (const auto& vault : *registered) {
    if (vault.id == store_id) return std::unexpected(AppError::reopen_stale({.reason = ReopenStaleReason::AlreadyOpen}));
  }
  // The closed store must still hold the sync identity the list showed.
  std::optional<std::string> held;
  if (services && services->read_sync_vault_id) {
    // A read error answers Unreadable, whereas no reader or no stored identity falls through to
    // Gone. The Gone check must stay ahead of the comparison, which dereferences the value.
    auto read = services->read_sync_vault_id(store_id);
    if (!read) return std::unexpected(AppError::reopen_stale({.reason = ReopenStaleReason::Unreadable}));
    held = std::move(*read);
  }
  if (!held) return std::unexpected(AppError::reopen_stale({.reason = ReopenStaleReason::Gone}));
  if (*held != vault_hex) return std::unexpected(AppError::reopen_stale({.reason = ReopenStaleReason::OtherVault}));

  if (auto r = refuse_nul_in_path(path); !r) return std::unexpected(std::move(r.error()));
  auto canonical = canonical_vault_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto id = vault_id_for_path(*canonical);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto r = refuse_unconfirmed_folder(**cache, *id, *canonical); !r) return std::unexpected(std::move(r.error()));

  // The id is derived from the path, so an equal id means the folder stands where the store
  // expects it and registering is enough. A different id means the store has to be adopted under
  // the folder's id.
  if (*id == store_id) {
    auto vault = register_vault_folder(**state, *canonical, std::nullopt);
    if (!vault) return std::unexpected(std::move(vault.error()));
  } else {
    auto candidate = find_adoptable_stores(**cache, **state, *canonical, *id);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    // A candidate with another id is refused just like none at all, since adopting it would tie
    // the folder to a store the caller did not choose.
    if (!*candidate || (*candidate)->id != store_id) {
      return std::unexpected(AppError::reopen_folder_mismatch({.folder = utf8_lossy(canonical->native())}));
    }
    auto adopted = adopt_vault_stores(app, **candidate, *id, *canonical);
    if (!adopted) return std::unexpected(std::move(adopted.error()));
  }
  // Uses the folder's id and not store_id, because after an adoption the two differ and the vault
  // is registered under the folder's.
  if (services && services->note_vault_changed) services->note_vault_changed(*id);
  return vault_list_entry_by_id(**state, (*cache)->data_root(), *id);
}

Result<Json> reconfirm_vault(AppHandle& app, std::string_view id) {
  auto state = require<AppState>(app, "AppState");
  if (!state) return std::unexpected(std::move(state.error()));
  auto cache = require<CacheDb>(app, "CacheDb");
  if (!cache) return std::unexpected(std::move(cache.error()));
  auto vault = find_registered_vault_entry(**state, id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  std::optional<std::string> sync_vault_id;
  auto services = app.states().get<VaultServices>();
  if (services && services->read_sync_vault_id) {
    // Unlike in reopen, a failed read does not stop the command; the witness is then confirmed
    // without a sync identity.
    if (auto read = services->read_sync_vault_id(id)) sync_vault_id = std::move(*read);
  }
  auto latch = app.states().get<WitnessLatch>();
  // The folder comes from the registered entry and not from the caller, so this confirms the known
  // place and cannot move a vault.
  const fs::path root = vault_root_of(**state, *vault);
  if (auto r = reconfirm_vault_witness(**cache, latch.get(), id, root, sync_vault_id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  log::info(kTarget, "confirmed a vault's folder again", {{"vault_id", id}});
  return vault_list_entry(**state, (*cache)->data_root(), *vault);
}

}  // namespace tovel::vaults
