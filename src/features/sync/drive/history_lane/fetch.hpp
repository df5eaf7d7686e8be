// Texts a peer's history records name but did not carry: fetched from the relay's history blobs a
// frame at a time, oldest first and within the leg's transfer cap and the round budget, opened and
// checked against the hash their records name, and landed for every record naming the blob. A blob
// the budget interrupts keeps its bytes in memory for the next round.
#pragma once

#include <cstdint>
#include <string_view>

#include "features/sync/drive/history_lane/transfer.hpp"

namespace tovel::sync::history_lane {

inline constexpr std::size_t kOwedBlobsPerRound = 64;
inline constexpr std::uint64_t kOwedTextLimit = 4'194'304;
inline constexpr std::uint64_t kOwedSealedLimit = kOwedTextLimit + 16;

// One owed blob as its records name it.
struct OwedHistoryBlob {
  sync_protocol::Id16 blob{};
  sync_protocol::Nonce nonce{};
  std::uint64_t length = 0;  // of the plain text
  sync_protocol::Hash sha256{};
};

Result<void> fetch_history_content(HistoryLaneContext& context, std::uint64_t& bytes_moved);
// The blob is not requested again: it is gone from the relay or cannot be used.
Result<void> mark_history_blob_missing(history::HistoryDb& db, std::string_view vault_id,
                                       const history::HistoryPlane& plane, const sync_protocol::Id16& blob);
void set_history_blob_aside(HistoryLaneContext& context, const OwedHistoryBlob& owed, std::string_view why);

}  // namespace tovel::sync::history_lane
