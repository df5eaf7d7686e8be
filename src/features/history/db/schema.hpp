#pragma once
// The history store's schema: its two migrations, frozen once released.

#include <span>

#include "kernel/store/migrations.hpp"

namespace tovel::history {

// V1__history, then V2__history_plane (which drops everything V1 made).
std::span<const Migration> history_db_migrations();

// The highest version of `history_db_migrations`.
inline constexpr int kHistorySchemaVersion = 2;

}  // namespace tovel::history
