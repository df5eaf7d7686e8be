/*
 * Gathers the outcome of several registry applications into one value, tests whether it holds work
 * to act on, and prints clocks for messages.
 */
#include "features/sync/drive/registry/late_effects.hpp"

#include <fmt/format.h>

namespace tovel::sync {
namespace {

template <class T>
void append(std::vector<T>& into, const std::vector<T>& from) {
  // The two must be different vectors: inserting a vector's own range into itself is undefined.
  into.insert(into.end(), from.begin(), from.end());
}

}  // namespace

bool late_effects_is_empty(const LateEffects& e) {
  // A list added to LateEffects needs a term here and an append in the merge below; no check
  // catches one that is forgotten.
  return e.notes.empty() && e.refused.empty() && e.moves.empty() && e.displacements.empty() &&
         e.superseded_deletes.empty() && e.journaled.empty() && !e.tombstone_stored;
}

void merge_late_effects(LateEffects& into, const LateEffects& from) {
  append(into.notes, from.notes);
  append(into.refused, from.refused);
  append(into.moves, from.moves);
  append(into.displacements, from.displacements);
  append(into.superseded_deletes, from.superseded_deletes);
  append(into.journaled, from.journaled);
  into.unreadable_under_key = into.unreadable_under_key || from.unreadable_under_key;
  into.tombstone_stored = into.tombstone_stored || from.tombstone_stored;
}

std::string hlc_text(const RegisterClock& clock) {
  return fmt::format("Hlc {{ physical: {}, logical: {} }}", clock.physical, clock.logical);
}

}  // namespace tovel::sync
