/*
 * Decides what a vault's status says from inputs already gathered; it does no reading of its own.
 * decide_sync_status builds the integrity report first, because the state word depends on it, then
 * derives the capabilities from that word and copies the remaining fields. degraded_sync_status is
 * given its word by the caller and fills in only what is known without the sync store.
 * vault_sync_status_json then writes either result, turning numeric codes into fixed words.
 */
#include "features/sync/status/vault_status.hpp"

#include <array>
#include <limits>
#include <variant>

#include "kernel/error/serialized_error.hpp"

namespace tovel::sync {

namespace {

// Indexed by the enumerator's numeric value, so the order must match SyncStateWord exactly. A new
// state needs its word here and a larger array size; otherwise at() in sync_state_word throws.
constexpr std::array<std::string_view, 16> kStateWords = {
    "no-account", "signed-out", "session-expired", "disabled",       "locked",
    "synced",     "syncing",    "pending",         "error",          "internal-error",
    "decision",   "password-changed-elsewhere",    "needs-attention", "forked",
    "store-refused", "corrupt"};

// Thirty days in milliseconds: 30 × 86,400,000.
constexpr std::uint64_t kPinnedAfterMs = 2'592'000'000;

bool state_in(SyncStateWord state, std::initializer_list<SyncStateWord> words) {
  for (auto word : words)
    if (word == state) return true;
  return false;
}

// Takes the failure cause as a bare number. Cause 1 and unknown values share the default word, so
// a new cause shows as unattributed until it gets a case.
std::string_view attention_label(std::uint8_t cause) {
  switch (cause) {
    case 0:
      return "reopened";
    case 2:
      return "republishing";
    default:
      return "unattributed";
  }
}

// Kind 3 has no case of its own: it and any higher value get the last word.
std::string_view notice_label(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return "kept-after-peer-delete";
    case 1:
      return "restored-after-peer-edit";
    case 2:
      return "asset-kept-after-peer-delete";
    default:
      return "asset-restored-after-peer-edit";
  }
}

std::string_view rejoin_label(RejoinOutcome outcome) {
  switch (outcome) {
    case RejoinOutcome::Rejoined:
      return "Rejoined";
    case RejoinOutcome::Waiting:
      return "Waiting";
    case RejoinOutcome::NeedsAction:
      return "NeedsAction";
  }
  // Reached only by a value outside the enumerators; it falls back to the outcome that asks for
  // action.
  return "NeedsAction";
}

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Shared by decide_state_word and decision_scope, so a state of decision caused by the vault
// itself also gets a vault scope. A lost root is not among these conditions; it acts through the
// capabilities.
bool vault_level_condition(const VaultSyncEntry& entry) {
  return entry.write_refused || entry.lineage_replaced || entry.root_mismatch || entry.relay_lost ||
         entry.rejoin_outcome.has_value();
}

// The entry's fields that every status, full or degraded, copies unchanged.
void copy_entry_fields(const VaultSyncEntry& entry, VaultSyncStatus& out) {
  out.last_sync_ms = entry.last_sync_ms;
  out.last_attempt_ms = entry.last_attempt_ms;
  out.failed_pages = entry.failed_pages;
  // Some names change on the way: reseeded becomes recovered, lineage_adopted becomes recovering
  // and write_refused becomes vault_key_mismatch. The last error, needs_attention and root_lost
  // are left to decide_sync_status, so a degraded status does not take them from the entry.
  out.recovered = entry.reseeded;
  out.recovering = entry.lineage_adopted;
  out.vault_key_mismatch = entry.write_refused;
  out.vault_lineage_replaced = entry.lineage_replaced;
  out.vault_root_mismatch = entry.root_mismatch;
  out.vault_relay_lost = entry.relay_lost;
  out.rejoin_outcome = entry.rejoin_outcome;
  out.password_changed_elsewhere = entry.password_changed_elsewhere;
  out.progress = entry.progress;
}

// The first match wins, so the order of the tests is the order of importance. Account states come
// first, then disabled and locked, and the entry is looked at only for an open vault.
SyncStateWord decide_state_word(const StatusInputs& in, bool integrity) {
  switch (in.account) {
    case AccountState::NoAccount:
      return SyncStateWord::NoAccount;
    case AccountState::SignedOut:
      return SyncStateWord::SignedOut;
    case AccountState::SessionExpired:
      return SyncStateWord::SessionExpired;
    case AccountState::SignedIn:
      break;
  }
  if (!(in.enabled && in.unlocked)) return in.enabled ? SyncStateWord::Locked : SyncStateWord::Disabled;
  const VaultSyncEntry& e = in.entry;
  if (e.password_changed_elsewhere) return SyncStateWord::PasswordChangedElsewhere;
  if (e.internal_failure) return SyncStateWord::InternalError;
  // Comes before the integrity test, so a vault with both shows needs-attention. The alarm is not
  // lost: it is still in the report and still withholds can_sync_now.
  if (!e.needs_attention.empty()) return SyncStateWord::NeedsAttention;
  if (integrity) return SyncStateWord::Forked;
  if (e.last_error_message) return SyncStateWord::Error;
  if (vault_level_condition(e) || !in.decisions.empty()) return SyncStateWord::Decision;
  if (e.progress) return SyncStateWord::Syncing;
  // History can hold back synced with nothing pending: a count of 0 while history is draining
  // gives pending, not synced.
  const bool history_busy = in.history && (in.history->paused || in.history->draining || in.history->no_root_key);
  if (in.pending == 0 && !history_busy) return SyncStateWord::Synced;
  return SyncStateWord::Pending;
}

}  // namespace

