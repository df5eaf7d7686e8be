// The `[sync]` table of "config.toml": the relay address, the e-mail address of the account signed
// in on this device and the lifetime in days of the cached account key. Every key is optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

inline constexpr std::string_view kSyncKey = "sync";

struct SyncConfig {
  // As the user entered it; none: no relay configured, sync is off.
  std::optional<std::string> relay_url;
  std::optional<std::string> email;
  // None: the key hierarchy's default of 30 days applies.
  std::optional<std::uint64_t> key_ttl_days;
  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

// Writes the three keys in one configuration edit: a present field sets its key (an existing key
// keeps its place, a new one goes at the end of the table), an absent one removes it; the table is
// created at the end of the file when missing. Every other byte of the file stays. A `sync` entry
// that is not a table with a header of its own (a plain value, an array, an inline table) fails with
// the Config error "`sync` is not a table" and nothing is written. On any failure the file and the
// held document stay as they were.
//
// A TOML integer holds at most 2^63 - 1, so a larger `key_ttl_days` is written as that: both mean a
// key that never expires, since the lifetime in seconds saturates either way.
Result<void> write_sync_config(AppState& state, const SyncConfig& config);

// None when no relay address is configured or the address gives an origin; otherwise the sentence
// that says what is wrong with it: the reason's text for a refused address, else the error's
// display text.
std::optional<std::string> relay_address_problem(const SyncConfig& config);

// "Sync is off: {problem}. Correct the relay address in Settings." for an address with a problem,
// none otherwise. Start-up logs it as a warning and starts the relay client without an address.
std::optional<std::string> sync_off_notice_for_relay_address(const SyncConfig& config);

}  // namespace tovel::sync
