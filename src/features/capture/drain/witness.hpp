#pragma once
// The capture witness in a vault's cache database: one row per filed capture id with the time of
// the witness and the day page it went into, so that a capture is never filed twice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {
class AppState;
class CacheDb;
}  // namespace tovel

namespace tovel::capture {

// The day of the capture's witness row, or nothing when it has none.
Result<std::optional<std::string>> query_capture_witness_day(CacheDb& cache, std::string_view vault_id,
                                                             std::string_view capture_id);

// Inserts (id, now, day); an id that has a row keeps it. The outcome goes to the disk-full bookkeeping.
Result<void> insert_capture_witness(CacheDb& cache, std::string_view vault_id, std::string_view capture_id,
                                    std::string_view day);

// The latest witness time of a known vault (an id that is no state folder name, or names neither a
// state folder nor a registered vault, is Vault "unknown vault: <id>"); nothing for an empty table or
// a negative time.
Result<std::optional<std::int64_t>> query_last_capture_filed_ms(CacheDb& cache, AppState& state,
                                                                std::string_view vault_id);

}  // namespace tovel::capture