std::string_view sync_state_word(SyncStateWord state) { return kStateWords.at(static_cast<std::size_t>(state)); }

// Maps the state word to the actions offered. States that no branch names, such as signed-out,
// forked and store-refused, gain nothing from the chain and can get only what the lines after it
// grant.
StatusCapabilities status_capabilities(SyncStateWord state, bool offers_reset, bool integrity_alarm,
                                       bool transition_present, bool transition_blocks_disabling, bool root_lost) {
  using W = SyncStateWord;
  StatusCapabilities caps;
  if (state == W::Disabled) {
    caps.can_enable = true;
  } else if (state_in(state, {W::Locked, W::PasswordChangedElsewhere})) {
    caps.needs_unlock = true;
  } else if (state_in(state, {W::Synced, W::Syncing, W::Pending, W::Error, W::InternalError, W::NeedsAttention})) {
    caps.can_disable = !transition_blocks_disabling;
    // The alarm has to be tested here because error, internal-error and needs-attention outrank
    // forked and can hide it in the state word.
    caps.can_sync_now = !integrity_alarm && !root_lost;
  } else if (state == W::Decision) {
    caps.can_disable = !transition_blocks_disabling;
  }
  // Does not depend on the state, which is why decide_sync_status clears the capabilities again
  // when there is no account.
  caps.can_reset = offers_reset;
  caps.can_rebuild = state == W::Corrupt;
  // Leaves out internal-error, although that state may still disable or sync now, and includes
  // decision, which may not sync now. A pending transition or a lost root rules it out in every
  // state.
  caps.can_start_new_identity =
      !transition_present && !root_lost &&
      state_in(state, {W::Synced, W::Syncing, W::Pending, W::Error, W::Decision, W::NeedsAttention});
  return caps;
}

// The kind picks the shape, and failure tells the reader whether to treat it as a fault: a store
// from a newer build is false, a divergent or corrupt one is true. A recorded kind without a
// recorded error gives null.
Json last_error_spec_json(const ShownError& error) {
  Json out = Json::object();
  switch (error.kind) {
    case ShownError::Kind::Internal:
      out["kind"] = "internal";
      out["detail"] = error.detail;
      out["failure"] = true;
      return out;
    case ShownError::Kind::StoreNewerBuild:
      return Json{{"kind", "store_newer_build"}, {"failure", false}};
    case ShownError::Kind::StoreDivergent:
      return Json{{"kind", "store_divergent"}, {"failure", true}};
    case ShownError::Kind::StoreCorrupt:
      return Json{{"kind", "store_corrupt"}, {"failure", true}};
    case ShownError::Kind::Recorded:
      break;
  }
  if (!error.recorded) return Json(nullptr);
  std::visit(
      [&](const auto& spec) {
        using T = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<T, PageFailed>) {
          out["kind"] = "page_failed";
          out["path"] = spec.path;
          out["detail"] = spec.detail;
          out["failure"] = true;
        } else if constexpr (std::is_same_v<T, NameUnstorable>) {
          out["kind"] = "name_unstorable";
          out["path"] = spec.path;
          // A name that cannot be stored is not a failure, unlike a failed page. The last branch
          // takes any other alternative, which must have an error member that decides failure
          // itself.
          out["failure"] = false;
        } else {
          out["kind"] = "round_failed";
          // Parsing the dumped text nests the error as a JSON value instead of a quoted string.
          out["error"] = Json::parse(spec.error.to_spec().serialize_value().dump());
          out["failure"] = spec.error.is_failure();
        }
      },
      *error.recorded);
  return out;
}

