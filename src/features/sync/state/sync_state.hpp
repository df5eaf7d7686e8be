#pragma once
// The in-memory sync state of every vault of the running process: what the last rounds found
// (errors, refusal marks, progress, times), marks that pause or redirect later rounds, open
// fork-detection demands, page states kept between rounds and a few scheduling sets. Nothing in it
// is persisted.
//
// Each part sits behind its own poisonable lock so that a status read never waits on a page
// eviction; no accessor holds two of them. A poisoned lock turns the access into the `Sync` error
// "sync-state lock poisoned".

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "features/sync/config/session_reset.hpp"
#include "features/sync/db/status_queries.hpp"
#include "features/sync/state/measured_pages.hpp"
#include "kernel/error/error.hpp"
#include "components/sync_protocol/forkcheck.hpp"
#include "components/sync_protocol/heartbeat.hpp"
#include "components/sync_protocol/version_vector.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel::sync {

using sync_protocol::ActorId;
using sync_protocol::Hash;
using sync_protocol::VaultId;
using sync_protocol::VersionVector;

// The fork alarm of a vault: kind 0 withheld frames (with the count missing), 1 registry diverged,
// 2 pages diverged, 3 heartbeat suppressed; the text names the device.
struct IntegrityAlarm {
  std::uint8_t kind = 0;
  std::string text;
  std::uint64_t missing = 0;
  friend bool operator==(const IntegrityAlarm&, const IntegrityAlarm&) = default;
};

// A page of the last round that needs the user: cause 0 reopened, 1 unattributed, 2 republishing.
struct NeedsAttention {
  std::string path;
  std::uint8_t cause = 0;
  friend bool operator==(const NeedsAttention&, const NeedsAttention&) = default;
};

struct RoundFailed {
  AppError error;
};
struct PageFailed {
  std::string path;
  std::string detail;
};
struct NameUnstorable {
  std::string path;
};
using LastErrorSpec = std::variant<RoundFailed, PageFailed, NameUnstorable>;

// The failure of a late effect as the status shows it: a name the vault's file system cannot store,
// or a page step that failed with its reason.
LastErrorSpec late_effect_error(std::string path);
LastErrorSpec late_effect_error(std::string path, std::string reason);

struct RoundProgress {
  std::uint32_t synced = 0;
  std::uint32_t total = 0;
  friend bool operator==(const RoundProgress&, const RoundProgress&) = default;
};

// The refusal marks by kind.
enum class RefusalKind : std::uint8_t { RootMismatch = 0, LineageReplaced = 1, WriteRefused = 2, RelayLost = 3 };

// The rejoin outcome of a vault.
enum class RejoinOutcome : std::uint8_t { Rejoined = 0, Waiting = 1, NeedsAction = 2 };

// Path -> content hash of the text a left copy last confirmed there (see `retired_projections`).
using RetiredProjections = std::map<std::string, std::uint64_t, std::less<>>;

struct VaultSyncEntry {
  std::optional<std::uint64_t> last_sync_ms;
  std::optional<std::uint64_t> last_attempt_ms;
  std::optional<IntegrityAlarm> integrity;
  std::vector<NeedsAttention> needs_attention;
  std::optional<std::string> last_error_message;
  std::optional<std::string> last_error_trace_id;
  std::optional<std::string> internal_failure;
  std::optional<LastErrorSpec> last_error_spec;
  std::optional<RoundProgress> progress;
  std::uint32_t failed_pages = 0;
  bool reseeded = false;
  bool lineage_adopted = false;
  // Path -> content hash of the text the copy a rejoin left behind last confirmed there: the first
  // round on the joined copy takes a file still holding it for one with no edit of this device's.
  // Goes with `lineage_adopted`.
  RetiredProjections retired_projections;
  bool write_refused = false;
  bool lineage_replaced = false;
  bool root_mismatch = false;
  bool relay_lost = false;
  bool root_lost = false;
  bool password_changed_elsewhere = false;
  bool history_diverged = false;
  std::optional<RejoinOutcome> rejoin_outcome;
};

