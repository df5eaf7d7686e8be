#pragma once
// `history_health`: why a vault's page history is degraded, from the health
// sidecar alone (no database is opened).

#include <string_view>

#include "features/history/sidecar.hpp"
#include "kernel/command/command.hpp"

namespace tovel::history {

// {"degraded", "causes": [{"cause", "count", "active", "last_at_ms", "dev_only"}]}, causes in
// table order, those never counted left out.
Json history_health_reply(const HealthRecord& record);

Result<Json> history_health(std::string vault_id, AppHandle& app);

}  // namespace tovel::history
