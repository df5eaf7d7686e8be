#pragma once
// The heartbeat's two steps as the round loop calls them, over the program's managed stores.

#include <memory>

#include "features/sync/relay/relay_client.hpp"
#include "features/sync/scheduler/device_rows.hpp"
#include "features/sync/scheduler/rounds/heartbeat_record.hpp"

namespace tovel::sync {

// Publish with the seated account-write capability, then classify with the first mark (a complete
// round) and the second (swept); both need the cached attestation key, without it they do nothing.
HeartbeatCalls make_heartbeat_calls(std::shared_ptr<SharedRelayClient> relay);

// The device refresh's judge over the program's managed stores: none without the cached
// attestation key.
DeviceJudgeSource make_device_judge_source();

}  // namespace tovel::sync
