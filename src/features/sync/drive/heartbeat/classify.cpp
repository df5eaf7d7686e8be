/*
 * Compares this device's claim for a vault with the claims in its siblings' heartbeats and raises
 * or clears the vault's integrity alarm. classify_heartbeats gathers the stored state and the
 * relay's device list, and classify_listed takes one sibling at a time through the checks of Walk.
 * The checks keep a demand per sibling in SyncState, so a disagreement can build up over several
 * passes before it fires. Walk carries the first cause found across all siblings and a quiet flag
 * for the current one. After the last sibling, raise_or_clear turns these into the alarm.
 */
#include "features/sync/drive/heartbeat/classify.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "components/sync_protocol/forkcheck.hpp"
#include "components/sync_protocol/ids.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/drive/heartbeat/roster.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::heartbeat";

using sync_protocol::ClaimState;
using sync_protocol::Heartbeat;
using sync_protocol::HeartbeatClaim;

template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// One sibling as the checks see it.
struct Sibling {
  ActorId actor = 0;
  std::string actor_text;
  std::string device;
  // Borrowed from the loop in classify_listed and valid only for that sibling's turn.
  const Heartbeat* heartbeat = nullptr;
  // Distance in seconds between now and the heartbeat's seq, whichever of the two is later.
  std::uint64_t age = 0;
};

// A finding that is not yet an alarm. The missing count reaches the alarm only for WithheldFrames.
struct Cause {
  IntegrityCause cause;
  std::uint64_t missing = 0;
  std::string device;
};

// The walk over one classification's siblings.
struct Walk {
  SyncState& state;
  const ClassifyContext& c;
  std::string vault_text;
  std::optional<Cause> first_cause;
  bool quiet = true;  // of the sibling being checked

  // The first cause wins, so the order of siblings and of checks decides what the alarm names. If
  // suppression and pages both fire for one sibling, the alarm says HeartbeatSuppressed, because
  // that check runs first.
  void record(IntegrityCause cause, std::uint64_t missing, const Sibling& s) {
    if (!first_cause) first_cause = Cause{cause, missing, s.device};
  }

  // Only logs; the callers write the new state themselves.
  void transition(const Sibling& s, std::string_view machine, std::string_view what, std::uint32_t rounds = 0) {
    log::warn(kTarget, "a fork-detection demand changed state",
              {{"local_id", c.local_id},
               {"vault", vault_text},
               {"sibling_actor", s.actor_text},
               {"device", s.device},
               {"machine", machine},
               {"transition", what},
               {"rounds_completed", rounds}});
  }

  // The cause, or none when this device's own undone work bars a relay verdict.
  std::optional<IntegrityCause> bar(const Sibling& s, IntegrityCause cause, std::string_view leg) {
    // With no failed pages of its own, the device may blame the relay. With two, for instance, the
    // verdict is logged and dropped, and the callers lower quiet so that this pass cannot clear an
    // alarm either.
    if (c.local_failures == 0) return cause;
    log::warn(kTarget, "a relay verdict is barred by this device's own undone work",
              {{"local_id", c.local_id},
               {"vault", vault_text},
               {"sibling_actor", s.actor_text},
               {"device", s.device},
               {"cause", integrity_cause_name(cause)},
               {"local_failures", c.local_failures},
               {"leg", leg}});
    return std::nullopt;
  }

  Result<void> suppression(const Sibling& s, const std::optional<LastAttestation>& last) {
    const Heartbeat& hb = *s.heartbeat;
    // Judges only a fresh sibling whose registry_seq has reached this device's last put. If that
    // put was 40, a heartbeat with registry_seq 39 proves nothing, while one with 41 should
    // acknowledge it.
    if (s.age > kSiblingFreshSecs || !last || !hb.registry_seq || *hb.registry_seq < last->put_seq) return {};
    // An acknowledgement of a later attestation counts as well, hence the comparison by at least
    // rather than by equality.
    const bool acked = std::ranges::any_of(hb.registry_coordinates, [&](const auto& ack) {
      return ack.first == c.actor && ack.second >= last->seq;
    });
    if (acked) return state.release_sibling(c.local_id, s.actor);
    auto held = state.suppressed_siblings(c.local_id);
    if (!held) return fail<void>(std::move(held.error()));
    // A sibling already held as suppressed is not recorded again. Its entry still counts in
    // demand_stands, which keeps a standing alarm from being cleared.
    if (held->contains(s.actor)) return {};
    log::warn(kTarget, "the heartbeat-suppression leg caught the relay",
              {{"local_id", c.local_id},
               {"vault", vault_text},
               {"sibling_actor", s.actor_text},
               {"device", s.device},
               {"arm", "HiddenSlot"}});
    if (auto r = state.suppress_sibling(c.local_id, s.actor); !r) return r;
    record(IntegrityCause::HeartbeatSuppressed, 0, s);
    return {};
  }

