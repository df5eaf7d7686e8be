#pragma once
// Standing transition intents: before the program deletes, moves or renames notes of a synced
// vault it records what each path is about to become, so that a crash between the store and the
// disk is finished by the next round. A failed file operation withdraws its intents and puts back
// what stood before; a round that completed a transition discharges its intent.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

// A delete of `path` (no destination) or a move of it to `dest` (a rename is a move).
struct Transition {
  std::string path;
  std::optional<std::string> dest;

  static Transition remove(std::string path) { return Transition{std::move(path), std::nullopt}; }
  static Transition move(std::string path, std::string dest) { return Transition{std::move(path), std::move(dest)}; }
  std::string_view kind_label() const { return dest ? "move" : "delete"; }
  friend bool operator==(const Transition&, const Transition&) = default;
};

// What a recording stood, and for each distinct path (in order of first appearance) the intent
// that stood there before it.
struct StandingIntents {
  std::vector<Transition> recorded;
  std::vector<std::pair<std::string, std::optional<Transition>>> previous;
};

// In one transaction; a later transition of the same path replaces an earlier one of the call.
Result<StandingIntents> stand_transition_intents(SyncDb& db, std::string_view vault,
                                                 std::span<const Transition> transitions);
// Drops what the recording stood (where it still stands exactly so) and puts back the previous
// intents at paths where nothing stands, in one transaction. A failure is logged, not returned:
// the recorded intents then stay standing for the round to treat.
void withdraw_transition_intents(SyncDb& db, std::string_view vault, StandingIntents&& intents);
// Removes the intent only while it is still exactly this transition.
Result<void> discharge_transition_intent(SyncDb& db, std::string_view vault, const Transition& transition);
// The same on a connection the caller holds, in or outside a transaction.
Result<void> drop_transition_intent(sqlite::Connection& conn, const Transition& transition);
// The source paths of pending lifecycle moves.
Result<std::unordered_set<std::string>> pending_move_sources(SyncDb& db, std::string_view vault);

}  // namespace tovel::sync
