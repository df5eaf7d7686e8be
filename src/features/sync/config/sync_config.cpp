#include "features/sync/config/sync_config.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "features/settings/section.hpp"
#include "features/sync/config/relay_origin.hpp"

namespace tovel::sync {

namespace {

constexpr std::string_view kRelayUrl = "relay_url";
constexpr std::string_view kEmail = "email";
constexpr std::string_view kKeyTtlDays = "key_ttl_days";

Result<void> assign(toml::Document& copy, std::string_view field, const std::optional<toml::Value>& value) {
  const toml::Path path{std::string(kSyncKey), std::string(field)};
  if (value) {
    if (auto r = copy.set(path, *value); !r) return std::unexpected(config_edit_error(r.error()));
    return {};
  }
  if (auto r = copy.remove(path); !r) return std::unexpected(config_edit_error(r.error()));
  return {};
}

}  // namespace

Result<void> write_sync_config(AppState& state, const SyncConfig& config) {
  return settings::commit_document_edit(state, [&](toml::Document& copy) -> Result<settings::EditOutcome> {
    // The same refusal as every section's setter: only a table of its own can take new keys
    // without rewriting the user's line.
    if (auto table = settings::section_table(copy, kSyncKey); !table) return std::unexpected(std::move(table.error()));
    if (!copy.contains({std::string(kSyncKey)})) {
      if (auto r = copy.ensure_table({std::string(kSyncKey)}); !r) return std::unexpected(config_edit_error(r.error()));
    }

    std::optional<toml::Value> relay_url;
    if (config.relay_url) relay_url = toml::Value(*config.relay_url);
    std::optional<toml::Value> email;
    if (config.email) email = toml::Value(*config.email);
    std::optional<toml::Value> ttl;
    if (config.key_ttl_days) {
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      ttl = toml::Value(static_cast<std::int64_t>(std::min(*config.key_ttl_days, kMax)));
    }

    if (auto r = assign(copy, kRelayUrl, relay_url); !r) return std::unexpected(std::move(r.error()));
    if (auto r = assign(copy, kEmail, email); !r) return std::unexpected(std::move(r.error()));
    if (auto r = assign(copy, kKeyTtlDays, ttl); !r) return std::unexpected(std::move(r.error()));
    return settings::EditOutcome::Changed;
  });
}

std::optional<std::string> relay_address_problem(const SyncConfig& config) {
  if (!config.relay_url) return std::nullopt;
  auto origin = relay_origin(*config.relay_url);
  if (origin) return std::nullopt;
  if (const auto* refused = origin.error().innermost().payload<err::RelayAddressInvalid>()) {
    return std::string(relay_address_reason_text(relay_address_reason_of(refused->reason)));
  }
  return origin.error().message();
}

std::optional<std::string> sync_off_notice_for_relay_address(const SyncConfig& config) {
  auto problem = relay_address_problem(config);
  if (!problem) return std::nullopt;
  return fmt::format("Sync is off: {}. Correct the relay address in Settings.", *problem);
}

}  // namespace tovel::sync
