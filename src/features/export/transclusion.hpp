#pragma once
// The transclusion resolver: one note embed ("![[Note]]", "![[Note#^id]]",
// "![[#^id]]") turned into the rows of the embedded note, nested embeds
// resolved in turn up to a nesting limit, or the reason it cannot be inlined.
// The export passes a limit of 1, the editor's embeds 3. Budgets (blocks and
// bytes of block text) and the chain are shared by all levels of one call and
// start afresh for each call.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/export/snapshot.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/index_upkeep.hpp"

namespace tovel {

class AppHandle;

namespace derived {
struct QueryStates;
struct CaptureContext;
}  // namespace derived

namespace exports {

inline constexpr std::size_t kTransclusionBlockBudget = 5000;
inline constexpr std::size_t kTransclusionByteBudget = 2'097'152;
inline constexpr std::size_t kExportTransclusionDepth = 1;

struct TransclusionQuery {
  std::string_view target;       // as written; empty names the source note
  std::string_view source_path;  // the note holding the embed
  std::optional<std::string> anchor;
  std::size_t max_depth = kExportTransclusionDepth;
};

// Finds the registered vault, reconciles its index once per run and reads the page list under
// the cache database lock (a corrupt cache database is recreated and reindexed), then reads the
// embedded notes with that lock released. Fails only when the vault, its index or its cache
// database cannot be used; every problem with an embedded note is an outcome.
Result<TransclusionResolution> resolve_transclusion(AppHandle& app, std::string_view vault_id,
                                                    const TransclusionQuery& query);
Result<TransclusionResolution> resolve_transclusion(const derived::QueryStates& states,
                                                    const derived::CaptureContext& capture,
                                                    std::string_view vault_id, const TransclusionQuery& query);

// The resolution itself over a page list already read: notes are read below `vault_root`
// (regular files only; a path the vault guard refuses, an unreadable file and bytes that are
// not UTF-8 make the note unresolved).
TransclusionResolution resolve_transclusion_in(const std::filesystem::path& vault_root,
                                               const std::vector<PageRow>& pages, const TransclusionQuery& query);

// The layout name of a layout kind: "bullet" … "code", "raw-table", "raw-frontmatter",
// "raw-verbatim".
std::string_view layout_kind_name(markdown::LayoutKind kind);

}  // namespace exports
}  // namespace tovel