  Result<void> registry_digest(const Sibling& s, const HeartbeatClaim* claim,
                               const std::optional<RegistryDigestRecord>& own) {
    // Digests say something only at equal coordinates: two devices at {A:5, B:2} should have the
    // same digest, while {A:5} against {A:6} may differ without any fork.
    const bool comparable = own && claim && s.age <= kSiblingFreshSecs && own->coordinates == claim->registry;
    sync_protocol::DivergenceObservation seen;
    if (comparable && own->registry_digest != claim->registry_digest) {
      seen = {true, claim->registry, claim->registry_digest};
    }
    auto prior = state.digest_demand(c.local_id, s.actor);
    if (!prior) return fail<void>(std::move(prior.error()));
    // The step runs even when nothing could be compared, with an empty observation, so that a
    // stored demand still goes through the state machine.
    const auto step = sync_protocol::step_divergence(*prior, {}, seen, c.swept);
    using Kind = sync_protocol::DivergenceStep::Kind;
    if (step.kind == Kind::Fired) {
      record(IntegrityCause::RegistryDiverged, 0, s);
      // The demand is removed once it has fired, so the next difference starts a new one.
      return state.set_digest_demand(c.local_id, s.actor, std::nullopt);
    }
    if (step.kind == Kind::None) {
      if (!*prior) return {};
      transition(s, "registry-digest", "satisfied");
      return state.set_digest_demand(c.local_id, s.actor, std::nullopt);
    }
    if (!*prior) {
      transition(s, "registry-digest", "armed");
    } else if (step.demand.strikes > (*prior)->strikes) {
      // Strikes that did not grow are stored without a log line.
      transition(s, "registry-digest", "incremented", step.demand.strikes);
    }
    return state.set_digest_demand(c.local_id, s.actor, step.demand);
  }

  // The stream step of the registry-stream (`map` RegistryStream) and totals machines. Whether the
  // state ended satisfied.
  Result<bool> stream(const Sibling& s, DemandMap map, std::optional<std::pair<const VersionVector*, const VersionVector*>> run,
                      const VersionVector& key) {
    const std::string_view machine = map == DemandMap::Totals ? "totals" : "registry-stream";
    auto prior = state.stream_demand(map, c.local_id, s.actor);
    if (!prior) return fail<bool>(std::move(prior.error()));
    using Kind = sync_protocol::WithheldStep::Kind;
    // Without a run there is nothing to compare, and the step keeps its default value.
    sync_protocol::WithheldStep step;
    if (run) {
      // The run holds this device's vector first and the sibling's second; swapping them would
      // turn the question of who lacks frames around.
      step = sync_protocol::step_withheld_frames(*prior, {}, c.actor, *run->first, *run->second, key, c.now_secs,
                                                 s.heartbeat->seq, c.complete_round);
    }
    switch (step.kind) {
      case Kind::None:
        if (*prior) {
          transition(s, machine, "satisfied");
          if (auto r = state.set_stream_demand(map, c.local_id, s.actor, std::nullopt); !r) return fail<bool>(std::move(r.error()));
        }
        return true;
      case Kind::Lapsed:
        // A demand that lapsed was not met, so this sibling cannot count towards clearing the
        // alarm.
        quiet = false;
        if (*prior) {
          transition(s, machine, "lapsed");
          if (auto r = state.set_stream_demand(map, c.local_id, s.actor, std::nullopt); !r) return fail<bool>(std::move(r.error()));
        }
        return false;
      case Kind::Armed:
        // Only the registry-stream machine lowers quiet here. An armed totals demand leaves the
        // flag alone.
        if (map == DemandMap::RegistryStream) quiet = false;
        if (!*prior) {
          transition(s, machine, "armed");
        } else if (step.demand.strikes > (*prior)->strikes) {
          transition(s, machine, "incremented", step.demand.strikes);
        }
        if (auto r = state.set_stream_demand(map, c.local_id, s.actor, step.demand); !r) return fail<bool>(std::move(r.error()));
        return false;
      case Kind::Fired: {
        if (map == DemandMap::RegistryStream) quiet = false;
        // The demand is removed before the bar is consulted, so it goes even when the verdict is
        // barred.
        if (auto r = state.set_stream_demand(map, c.local_id, s.actor, std::nullopt); !r) return fail<bool>(std::move(r.error()));
        const auto kept = bar(s, IntegrityCause::WithheldFrames, map == DemandMap::Totals ? "diff-demand" : "registry-stream");
        if (kept) {
          record(*kept, step.withheld, s);
        } else {
          quiet = false;
        }
        return false;
      }
    }
    // Reached only by a kind outside the enum, which counts as not satisfied.
    return false;
  }

