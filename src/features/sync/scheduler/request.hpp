#pragma once
// One queued sync request: a one-byte tag naming the request, the command's arguments (each
// command packs its own), and the sender of the reply channel its command waits on.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>

#include "features/sync/scheduler/reply_channel.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The answer of a request: its success value as the command replies it, or the error.
using SyncAnswer = Result<nlohmann::ordered_json>;
using SyncReplySender = ReplySender<SyncAnswer>;
using SyncReplyReceiver = ReplyReceiver<SyncAnswer>;

// The tags that have a handler today; the other numbers up to kLastSyncTag belong to requests
// whose handlers land later, and a tag without a row is served like kRelayHealthTag.
inline constexpr std::uint8_t kRelayHealthTag = 0;
inline constexpr std::uint8_t kSignInTag = 11;
inline constexpr std::uint8_t kKitCoverSweepTag = 38;
inline constexpr std::uint8_t kRefreshDevicesTag = 39;
inline constexpr std::uint8_t kLastSyncTag = 40;
// Marks an empty queue slot; never queued.
inline constexpr std::uint8_t kEmptySlotTag = 255;

// The tags that change the account, the session, the relay address or the recovery kit, and so
// wait for a running round to end: 1, 5 to 14, 16, 21, 22 and 36 to 38.
inline constexpr std::uint64_t kWaitsForRoundMask = 0x7000617FE2ULL;
// The tags whose outcome moves the shared reachability: 1 to 11, 14, 16 to 20, 23 to 32, 36 to
// 38 and 40.
inline constexpr std::uint64_t kReachabilityMask = 0x171FF9F4FFEULL;

constexpr bool tag_in(std::uint64_t mask, std::uint8_t tag) { return tag < 64 && ((mask >> tag) & 1U) != 0; }
// Every tag outside the waiting set, an unknown one included, may run inside a round.
constexpr bool may_run_inside_round(std::uint8_t tag) { return !tag_in(kWaitsForRoundMask, tag); }

// A command's arguments; each request kind derives its own.
struct RequestArguments {
  virtual ~RequestArguments() = default;
};

struct SyncRequest {
  std::uint8_t tag = kRelayHealthTag;
  std::unique_ptr<RequestArguments> arguments;
  SyncReplySender reply;
};

}  // namespace tovel::sync