// A page state held between rounds: the state itself (its form belongs to the legs that hold it),
// its size in bytes and the stamp of its last use. A page state's size is as last measured, at
// `measured_stamp`, the state's use stamp then: one not used since is not measured again
// (measuring walks the whole page).
struct ResidentPage {
  std::any state;
  mutable std::uint64_t size_bytes = 0;
  std::uint64_t use_stamp = 0;
  mutable std::uint64_t measured_stamp = 0;
};

// The resident pages of one vault, with the running sum of their sizes, and of every vault by local
// id.
using ResidentPages = MeasuredPages<ResidentPage>;
using ResidentVaults = std::map<std::string, ResidentPages, std::less<>>;

// The residency budget when nothing sets one.
inline constexpr std::uint64_t kDefaultResidencyBudget = std::uint64_t{256} << 20;

// An open demand of the heartbeat classification: the vault and the device it concerns.
struct HeartbeatDemand {
  std::string vault;
  std::uint64_t actor = 0;
  friend bool operator==(const HeartbeatDemand&, const HeartbeatDemand&) = default;
};
// The four demand maps: registry digest, registry stream, pages, totals.
enum class DemandMap : std::uint8_t { RegistryDigest = 0, RegistryStream = 1, Pages = 2, Totals = 3 };

// A history blob fetched in part: the bytes so far, its nonce and its whole length.
struct PartialHistoryFetch {
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 24> nonce{};
  std::uint64_t total_length = 0;
  friend bool operator==(const PartialHistoryFetch&, const PartialHistoryFetch&) = default;
};
// Larger partial fetches are not resumed.
inline constexpr std::size_t kMaxResumedFetchBytes = 4'194'304;

// Kind 0 kept after a peer's delete, 1 restored after a peer's edit, 2 and 3 the same for assets.
struct SyncNotice {
  std::string path;
  std::uint8_t kind = 0;
  friend bool operator==(const SyncNotice&, const SyncNotice&) = default;
};

// What this device last folded of a vault's registry: its digest, the coordinates it covers and the
// pages it holds that are not marked deleted.
struct RegistryDigestRecord {
  Hash registry_digest{};
  VersionVector coordinates;
  std::set<PageId> live_pages;
  friend bool operator==(const RegistryDigestRecord&, const RegistryDigestRecord&) = default;
};

// The siblings whose heartbeats the last classification decoded, each with that heartbeat's seq,
// and the device list's `read_seq` it read.
struct SiblingAcks {
  std::optional<std::uint64_t> read_seq;
  std::vector<std::pair<ActorId, std::uint64_t>> acks;
  friend bool operator==(const SiblingAcks&, const SiblingAcks&) = default;
};

// One vault's claim in this device's heartbeat.
using VaultClaim = sync_protocol::HeartbeatClaim;

// A claim's summary in the vault's claim history, which siblings' claims are compared against.
struct ClaimRecord {
  std::uint64_t frames_total = 0;  // the sum of the claim's totals
  Hash pages_digest{};
  std::uint64_t through = 0;
  VersionVector coordinates;
  bool page_claim = false;
  friend bool operator==(const ClaimRecord&, const ClaimRecord&) = default;
};
ClaimRecord claim_record_of(const VaultClaim& claim);
inline constexpr std::size_t kClaimHistoryLimit = 16;

// The heartbeat last taken by the relay: its claims by vault id, its seq and the relay's `put_seq`.
struct LastAttestation {
  std::map<VaultId, VaultClaim> claims;
  std::uint64_t seq = 0;
  std::uint64_t put_seq = 0;
  friend bool operator==(const LastAttestation&, const LastAttestation&) = default;
};

// The demand values, keyed by (vault, sibling): registry digest, registry stream and totals, pages.
using DigestDemand = sync_protocol::DivergenceDemand;
using StreamDemand = sync_protocol::WithheldDemand;
using PagesDemand = sync_protocol::ClaimDemand;

// The per-vault tables the rounds keep; a session reset replaces the whole record.
struct RoundRecord {
  std::map<std::string, std::uint8_t> round_stages;
  std::map<std::string, std::set<std::string>> written_paths;
  std::map<std::string, std::set<std::string>> removed_paths;
  std::map<std::string, std::map<std::string, std::string>> moved_paths;
};

class SyncState final : public SyncSessionParts, public LineageHolds {
 public:
  static constexpr std::size_t kRoundCaches = SyncSessionParts::kRoundCaches;