  Result<void> registry_stream(const Sibling& s, const HeartbeatClaim& claim) {
    const VersionVector& own = c.own.registry;
    const VersionVector& theirs = claim.registry;
    // An actor missing from this device's vector counts as 0. With own {A:5, B:2}, a sibling at
    // {A:5, B:3} or {A:5, B:2, C:1} is ahead, and one at {A:4, B:2} is not.
    const bool ahead = std::ranges::any_of(theirs.entries(), [&](const auto& e) {
      return e.second > own.get(e.first).value_or(0);
    });
    std::optional<std::pair<const VersionVector*, const VersionVector*>> run;
    if (theirs != own && ahead) run.emplace(&own, &theirs);
    auto satisfied = stream(s, DemandMap::RegistryStream, run, theirs);
    if (!satisfied) return fail<void>(std::move(satisfied.error()));
    // A sibling that is merely behind gives nothing to demand, yet the two registries still
    // differ, so the vault is not quiet.
    if (*satisfied && theirs != own) quiet = false;
    return {};
  }

  // Only at equal coordinates; otherwise a standing state waits unchanged.
  Result<void> totals(const Sibling& s, const HeartbeatClaim& claim) {
    if (claim.registry != c.own.registry) return {};
    // The result is needed only for its error, as stream has already stored the demand and
    // adjusted quiet.
    auto done = stream(s, DemandMap::Totals, std::pair{&c.own.totals, &claim.totals}, claim.registry);
    if (!done) return fail<void>(std::move(done.error()));
    return {};
  }

  Result<void> pages(const Sibling& s, const HeartbeatClaim& claim) {
    auto summary = [](const ClaimRecord& r) {
      return sync_protocol::ClaimSummary{r.frames_total, r.pages_digest, r.through, r.coordinates, r.page_claim};
    };
    // Page claims are set side by side only for a fresh sibling at the same registry coordinates.
    // Older claims of this device go along as history.
    const bool comparable = s.age <= kSiblingFreshSecs && claim.registry == c.own.registry;
    std::vector<sync_protocol::ClaimSummary> history;
    for (const auto& r : c.history) history.push_back(summary(r));
    const auto verdict = sync_protocol::compare_claims(history, summary(claim_record_of(c.own)),
                                                       summary(claim_record_of(claim)), comparable);
    // Beyond being comparable, both sides have to carry a marker before the demand step is told
    // that two claims exist.
    const bool both_claims = comparable && c.own.marker && claim.marker;
    auto prior = state.pages_demand(c.local_id, s.actor);
    if (!prior) return fail<void>(std::move(prior.error()));
    constexpr std::uint8_t kIdentical = 7;
    constexpr std::uint8_t kNotComparable = 4;
    // A standing demand that cannot be compared in this pass stays open, so the sibling is not
    // quiet. Without a standing demand the flag is left alone.
    if (verdict.code == kNotComparable && *prior) quiet = false;
    // Comes before the test for a fired demand, because identical claims are what releases one.
    if (verdict.code == kIdentical) {
      if (!*prior) return {};
      transition(s, "pages", "satisfied");
      return state.set_pages_demand(c.local_id, s.actor, std::nullopt);
    }
    if (*prior && (*prior)->state != ClaimState::Tracking) return {};  // fired: kept until identical
    const auto step = sync_protocol::step_claim_demand(*prior, {}, both_claims, verdict.code, c.own.registry);
    switch (step.demand.state) {
      case ClaimState::Cleared:
        return {};
      case ClaimState::Lapsed:
        transition(s, "pages", "lapsed");
        return state.set_pages_demand(c.local_id, s.actor, std::nullopt);
      case ClaimState::Fired: {
        const auto kept = bar(s, IntegrityCause::PagesDiverged, "pages");
        // Unlike in the stream machines, the fired state is stored rather than removed, so later
        // passes stop at the Tracking test above until the claims are identical.
        if (auto r = state.set_pages_demand(c.local_id, s.actor, step.demand); !r) return r;
        if (kept) {
          record(*kept, 0, s);
        } else {
          quiet = false;
        }
        return {};
      }
      default:
        if (!*prior) {
          transition(s, "pages", "armed");
        } else if (step.demand.strikes > (*prior)->strikes) {
          transition(s, "pages", "incremented", step.demand.strikes);
        }
        return state.set_pages_demand(c.local_id, s.actor, step.demand);
    }
  }
};

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Blank text has no first character to keep and must return here, since the position arithmetic
  // below needs one.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Asks four demand queries and then the list of suppressed siblings, stopping at the first hit. A
