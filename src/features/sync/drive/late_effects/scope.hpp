// What every phase of the late-effects pass works on, owned by the pass's caller, and the pieces
// the phases share: the failure policy for one item, publishing a file's bytes as its page's local
// edit, and shipping the registry frames a phase journaled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/round_clock.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/registry/late_effects.hpp"
#include "features/sync/drive/run/page_failure.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::history {
class HistoryDb;
}
namespace tovel::recovery {
class RecoveryStore;
}

namespace tovel::sync {

// Path -> content hash of the bytes the local ingest committed this round (the ingest's own map).
using PageMap = std::map<std::string, std::uint64_t, std::less<>>;

// The path notes and budget messages are reported under.
inline constexpr std::string_view kRegistryFailurePath = "(registry)";

// The vault folder the file phases change, with the process-wide write lock every change is made
// under, and the stores that follow a file (history, recovery slots; either may be absent).
struct LateEffectFiles {
  std::filesystem::path vault_root;
  FileWriteLock& write_lock;
  history::HistoryDb* history = nullptr;
  const recovery::RecoveryStore* slots = nullptr;
};

// What the pass works on, all owned by the caller, who holds the relay client for the whole pass.
// Without `files` the phases that touch the vault folder (displacements, pending moves, peer
// deletes) leave their work where registry application put it, for a pass that has the folder.
struct LateEffectsScope {
  SyncDb& db;
  SyncState& state;
  std::string local_id;
  VaultId vault{};
  std::uint64_t actor = 0;
  KeyView key;
  RegistryState& registry;
  ResidentPages& pages;
  const PageMap& page_map;
  std::vector<PageFailure>& failures;
  RelayVaultContext& relay;
  const RoundClock& clock;
  RandomBytes& random;
  const LateEffectFiles* files = nullptr;
};

// The failure policy the effect phases share for one item that failed (the store query listing a
// phase's items is not an item: its error ends the pass as it is). A round-scoped failure is
// logged with the phase's abort sentence and returned; any other is logged with its continue
// sentence, appended as the item's page failure, and the phase goes on.
struct PhaseSentences {
  std::string_view abort;
  std::string_view go_on;
  std::string_view field;  // "path" or "page"
};
Result<void> phase_item_failed(const PhaseSentences& sentences, std::string_view item, std::string path,
                               const AppError& error, std::vector<PageFailure>& failures);

// A file's bytes taken in as the page's local edit and pushed on their own: the bytes must be
// text, the page is made resident, its mapping refreshed, the text committed and the page pushed
// armed at `registry_at` (registry frames served meanwhile join `accumulator`). Talks to the
// relay: never called under the write lock.
Result<void> publish_file_bytes(LateEffectsScope& scope, const PageId& page, std::string_view path,
                                std::string_view bytes, std::uint64_t registry_at, LateEffects& accumulator);

// Ships own registry frames by seq through the round's batch push armed at `registry_at`;
// registry frames the relay serves meanwhile are applied into `accumulator`.
Result<void> ship_journaled_frames(LateEffectsScope& scope, const std::vector<std::uint64_t>& seqs,
                                   std::uint64_t registry_at, LateEffects& accumulator);

// A durable queue read one item past its cap: cuts `items` to `cap` and, when it had more, logs at
// error level and reports as a "(registry)" failure that the `queue` drain ("pending-move",
// "pending-purge") took its cap and the rest wait for the next round.
template <class T>
void keep_within_cap(LateEffectsScope& scope, std::vector<T>& items, std::size_t cap, std::string_view queue);
void report_drain_cap(LateEffectsScope& scope, std::size_t cap, std::string_view queue);

template <class T>
void keep_within_cap(LateEffectsScope& scope, std::vector<T>& items, std::size_t cap, std::string_view queue) {
  if (items.size() <= cap) return;
  items.resize(cap);
  report_drain_cap(scope, cap, queue);
}

// Whether the error names a file name this file system refuses.
bool names_invalid_file(const AppError& error);

}  // namespace tovel::sync
