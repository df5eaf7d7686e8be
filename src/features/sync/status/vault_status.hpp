#pragma once
// The sync status of one vault as the window draws it: one state word, seven capability flags, the
// counts, the last error, the pages and decisions that need the user and the conditions that block
// or degrade sync. Everything here is a pure function of what the stores and the sync state hold;
// `build_status.hpp` gathers those inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/sync/db/status_queries.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/command/command.hpp"

namespace tovel::sync {

// In the order that ranks them; the number is never sent.
enum class SyncStateWord : std::uint8_t {
  NoAccount = 0,
  SignedOut = 1,
  SessionExpired = 2,
  Disabled = 3,
  Locked = 4,
  Synced = 5,
  Syncing = 6,
  Pending = 7,
  Error = 8,
  InternalError = 9,
  Decision = 10,
  PasswordChangedElsewhere = 11,
  NeedsAttention = 12,
  Forked = 13,
  StoreRefused = 14,
  Corrupt = 15,
};
std::string_view sync_state_word(SyncStateWord state);

// 0 no e-mail configured, 1 no session installed, 2 signed in, 3 the session expired.
enum class AccountState : std::uint8_t { NoAccount = 0, SignedOut = 1, SignedIn = 2, SessionExpired = 3 };

struct StatusCapabilities {
  bool can_enable = false;
  bool can_disable = false;
  bool can_sync_now = false;
  bool needs_unlock = false;
  bool can_reset = false;
  bool can_rebuild = false;
  bool can_start_new_identity = false;
  friend bool operator==(const StatusCapabilities&, const StatusCapabilities&) = default;
};

StatusCapabilities status_capabilities(SyncStateWord state, bool offers_reset, bool integrity_alarm,
                                       bool transition_present, bool transition_blocks_disabling, bool root_lost);

// The error the status shows: the round's own record, the entry's internal-failure text, or one of
// the three verdicts on a sync store that could not be opened.
struct ShownError {
  enum class Kind : std::uint8_t { Recorded, Internal, StoreNewerBuild, StoreDivergent, StoreCorrupt };
  Kind kind = Kind::Recorded;
  std::optional<LastErrorSpec> recorded;  // Kind::Recorded
  std::string detail;                     // Kind::Internal
};
// Tagged by `kind`, always ending with `failure`.
Json last_error_spec_json(const ShownError& error);

struct IntegrityReport {
  std::string kind;  // "forked", "tamper", "registry-diverged", "pages-diverged", "heartbeat-suppressed"
  std::string vault;
  std::optional<std::string> device;
  std::optional<std::uint64_t> missing_count;
  friend bool operator==(const IntegrityReport&, const IntegrityReport&) = default;
};
std::optional<IntegrityReport> integrity_report(const VaultSyncEntry& entry, std::string_view vault_label);
Json integrity_report_json(const IntegrityReport& report);

struct HistoryStatusCounts {
  std::uint32_t pending_up = 0;
  std::uint32_t owed_down = 0;
  std::uint32_t unfetchable = 0;
  std::uint32_t skipped = 0;
  std::uint32_t unreadable = 0;
  std::optional<std::string> paused;  // "quota", "capped" or "update"
  bool no_root_key = false;
  bool draining = false;
  friend bool operator==(const HistoryStatusCounts&, const HistoryStatusCounts&) = default;
};

struct PageAgreement {
  std::uint32_t agreed = 0;
  std::uint32_t enrolled = 0;
  friend bool operator==(const PageAgreement&, const PageAgreement&) = default;
};

// "none", "vault", "pages" or "both".
std::string_view decision_scope(const VaultSyncEntry& entry, bool has_decisions);

struct VaultSyncStatus {
  SyncStateWord state = SyncStateWord::NoAccount;
  StatusCapabilities capabilities;
  std::uint32_t pending = 0;
  std::optional<std::uint64_t> last_sync_ms;
  std::optional<std::uint64_t> last_attempt_ms;
  std::optional<ShownError> last_error;
  std::optional<std::string> last_error_trace_id;
  std::uint32_t failed_pages = 0;
  bool recovered = false;
  bool recovering = false;
  std::vector<DecisionEntry> decisions;
  std::vector<SyncNotice> notices;
  bool vault_key_mismatch = false;
  bool vault_lineage_replaced = false;
  bool vault_root_mismatch = false;
  bool vault_relay_lost = false;
  bool vault_transition_pending = false;
  bool vault_root_lost = false;
  std::optional<RejoinOutcome> rejoin_outcome;
  bool offers_reset = false;
  bool password_changed_elsewhere = false;
  std::optional<RoundProgress> progress;
  std::vector<NeedsAttention> needs_attention;
  std::optional<IntegrityReport> integrity;
  bool storage_full = false;
  bool pinned_frontier = false;
  bool watch_degraded = false;
  std::optional<PageAgreement> pages;
  std::optional<std::uint32_t> local_only_assets;
  std::optional<HistoryStatusCounts> history;
  bool decisions_read_only = false;
  std::string decision_scope = "none";
};
// Every key, in the reply's order.
Json vault_sync_status_json(const VaultSyncStatus& status);

// What the state word and the reply are decided from.
struct StatusInputs {
  AccountState account = AccountState::NoAccount;
  bool enabled = false;
  bool unlocked = false;
  bool offers_reset = false;
  std::uint32_t pending = 0;
  std::vector<DecisionEntry> decisions;
  std::vector<SyncNotice> notices;
  VaultSyncEntry entry;  // its needs-attention list already replaced by the store's failures when read
  std::string vault_label;
  bool transition_present = false;
  bool transition_blocks_disabling = false;
  bool storage_full = false;
  bool pinned_frontier = false;
  bool watch_degraded = false;
  std::optional<PageAgreement> agreement;
  std::optional<std::uint32_t> local_only_assets;
  std::optional<HistoryStatusCounts> history;
};
VaultSyncStatus decide_sync_status(const StatusInputs& in);

// What the status shows when the sync store cannot be opened: the sync state's own records only.
struct DegradedInputs {
  VaultSyncEntry entry;
  std::vector<DecisionEntry> lineage_decisions;
  std::vector<SyncNotice> notices;
  bool storage_full = false;
  bool watch_degraded = false;
  std::string vault_label;
};
// `state` is `StoreRefused` or `Corrupt`.
VaultSyncStatus degraded_sync_status(SyncStateWord state, ShownError error, const DegradedInputs& in);

// The advisory watch has seen the frame count grow for at least 30 days.
bool pinned_frontier_at(const std::optional<AdvisoryWatch>& watch, std::uint64_t now_ms);

// a + b, held at the largest 32-bit count.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b);

}  // namespace tovel::sync
