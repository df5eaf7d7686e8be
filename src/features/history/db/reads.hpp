#pragma once
// The history plane reads other parts share: the alias class of the page at a
// path, the plane's publication pause, this device's shared coordinates, the
// actors of a vault's history and the history figures of the sync status.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/history/coordinates.hpp"
#include "features/history/types.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::history {

class HistoryDb;

// The ids of the alias class of the live page at the path, ascending; empty
// without a store or a live page. Nothing is created.
Result<std::vector<HistoryPageId>> history_ids_for_path(HistoryDb& db, std::string_view vault_id,
                                                        std::string_view rel_path);

struct HistoryPause {
  std::string reason;  // "quota", "capped" or "update"
  std::int64_t since_ms = 0;
  friend bool operator==(const HistoryPause&, const HistoryPause&) = default;
};
Result<std::optional<HistoryPause>> read_history_pauses(sqlite::Connection& conn, const HistoryPlane& plane);

// This device's (actor, seq) coordinates shared on the plane, ordered; empty without a store.
Result<std::set<std::pair<std::uint64_t, std::uint64_t>>> list_shared_history_seqs(HistoryDb& db,
                                                                                    std::string_view vault_id,
                                                                                    const HistoryPlane& plane,
                                                                                    std::uint64_t actor);

// A device of the account's roster as the roster holds it.
struct RosterEntry {
  std::string actor;  // hexadecimal, optional leading "+"
  std::string label;
};

// This machine's actors (this device's first) and the known devices (actor, label).
struct HistoryActorLists {
  std::vector<std::uint64_t> machine;
  std::vector<std::pair<std::uint64_t, std::string>> known;
};

// Where the actor read looks; each part may be empty.
struct HistoryActorSources {
  HistoryDb* db = nullptr;
  AccountCoordinates* account = nullptr;
  // The cached device roster, nothing when none is cached.
  std::function<std::optional<std::vector<RosterEntry>>()> roster;
};

// The roster's actor text as a number: optional "+", hexadecimal digits of
// either case, at most 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_roster_actor(std::string_view text);

// Never fails: whatever cannot be read is left out.
HistoryActorLists collect_history_actors(const HistoryActorSources& sources, std::string_view vault_id);

// What the sync status adds to the history store's figures; the sync status fills it.
class HistorySyncStatusSources {
 public:
  virtual ~HistorySyncStatusSources() = default;
  // The vault's current root (its history plane), nothing when it has none.
  virtual Result<std::optional<HistoryPlane>> current_root(std::string_view vault_id) = 0;
  virtual Result<std::uint64_t> device_actor_id() = 0;
  // Whether the unlocked keys hold the vault's keys for this root.
  virtual bool holds_root_keys(const HistoryPlane& root) = 0;
  // The flag the sync state keeps for the vault's history lane.
  virtual Result<bool> lane_flag(std::string_view vault_id) = 0;
};

struct HistorySyncCounts {
  std::uint32_t pending = 0;
  std::uint32_t held = 0;
  std::uint32_t owed = 0;
  std::uint32_t missing = 0;
  std::uint32_t skipped = 0;
  std::uint32_t relay_deletes = 0;
  std::optional<HistoryPause> pause;
  bool keys_held = false;
  bool lane_flag = false;
  friend bool operator==(const HistorySyncCounts&, const HistorySyncCounts&) = default;
};

// Nothing without a store manager or a current root; a vault without a store counts zeros.
Result<std::optional<HistorySyncCounts>> history_sync_counts(HistoryDb* db, HistorySyncStatusSources& sources,
                                                             std::string_view vault_id);

std::uint32_t saturate_count(std::int64_t count);
Result<std::uint32_t> count_history_relay_deletes(sqlite::Connection& conn, const HistoryPlane& plane);

}  // namespace tovel::history
