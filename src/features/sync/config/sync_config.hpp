// The `[sync]` table of "config.toml": the relay address, the e-mail address of the account signed
// in on this device and the lifetime in days of the cached account key. Every key is optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/config/config.hpp"
#include "kernel/config/toml_value.hpp"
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

// The 30-day default of `key_ttl_days`, in seconds.
inline constexpr std::uint64_t kDefaultKeyLifetimeSecs = 2'592'000;

// How long a cached account key may unlock vaults silently: the days times 86,400, saturating at the
// largest unsigned value instead of wrapping; 30 days when the setting is absent.
std::uint64_t key_lifetime_secs(const SyncConfig& config);

// The `sync` value of a document (none when the key is absent) read as a `SyncConfig`: a table
// (standard or inline) key by key, an array by position; any other kind, a `relay_url` or `email`
// that is not a string, or a `key_ttl_days` that is not an integer of at least 0 fails with a Config
// error; unknown keys are ignored. The e-mail comes back as `normalize_account_email` gives it
// (trimmed, NFC, case kept), the one form every key and keyring name is made from.
Result<SyncConfig> read_sync_section(const std::optional<toml::Value>& sync_value);

// The section as the held document has it now (rendered under the configuration lock, read after
// it is released). Every reader of the section comes through here; nothing is defaulted on failure.
Result<SyncConfig> sync_config(AppState& state);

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
