// The 409 bodies of fenced writes: which refusal or conflict the relay means, read by trying the
// shapes one operation expects in a fixed order on the same whole body. A refusal the caller acts
// on comes back as a value; every other one as the error that ends the operation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "features/sync/relay/relay_fault.hpp"

namespace tovel::sync {

// The refusal of a fenced wrap write.
struct WrapRefusal {
  enum class Kind : std::uint8_t { KeyEpochConflict, KeyEpochChanging, NoChangeDeclared };
  Kind kind = Kind::KeyEpochConflict;
  std::uint64_t key_epoch = 0;  // current_key_epoch for a conflict
  std::int64_t began_at = 0;    // KeyEpochChanging only; carried, never read
  friend bool operator==(const WrapRefusal&, const WrapRefusal&) = default;
};
struct BoundRootConflict {
  RootId bound_root{};
  friend bool operator==(const BoundRootConflict&, const BoundRootConflict&) = default;
};
struct PredecessorConflict {
  std::optional<RootId> successor;
  friend bool operator==(const PredecessorConflict&, const PredecessorConflict&) = default;
};
using ConflictOutcome = std::variant<WrapRefusal, BoundRootConflict, PredecessorConflict>;

// The shapes, in the order they are tried.
enum class ConflictStep : std::uint8_t {
  KitRefusal = 1,
  LineageRefusal = 2,
  HasKind = 3,
  RootMismatch = 4,
  KeyEpochChanging = 5,
  NoChangeDeclared = 6,
  KeyEpochConflict = 7,
  BoundRootConflict = 8,
  PredecessorConflict = 9,
};

// Each operation's steps; `ends_unreadable` when a body that fits none of them is the unreadable
// error (otherwise the caller goes on: its own outcome, or the 409's ordinary status fault).
struct ConflictSteps {
  std::span<const ConflictStep> steps;
  bool ends_unreadable = true;
};
namespace conflict_steps {
using S = ConflictStep;
inline constexpr ConflictStep kKitSeedWrite[] = {S::KitRefusal, S::HasKind, S::RootMismatch, S::KeyEpochChanging,
                                                 S::NoChangeDeclared, S::KeyEpochConflict};
inline constexpr ConflictStep kKeyEpochStart[] = {S::HasKind, S::RootMismatch, S::KeyEpochChanging, S::NoChangeDeclared,
                                                  S::KeyEpochConflict};
inline constexpr ConflictStep kRootPublish[] = {S::KitRefusal,       S::LineageRefusal,    S::HasKind,
                                                S::RootMismatch,     S::KeyEpochChanging,  S::NoChangeDeclared,
                                                S::KeyEpochConflict, S::BoundRootConflict, S::PredecessorConflict};
inline constexpr ConflictStep kRootBind[] = {S::HasKind,          S::RootMismatch,     S::KeyEpochChanging,
                                             S::NoChangeDeclared, S::KeyEpochConflict, S::BoundRootConflict};
inline constexpr ConflictStep kLineage[] = {S::LineageRefusal, S::HasKind};
inline constexpr ConflictStep kSupersede[] = {S::LineageRefusal};
inline constexpr ConflictStep kRebind[] = {S::KeyEpochChanging};
inline constexpr ConflictSteps kit_seed_write{kKitSeedWrite, true};
inline constexpr ConflictSteps change_password{kKitSeedWrite, true};
inline constexpr ConflictSteps key_epoch_start{kKeyEpochStart, true};
inline constexpr ConflictSteps root_publish{kRootPublish, true};
// The bind and the lineage operations add their own outcome before the unreadable end.
inline constexpr ConflictSteps root_bind{kRootBind, false};
inline constexpr ConflictSteps lineage{kLineage, false};
inline constexpr ConflictSteps supersede_vault{kSupersede, false};
inline constexpr ConflictSteps rebind{kRebind, false};
}  // namespace conflict_steps

// A value, an error, or nothing (no step fitted and the steps do not end unreadable).
using ConflictReading = std::expected<std::optional<ConflictOutcome>, AppError>;
ConflictReading read_conflict_body(std::string_view body, const ConflictSteps& steps);

// True when the whole body is a JSON object with a member named "kind".
bool refusal_has_kind(std::string_view body);
// Steps 3 to 7.
std::expected<WrapRefusal, AppError> read_wrap_refusal(std::string_view body);
// For a 409 whose body has no "kind" and reads as a root mismatch, that error; nothing otherwise.
std::optional<AppError> read_root_mismatch(const RelayHttpAnswer& answer);

}  // namespace tovel::sync
