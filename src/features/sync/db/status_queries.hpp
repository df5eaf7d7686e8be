#pragma once
// What the sync status and the `doctor` report read of a vault's store: how many of this device's
// frames the relay has not confirmed, the notes that need attention and why, the pinned-frontier
// watch, the decisions that wait for the user, and the copy of the store a vault transfer exports.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/sync/db/sync_db.hpp"
#include "features/sync/db/types.hpp"

namespace tovel::sync {

enum class AttentionCause : std::uint8_t { Retrying, Unattributed, Republishing };
std::string_view attention_cause_label(AttentionCause cause);

struct AttentionEntry {
  std::string path;  // the registered path, or "page PageId([...])" for a page without one
  AttentionCause cause = AttentionCause::Unattributed;
  friend bool operator==(const AttentionEntry&, const AttentionEntry&) = default;
};

enum class DecisionKind : std::uint8_t { Lineage, Identity };
std::string_view decision_kind_label(DecisionKind kind);

struct DecisionEntry {
  std::string path;
  DecisionKind kind = DecisionKind::Lineage;
  friend bool operator==(const DecisionEntry&, const DecisionEntry&) = default;
};

// {"path": ..., "cause": ...} and {"path": ..., "kind": ...}.
nlohmann::ordered_json attention_json(const AttentionEntry& entry);
nlohmann::ordered_json decision_json(const DecisionEntry& entry);

struct AdvisoryWatch {
  std::uint64_t since_ms = 0;
  std::uint64_t frames_since = 0;
  std::uint64_t frames_now = 0;
  friend bool operator==(const AdvisoryWatch&, const AdvisoryWatch&) = default;
};

// The pages the sync state holds for a lineage decision; the sync state implements it.
class LineageHolds {
 public:
  virtual ~LineageHolds() = default;
  // A copy of the vault's map, taken under the sync-state lock; the `Sync` error "sync-state lock
  // poisoned" when that lock is poisoned.
  virtual Result<std::map<PageId, std::string>> lineage_held_pages(std::string_view vault) const = 0;
};

// This device's frames on page streams (never the registry stream) above the relay's confirmed
// mark for their stream; a stream without a mark counts all its frames.
Result<std::uint32_t> unconfirmed_frame_count(SyncDb& db, std::string_view vault, std::uint64_t actor);
// The failures set by page id, without the registry stream's, each named by its path and classed.
Result<std::vector<AttentionEntry>> failures_with_reasons(SyncDb& db, std::string_view vault);
Result<std::optional<AdvisoryWatch>> advisory_watch(SyncDb& db, std::string_view vault);

Result<std::vector<DecisionEntry>> lineage_decisions(const LineageHolds& holds, std::string_view vault);
std::vector<DecisionEntry> append_identity_decisions(std::vector<DecisionEntry> decisions,
                                                     const std::vector<std::pair<std::string, PageId>>& questions);

// Copies the vault's store into `destination` ("VACUUM INTO"), on its open connection or on one
// opened without creating the store; a vault without a store fails with `ExportStoreUnopenable`.
Result<void> vacuum_into(SyncDb& db, std::string_view vault, const std::filesystem::path& destination);
// "VACUUM INTO ?1" on an open connection.
Result<void> vacuum_store_into(sqlite::Connection& conn, const std::filesystem::path& destination);

}  // namespace tovel::sync
