/*
 * Turns a vault's health record into the reply that tells whether its history is degraded and
 * which causes were counted. The command checks that the vault is known, takes a snapshot and
 * hands it to the formatter, which touches no state of its own.
 */
#include "features/history/commands/health.hpp"

#include "features/history/commands/resolve.hpp"
#include "features/history/db/mod.hpp"

namespace tovel::history {

Json history_health_reply(const HealthRecord& record) {
  Json causes = Json::array();
  bool degraded = false;
  // Walking the enum instead of the map fixes the order of the causes; the map is keyed by name.
  for (std::size_t i = 0; i < kHealthCauseCount; ++i) {
    const auto cause = static_cast<HealthCause>(i);
    auto it = record.causes.find(health_cause_name(cause));
    if (it == record.causes.end()) continue;
    const HealthTally& tally = it->second;
    // Only a failed open blocks history; every other cause is a quiet loss.
    if (cause == HealthCause::StoreOpen && tally.active) degraded = true;
    // Tested after the degraded check, so an active open failure still degrades the reply when its
    // count is zero.
    if (tally.count == 0) continue;
    Json entry = Json::object();
    entry["cause"] = health_cause_name(cause);
    entry["count"] = tally.count;
    entry["active"] = tally.active;
    entry["last_at_ms"] = tally.last_at_ms;
    entry["dev_only"] = cause == HealthCause::ConnectionPoisoned;
    causes.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["degraded"] = degraded;
  reply["causes"] = std::move(causes);
  return reply;
}

Result<Json> history_health(std::string vault_id, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return std::unexpected(std::move(known.error()));
  auto db = app.states().get<HistoryDb>();
  return history_health_reply(db->health_snapshot(vault_id));
}

}  // namespace tovel::history
