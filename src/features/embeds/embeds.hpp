#pragma once
// The editor's note embeds: `resolve_embed` answers, for one embed the editor
// shows, the embedded blocks with their inline runs and nested embeds, or the
// reason nothing can be shown. The resolution is the transclusion resolver the
// export uses too; the editor only allows deeper nesting.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "features/export/snapshot.hpp"
#include "kernel/error/error.hpp"

namespace tovel {

class AppHandle;
class CommandTable;

namespace embeds {

// How many embeds deep the editor shows: the embed itself and two levels inside it.
inline constexpr std::size_t kEmbedNestingLimit = 3;

// The blocking-pool work of `resolve_embed`. A missing page or anchor, a cycle, the nesting limit
// and an exhausted budget are outcomes; only an unknown vault, a failed reconcile and an unusable
// cache database fail.
Result<exports::TransclusionResolution> resolve_embed_blocking(AppHandle& app, std::string_view vault_id,
                                                               std::string_view target,
                                                               std::string_view source_rel,
                                                               const std::optional<std::string>& anchor);

void register_embed_commands(CommandTable& table);

}  // namespace embeds
}  // namespace tovel
