// The round's attachment and history legs: what other devices did to images and recordings
// applied and the asset lane run, then page history merged, swept, bound to every synced note,
// kept within its retention, published and its owed texts fetched. A lane's failure ends the round
// only when it is round-scoped; otherwise it is one failure named "assets" or "history" and the
// notes themselves go on syncing.
#pragma once

#include "features/sync/client/batch/batch_types.hpp"
#include "features/sync/drive/run/round/round.hpp"

namespace tovel::sync {

// Path notice kinds for attachments the register application kept or brought back.
inline constexpr std::uint8_t kAssetKeptNotice = 2;
inline constexpr std::uint8_t kAssetRestoredNotice = 3;
// An asset answer this long may be cut short: more records can follow.
inline constexpr std::size_t kAssetAnswerPage = 256;

// Applies register records of the asset plane to the vault and records a notice for every path the
// application kept or restored, whether or not it then failed. A notice that cannot be recorded is
// the error; inside, the application's own result.
Result<Result<void>> apply_round_asset_registers(const RoundContext& context, const batch::AssetResponse& answer);

Result<LegFlow> run_asset_leg(const RoundContext& context, RoundState& round);
Result<LegFlow> run_history_leg(const RoundContext& context, RoundState& round);

}  // namespace tovel::sync