// failed read is returned as an error and not as "no demand", so an alarm is not cleared on state
// that could not be read.
Result<bool> demand_stands(SyncState& state, std::string_view vault) {
  for (auto query : {&SyncState::in_heartbeat_demand_a, &SyncState::in_heartbeat_demand_b,
                     &SyncState::in_heartbeat_demand_c, &SyncState::in_heartbeat_demand_d}) {
    auto in = (state.*query)(vault);
    if (!in) return fail<bool>(std::move(in.error()));
    if (*in) return true;
  }
  auto suppressed = state.suppressed_siblings(vault);
  if (!suppressed) return fail<bool>(std::move(suppressed.error()));
  return !suppressed->empty();
}

Result<void> raise_or_clear(SyncState& state, const ClassifyContext& c, const std::string& vault_text,
                            const std::optional<Cause>& cause, std::size_t heard, bool all_quiet) {
  auto entry = state.read_vault(c.local_id);
  if (!entry) return fail<void>(std::move(entry.error()));
  // A vault without an entry is treated as having no alarm.
  const std::optional<IntegrityAlarm> standing = *entry ? (*entry)->integrity : std::nullopt;
  if (cause) {
    // The count is set to 0 for the other causes, so that it cannot make two otherwise equal
    // alarms differ.
    const IntegrityAlarm alarm{static_cast<std::uint8_t>(cause->cause), cause->device,
                               cause->cause == IntegrityCause::WithheldFrames ? cause->missing : 0};
    // The same alarm is neither written nor logged again. For WithheldFrames the count is part of
    // the comparison, so going from 3 missing frames to 4 writes and logs anew.
    if (standing == alarm) return {};
    if (auto r = state.set_integrity_alarm(c.local_id, alarm); !r) return r;
    constexpr std::string_view kFired = "the integrity alarm FIRED: the vault is forked against a sibling";
    const std::string_view name = integrity_cause_name(cause->cause);
    if (cause->cause == IntegrityCause::WithheldFrames) {
      log::warn(kTarget, kFired,
                {{"local_id", c.local_id}, {"vault", vault_text}, {"device", cause->device}, {"cause", name},
                 {"missing_count", cause->missing}});
    } else {
      log::warn(kTarget, kFired,
                {{"local_id", c.local_id}, {"vault", vault_text}, {"device", cause->device}, {"cause", name}});
    }
    return {};
  }
  // Hearing no sibling is not agreement: without at least one readable heartbeat, a standing alarm
  // stays.
  if (heard == 0 || !all_quiet) return {};
  auto stands = demand_stands(state, c.local_id);
  if (!stands) return fail<void>(std::move(stands.error()));
  if (*stands || !standing) return {};
  if (auto r = state.clear_integrity_alarm(c.local_id); !r) return r;
  log::warn(kTarget, "the integrity alarm CLEARED: every sibling is heard and no demand stands",
            {{"local_id", c.local_id}, {"vault", vault_text}});
  return {};
}

}  // namespace

std::string_view integrity_cause_name(IntegrityCause cause) {
  switch (cause) {
    case IntegrityCause::WithheldFrames: return "WithheldFrames";
    case IntegrityCause::RegistryDiverged: return "RegistryDiverged";
    case IntegrityCause::PagesDiverged: return "PagesDiverged";
    case IntegrityCause::HeartbeatSuppressed: return "HeartbeatSuppressed";
  }
  // Reached only by a value outside the enum, since each case above returns.
  return "WithheldFrames";
}

std::string device_display_name(const DeviceEntry& entry) {
  // Trimming only decides whether the label is blank. A label with text is returned as it was
  // entered, and a blank one is replaced by the actor's text.
  std::string label = trimmed(entry.label);
  return label.empty() ? device_actor_text(entry.actor) : entry.label;
}

