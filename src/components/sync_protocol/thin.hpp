#pragma once
// History thinning: which history records may be deleted so that old history
// grows sparser with age. Pure: ages count back from the newest record given.

#include <cstdint>
#include <span>
#include <vector>

#include "components/sync_protocol/ids.hpp"

namespace tovel::sync_protocol {

inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint64_t kWeekMs = 604'800'000;

struct HistoryCoordinate {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  friend auto operator<=>(const HistoryCoordinate&, const HistoryCoordinate&) = default;
};

enum class ThinKind : std::uint8_t { Revision = 0, Bind = 1, Checkpoint = 2, Forget = 3 };

struct ThinEntry {
  HistoryCoordinate coordinate;
  PageId page{};
  std::uint64_t minted_at_ms = 0;
  ThinKind kind = ThinKind::Revision;
  Id16 checkpoint{};  // Checkpoint entries only
};

// The coordinates to delete, each once, ascending.
std::vector<HistoryCoordinate> thin_history(std::span<const ThinEntry> entries);

}  // namespace tovel::sync_protocol
