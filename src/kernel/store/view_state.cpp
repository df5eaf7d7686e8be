/*
 * Reads and changes which blocks of a note are shown collapsed, kept as one row per path and block
 * key in the vault's cache database. The command handlers only forward to the two public
 * functions, which run their SQL inside `with_known_vault_cache`. A write checks its texts first,
 * then notes whether a row really changed, and uses that to decide whether the disk-full state
 * hears of the result.
 */
#include "kernel/store/view_state.hpp"

#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/known_vault_cache.hpp"

namespace tovel {
namespace {


Result<std::vector<std::string>> get_collapsed(std::string vault_id, std::string rel_path, CacheDb& store,
                                               AppState& state) {
  // The handler takes its texts before the services and this call takes them after. Id and path
  // are both strings, so swapping them would still compile.
  return read_collapsed_blocks(store, state, vault_id, rel_path);
}

Result<void> set_collapsed(std::string vault_id, std::string rel_path, std::string block_key, bool collapsed,
                           CacheDb& store, AppState& state) {
  return write_collapsed_block(store, state, vault_id, rel_path, block_key, collapsed);
}

}  // namespace

Result<std::vector<std::string>> read_collapsed_blocks(CacheDb& cache, AppState& state, std::string_view vault_id,
                                                       std::string_view path) {
  return with_known_vault_cache(cache, state, vault_id, [&](sqlite::Connection& conn) -> Result<std::vector<std::string>> {
    auto stmt = conn.prepare("SELECT block_key FROM view_state WHERE path = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, path); !r) return std::unexpected(std::move(r.error()));
    std::vector<std::string> keys;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      // A step without a row ends the result set, so a note with nothing collapsed gives an empty
      // list, not an error.
      if (!*row) return keys;
      keys.push_back(stmt->column_text(0));
    }
  });
}

Result<void> write_collapsed_block(CacheDb& cache, AppState& state, std::string_view vault_id, std::string_view path,
                                   std::string_view block_key, bool collapsed) {
  // Both texts come from the front end and stay in the store: checked before anything is opened, the
  // path by the rules every note path meets.
  if (auto checked = check_vault_relative_path(path); !checked) return checked;
  // The size counts bytes, not characters: 1024 pass, 1025 are refused.
  if (block_key.size() > kLongestBlockKey) {
    return std::unexpected(
        AppError::editor("the block key is longer than " + std::to_string(kLongestBlockKey) + " bytes"));
  }
  bool changed = false;
  auto result = with_known_vault_cache(cache, state, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    const auto before = conn.total_changes();
    // Both statements number path and key alike, so the binds below serve either one.
    auto stmt = conn.prepare(collapsed ? "INSERT OR IGNORE INTO view_state (path, block_key) VALUES (?1, ?2)"
                                       : "DELETE FROM view_state WHERE path = ?1 AND block_key = ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Result<void> r = stmt->bind(1, path);
    if (r) r = stmt->bind(2, block_key);
    if (r) r = stmt->run();
    // The counter runs for the whole connection, so only the difference tells: an ignored
    // duplicate insert goes from 7 to 7 and leaves `changed` false.
    changed = conn.total_changes() != before;
    return r;
  });
  // A success that changed no row wrote nothing and so proves nothing about free space; it is not
  // reported.
  if (!result || changed) cache.exhaustion().note_store_result(result);
  return result;
}

void register_view_state_commands(CommandTable& table) {
  // The names follow the handler's parameters in order, so a change to one list needs the same
  // change in the other.
  table.add("get_collapsed", CommandRun::InPlace, {"vaultId", "relPath", "store", "state"}, &get_collapsed);
  table.add("set_collapsed", CommandRun::InPlace, {"vaultId", "relPath", "blockKey", "collapsed", "store", "state"},
            &set_collapsed);
}

}  // namespace tovel
