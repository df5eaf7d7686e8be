// The round's first leg: before anything is exchanged, the vault's own bookkeeping is put right.
// The vault's identity goes to the relay once per process; renames and deletes the program was in
// the middle of when it stopped are finished from their standing intents; path-reuse questions
// whose file has gone are retired; every registered page's register is checked, and a note that
// stands again at a deleted note's path is ruled the same document, a new one, or something to
// trash (or, when nothing can tell, the user is asked once and the path waits).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/drive/run/prep/prep_hooks.hpp"
#include "features/sync/drive/run/round/round.hpp"

namespace tovel::sync {

// A standing transition intent as the leg reads it: a move only for the kind "move" with a
// destination; any other row is a delete of its path (its destination ignored).
struct TransitionIntent {
  std::string path;
  std::optional<std::string> dest;
  // The row as stored: its discharge removes exactly this row, so an intent replaced meanwhile
  // stands.
  std::string stored_kind;
  std::optional<std::string> stored_dest;

  static TransitionIntent from_row(std::string path, std::string_view kind, std::optional<std::string> dest);
  bool is_move() const { return dest.has_value(); }
};

// True when the vault was found replaced at the closing boundary (the caller then stops the round).
Result<bool> run_round_prep(const RoundContext& context, RoundState& state, const PrepHooks& hooks = {});

// The leg in its slot of the leg table.
void place_prep_leg(RoundLegs& legs, PrepHooks hooks = {});

}  // namespace tovel::sync