Result<void> classify_listed(SyncState& state, const ClassifyContext& c, const DevicesResponse& listed) {
  std::set<ActorId> present;
  for (const auto& d : listed.devices) present.insert(d.actor);
  // Runs before the siblings are judged, so that state kept for devices gone from the list does
  // not count when the alarm is considered for clearing.
  if (auto r = state.forget_departed_siblings(c.local_id, present); !r) return r;
  auto record = state.registry_digest_for(c.local_id);
  if (!record) return fail<void>(std::move(record.error()));
  auto last = state.last_attestation();
  if (!last) return fail<void>(std::move(last.error()));

  // One Walk serves all siblings, which is how the first cause survives from one to the next.
  Walk walk{state, c, sync_protocol::encode_hex16(c.vault), std::nullopt, true};
  SiblingAcks acks{listed.read_seq, {}};
  std::size_t heard = 0;
  bool all_quiet = true;
  for (const auto& entry : listed.devices) {
    if (entry.actor == c.actor) continue;
    const auto heartbeat = open_sibling_heartbeat(c.attestation_key, entry);
    // A sibling whose heartbeat does not open is passed over entirely: it is neither heard nor
    // acknowledged, and it does not make the vault unquiet.
    if (!heartbeat) continue;
    ++heard;
    // The cap limits the acknowledgements only; siblings past it are still heard and judged.
    if (acks.acks.size() < kMaxAcks) acks.acks.emplace_back(entry.actor, heartbeat->seq);
    // Subtracts the smaller from the larger because the values are unsigned. At now 1000 and seq
    // 1030 the age is 30, where a plain subtraction would wrap to a huge number.
    const std::uint64_t age = c.now_secs > heartbeat->seq ? c.now_secs - heartbeat->seq : heartbeat->seq - c.now_secs;
    const Sibling s{entry.actor, device_actor_text(entry.actor), device_display_name(entry), &*heartbeat, age};
    // The flag belongs to one sibling and is merged into all_quiet at the end of its turn; without
    // the reset, one unquiet sibling would mark all later ones.
    walk.quiet = true;
    if (auto r = walk.suppression(s, *last); !r) return r;
    const auto claim = std::ranges::find(heartbeat->claims, c.vault, &HeartbeatClaim::root);
    // A heartbeat may hold claims for several vaults or none for this one. The null pointer still
    // goes to the digest check, while the other three claim checks are left out.
    const HeartbeatClaim* claimed = claim == heartbeat->claims.end() ? nullptr : &*claim;
    if (auto r = walk.registry_digest(s, claimed, *record); !r) return r;
    if (claimed) {
      if (auto r = walk.registry_stream(s, *claimed); !r) return r;
      if (auto r = walk.totals(s, *claimed); !r) return r;
      if (auto r = walk.pages(s, *claimed); !r) return r;
    }
    all_quiet = all_quiet && walk.quiet;
  }
  // An error in a check returns before this point, so acknowledgements are stored only after the
  // whole list has been gone through.
  if (auto r = state.store_sibling_acks(std::move(acks)); !r) return r;
  return raise_or_clear(state, c, walk.vault_text, walk.first_cause, heard, all_quiet);
}

Result<void> classify_heartbeats(const ClassifyInputs& in) {
  auto actor = in.account.device_actor_id();
  if (!actor) return fail<void>(std::move(actor.error()));
  auto vault = in.db.stored_vault_id(in.local_id);
  if (!vault) return fail<void>(std::move(vault.error()));
  // Without a stored vault id, or below without an own claim, there is nothing to compare, and the
  // pass ends before the relay is asked.
  if (!*vault) return {};
  auto own = in.state.vault_claim(in.local_id);
  if (!own) return fail<void>(std::move(own.error()));
  if (!*own) return {};
  auto history = in.state.claim_history(in.local_id);
  if (!history) return fail<void>(std::move(history.error()));
  auto listed = with_locked_session<DevicesResponse>(in.relay, in.account, in.clock,
                                                     [](RelayClient& client) { return list_devices(client); });
  if (!listed) return fail<void>(std::move(listed.error()));
  auto failures = failed_pages(in.db, in.local_id);
  if (!failures) return fail<void>(std::move(failures.error()));
  // The roster is refreshed from the same device list that is classified below, which saves a
  // second request.
  if (in.roster) {
    auto keys = build_own_key_set(in.db, in.state);
    if (!keys) return fail<void>(std::move(keys.error()));
    refresh_device_roster(*in.roster, *actor, *listed, in.attestation_key, *keys, in.now_secs);
  }
  // The number of failed pages becomes local_failures, which decides in bar whether a verdict
  // against the relay may stand.
  const ClassifyContext context{in.local_id, **vault, *actor, in.attestation_key, std::move(**own), std::move(*history),
                                failures->size(), in.complete_round, in.swept, in.now_secs};
  return classify_listed(in.state, context, *listed);
}

}  // namespace tovel::sync