  // ---- Vault entries --------------------------------------------------------------------------
  Result<std::optional<VaultSyncEntry>> read_vault(std::string_view vault);
  Result<void> record_vault_error(std::string_view vault, std::string message, LastErrorSpec spec,
                                  std::optional<std::string> trace_id);
  Result<void> mark_vault_refusal(std::string_view vault, RefusalKind kind);
  // Kind 2 when the error, looked through its context wrappers, is `WriteRefused`; whether it did.
  Result<bool> flag_write_refused(std::string_view vault, const AppError& error);
  Result<void> set_vault_progress(std::string_view vault, RoundProgress progress);
  // Stores the progress, then calls the round's progress hook with it (so a status read racing the
  // event already sees it); with the entries lock poisoned it only calls the hook.
  using ProgressHook = std::function<void(std::string_view vault, RoundProgress progress)>;
  void report_round_progress(std::string_view vault, RoundProgress progress, const ProgressHook& hook);
  // One more page synced (never above the total), reported as above.
  void advance_round_progress(std::string_view vault, RoundProgress& counter, const ProgressHook& hook);
  Result<void> clear_vault_progress(std::string_view vault);
  // Raises the flag, with what the left copy last confirmed when a rejoin discarded its store.
  Result<void> mark_lineage_adopted(std::string_view vault, RetiredProjections retired = {});
  // Whether the left copy last confirmed exactly `hash` at `path` (read in place: the map can be large).
  Result<bool> left_copy_confirmed(std::string_view vault, std::string_view path, std::uint64_t hash);
  Result<void> set_write_refused(std::string_view vault, bool flag);
  Result<void> set_lineage_replaced(std::string_view vault, bool flag);
  Result<void> clear_root_mismatch(std::string_view vault);
  Result<void> clear_relay_lost(std::string_view vault);
  // The flag's previous value.
  Result<bool> set_root_lost(std::string_view vault, bool flag);
  Result<void> set_password_changed_elsewhere(std::string_view vault, bool flag);
  Result<void> set_integrity_alarm(std::string_view vault, std::optional<IntegrityAlarm> alarm);
  Result<void> clear_integrity_alarm(std::string_view vault);
  Result<void> mark_reseeded(std::string_view vault);
  Result<void> mark_history_diverged(std::string_view vault);
  Result<void> mark_vault(std::string_view vault, std::optional<RejoinOutcome> outcome);
  Result<void> clear_vault_flags(std::string_view vault);
  Result<void> set_round_started(std::string_view vault, std::uint64_t now_ms);
  Result<void> set_needs_attention(std::string_view vault, std::vector<NeedsAttention> pages);
  // Adds one page to the list; a path already there takes the new cause.
  Result<void> add_needs_attention(std::string_view vault, NeedsAttention page);
  Result<void> clear_needs_attention(std::string_view vault);
  Result<void> record_internal_failure(std::string_view vault, std::string text);
  // The end of a round: the time, and the failure summary (none after a clean round, which also
  // clears the history-diverged flag).
  struct RoundEndFailures {
    std::string message;  // "path: detail" of the failure the status shows
    LastErrorSpec spec;
    std::optional<std::string> trace_id;
    std::uint32_t count = 0;
  };
  Result<void> record_round_end(std::string_view vault, std::uint64_t now_ms, std::optional<RoundEndFailures> failures);

  // Drops the vault's working data (resident pages, round caches, page decisions, uploaded
  // snapshots, its heartbeat records, demands, round marks); its entry, asset activity,
  // `more_rounds`, `history_catching_up` and `history_retry_vaults` stay.
  Result<void> forget_vault(std::string_view vault);

  // ---- Resident pages -------------------------------------------------------------------------
  Result<void> hold_page_state(std::string_view vault, const PageId& page, ResidentPage state);
  // A copy of the held state, its use stamp renewed.
  Result<std::optional<ResidentPage>> load_resident_page(std::string_view vault, const PageId& page,
                                                         std::uint64_t use_stamp);
  // Runs `body` on every vault's resident pages with the resident-pages lock held throughout, so
  // that a pass which writes confirmations before dropping pages sees no page come or go.
  Result<void> with_resident_pages(const std::function<void(ResidentVaults&)>& body);
  Result<void> set_residency_budget(std::uint64_t bytes);
  Result<std::uint64_t> residency_budget();

