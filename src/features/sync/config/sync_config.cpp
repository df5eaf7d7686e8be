/*
 * Converts between the sync section of the configuration and `SyncConfig`, and derives the key
 * lifetime and the relay address notice from the latter. Both readers obtain a section view and
 * hand it to `read_view`, so a value passed in and the held document follow the same rules. The
 * writer edits a copy of the document inside a commit callback, where an error from any step ends
 * the edit. The relay address is kept as entered; only the notice functions put it through the
 * origin rule.
 */
#include "features/sync/config/sync_config.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "features/settings/section.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "components/sync_protocol/password_kdf.hpp"

namespace tovel::sync {

namespace {

constexpr std::string_view kRelayUrl = "relay_url";
constexpr std::string_view kEmail = "email";
constexpr std::string_view kKeyTtlDays = "key_ttl_days";

// The order counts: a section written as an array is read by position, and this list is the only
// order the section reader is given.
constexpr std::string_view kFields[] = {kRelayUrl, kEmail, kKeyTtlDays};
constexpr settings::SectionShape kShape{kSyncKey, kFields};

Result<SyncConfig> read_view(const settings::SectionView& view) {
  SyncConfig config;
  auto relay_url = view.optional_string(kRelayUrl);
  if (!relay_url) return std::unexpected(std::move(relay_url.error()));
  auto email = view.optional_string(kEmail);
  if (!email) return std::unexpected(std::move(email.error()));
  auto ttl = view.optional_unsigned(kKeyTtlDays);
  if (!ttl) return std::unexpected(std::move(ttl.error()));
  config.relay_url = std::move(*relay_url);
  // Normalised on each read, so an address typed into the file by hand also takes the common form.
  if (*email) config.email = sync_protocol::normalize_account_email(**email);
  config.key_ttl_days = *ttl;
  return config;
}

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

std::uint64_t key_lifetime_secs(const SyncConfig& config) {
  if (!config.key_ttl_days) return kDefaultKeyLifetimeSecs;
  constexpr std::uint64_t kDay = 86'400;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing first avoids the wrap of an unsigned product: 213,503,982,334,601 days still multiply
  // exactly, and one day more gives `kMax`. A setting of 0 gives 0 seconds, not the default.
  return *config.key_ttl_days > kMax / kDay ? kMax : *config.key_ttl_days * kDay;
}

Result<SyncConfig> read_sync_section(const std::optional<toml::Value>& sync_value) {
  auto view = settings::section_view(kShape, sync_value);
  if (!view) return std::unexpected(std::move(view.error()));
  return read_view(*view);
}

Result<SyncConfig> sync_config(AppState& state) {
  auto view = settings::read_config_section(state, kShape);
  if (!view) return std::unexpected(std::move(view.error()));
  return read_view(*view);
}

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
      // The clamp has to come before the cast: 2^63 cast directly would turn negative, and the
      // reader refuses a negative lifetime.
      ttl = toml::Value(static_cast<std::int64_t>(std::min(*config.key_ttl_days, kMax)));
    }

    if (auto r = assign(copy, kRelayUrl, relay_url); !r) return std::unexpected(std::move(r.error()));
    if (auto r = assign(copy, kEmail, email); !r) return std::unexpected(std::move(r.error()));
    if (auto r = assign(copy, kKeyTtlDays, ttl); !r) return std::unexpected(std::move(r.error()));
    // Answered even when the three values equal those already in the document.
    return settings::EditOutcome::Changed;
  });
}

std::optional<std::string> relay_address_problem(const SyncConfig& config) {
  if (!config.relay_url) return std::nullopt;
  auto origin = relay_origin(*config.relay_url);
  if (origin) return std::nullopt;
  // The reason is mapped back to the rule's enum because the sentences are keyed by it. An error
  // without this payload falls through to its own message.
  if (const auto* refused = origin.error().innermost().payload<err::RelayAddressInvalid>()) {
    return std::string(relay_address_reason_text(relay_address_reason_of(refused->reason)));
  }
  return origin.error().message();
}

std::optional<std::string> sync_off_notice_for_relay_address(const SyncConfig& config) {
  auto problem = relay_address_problem(config);
  // A missing relay address ends here too: sync is off in that case as well, but there is nothing
  // to correct.
  if (!problem) return std::nullopt;
  return fmt::format("Sync is off: {}. Correct the relay address in Settings.", *problem);
}

}  // namespace tovel::sync