// An alarm takes precedence over history_diverged. With only the latter set, the report is tamper,
// with neither device nor count; with neither set there is no report.
std::optional<IntegrityReport> integrity_report(const VaultSyncEntry& entry, std::string_view vault_label) {
  if (!entry.integrity) {
    if (!entry.history_diverged) return std::nullopt;
    return IntegrityReport{"tamper", std::string(vault_label), std::nullopt, std::nullopt};
  }
  const IntegrityAlarm& alarm = *entry.integrity;
  IntegrityReport report{"", std::string(vault_label), alarm.text, std::nullopt};
  switch (alarm.kind) {
    // Only this kind carries a missing count. Values above 2 fall through to heartbeat-suppressed.
    case 0:
      report.kind = "forked";
      report.missing_count = alarm.missing;
      break;
    case 1:
      report.kind = "registry-diverged";
      break;
    case 2:
      report.kind = "pages-diverged";
      break;
    default:
      report.kind = "heartbeat-suppressed";
      break;
  }
  return report;
}

Json integrity_report_json(const IntegrityReport& report) {
  return Json{{"kind", report.kind},
              {"vault", report.vault},
              {"device", optional_json(report.device)},
              {"missing_count", optional_json(report.missing_count)}};
}

// A refused write with no open decisions gives vault, the same with two page decisions gives both,
// and two page decisions alone give pages.
std::string_view decision_scope(const VaultSyncEntry& entry, bool has_decisions) {
  if (vault_level_condition(entry)) return has_decisions ? "both" : "vault";
  return has_decisions ? "pages" : "none";
}

// Writes every key each time, with null for an absent value, so a reader need not tell a missing
// key from an empty one.
Json vault_sync_status_json(const VaultSyncStatus& s) {
  const auto& c = s.capabilities;
  Json decisions = Json::array();
  for (const auto& d : s.decisions) decisions.push_back(Json{{"path", d.path}, {"kind", decision_kind_label(d.kind)}});
  Json notices = Json::array();
  for (const auto& n : s.notices) notices.push_back(Json{{"path", n.path}, {"kind", notice_label(n.kind)}});
  Json attention = Json::array();
  for (const auto& a : s.needs_attention) attention.push_back(Json{{"path", a.path}, {"cause", attention_label(a.cause)}});
  Json history(nullptr);
  if (s.history) {
    const auto& h = *s.history;
    history = Json{{"pending_up", h.pending_up},   {"owed_down", h.owed_down},     {"unfetchable", h.unfetchable},
                   {"skipped", h.skipped},         {"unreadable", h.unreadable},   {"paused", optional_json(h.paused)},
                   {"no_root_key", h.no_root_key}, {"draining", h.draining}};
  }
  Json out = Json::object();
  out["state"] = sync_state_word(s.state);
  out["capabilities"] = Json{{"can_enable", c.can_enable},
                             {"can_disable", c.can_disable},
                             {"can_sync_now", c.can_sync_now},
                             {"needs_unlock", c.needs_unlock},
                             {"can_reset", c.can_reset},
                             {"can_rebuild", c.can_rebuild},
                             {"can_start_new_identity", c.can_start_new_identity}};
  out["pending"] = s.pending;
  out["last_sync_ms"] = optional_json(s.last_sync_ms);
  out["last_attempt_ms"] = optional_json(s.last_attempt_ms);
  // Null either when no error was set or when a recorded one has no spec.
  out["last_error_spec"] = s.last_error ? last_error_spec_json(*s.last_error) : Json(nullptr);
  out["last_error_trace_id"] = optional_json(s.last_error_trace_id);
  out["failed_pages"] = s.failed_pages;
  out["recovered"] = s.recovered;
  out["recovering"] = s.recovering;
  out["decisions"] = std::move(decisions);
  out["notices"] = std::move(notices);
  out["vault_key_mismatch"] = s.vault_key_mismatch;
  out["vault_lineage_replaced"] = s.vault_lineage_replaced;
  out["vault_root_mismatch"] = s.vault_root_mismatch;
  out["vault_relay_lost"] = s.vault_relay_lost;
  out["vault_transition_pending"] = s.vault_transition_pending;
  out["vault_root_lost"] = s.vault_root_lost;
  out["rejoin_outcome"] = s.rejoin_outcome ? Json(rejoin_label(*s.rejoin_outcome)) : Json(nullptr);
  out["offers_reset"] = s.offers_reset;
  out["password_changed_elsewhere"] = s.password_changed_elsewhere;
  out["progress"] = s.progress ? Json{{"synced", s.progress->synced}, {"total", s.progress->total}} : Json(nullptr);
  out["needs_attention"] = std::move(attention);
  out["integrity"] = s.integrity ? integrity_report_json(*s.integrity) : Json(nullptr);
  out["storage_full"] = s.storage_full;
  out["pinned_frontier"] = s.pinned_frontier;
  out["watch_degraded"] = s.watch_degraded;
  out["pages"] = s.pages ? Json{{"agreed", s.pages->agreed}, {"enrolled", s.pages->enrolled}} : Json(nullptr);
  out["local_only_assets"] = optional_json(s.local_only_assets);
  out["history"] = std::move(history);
  out["decisions_read_only"] = s.decisions_read_only;
  out["decision_scope"] = s.decision_scope;
  return out;
}

