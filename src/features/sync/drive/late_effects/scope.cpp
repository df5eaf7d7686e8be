/*
 * Holds the steps that the late-effect phases share, all working on the caller's scope. Failures
 * follow one policy: a round-scoped error goes back to the phase as an error, and any other
 * becomes an entry in the failure list. The two publishing paths talk to the relay, one for a
 * page's text and one for journaled registry frames, and both pass the accumulator on to collect
 * the registry effects that arrive meanwhile.
 */
#include "features/sync/drive/late_effects/scope.hpp"

#include <deque>
#include <fmt/format.h>

#include "features/sync/db/projection.hpp"
#include "features/sync/db/registry_frames.hpp"
#include "features/sync/drive/batch_round/single_push/single_push.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::late_effects";

}  // namespace

// The result tells the phase what to do next: an error means stop and return it, success means the
// item has been recorded and the loop may continue.
Result<void> phase_item_failed(const PhaseSentences& sentences, std::string_view item, std::string path,
                               const AppError& error, std::vector<PageFailure>& failures) {
  if (is_round_scoped_failure(error)) {
    log::warn(kTarget, sentences.abort, {{sentences.field, item}, {"error", error.message()}});
    return std::unexpected(error);
  }
  log::warn(kTarget, sentences.go_on, {{sentences.field, item}, {"error", error.message()}});
  failures.push_back(build_page_failure(std::move(path), error));
  return {};
}

Result<void> publish_file_bytes(LateEffectsScope& scope, const PageId& page, std::string_view path,
                                std::string_view bytes, std::uint64_t registry_at, LateEffects& accumulator) {
  // Checked before the page is loaded, so bytes that are not text leave the page state untouched.
  auto text = require_utf8_page_text(bytes, path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto state = load_resident_page(scope.pages, scope.db, scope.local_id, page,
                                  PageRestore{scope.vault, scope.actor, scope.key});
  if (!state) return std::unexpected(std::move(state.error()));
  // A reference, so that the projection, the commit and the push all work on the same page state.
  PageState& held = **state;
  if (auto r = project_page_from_mapping(scope.db, scope.local_id, page, held.engine); !r) return r;
  // The edit is committed before the push starts, and a failing push does not undo it here.
  if (auto r = commit_local_edit(scope.db, scope.local_id, held, scope.key, *text, scope.random); !r) return r;
  const SinglePush push{scope.relay,
                        scope.db,
                        scope.local_id,
                        scope.vault,
                        scope.key,
                        PushRegistry{scope.registry, scope.key, scope.random},
                        {}};
  return push_single_page(push, held, registry_at, accumulator);
}

Result<void> ship_journaled_frames(LateEffectsScope& scope, const std::vector<std::uint64_t>& seqs,
                                   std::uint64_t registry_at, LateEffects& accumulator) {
  // Callers may pass an empty list, as a purge replay does when it minted nothing; no pusher is
  // built then.
  if (seqs.empty()) return {};
  BatchRegistryPusher pusher(page_batch_registry_push(scope.relay, scope.db, scope.local_id, scope.vault,
                                                      PushRegistry{scope.registry, scope.key, scope.random},
                                                      accumulator),
                             registry_at);
  // A working copy; the caller's `seqs` stay unchanged.
  std::deque<std::uint64_t> journal(seqs.begin(), seqs.end());
  return journaled_registry_frames(pusher, scope.db, scope.local_id, scope.actor, scope.key, journal, scope.registry,
                                   scope.random);
}

void report_drain_cap(LateEffectsScope& scope, std::size_t cap, std::string_view queue) {
  const std::string message = fmt::format(
      "the {} drain took its {}-effect cap; the rest stay owed and are retried next round", queue, cap);
  log::error(kTarget, message, {{"local_id", scope.local_id}});
  scope.failures.push_back(PageFailure{std::string(kRegistryFailurePath), message, std::nullopt, false});
}

// Builds a throwaway failure with an empty path just to read its flag, so the answer matches the
// classification used when failures are reported.
bool names_invalid_file(const AppError& error) { return build_page_failure(std::string(), error).invalid_file_name; }

}  // namespace tovel::sync
