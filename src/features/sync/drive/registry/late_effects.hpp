#pragma once
// What applying registry entries leaves for the late-effects pass: the file-system consequences
// (moves, displacements, trashing) and the entries to retry, gathered per call and merged.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "components/sync_protocol/registry.hpp"
#include "features/sync/db/types.hpp"

namespace tovel::sync {

using sync_protocol::PageRegister;
using sync_protocol::RegisterClock;

struct Displacement {
  PageRegister winner;
  PageId occupant{};
  friend bool operator==(const Displacement&, const Displacement&) = default;
};

struct LateEffects {
  std::vector<std::string> notes;                               // refused entries, as sentences
  std::vector<PageRegister> refused;                            // lost to a local register; retried
  std::vector<std::pair<std::string, std::string>> moves;       // (from, to); the file still follows
  std::vector<Displacement> displacements;                      // the winner's path holds synced content
  std::vector<std::string> superseded_deletes;                  // a peer's live register beat our tombstone
  std::vector<std::uint64_t> journaled;                         // own registry frames minted and stored
  bool unreadable_under_key = false;                            // every served entry failed to open
  // A tombstone was stored, so the peer-deletes phase must settle its file this round: one taken in
  // outside the incoming leg (a withheld push's news) would otherwise keep its file until the next
  // round's preparation took the file for a reused path and revived the page.
  bool tombstone_stored = false;
  friend bool operator==(const LateEffects&, const LateEffects&) = default;
};

// True when every list is empty and no tombstone was stored; `unreadable_under_key` is not looked at.
bool late_effects_is_empty(const LateEffects& effects);
// Appends each of `from`'s lists to `into`'s, in order, and ORs the flags.
void merge_late_effects(LateEffects& into, const LateEffects& from);

// "Hlc { physical: 1, logical: 2 }": the clock's form in messages.
std::string hlc_text(const RegisterClock& clock);

}  // namespace tovel::sync
