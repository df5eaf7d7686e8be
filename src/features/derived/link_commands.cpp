/*
 * Adapts the link and block queries to the command table: each function calls one query or action,
 * passes its error on unchanged and shapes a success into the reply. Registration at the end ties
 * the command names to these functions. The unnamed state parameters are not touched here; the
 * link and block reference queries are given the app handle instead.
 */
#include "features/derived/link_commands.hpp"

#include "features/derived/blocks.hpp"
#include "features/derived/index_state.hpp"
#include "features/derived/links.hpp"
#include "features/derived/reply.hpp"
#include "features/files/commands/commands.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::derived {

namespace {

// `seq` is present in each reply, and null when the target is a whole note instead of a block in
// it.
Json follow_target_json(const FollowTarget& target) {
  Json out{{"rel_path", target.rel_path}, {"seq", nullptr}};
  if (target.seq) out["seq"] = *target.seq;
  return out;
}

Result<Json> cmd_resolve_link(std::string vault_id, std::string target, AppState&, CacheDb&, IndexState&, AppHandle& app) {
  auto page = resolve_link_query(app, vault_id, target);
  if (!page) return std::unexpected(std::move(page.error()));
  // Two layers are told apart: a failed query is an error, while a target that names no page is a
  // successful null.
  if (!*page) return Json(nullptr);
  return Json{{"rel_path", (*page)->rel_path}, {"title", (*page)->title}};
}

// Unlike resolving, this can write to the vault: a target that names no page gets a journal day or
// a new note, so a success carries a path even for a name that had none.
Result<Json> cmd_follow_link(std::string vault_id, std::string target, AppState&, CacheDb&, IndexState&, ExhaustionState&,
                             AppHandle& app) {
  auto followed = follow_link_core(app, vault_id, target);
  if (!followed) return std::unexpected(std::move(followed.error()));
  return follow_target_json(*followed);
}

Result<Json> cmd_unresolved_links(std::string vault_id, AppState&, CacheDb&, IndexState&, AppHandle& app) {
  auto hits = unresolved_links_query(app, vault_id);
  if (!hits) return std::unexpected(std::move(hits.error()));
  Json out = Json::array();
  for (const auto& hit : *hits) out.push_back(reference_hit_json(hit));
  return out;
}

// When the page or the anchor is not found, the query falls back to following `page` as a plain
// link, so the reply may have a null `seq` and the note may be newly created.
Result<Json> cmd_follow_block_ref(std::string vault_id, std::string page, std::string anchor, AppState&, CacheDb&,
                                  IndexState&, ExhaustionState&, AppHandle& app) {
  auto followed = follow_block_ref_query(app, vault_id, page, anchor);
  if (!followed) return std::unexpected(std::move(followed.error()));
  return follow_target_json(*followed);
}

Result<Json> cmd_list_page_blocks(std::string vault_id, std::string rel_path, AppState& state) {
  auto entries = list_page_blocks(state, vault_id, rel_path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  Json out = Json::array();
  for (const auto& entry : *entries) {
    // A block without an anchor still gets the key, with null as its value.
    Json anchor = nullptr;
    if (entry.anchor) anchor = *entry.anchor;
    out.push_back(Json{{"seq", entry.seq}, {"block_type", entry.block_type}, {"content", entry.content},
                       {"anchor", std::move(anchor)}});
  }
  return out;
}

// The files context is obtained first, and its failure returns before anything is minted. The
// random source is passed in as an argument, so the minting itself does not choose one.
Result<std::string> cmd_mint_block_anchor(std::string vault_id, std::string rel_path, std::uint32_t block_index,
                                          AppHandle& app) {
  auto ctx = files::files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  return mint_block_anchor(*ctx, system_random(), vault_id, rel_path, block_index);
}

}  // namespace

void register_link_commands(CommandTable& table) {
  constexpr auto kInPlace = CommandRun::InPlace;
  // Each name list runs parallel to its function's parameters, one name per parameter in the same
  // order, so a change to a signature needs the same change here.
  table.add("resolve_link", kInPlace, {"vaultId", "target", "state", "cache", "index", "app"}, &cmd_resolve_link);
  table.add("follow_link", kInPlace, {"vaultId", "target", "state", "cache", "index", "exhaustion", "app"},
            &cmd_follow_link);
  table.add("unresolved_links", kInPlace, {"vaultId", "state", "cache", "index", "app"},
            &cmd_unresolved_links);
  table.add("follow_block_ref", kInPlace, {"vaultId", "page", "anchor", "state", "cache", "index", "exhaustion", "app"},
            &cmd_follow_block_ref);
  table.add("list_page_blocks", kInPlace, {"vaultId", "relPath", "state"}, &cmd_list_page_blocks);
  table.add("mint_block_anchor", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "blockIndex", "app"},
            &cmd_mint_block_anchor);
}

}  // namespace tovel::derived