  // ---- Round marks and demands ----------------------------------------------------------------
  Result<void> add_heartbeat_demand(DemandMap map, HeartbeatDemand demand);
  Result<void> clear_heartbeat_demand(DemandMap map, const HeartbeatDemand& demand);
  Result<bool> in_heartbeat_demand_a(std::string_view vault);  // registry digest
  Result<bool> in_heartbeat_demand_b(std::string_view vault);  // registry stream
  Result<bool> in_heartbeat_demand_c(std::string_view vault);  // pages
  Result<bool> in_heartbeat_demand_d(std::string_view vault);  // totals
  // Whether any of the four maps names the vault, asked in the order above; a map that cannot be
  // read counts as naming nothing.
  bool heartbeat_demand_pending(std::string_view vault);
  Result<void> record_vault_after_drains(std::string_view vault);  // into `drained_vaults`
  Result<void> mark_vault_swept(std::string_view vault);           // into `swept_vaults`
  // Takes the vault out of both sets; whether it was in (drained, swept).
  Result<std::pair<bool, bool>> take_heartbeat_marks(std::string_view vault);
  // Takes the vault out of `drained_vaults`.
  Result<void> unmark_vault(std::string_view vault);

  // ---- Asset activity -------------------------------------------------------------------------
  Result<std::set<std::string>> vault_asset_activity(std::string_view vault);
  Result<void> set_asset_in_flight(std::string_view vault, std::string path, bool mark);
  Result<void> clear_asset_in_flight(std::string_view vault, std::string_view path);

  // ---- Round caches ---------------------------------------------------------------------------
  Result<void> put_round_cache(std::size_t index, std::string_view vault, std::any data);
  Result<std::optional<std::any>> take_round_cache(std::size_t index, std::string_view vault);

  // ---- Scheduling sets ------------------------------------------------------------------------
  Result<void> mark_history_more(std::string_view vault);
  Result<void> request_more_rounds(std::string_view vault);
  // Takes the vault out of `more_rounds`; whether it was there.
  Result<bool> take_more_rounds(std::string_view vault);
  Result<void> set_history_catching_up(std::string_view vault, bool flag);
  Result<bool> history_catching_up(std::string_view vault);

  // ---- Partial history fetches ----------------------------------------------------------------
  Result<void> put_partial_fetch(std::string_view vault, const std::array<std::uint8_t, 16>& blob,
                                 PartialHistoryFetch fetch);
  // The entry, taken out; none when absent or too large to resume (a too-large one is dropped).
  Result<std::optional<PartialHistoryFetch>> take_partial_fetch(std::string_view vault,
                                                                const std::array<std::uint8_t, 16>& blob);

  // ---- Lineage decisions, notices, seed phase -------------------------------------------------
  Result<void> hold_for_lineage_decision(std::string_view vault, const PageId& page, std::string path);
  Result<void> release_lineage_decision(std::string_view vault, const PageId& page);
  Result<std::map<PageId, std::string>> lineage_held_pages(std::string_view vault) const override;
  Result<void> add_notice(std::string_view vault, SyncNotice notice);
  Result<std::vector<SyncNotice>> notices(std::string_view vault);
  // Removes the first notice equal to `notice`; whether there was one.
  Result<bool> dismiss_notice(std::string_view vault, const SyncNotice& notice);
  // Removes the first notice of the path, whatever its kind; whether there was one.
  Result<bool> dismiss_notice_of(std::string_view vault, std::string_view path);
  Result<void> clear_notices(std::string_view vault);
  Result<void> set_seed_phase(std::string_view vault, std::uint8_t phase);
  Result<std::uint8_t> seed_phase(std::string_view vault);

