/*
 * Answers one embed request: the command passes its arguments to the transclusion resolver
 * together with the editor's nesting limit, then writes the result as JSON. An error from the
 * resolver fails the command, while a resolution with nothing to show goes out as an ordinary
 * reply.
 */
#include "features/embeds/embeds.hpp"

#include "features/embeds/embed_json.hpp"
#include "features/export/transclusion.hpp"
#include "kernel/command/command.hpp"

namespace tovel::embeds {

Result<exports::TransclusionResolution> resolve_embed_blocking(AppHandle& app, std::string_view vault_id,
                                                               std::string_view target,
                                                               std::string_view source_rel,
                                                               const std::optional<std::string>& anchor) {
  const exports::TransclusionQuery query{target, source_rel, anchor, kEmbedNestingLimit};
  return exports::resolve_transclusion(app, vault_id, query);
}

namespace {

Result<Json> resolve_embed(std::string vault_id, std::string target, std::string source_rel,
                           std::optional<std::string> anchor, AppHandle& app) {
  // The resolver receives views of the strings this function owns by value, which stay alive until
  // the call returns.
  auto resolution = resolve_embed_blocking(app, vault_id, target, source_rel, anchor);
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  return embed_resolution_json(*resolution);
}

}  // namespace

void register_embed_commands(CommandTable& table) {
  // The names stand in the order of the handler's parameters, so "sourceRel" belongs to
  // source_rel; change both together.
  table.add("resolve_embed", CommandRun::SpawnedBlocking, {"vaultId", "target", "sourceRel", "anchor", "app"},
            &resolve_embed);
}

}  // namespace tovel::embeds
