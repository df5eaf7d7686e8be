#pragma once
// The two verdicts that mark a sync store error. `StoreDamage`: the store holds damaged data, and
// the sync round rebuilds the vault's store from its files at once. `ReseedRequired`: the store
// could not be opened, checked or migrated, and the user is told to rebuild sync state. Both ride
// inside an `Io` error as typed links of its chain (kernel/error), so they are found by type.

#include "kernel/error/error.hpp"

namespace tovel::sync {

// Display: the inner error's text.
AppError store_damage(AppError inner);
// Display: "this vault's sync data can't be used. Rebuild sync state: <inner>".
AppError reseed_required(AppError inner);

// The inner error of the first such wrapper along the chain, or null.
const AppError* find_store_damage(const AppError& error);
const AppError* find_reseed_required(const AppError& error);

// Wraps a corruption verdict (CORRUPT or NOTADB anywhere along the chain, also beneath a
// `ReseedRequired`) in `StoreDamage`, once; any other error comes back unchanged.
AppError mark_sync_store_damage(AppError error);

// Whether a failed sync-store access means the store itself is damaged (so rebuilding it is the
// remedy), as against a passing or outside cause: a full disk, a busy or locked database, or a
// poisoned lock never count, whatever else the chain holds.
bool is_sync_store_unreadable(const AppError& error);

}  // namespace tovel::sync