  // ---- Round record ---------------------------------------------------------------------------
  Result<void> set_round_stage(std::string_view vault, std::uint8_t stage);
  Result<std::uint8_t> round_stage(std::string_view vault);
  Result<void> record_written_path(std::string_view vault, std::string path);
  Result<void> record_removed_path(std::string_view vault, std::string path);
  Result<void> record_moved_path(std::string_view vault, std::string from, std::string to);
  // Takes the vault's paths out of the record, for the round entry's drain.
  struct VaultPaths {
    std::set<std::string> written;
    std::set<std::string> removed;
    std::map<std::string, std::string> moved;
    friend bool operator==(const VaultPaths&, const VaultPaths&) = default;
  };
  Result<VaultPaths> take_vault_paths(std::string_view vault);

  // ---- Republished identities ---------------------------------------------------------------
  // Keyed by the relay's base address and the synced vault id, not by the local id.
  Result<bool> was_republished(std::string_view relay, const VaultId& synced);
  Result<void> mark_republished(std::string_view relay, const VaultId& synced);

  // ---- Uploaded snapshots ---------------------------------------------------------------------
  Result<void> record_uploaded_snapshot(std::string_view vault, const PageId& page);
  Result<std::set<PageId>> uploaded_snapshots(std::string_view vault);

  // ---- Page decisions -------------------------------------------------------------------------
  // A page whose adoption from this device's file no longer holds waits, under its path, for the
  // user to adopt or supersede it.
  Result<void> record_page_decision(std::string_view vault, std::string path, const PageId& page);
  Result<std::map<std::string, PageId>> pending_page_decisions(std::string_view vault);
  Result<void> clear_page_decision(std::string_view vault, std::string_view path);

  // ---- History retry vaults -------------------------------------------------------------------
  // Adds the vault; whether it was new (the once-per-process retry runs only then).
  Result<bool> add_history_retry_vault(std::string_view vault);

  // ---- Heartbeat part -------------------------------------------------------------------------
  Result<void> store_registry_digest(std::string_view vault, RegistryDigestRecord record);
  Result<std::optional<RegistryDigestRecord>> registry_digest_for(std::string_view vault);
  // The frontier check's outcome replaces the vault's last one and is consumed by the next
  // publish; its form belongs to the frontier leg.
  Result<void> put_frontier_outcome(std::string_view vault, std::any outcome);
  Result<std::optional<std::any>> take_frontier_outcome(std::string_view vault);
  Result<void> store_sibling_acks(SiblingAcks acks);
  Result<std::optional<SiblingAcks>> sibling_acks();
  Result<void> suppress_sibling(std::string_view vault, ActorId sibling);
  Result<void> release_sibling(std::string_view vault, ActorId sibling);
  Result<std::set<ActorId>> suppressed_siblings(std::string_view vault);
  // Puts the vault's claim in place of its last one, after adding its record to the claim history
  // (unless an equal record is there; the oldest goes beyond 16).
  Result<void> put_vault_claim(std::string_view vault, VaultClaim claim);
  Result<void> remove_vault_claim(std::string_view vault);
  Result<std::map<std::string, VaultClaim, std::less<>>> vault_claims();
  Result<std::optional<VaultClaim>> vault_claim(std::string_view vault);
  Result<std::vector<ClaimRecord>> claim_history(std::string_view vault);  // oldest first
  Result<void> store_last_attestation(LastAttestation last);
  Result<std::optional<LastAttestation>> last_attestation();
  // The demand values; storing none removes the entry. Each store also keeps the demand marks the
  // queries above read in step. `map` of the stream values: `RegistryStream` or `Totals`.
  Result<std::optional<DigestDemand>> digest_demand(std::string_view vault, ActorId sibling);
  Result<void> set_digest_demand(std::string_view vault, ActorId sibling, std::optional<DigestDemand> demand);
  Result<std::optional<StreamDemand>> stream_demand(DemandMap map, std::string_view vault, ActorId sibling);
  Result<void> set_stream_demand(DemandMap map, std::string_view vault, ActorId sibling,
                                 std::optional<StreamDemand> demand);
  Result<std::optional<PagesDemand>> pages_demand(std::string_view vault, ActorId sibling);
  Result<void> set_pages_demand(std::string_view vault, ActorId sibling, std::optional<PagesDemand> demand);
  // Drops every demand and suppression of the vault whose sibling is not in `listed`.
  Result<void> forget_departed_siblings(std::string_view vault, const std::set<ActorId>& listed);

  // ---- Cached device list ---------------------------------------------------------------------
  void set_cached_devices(std::vector<std::string> devices);
  std::optional<std::vector<std::string>> cached_devices();