VaultSyncStatus decide_sync_status(const StatusInputs& in) {
  using W = SyncStateWord;
  const VaultSyncEntry& e = in.entry;
  VaultSyncStatus out;
  out.integrity = integrity_report(e, in.vault_label);
  out.state = decide_state_word(in, out.integrity.has_value());
  out.capabilities = status_capabilities(out.state, in.offers_reset, out.integrity.has_value(), in.transition_present,
                                         in.transition_blocks_disabling, e.root_lost);
  // Clears can_reset as well, which status_capabilities grants whatever the state.
  if (out.state == W::NoAccount) out.capabilities = StatusCapabilities{};
  out.pending = in.pending;
  copy_entry_fields(e, out);
  // An internal failure hides a recorded error, in line with the state word, where internal-error
  // comes before error.
  if (e.internal_failure) {
    out.last_error = ShownError{ShownError::Kind::Internal, std::nullopt, *e.internal_failure};
  } else if (e.last_error_spec) {
    out.last_error = ShownError{ShownError::Kind::Recorded, e.last_error_spec, {}};
  }
  out.last_error_trace_id = e.last_error_trace_id;
  out.decisions = in.decisions;
  out.notices = in.notices;
  out.vault_transition_pending = in.transition_present;
  out.vault_root_lost = e.root_lost;
  out.offers_reset = in.offers_reset;
  out.needs_attention = e.needs_attention;
  out.storage_full = in.storage_full;
  out.pinned_frontier = in.pinned_frontier;
  out.watch_degraded = in.watch_degraded;
  // Page counts are shown only after a first finished sync and without an integrity alarm. Syncing
  // is left out of the list, so they disappear while a round is in progress.
  if (in.agreement && !out.integrity && e.last_sync_ms &&
      state_in(out.state, {W::Synced, W::Pending, W::Error, W::InternalError, W::Decision,
                           W::PasswordChangedElsewhere, W::NeedsAttention})) {
    out.pages = in.agreement;
  }
  out.local_only_assets = in.local_only_assets;
  out.history = in.history;
  out.decisions_read_only = false;
  out.decision_scope = std::string(decision_scope(e, !in.decisions.empty()));
  return out;
}

VaultSyncStatus degraded_sync_status(SyncStateWord state, ShownError error, const DegradedInputs& in) {
  VaultSyncStatus out;
  out.state = state;
  // With these flags false, corrupt offers only can_rebuild and store-refused offers nothing.
  out.capabilities = status_capabilities(state, false, in.entry.integrity.has_value(), false, false, false);
  copy_entry_fields(in.entry, out);
  out.last_error = std::move(error);
  out.decisions = in.lineage_decisions;
  out.notices = in.notices;
  out.integrity = integrity_report(in.entry, in.vault_label);
  out.storage_full = in.storage_full;
  out.watch_degraded = in.watch_degraded;
  // Tells the reader that the decisions are for display only while the store cannot be used.
  out.decisions_read_only = true;
  out.decision_scope = std::string(decision_scope(in.entry, !in.lineage_decisions.empty()));
  return out;
}

// Needs both more frames than when the watch began and thirty days gone by. A watch begun at 1,000
// turns true at exactly 2,592,001,000. A clock set back before the start counts as no time elapsed
// instead of wrapping to a huge number.
bool pinned_frontier_at(const std::optional<AdvisoryWatch>& watch, std::uint64_t now_ms) {
  if (!watch || watch->frames_now <= watch->frames_since) return false;
  const std::uint64_t elapsed = now_ms > watch->since_ms ? now_ms - watch->since_ms : 0;
  return elapsed >= kPinnedAfterMs;
}

// Adds in 64 bits and clamps instead of wrapping: 4,294,967,290 plus 10 gives 4,294,967,295, not
// 4. This keeps a very large backlog from reading as nearly nothing pending.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(sum > max ? max : sum);
}

}  // namespace tovel::sync
