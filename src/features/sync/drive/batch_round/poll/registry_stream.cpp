/*
 * Asks for the registry page over and over in single-leg targeted batches, adding each answer's
 * frames to one list in arrival order. An answer without a page cursor ends the stream, and the
 * list then goes to apply_registry_frames in a single call, whose late effects are the result.
 */
#include "features/sync/drive/batch_round/poll/registry_stream.hpp"

#include "features/sync/drive/batch_round/poll/incoming_scope.hpp"
#include "features/sync/drive/registry/frames.hpp"

namespace tovel::sync {

Result<LateEffects> fetch_registry_stream(RelayVaultContext& relay, const VaultId& vault, RegistryState& state,
                                          SyncDb& db, std::string_view local_id, KeyView key, RandomBytes& random) {
  std::vector<sync_protocol::Envelope> frames;
  std::optional<PageCursor> cursor;
  while (true) {
    if (auto time = check_round_time(relay.round); !time) return std::unexpected(std::move(time.error()));
    batch::BatchRequest request;
    request.vault = vault;
    request.mode.value = batch::BatchMode::Targeted{};
    batch::PageRequest leg;
    leg.page = sync_protocol::kRegistryPageId;
    // Built again on each turn from a state that does not change while the loop runs, so only
    // continue_at moves the ask forward.
    leg.report = registry_report(state);
    leg.continue_at = cursor;
    request.pages.push_back(std::move(leg));
    auto answer = post_sync_batch(relay, request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto verdict = check_batch_verdict(*answer); !verdict) return std::unexpected(std::move(verdict.error()));
    auto result = find_page_result(answer->pages, sync_protocol::kRegistryPageId);
    if (!result) return std::unexpected(std::move(result.error()));
    const batch::PageResult& registry = result->get();
    frames.insert(frames.end(), registry.download.begin(), registry.download.end());
    // The frames of this last page are already in the list, so a stream that fits one answer costs
    // one ask.
    if (!registry.page_cursor) break;
    // A relay repeating one cursor would have this loop ask for ever.
    if (cursor && *registry.page_cursor <= *cursor) {
      return std::unexpected(
          cursor_not_advanced("the registry stream cursor", registry.page_cursor->debug(), cursor->debug()));
    }
    // The first cursor is taken as it comes, having nothing to be compared with.
    cursor = registry.page_cursor;
  }
  return apply_registry_frames(state, db, local_id, key, frames, random);
}

}  // namespace tovel::sync