  // ---- Session reset --------------------------------------------------------------------------
  void forget_cached_list() override;
  PartReset renew_round_record() override;
  PartReset empty_round_cache(std::size_t index) override;
  PartReset clear_round_status() override;
  PartReset forget_heartbeat_record() override;

  // For tests of a holder that failed midway: poisons one part by name ("entries", "resident",
  // "marks", "assets", "cache0".."cache3", "more_rounds", "catching_up", "fetches", "decisions",
  // "notices", "seed", "record", "republished", "snapshots", "page_decisions", "history_retry",
  // "heartbeat").
  void poison_part_for_test(std::string_view part);

 private:
  template <class T>
  using Part = PoisonMutex<T>;
  struct Resident {
    ResidentVaults pages;
  };
  struct Marks {
    std::array<std::vector<HeartbeatDemand>, 4> demands;
    std::set<std::string, std::less<>> drained_vaults;
    std::set<std::string, std::less<>> swept_vaults;
  };
  struct Heartbeat {
    std::map<std::string, RegistryDigestRecord, std::less<>> registry_digests;
    std::map<std::string, std::any, std::less<>> frontier_outcomes;
    std::optional<SiblingAcks> sibling_acks;
    std::set<std::pair<std::string, ActorId>> suppressed_siblings;
    std::map<std::string, VaultClaim, std::less<>> vault_claims;
    std::map<std::string, std::vector<ClaimRecord>, std::less<>> claim_history;
    std::optional<LastAttestation> last_attestation;
    std::map<std::pair<std::string, ActorId>, DigestDemand> digest_demands;
    std::map<std::pair<std::string, ActorId>, StreamDemand> stream_demands;
    std::map<std::pair<std::string, ActorId>, StreamDemand> totals_demands;
    std::map<std::pair<std::string, ActorId>, PagesDemand> pages_demands;
  };
  template <class Value>
  Result<void> set_demand(DemandMap map, std::map<std::pair<std::string, ActorId>, Value> Heartbeat::*member,
                          std::string_view vault, ActorId sibling, std::optional<Value> demand);
  template <class Value>
  Result<std::optional<Value>> get_demand(std::map<std::pair<std::string, ActorId>, Value> Heartbeat::*member,
                                          std::string_view vault, ActorId sibling);
  using VaultSet = std::set<std::string, std::less<>>;
  using FetchKey = std::pair<std::string, std::array<std::uint8_t, 16>>;

  template <class F>
  auto with_entry(std::string_view vault, F&& body) -> Result<decltype(body(std::declval<VaultSyncEntry&>()))>;
  Result<bool> in_demand(DemandMap map, std::string_view vault);
  template <class Pred>
  Result<bool> dismiss_first_notice(std::string_view vault, Pred&& matches);

  Part<std::map<std::string, VaultSyncEntry, std::less<>>> entries_;
  Part<Resident> resident_;
  Part<std::uint64_t> budget_{kDefaultResidencyBudget};
  Part<Marks> marks_;
  Part<std::map<std::string, std::set<std::string>, std::less<>>> assets_;
  std::array<Part<std::map<std::string, std::any, std::less<>>>, kRoundCaches> caches_;
  Part<VaultSet> more_rounds_;
  Part<VaultSet> catching_up_;
  Part<std::map<FetchKey, PartialHistoryFetch>> fetches_;
  mutable Part<std::map<std::string, std::map<PageId, std::string>, std::less<>>> decisions_;
  Part<std::map<std::string, std::vector<SyncNotice>, std::less<>>> notices_;
  Part<std::map<std::string, std::uint8_t, std::less<>>> seed_;
  Part<RoundRecord> record_;
  Part<std::set<std::pair<std::string, VaultId>>> republished_;
  Part<std::map<std::string, std::set<PageId>, std::less<>>> snapshots_;
  mutable Part<std::map<std::string, std::map<std::string, PageId, std::less<>>, std::less<>>> page_decisions_;
  Part<VaultSet> history_retry_;
  Part<Heartbeat> heartbeat_;
  Part<std::optional<std::vector<std::string>>> devices_;
};

}  // namespace tovel::sync
