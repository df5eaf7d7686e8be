#pragma once
// The account store's migrations. Released texts never change: a schema change is a new version.

#include <span>

#include "kernel/store/migrations.hpp"

namespace tovel::sync {

// "V1__account" (nine tables) and "V2__history_seq_floor", in order. Pure: the open and the
// read-only health check run the same list.
std::span<const Migration> migrate_account_db();

}  // namespace tovel::sync
