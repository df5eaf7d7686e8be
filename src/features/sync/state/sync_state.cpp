/*
 * Keeps what sync knows about each vault in memory, split into parts that each sit behind their
 * own lock. A method locks one part, works on it through a small lambda and hands back a copy or a
 * moved-out value; methods that touch several parts lock them one after another, so such a change
 * is not atomic as a whole. Part of the state is read by copy and stays, and part is taken, which
 * removes it so that one reader acts on it once. A lock that fails because its part is poisoned
 * surfaces as an error in most methods, and the session reset at the end empties parts one by one.
 */
#include "features/sync/state/sync_state.hpp"

#include <algorithm>
#include <tuple>

namespace tovel::sync {
namespace {

// The error is the same for whichever part failed, so callers learn that state is unusable but not
// which piece of it.
template <class T>
Result<T> poisoned() {
  return std::unexpected(sync_state_poisoned_error());
}

// Runs `body` on the part's value under its lock.
template <class M, class F>
auto locked(M& part, F&& body) -> Result<decltype(body(*std::declval<typename std::decay_t<decltype(*part.lock())>&>()))> {
  using R = decltype(body(*std::declval<typename std::decay_t<decltype(*part.lock())>&>()));
  // When the lock fails the body does not run, so the part keeps what it held and the caller gets
  // the error instead.
  auto guard = part.lock();
  if (!guard) return poisoned<R>();
  if constexpr (std::is_void_v<R>) {
    body(**guard);
    return {};
  } else {
    // The result is built while the guard is still held. A body should therefore return a value,
    // since a reference or iterator into the part would outlive the lock that protects it.
    return body(**guard);
  }
}

// Looks the vault up by view first, so a string is allocated just for a new key. A missing vault
// gets a default entry, which is why the plain readers below use find instead. The reference is
// good only while the part's lock is held.
template <class Map>
auto& entry_of(Map& map, std::string_view vault) {
  auto it = map.find(vault);
  if (it == map.end()) it = map.emplace(std::string(vault), typename Map::mapped_type{}).first;
  return it->second;
}

// An absent key is no error, which lets the cleanup methods call this without checking first.
template <class Map>
void erase_key(Map& map, std::string_view key) {
  if (auto it = map.find(key); it != map.end()) map.erase(it);
}

// The last error, the internal failure, the failure count, `lineage_adopted` and the progress go
// whenever an error or a refusal is recorded.
void clear_round_outcome(VaultSyncEntry& e) {
  e.internal_failure.reset();
  e.failed_pages = 0;
  e.lineage_adopted = false;
  // Goes together with lineage_adopted because mark_lineage_adopted sets the two as a pair; left
  // behind, these paths would keep left_copy_confirmed answering true.
  e.retired_projections.clear();
  e.progress.reset();
}

// Drops the suppressions and the four demand values whose (vault, sibling) key matches.
template <class Part, class Pred>
void erase_sibling_entries(Part& h, const Pred& matches) {
  std::erase_if(h.suppressed_siblings, matches);
  // The suppressions are a set of bare (vault, sibling) keys while the demands are maps, so the
  // map entries are unwrapped to their key before the same predicate is applied.
  auto keyed = [&](const auto& entry) { return matches(entry.first); };
  std::erase_if(h.digest_demands, keyed);
  std::erase_if(h.stream_demands, keyed);
  std::erase_if(h.totals_demands, keyed);
  std::erase_if(h.pages_demands, keyed);
}

}  // namespace

LastErrorSpec late_effect_error(std::string path) { return NameUnstorable{std::move(path)}; }
// Giving a reason selects the other error kind, even when the reason is an empty string.
LastErrorSpec late_effect_error(std::string path, std::string reason) {
  return PageFailed{std::move(path), std::move(reason)};
}

// Creates the vault's entry when there is none, so even a setter that clears a field leaves a
// default entry behind for a vault that was not known before.
template <class F>
auto SyncState::with_entry(std::string_view vault, F&& body)
    -> Result<decltype(body(std::declval<VaultSyncEntry&>()))> {
  return locked(entries_, [&](auto& map) { return body(entry_of(map, vault)); });
}

// Returns a snapshot of the whole entry; later changes to the state do not show in it. No entry is
// created for an unknown vault.
Result<std::optional<VaultSyncEntry>> SyncState::read_vault(std::string_view vault) {
  return locked(entries_, [&](auto& map) -> std::optional<VaultSyncEntry> {
    auto it = map.find(vault);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

// The three error fields are replaced together, so a missing trace id wipes the one from an
// earlier error. Refusal flags already raised stay up.
Result<void> SyncState::record_vault_error(std::string_view vault, std::string message, LastErrorSpec spec,
                                           std::optional<std::string> trace_id) {
  return with_entry(vault, [&](VaultSyncEntry& e) {
    e.last_error_message = std::move(message);
    e.last_error_spec = std::move(spec);
    e.last_error_trace_id = std::move(trace_id);
    clear_round_outcome(e);
  });
}

// Drops the error text and raises one flag without lowering the others, so refusals add up:
// WriteRefused after RootMismatch leaves both flags set until their own setters or
// clear_vault_flags lower them.
Result<void> SyncState::mark_vault_refusal(std::string_view vault, RefusalKind kind) {
  return with_entry(vault, [&](VaultSyncEntry& e) {
    e.last_error_message.reset();
    e.last_error_spec.reset();
    e.last_error_trace_id.reset();
    clear_round_outcome(e);
    switch (kind) {
      case RefusalKind::RootMismatch: e.root_mismatch = true; break;
      case RefusalKind::LineageReplaced: e.lineage_replaced = true; break;
      case RefusalKind::WriteRefused: e.write_refused = true; break;
      case RefusalKind::RelayLost: e.relay_lost = true; break;
    }
  });
}

// False means the error is of another kind and nothing was touched, not even the lock. True means
// the refusal is recorded, and an error means it could not be.
Result<bool> SyncState::flag_write_refused(std::string_view vault, const AppError& error) {
  if (!error.is(AppError::Variant::WriteRefused)) return false;
  if (auto r = mark_vault_refusal(vault, RefusalKind::WriteRefused); !r) return std::unexpected(std::move(r.error()));
  return true;
}

Result<void> SyncState::set_vault_progress(std::string_view vault, RoundProgress progress) {
  return with_entry(vault, [&](VaultSyncEntry& e) { e.progress = progress; });
}
void SyncState::report_round_progress(std::string_view vault, RoundProgress progress, const ProgressHook& hook) {
  // A poisoned lock loses only the stored copy; the event still goes out.
  (void)set_vault_progress(vault, progress);
  // Called after the entry lock is released, so the hook may itself read or change this vault's
  // entry.
  if (hook) hook(vault, progress);
}
// The counter belongs to the caller and stops at its total: 4 of 5 becomes 5 of 5, and a further
// call stays at 5 of 5 but still stores and reports it.
void SyncState::advance_round_progress(std::string_view vault, RoundProgress& counter, const ProgressHook& hook) {
  if (counter.synced < counter.total) ++counter.synced;
  report_round_progress(vault, counter, hook);
}
Result<void> SyncState::clear_vault_progress(std::string_view vault) {
  return with_entry(vault, [](VaultSyncEntry& e) { e.progress.reset(); });
}
// Replaces the retired projections instead of merging them, so after a second adoption the paths
// of the first no longer count.
Result<void> SyncState::mark_lineage_adopted(std::string_view vault, RetiredProjections retired) {
  return with_entry(vault, [&](VaultSyncEntry& e) {
    e.lineage_adopted = true;
    e.retired_projections = std::move(retired);
  });
}
// Both the path and the hash must match. With a path retired at hash 7, asking with 8 answers
// false, as do an unknown path and an unknown vault.
Result<bool> SyncState::left_copy_confirmed(std::string_view vault, std::string_view path, std::uint64_t hash) {
  return locked(entries_, [&](auto& map) {
    auto it = map.find(vault);
    if (it == map.end()) return false;
    const auto& left = it->second.retired_projections;
    auto at = left.find(path);
    return at != left.end() && at->second == hash;
  });
}
Result<void> SyncState::set_write_refused(std::string_view vault, bool flag) {
  return with_entry(vault, [&](VaultSyncEntry& e) { e.write_refused = flag; });
}
Result<void> SyncState::set_lineage_replaced(std::string_view vault, bool flag) {
  return with_entry(vault, [&](VaultSyncEntry& e) { e.lineage_replaced = flag; });
}
Result<void> SyncState::clear_root_mismatch(std::string_view vault) {
  return with_entry(vault, [](VaultSyncEntry& e) { e.root_mismatch = false; });
}
Result<void> SyncState::clear_relay_lost(std::string_view vault) {
  return with_entry(vault, [](VaultSyncEntry& e) { e.relay_lost = false; });
}
// Hands back the flag's former value, so the caller can tell a change from a repeat: the first
// call with true on a fresh entry answers false, the next one answers true.
Result<bool> SyncState::set_root_lost(std::string_view vault, bool flag) {
  return with_entry(vault, [&](VaultSyncEntry& e) { return std::exchange(e.root_lost, flag); });
}
Result<void> SyncState::set_password_changed_elsewhere(std::string_view vault, bool flag) {
  return with_entry(vault, [&](VaultSyncEntry& e) { e.password_changed_elsewhere = flag; });
}
Result<void> SyncState::set_integrity_alarm(std::string_view vault, std::optional<IntegrityAlarm> alarm) {
  return with_entry(vault, [&](VaultSyncEntry& e) { e.integrity = std::move(alarm); });
}
// The absence of an alarm is the cleared state; there is no separate flag to keep in step with it.
Result<void> SyncState::clear_integrity_alarm(std::string_view vault) {
  return set_integrity_alarm(vault, std::nullopt);
}
Result<void> SyncState::mark_reseeded(std::string_view vault) {
  return with_entry(vault, [](VaultSyncEntry& e) { e.reseeded = true; });
}
// Stays set over rounds that end with failures; record_round_end lowers it after a round without
// any, and clear_round_status lowers it too.
Result<void> SyncState::mark_history_diverged(std::string_view vault) {
  return with_entry(vault, [](VaultSyncEntry& e) { e.history_diverged = true; });
}
// Passing no outcome clears the one that was recorded.
Result<void> SyncState::mark_vault(std::string_view vault, std::optional<RejoinOutcome> outcome) {
  return with_entry(vault, [&](VaultSyncEntry& e) { e.rejoin_outcome = outcome; });
}
// Lowers the refusal flags and the rejoin outcome. The integrity alarm,
// password_changed_elsewhere, reseeded and history_diverged keep their values, as do the error
// fields.
Result<void> SyncState::clear_vault_flags(std::string_view vault) {
  return with_entry(vault, [](VaultSyncEntry& e) {
    e.write_refused = false;
    e.lineage_replaced = false;
    e.root_mismatch = false;
    e.relay_lost = false;
    e.root_lost = false;
    e.rejoin_outcome.reset();
  });
}
// Records the attempt alone; last_sync_ms moves when the round ends, so the two differ while a
// round is running or after one that broke off.
Result<void> SyncState::set_round_started(std::string_view vault, std::uint64_t now_ms) {
  return with_entry(vault, [&](VaultSyncEntry& e) { e.last_attempt_ms = now_ms; });
}
// Replaces the whole list, whereas add_needs_attention merges a single page into it.
Result<void> SyncState::set_needs_attention(std::string_view vault, std::vector<NeedsAttention> pages) {
  return with_entry(vault, [&](VaultSyncEntry& e) { e.needs_attention = std::move(pages); });
}
// Keeps one item per path. When the path is already listed just its cause is refreshed, and the
// item keeps its place and its other fields.
Result<void> SyncState::add_needs_attention(std::string_view vault, NeedsAttention page) {
  return with_entry(vault, [&](VaultSyncEntry& e) {
    auto same = std::find_if(e.needs_attention.begin(), e.needs_attention.end(),
                             [&](const NeedsAttention& n) { return n.path == page.path; });
    if (same == e.needs_attention.end()) {
      e.needs_attention.push_back(std::move(page));
    } else {
      same->cause = page.cause;
    }
  });
}
Result<void> SyncState::clear_needs_attention(std::string_view vault) {
  return with_entry(vault, [](VaultSyncEntry& e) { e.needs_attention.clear(); });
}
Result<void> SyncState::record_internal_failure(std::string_view vault, std::string text) {
  return with_entry(vault, [&](VaultSyncEntry& e) { e.internal_failure = std::move(text); });
}
// The old outcome is wiped first and the failures are filled in afterwards, so nothing from an
// earlier round mixes with this one. A round with failures still moves last_sync_ms: with a count
// of 3, failed_pages becomes 3 and the new error stands beside the new time. Refusal flags and
// progress are not touched.
Result<void> SyncState::record_round_end(std::string_view vault, std::uint64_t now_ms,
                                         std::optional<RoundEndFailures> failures) {
  return with_entry(vault, [&](VaultSyncEntry& e) {
    e.last_sync_ms = now_ms;
    // The round a rejoin or recovery asked for has run on the adopted copy.
    e.lineage_adopted = false;
    e.retired_projections.clear();
    e.internal_failure.reset();
    e.last_error_message.reset();
    e.last_error_trace_id.reset();
    e.last_error_spec.reset();
    e.failed_pages = 0;
    // Without failures the wiped error fields are already right. History counts as no longer
    // diverged after such a round, while a round with failures leaves that flag as it was.
    if (!failures) {
      e.history_diverged = false;
      return;
    }
    e.last_error_message = std::move(failures->message);
    e.last_error_spec = std::move(failures->spec);
    e.last_error_trace_id = std::move(failures->trace_id);
    e.failed_pages = failures->count;
  });
}

// Empties the parts in turn and stops at the first that cannot be locked, with the earlier ones
// already emptied. Every step accepts a vault that is absent, so the call can be repeated. The
// status entry, the notices and the lineage decisions are not among the parts emptied here.
Result<void> SyncState::forget_vault(std::string_view vault) {
  if (auto r = locked(resident_, [&](Resident& r) { erase_key(r.pages, vault); }); !r) return r;
  for (auto& cache : caches_) {
    if (auto r = locked(cache, [&](auto& map) { erase_key(map, vault); }); !r) return r;
  }
  if (auto r = locked(page_decisions_, [&](auto& map) { erase_key(map, vault); }); !r) return r;
  if (auto r = locked(snapshots_, [&](auto& map) { erase_key(map, vault); }); !r) return r;
  if (auto r = locked(heartbeat_, [&](Heartbeat& h) {
        erase_key(h.registry_digests, vault);
        erase_key(h.frontier_outcomes, vault);
        erase_key(h.vault_claims, vault);
        erase_key(h.claim_history, vault);
        // Suppressions and demands are keyed by vault and sibling, so matching on the vault half
        // removes them for all of its siblings.
        erase_sibling_entries(h, [&](const auto& key) { return key.first == vault; });
      });
      !r) {
    return r;
  }
  // The marks sit behind another lock than the demand values erased above, so they need their own
  // step; otherwise in_demand would go on reporting demands for the forgotten vault.
  return locked(marks_, [&](Marks& m) {
    for (auto& demands : m.demands) std::erase_if(demands, [&](const HeartbeatDemand& d) { return d.vault == vault; });
    erase_key(m.drained_vaults, vault);
    erase_key(m.swept_vaults, vault);
  });
}

// ---- Resident pages ----------------------------------------------------------------------------

Result<void> SyncState::hold_page_state(std::string_view vault, const PageId& page, ResidentPage state) {
  return locked(resident_, [&](Resident& r) { entry_of(r.pages, vault)[page] = std::move(state); });
}

Result<std::optional<ResidentPage>> SyncState::load_resident_page(std::string_view vault, const PageId& page,
                                                                  std::uint64_t use_stamp) {
  return locked(resident_, [&](Resident& r) -> std::optional<ResidentPage> {
    auto v = r.pages.find(vault);
    if (v == r.pages.end()) return std::nullopt;
    auto p = v->second.find(page);
    if (p == v->second.end()) return std::nullopt;
    // Stamped before the copy is made, so the page that stays and the copy handed out carry the
    // same stamp. A miss returns nothing and stamps nothing.
    p->second.use_stamp = use_stamp;
    return p->second;
  });
}

// The body runs with the resident part locked. It must not call hold_page_state,
// load_resident_page or forget_vault, which take the same lock, and an empty function would throw
// when called.
Result<void> SyncState::with_resident_pages(const std::function<void(ResidentVaults&)>& body) {
  return locked(resident_, [&](Resident& r) { body(r.pages); });
}
// Just stores the number; no page is let go here. The budget has its own lock, so it can also be
// read from inside a with_resident_pages body.
Result<void> SyncState::set_residency_budget(std::uint64_t bytes) {
  return locked(budget_, [&](std::uint64_t& b) { b = bytes; });
}
Result<std::uint64_t> SyncState::residency_budget() {
  return locked(budget_, [](std::uint64_t& b) { return b; });
}

// ---- Round marks and demands -------------------------------------------------------------------

Result<void> SyncState::add_heartbeat_demand(DemandMap map, HeartbeatDemand demand) {
  return locked(marks_, [&](Marks& m) {
    auto& demands = m.demands[static_cast<std::size_t>(map)];
    if (std::find(demands.begin(), demands.end(), demand) == demands.end()) demands.push_back(std::move(demand));
  });
}
Result<void> SyncState::clear_heartbeat_demand(DemandMap map, const HeartbeatDemand& demand) {
  return locked(marks_, [&](Marks& m) { std::erase(m.demands[static_cast<std::size_t>(map)], demand); });
}
// Asks about the vault as a whole: one open demand from any sibling is enough.
Result<bool> SyncState::in_demand(DemandMap map, std::string_view vault) {
  return locked(marks_, [&](Marks& m) {
    const auto& demands = m.demands[static_cast<std::size_t>(map)];
    return std::any_of(demands.begin(), demands.end(), [&](const HeartbeatDemand& d) { return d.vault == vault; });
  });
}
// The four letters stand for registry digest, registry stream, pages and totals, in that order.
Result<bool> SyncState::in_heartbeat_demand_a(std::string_view vault) { return in_demand(DemandMap::RegistryDigest, vault); }
Result<bool> SyncState::in_heartbeat_demand_b(std::string_view vault) { return in_demand(DemandMap::RegistryStream, vault); }
Result<bool> SyncState::in_heartbeat_demand_c(std::string_view vault) { return in_demand(DemandMap::Pages, vault); }
Result<bool> SyncState::in_heartbeat_demand_d(std::string_view vault) { return in_demand(DemandMap::Totals, vault); }
// Stops at the first kind with an open demand. The lock is taken anew for each test, so the answer
// is not a single snapshot of all four lists.
bool SyncState::heartbeat_demand_pending(std::string_view vault) {
  using Test = Result<bool> (SyncState::*)(std::string_view);
  constexpr std::array<Test, 4> tests{&SyncState::in_heartbeat_demand_a, &SyncState::in_heartbeat_demand_b,
                                      &SyncState::in_heartbeat_demand_c, &SyncState::in_heartbeat_demand_d};
  for (Test test : tests) {
    // A failed lock counts as no demand, because this method has no way to report an error.
    auto open = (this->*test)(vault);
    if (open && *open) return true;
  }
  return false;
}

// Marking twice is the same as marking once; the mark stands until take_heartbeat_marks,
// unmark_vault or forget_vault removes it.
Result<void> SyncState::record_vault_after_drains(std::string_view vault) {
  return locked(marks_, [&](Marks& m) { m.drained_vaults.emplace(vault); });
}
Result<void> SyncState::mark_vault_swept(std::string_view vault) {
  return locked(marks_, [&](Marks& m) { m.swept_vaults.emplace(vault); });
}
// Reads and removes both marks under one lock, so each is reported once. A vault that was just
// drained gives {true, false}, and asking again gives {false, false}.
Result<std::pair<bool, bool>> SyncState::take_heartbeat_marks(std::string_view vault) {
  return locked(marks_, [&](Marks& m) {
    auto take = [&](VaultSet& set) {
      auto it = set.find(vault);
      if (it == set.end()) return false;
      set.erase(it);
      return true;
    };
    const bool drained = take(m.drained_vaults);
    return std::pair{drained, take(m.swept_vaults)};
  });
}
// Withdraws the drained mark alone; a swept mark stays for the next take.
Result<void> SyncState::unmark_vault(std::string_view vault) {
  return locked(marks_, [&](Marks& m) { erase_key(m.drained_vaults, vault); });
}

// ---- Asset activity ----------------------------------------------------------------------------

Result<std::set<std::string>> SyncState::vault_asset_activity(std::string_view vault) {
  return locked(assets_, [&](auto& map) {
    auto it = map.find(vault);
    return it == map.end() ? std::set<std::string>{} : it->second;
  });
}
// Paths form a set, not a count: two marks for one path are undone by a single clear. Clearing the
// last path leaves an empty set for the vault, which reads the same as no entry.
Result<void> SyncState::set_asset_in_flight(std::string_view vault, std::string path, bool mark) {
  return locked(assets_, [&](auto& map) {
    auto& paths = entry_of(map, vault);
    if (mark) {
      paths.insert(std::move(path));
    } else {
      paths.erase(path);
    }
  });
}
Result<void> SyncState::clear_asset_in_flight(std::string_view vault, std::string_view path) {
  return set_asset_in_flight(vault, std::string(path), false);
}

// ---- Round caches ------------------------------------------------------------------------------

Result<void> SyncState::put_round_cache(std::size_t index, std::string_view vault, std::any data) {
  return locked(caches_.at(index), [&](auto& map) { entry_of(map, vault) = std::move(data); });
}
Result<std::optional<std::any>> SyncState::take_round_cache(std::size_t index, std::string_view vault) {
  return locked(caches_.at(index), [&](auto& map) -> std::optional<std::any> {
    auto it = map.find(vault);
    if (it == map.end()) return std::nullopt;
    // Moved out before the erase, which destroys the map's element. A second take finds nothing
    // until the slot is filled again.
    std::any out = std::move(it->second);
    map.erase(it);
    return out;
  });
}

// ---- Scheduling sets ---------------------------------------------------------------------------

Result<void> SyncState::mark_history_more(std::string_view vault) {
  if (auto r = request_more_rounds(vault); !r) return r;
  return set_history_catching_up(vault, true);
}
Result<void> SyncState::request_more_rounds(std::string_view vault) {
  return locked(more_rounds_, [&](VaultSet& set) { set.emplace(vault); });
}
// Uses up the request. Any number of requests made before the take count as one.
Result<bool> SyncState::take_more_rounds(std::string_view vault) {
  return locked(more_rounds_, [&](VaultSet& set) {
    auto it = set.find(vault);
    if (it == set.end()) return false;
    set.erase(it);
    return true;
  });
}
// Lowering the flag for a vault that is not in the set does nothing.
Result<void> SyncState::set_history_catching_up(std::string_view vault, bool flag) {
  return locked(catching_up_, [&](VaultSet& set) {
    if (flag) {
      set.emplace(vault);
    } else if (auto it = set.find(vault); it != set.end()) {
      set.erase(it);
    }
  });
}
Result<bool> SyncState::history_catching_up(std::string_view vault) {
  return locked(catching_up_, [&](VaultSet& set) { return set.contains(vault); });
}

// ---- Partial history fetches -------------------------------------------------------------------

Result<void> SyncState::put_partial_fetch(std::string_view vault, const std::array<std::uint8_t, 16>& blob,
                                          PartialHistoryFetch fetch) {
  return locked(fetches_, [&](auto& map) { map[FetchKey{std::string(vault), blob}] = std::move(fetch); });
}
Result<std::optional<PartialHistoryFetch>> SyncState::take_partial_fetch(std::string_view vault,
                                                                         const std::array<std::uint8_t, 16>& blob) {
  return locked(fetches_, [&](auto& map) -> std::optional<PartialHistoryFetch> {
    auto it = map.find(FetchKey{std::string(vault), blob});
    if (it == map.end()) return std::nullopt;
    PartialHistoryFetch out = std::move(it->second);
    map.erase(it);
    // Checked after the fetch was removed, so one that grew past the limit is gone for good and
    // the caller sees no saved progress. A fetch of exactly the limit is still returned.
    if (out.bytes.size() > kMaxResumedFetchBytes) return std::nullopt;
    return out;
  });
}

// ---- Lineage decisions, notices, seed phase ----------------------------------------------------

Result<void> SyncState::hold_for_lineage_decision(std::string_view vault, const PageId& page, std::string path) {
  return locked(decisions_, [&](auto& map) { entry_of(map, vault)[page] = std::move(path); });
}
// Leaves the vault's map in place even when its last page goes; readers see an empty map just as
// they do for an unknown vault.
Result<void> SyncState::release_lineage_decision(std::string_view vault, const PageId& page) {
  return locked(decisions_, [&](auto& map) {
    if (auto it = map.find(vault); it != map.end()) it->second.erase(page);
  });
}
Result<std::map<PageId, std::string>> SyncState::lineage_held_pages(std::string_view vault) const {
  auto held = locked(decisions_, [&](auto& map) {
    auto it = map.find(vault);
    return it == map.end() ? std::map<PageId, std::string>{} : it->second;
  });
  if (!held) return held;
  // The pages a round parked for the user to adopt or supersede are decisions the status shows too.
  auto parked = locked(page_decisions_, [&](auto& map) {
    if (auto it = map.find(vault); it != map.end()) {
      // The parked pages are stored by path and are turned round here. emplace does not overwrite,
      // so a page held as a.md and parked as b.md is listed as a.md, and a page parked under two
      // paths appears once, under the first.
      for (const auto& [path, page] : it->second) held->emplace(page, path);
    }
  });
  if (!parked) return std::unexpected(std::move(parked.error()));
  return held;
}
// Compares whole notices, so two that share a path but differ elsewhere are both kept.
Result<void> SyncState::add_notice(std::string_view vault, SyncNotice notice) {
  return locked(notices_, [&](auto& map) {
    // A path noticed again in a later round, before the user dismissed it, stays one notice.
    auto& list = entry_of(map, vault);
    if (std::find(list.begin(), list.end(), notice) == list.end()) list.push_back(std::move(notice));
  });
}
Result<std::vector<SyncNotice>> SyncState::notices(std::string_view vault) {
  return locked(notices_, [&](auto& map) {
    auto it = map.find(vault);
    return it == map.end() ? std::vector<SyncNotice>{} : it->second;
  });
}
// Removes at most one notice per call, the oldest that matches, and answers false when there was
// none, so a caller can tell a repeated dismissal from a real one.
template <class Pred>
Result<bool> SyncState::dismiss_first_notice(std::string_view vault, Pred&& matches) {
  return locked(notices_, [&](auto& map) {
    auto it = map.find(vault);
    if (it == map.end()) return false;
    auto n = std::find_if(it->second.begin(), it->second.end(), matches);
    if (n == it->second.end()) return false;
    it->second.erase(n);
    return true;
  });
}
Result<bool> SyncState::dismiss_notice(std::string_view vault, const SyncNotice& notice) {
  return dismiss_first_notice(vault, [&](const SyncNotice& n) { return n == notice; });
}
// Matches by path alone. If several different notices stand for the path, each call removes one of
// them.
Result<bool> SyncState::dismiss_notice_of(std::string_view vault, std::string_view path) {
  return dismiss_first_notice(vault, [&](const SyncNotice& n) { return n.path == path; });
}
Result<void> SyncState::clear_notices(std::string_view vault) {
  return locked(notices_, [&](auto& map) { erase_key(map, vault); });
}
// Phase 0 is stored as no entry, so seed_phase gives 0 both for a vault that was set back and for
// one that was never seeded.
Result<void> SyncState::set_seed_phase(std::string_view vault, std::uint8_t phase) {
  return locked(seed_, [&](auto& map) {
    if (phase == 0) {
      if (auto it = map.find(vault); it != map.end()) map.erase(it);
    } else {
      entry_of(map, vault) = phase;
    }
  });
}
Result<std::uint8_t> SyncState::seed_phase(std::string_view vault) {
  return locked(seed_, [&](auto& map) -> std::uint8_t {
    auto it = map.find(vault);
    return it == map.end() ? 0 : it->second;
  });
}

// ---- Round record ------------------------------------------------------------------------------

Result<void> SyncState::set_round_stage(std::string_view vault, std::uint8_t stage) {
  return locked(record_, [&](RoundRecord& r) { r.round_stages[std::string(vault)] = stage; });
}
Result<std::uint8_t> SyncState::round_stage(std::string_view vault) {
  return locked(record_, [&](RoundRecord& r) -> std::uint8_t {
    // Uses find instead of the subscript so that asking does not add a stage for the vault; 0 is
    // the answer when none was recorded.
    auto it = r.round_stages.find(std::string(vault));
    return it == r.round_stages.end() ? 0 : it->second;
  });
}
// Written, removed and moved paths are kept apart and do not cancel each other: a path written and
// later removed is in both sets, and the taker has to settle that.
Result<void> SyncState::record_written_path(std::string_view vault, std::string path) {
  return locked(record_, [&](RoundRecord& r) { r.written_paths[std::string(vault)].insert(std::move(path)); });
}
Result<void> SyncState::record_removed_path(std::string_view vault, std::string path) {
  return locked(record_, [&](RoundRecord& r) { r.removed_paths[std::string(vault)].insert(std::move(path)); });
}
// Keyed by the source path, so a second move from the same source replaces its target. Chains are
// not joined: a to b and then b to c remain two entries.
Result<void> SyncState::record_moved_path(std::string_view vault, std::string from, std::string to) {
  return locked(record_, [&](RoundRecord& r) { r.moved_paths[std::string(vault)][std::move(from)] = std::move(to); });
}
// All three collections leave under one lock, so a path recorded meanwhile lands either in this
// result or in the next one, not in neither.
Result<SyncState::VaultPaths> SyncState::take_vault_paths(std::string_view vault) {
  return locked(record_, [&](RoundRecord& r) {
    VaultPaths out;
    const std::string key(vault);
    // Extracting a missing key yields an empty node that tests false, which leaves that part of
    // the result empty.
    if (auto node = r.written_paths.extract(key)) out.written = std::move(node.mapped());
    if (auto node = r.removed_paths.extract(key)) out.removed = std::move(node.mapped());
    if (auto node = r.moved_paths.extract(key)) out.moved = std::move(node.mapped());
    return out;
  });
}

// ---- Republished identities, uploaded snapshots, page decisions, history retry ------------------

Result<bool> SyncState::was_republished(std::string_view relay, const VaultId& synced) {
  return locked(republished_, [&](auto& set) { return set.contains(std::pair{std::string(relay), synced}); });
}
Result<void> SyncState::mark_republished(std::string_view relay, const VaultId& synced) {
  return locked(republished_, [&](auto& set) { set.emplace(std::string(relay), synced); });
}

Result<void> SyncState::record_uploaded_snapshot(std::string_view vault, const PageId& page) {
  return locked(snapshots_, [&](auto& map) { entry_of(map, vault).insert(page); });
}
Result<std::set<PageId>> SyncState::uploaded_snapshots(std::string_view vault) {
  return locked(snapshots_, [&](auto& map) {
    auto it = map.find(vault);
    return it == map.end() ? std::set<PageId>{} : it->second;
  });
}

// A path decided on again points to the latest page.
Result<void> SyncState::record_page_decision(std::string_view vault, std::string path, const PageId& page) {
  return locked(page_decisions_, [&](auto& map) { entry_of(map, vault).insert_or_assign(std::move(path), page); });
}
Result<std::map<std::string, PageId>> SyncState::pending_page_decisions(std::string_view vault) {
  return locked(page_decisions_, [&](auto& map) {
    std::map<std::string, PageId> out;
    if (auto it = map.find(vault); it != map.end()) out.insert(it->second.begin(), it->second.end());
    return out;
  });
}
// Goes by path, while release_lineage_decision goes by page; a page listed from both places needs
// both calls to disappear from lineage_held_pages.
Result<void> SyncState::clear_page_decision(std::string_view vault, std::string_view path) {
  return locked(page_decisions_, [&](auto& map) {
    if (auto it = map.find(vault); it != map.end()) erase_key(it->second, path);
  });
}

// Answers true when the vault was newly added and false while it already stands in the set, so the
// caller can act on the first time alone.
Result<bool> SyncState::add_history_retry_vault(std::string_view vault) {
  return locked(history_retry_, [&](VaultSet& set) { return set.emplace(vault).second; });
}

// ---- Heartbeat part ----------------------------------------------------------------------------

Result<void> SyncState::store_registry_digest(std::string_view vault, RegistryDigestRecord record) {
  return locked(heartbeat_, [&](Heartbeat& h) { entry_of(h.registry_digests, vault) = std::move(record); });
}
Result<std::optional<RegistryDigestRecord>> SyncState::registry_digest_for(std::string_view vault) {
  return locked(heartbeat_, [&](Heartbeat& h) -> std::optional<RegistryDigestRecord> {
    auto it = h.registry_digests.find(vault);
    if (it == h.registry_digests.end()) return std::nullopt;
    return it->second;
  });
}
// An outcome not yet taken is overwritten, so the taker gets the latest one.
Result<void> SyncState::put_frontier_outcome(std::string_view vault, std::any outcome) {
  return locked(heartbeat_, [&](Heartbeat& h) { entry_of(h.frontier_outcomes, vault) = std::move(outcome); });
}
Result<std::optional<std::any>> SyncState::take_frontier_outcome(std::string_view vault) {
  return locked(heartbeat_, [&](Heartbeat& h) -> std::optional<std::any> {
    auto it = h.frontier_outcomes.find(vault);
    if (it == h.frontier_outcomes.end()) return std::nullopt;
    // The extracted node lives to the end of this statement, long enough for its value to be moved
    // into the result.
    return std::move(h.frontier_outcomes.extract(it).mapped());
  });
}
// There is one record for all vaults, replaced as a whole.
Result<void> SyncState::store_sibling_acks(SiblingAcks acks) {
  return locked(heartbeat_, [&](Heartbeat& h) { h.sibling_acks = std::move(acks); });
}
Result<std::optional<SiblingAcks>> SyncState::sibling_acks() {
  return locked(heartbeat_, [](Heartbeat& h) { return h.sibling_acks; });
}
Result<void> SyncState::suppress_sibling(std::string_view vault, ActorId sibling) {
  return locked(heartbeat_, [&](Heartbeat& h) { h.suppressed_siblings.emplace(std::string(vault), sibling); });
}
Result<void> SyncState::release_sibling(std::string_view vault, ActorId sibling) {
  return locked(heartbeat_, [&](Heartbeat& h) { h.suppressed_siblings.erase(std::pair{std::string(vault), sibling}); });
}
Result<std::set<ActorId>> SyncState::suppressed_siblings(std::string_view vault) {
  return locked(heartbeat_, [&](Heartbeat& h) {
    std::set<ActorId> out;
    // The set is shared by all vaults, so the pairs are filtered down to this vault and just the
    // sibling half is returned.
    for (const auto& [v, actor] : h.suppressed_siblings) {
      if (v == vault) out.insert(actor);
    }
    return out;
  });
}

// Reduces a claim to the fields the history compares. Claims that differ only in what is left out
// here give equal records and count as one in the history.
ClaimRecord claim_record_of(const VaultClaim& claim) {
  return ClaimRecord{claim.totals.total(), claim.pages_digest, claim.count, claim.registry, claim.marker};
}

Result<void> SyncState::put_vault_claim(std::string_view vault, VaultClaim claim) {
  return locked(heartbeat_, [&](Heartbeat& h) {
    auto& ring = entry_of(h.claim_history, vault);
    // Made before the claim is moved into the map at the end.
    ClaimRecord record = claim_record_of(claim);
    // A record already in the history keeps its old place. After A, B and A again the order is
    // still A, B, so A is the first to go once the limit is passed.
    if (std::find(ring.begin(), ring.end(), record) == ring.end()) ring.push_back(std::move(record));
    while (ring.size() > kClaimHistoryLimit) ring.erase(ring.begin());
    entry_of(h.vault_claims, vault) = std::move(claim);
  });
}
// Removes the current claim but keeps the claim history, so a withdrawn claim can still be
// recognised in it.
Result<void> SyncState::remove_vault_claim(std::string_view vault) {
  return locked(heartbeat_, [&](Heartbeat& h) { erase_key(h.vault_claims, vault); });
}
Result<std::map<std::string, VaultClaim, std::less<>>> SyncState::vault_claims() {
  return locked(heartbeat_, [](Heartbeat& h) { return h.vault_claims; });
}
Result<std::optional<VaultClaim>> SyncState::vault_claim(std::string_view vault) {
  return locked(heartbeat_, [&](Heartbeat& h) -> std::optional<VaultClaim> {
    auto it = h.vault_claims.find(vault);
    if (it == h.vault_claims.end()) return std::nullopt;
    return it->second;
  });
}
Result<std::vector<ClaimRecord>> SyncState::claim_history(std::string_view vault) {
  return locked(heartbeat_, [&](Heartbeat& h) -> std::vector<ClaimRecord> {
    auto it = h.claim_history.find(vault);
    if (it == h.claim_history.end()) return {};
    return it->second;
  });
}
Result<void> SyncState::store_last_attestation(LastAttestation last) {
  return locked(heartbeat_, [&](Heartbeat& h) { h.last_attestation = std::move(last); });
}
Result<std::optional<LastAttestation>> SyncState::last_attestation() {
  return locked(heartbeat_, [](Heartbeat& h) { return h.last_attestation; });
}

// Stores or erases the value in the heartbeat part and then adds or clears the matching mark in
// the marks part. The locks are taken in turn, so a reader in between can see the value without
// its mark, and if the second step fails the first is not undone.
template <class Value>
Result<void> SyncState::set_demand(DemandMap map, std::map<std::pair<std::string, ActorId>, Value> Heartbeat::*member,
                                   std::string_view vault, ActorId sibling, std::optional<Value> demand) {
  const bool stands = demand.has_value();
  if (auto r = locked(heartbeat_, [&](Heartbeat& h) {
        auto& values = h.*member;
        std::pair<std::string, ActorId> key{std::string(vault), sibling};
        if (demand) {
          values.insert_or_assign(std::move(key), std::move(*demand));
        } else {
          values.erase(key);
        }
      });
      !r) {
    return r;
  }
  HeartbeatDemand mark{std::string(vault), sibling};
  return stands ? add_heartbeat_demand(map, std::move(mark)) : clear_heartbeat_demand(map, mark);
}
template <class Value>
Result<std::optional<Value>> SyncState::get_demand(std::map<std::pair<std::string, ActorId>, Value> Heartbeat::*member,
                                                   std::string_view vault, ActorId sibling) {
  return locked(heartbeat_, [&](Heartbeat& h) -> std::optional<Value> {
    const auto& values = h.*member;
    auto it = values.find(std::pair{std::string(vault), sibling});
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
}

Result<std::optional<DigestDemand>> SyncState::digest_demand(std::string_view vault, ActorId sibling) {
  return get_demand(&Heartbeat::digest_demands, vault, sibling);
}
Result<void> SyncState::set_digest_demand(std::string_view vault, ActorId sibling, std::optional<DigestDemand> demand) {
  return set_demand(DemandMap::RegistryDigest, &Heartbeat::digest_demands, vault, sibling, std::move(demand));
}
// Every kind other than Totals reads the registry stream demands.
Result<std::optional<StreamDemand>> SyncState::stream_demand(DemandMap map, std::string_view vault, ActorId sibling) {
  return get_demand(map == DemandMap::Totals ? &Heartbeat::totals_demands : &Heartbeat::stream_demands, vault, sibling);
}
Result<void> SyncState::set_stream_demand(DemandMap map, std::string_view vault, ActorId sibling,
                                          std::optional<StreamDemand> demand) {
  // Folds the kind the same way as stream_demand does, so that the value and its mark end up under
  // the same kind and the getter finds what was set here.
  const DemandMap kept = map == DemandMap::Totals ? DemandMap::Totals : DemandMap::RegistryStream;
  return set_demand(kept, kept == DemandMap::Totals ? &Heartbeat::totals_demands : &Heartbeat::stream_demands, vault,
                    sibling, std::move(demand));
}
Result<std::optional<PagesDemand>> SyncState::pages_demand(std::string_view vault, ActorId sibling) {
  return get_demand(&Heartbeat::pages_demands, vault, sibling);
}
Result<void> SyncState::set_pages_demand(std::string_view vault, ActorId sibling, std::optional<PagesDemand> demand) {
  return set_demand(DemandMap::Pages, &Heartbeat::pages_demands, vault, sibling, std::move(demand));
}
// Drops what is kept for siblings of this vault that are not in the list. With entries for
// siblings 1 and 2 and a list of just 1, those of 2 go; an empty list drops them all. Other vaults
// are not affected.
Result<void> SyncState::forget_departed_siblings(std::string_view vault, const std::set<ActorId>& listed) {
  auto departed = [&](const std::pair<std::string, ActorId>& key) {
    return key.first == vault && !listed.contains(key.second);
  };
  if (auto r = locked(heartbeat_, [&](Heartbeat& h) {
        erase_sibling_entries(h, departed);
      });
      !r) {
    return r;
  }
  // The marks have to follow the values, or in_demand would keep the vault in demand for a sibling
  // that has gone.
  return locked(marks_, [&](Marks& m) {
    for (auto& demands : m.demands) {
      std::erase_if(demands, [&](const HeartbeatDemand& d) { return d.vault == vault && !listed.contains(d.actor); });
    }
  });
}

// ---- Cached device list and the session reset --------------------------------------------------

void SyncState::set_cached_devices(std::vector<std::string> devices) {
  // Takes the lock even when the part is poisoned. That is acceptable because the old content is
  // replaced as a whole and not read.
  auto [guard, was_poisoned] = devices_.lock_clearing_poison();
  *guard = std::move(devices);
}
// No list cached and a poisoned part look the same to the caller; an empty list is a different
// answer, a known list without devices.
std::optional<std::vector<std::string>> SyncState::cached_devices() {
  auto guard = devices_.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

void SyncState::forget_cached_list() {
  auto [guard, was_poisoned] = devices_.lock_clearing_poison();
  guard->reset();
}

// Unlike the methods above, the reset steps pass on the lock's own error. Each handles one part,
// so a failure in one leaves the others free to be reset.
PartReset SyncState::renew_round_record() {
  auto guard = record_.lock();
  if (!guard) return std::unexpected(guard.error());
  **guard = RoundRecord{};
  return {};
}

PartReset SyncState::empty_round_cache(std::size_t index) {
  auto guard = caches_.at(index).lock();
  if (!guard) return std::unexpected(guard.error());
  (*guard)->clear();
  return {};
}

// Resets the outcome and the flags in place and keeps the entries themselves. The sync and attempt
// times, the pages that need attention and the integrity alarm survive.
PartReset SyncState::clear_round_status() {
  auto guard = entries_.lock();
  if (!guard) return std::unexpected(guard.error());
  for (auto& [vault, e] : **guard) {
    e.last_error_message.reset();
    e.last_error_trace_id.reset();
    e.last_error_spec.reset();
    e.internal_failure.reset();
    e.failed_pages = 0;
    e.progress.reset();
    e.reseeded = false;
    e.lineage_adopted = false;
    e.retired_projections.clear();
    e.write_refused = false;
    e.lineage_replaced = false;
    e.root_mismatch = false;
    e.relay_lost = false;
    e.root_lost = false;
    e.password_changed_elsewhere = false;
    e.history_diverged = false;
    e.rejoin_outcome.reset();
  }
  return {};
}

// Replaces the whole part at once: digests, outcomes, acks, suppressions, claims with their
// history, demand values and the last attestation. The demand marks belong to another part and are
// not reset here.
PartReset SyncState::forget_heartbeat_record() {
  auto guard = heartbeat_.lock();
  if (!guard) return std::unexpected(guard.error());
  **guard = Heartbeat{};
  return {};
}

// A name that matches no part does nothing, so a misspelt one goes unnoticed. The residency budget
// and the device list have no name here.
void SyncState::poison_part_for_test(std::string_view part) {
  auto poison = [](auto& mutex) {
    if (auto guard = mutex.lock()) guard->poison();
  };
  if (part == "entries") poison(entries_);
  if (part == "resident") poison(resident_);
  if (part == "marks") poison(marks_);
  if (part == "assets") poison(assets_);
  for (std::size_t i = 0; i < kRoundCaches; ++i) {
    // The slots are named by number, from cache0 up to one below kRoundCaches.
    if (part == "cache" + std::to_string(i)) poison(caches_[i]);
  }
  if (part == "more_rounds") poison(more_rounds_);
  if (part == "catching_up") poison(catching_up_);
  if (part == "fetches") poison(fetches_);
  if (part == "decisions") poison(decisions_);
  if (part == "notices") poison(notices_);
  if (part == "seed") poison(seed_);
  if (part == "record") poison(record_);
  if (part == "republished") poison(republished_);
  if (part == "snapshots") poison(snapshots_);
  if (part == "page_decisions") poison(page_decisions_);
  if (part == "history_retry") poison(history_retry_);
  if (part == "heartbeat") poison(heartbeat_);
}

}  // namespace tovel::sync
