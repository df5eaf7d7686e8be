#pragma once
// The schema of a vault's sync store, as four numbered migrations. Every table is derived from
// the vault's files and the relay: losing the store costs a reseed, never a note. A released
// migration's text is frozen; a change is a new version.

#include <span>

#include "kernel/store/migrations.hpp"

namespace tovel::sync {

std::span<const Migration> sync_db_migrations();

// The 25 tables of the current schema, in creation order.
std::span<const std::string_view> sync_db_tables();

}  // namespace tovel::sync
