/*
 * Builds this device's claim for one vault after a round, then seals the claims of all vaults into
 * one body and hands it to the relay. publish_heartbeat runs the two halves in order, and they
 * meet only in the sync state: the refresh puts or removes one vault's entry, and the send reads
 * the whole set back. A claim comes from the frontier check's outcome when there is one, else it
 * is built from the store. The claims and seq of the last body that went through are kept in the
 * same state and decide whether a new one is sent.
 */
#include "features/sync/drive/heartbeat/publish.hpp"

#include <any>
#include <map>
#include <utility>

#include "components/sync_protocol/heartbeat.hpp"
#include "components/sync_protocol/registry.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/devices/devices.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/digest.hpp"
#include "features/sync/drive/frontier_check/frontier_check.hpp"
#include "features/sync/drive/frontier_check/registry_fold.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::heartbeat";

template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// The cached record when it covers these coordinates, else the registry folded at them.
Result<RegistryDigestRecord> registry_record_at(SyncDb& db, SyncState& state, std::string_view local_id,
                                                const VaultId& vault, sync_protocol::KeyView key,
                                                const VersionVector& coordinates) {
  auto cached = state.registry_digest_for(local_id);
  if (!cached) return fail<RegistryDigestRecord>(std::move(cached.error()));
  // Equality is the test, not coverage: a record cached at {1: 5} does not serve a request at {1:
  // 6}, because its digest and live pages describe the registry at exactly its own coordinates.
  if (*cached && (*cached)->coordinates == coordinates) return std::move(**cached);
  auto folded = fold_registry_coordinates(db, local_id, vault, key, coordinates);
  if (!folded) return fail<RegistryDigestRecord>(std::move(folded.error()));
  return RegistryDigestRecord{sync_protocol::registry_digest(*folded), coordinates,
                              sync_protocol::live_page_ids(*folded)};
}

// Reads the coordinates first, since they select the registry record whose live pages then shape
// the page vectors. The record is stored before the pages are read, so a failure further down
// still leaves the fold cached for a later call at the same coordinates.
Result<VaultClaim> unconfirmed_claim(SyncDb& db, SyncState& state, std::string_view local_id, const VaultId& vault,
                                     sync_protocol::KeyView key, ActorId actor) {
  auto coordinates = page_digest_inputs(db, local_id, actor);
  if (!coordinates) return fail<VaultClaim>(std::move(coordinates.error()));
  auto record = registry_record_at(db, state, local_id, vault, key, *coordinates);
  if (!record) return fail<VaultClaim>(std::move(record.error()));
  if (auto r = state.store_registry_digest(local_id, *record); !r) return fail<VaultClaim>(std::move(r.error()));
  auto reported = report_pages(db, local_id, actor);
  if (!reported) return fail<VaultClaim>(std::move(reported.error()));
  auto confirmed = confirmed_for_actor(db, local_id, actor);
  if (!confirmed) return fail<VaultClaim>(std::move(confirmed.error()));
  const auto pages = sync_protocol::claimed_page_vectors(*reported, record->live_pages, *confirmed, actor);
  return sync_protocol::claim_record(vault, pages, record->coordinates, record->registry_digest, false, 0);
}

}  // namespace

Result<void> refresh_vault_claim(SyncDb& db, UnlockedKeys& unlocked, SyncState& state, std::string_view local_id,
                                 ActorId actor, bool round_succeeded) {
  if (!round_succeeded) return state.remove_vault_claim(local_id);
  auto vault = db.stored_vault_id(local_id);
  if (!vault) return fail<void>(std::move(vault.error()));
  if (!*vault) return state.remove_vault_claim(local_id);
  auto key = unlocked.lookup_generation_key(**vault);
  if (!key) return fail<void>(std::move(key.error()));
  if (!*key) return state.remove_vault_claim(local_id);

  auto taken = state.take_frontier_outcome(local_id);
  if (!taken) return fail<void>(std::move(taken.error()));
  // The pointer form of any_cast yields null instead of throwing when another type is held, so
  // such a value takes the store path like a missing one. `outcome` points into `taken`, which
  // therefore has to stay alive until the claim is built.
  const FrontierOutcome* outcome = *taken ? std::any_cast<FrontierOutcome>(&**taken) : nullptr;
  VaultClaim claim;
  if (outcome) {
    if (auto r = state.store_registry_digest(local_id, outcome->registry); !r) return r;
    claim = sync_protocol::claim_record(**vault, outcome->pages, outcome->registry.coordinates,
                                        outcome->registry.registry_digest, true, outcome->through);
  } else {
    auto built = unconfirmed_claim(db, state, local_id, **vault, (*key)->view(), actor);
    if (!built) return fail<void>(std::move(built.error()));
    claim = std::move(*built);
  }
  return state.put_vault_claim(local_id, std::move(claim));
}

Result<void> send_heartbeat(SyncState& state, std::string_view local_id, ActorId actor,
                            sync_protocol::KeyView attestation_key, sync_protocol::RandomBytes& random,
                            std::uint64_t now_secs, const AttestationPut& put) {
  auto claims = state.vault_claims();
  if (!claims) return fail<void>(std::move(claims.error()));
  std::map<VaultId, VaultClaim> by_vault;
  // Keyed by vault id rather than local id: two local vaults with the same root leave one claim,
  // the later one. The map's order also keeps the comparison below and the encoded claims
  // independent of the order in which the state lists them.
  for (auto& [local, claim] : *claims) by_vault.insert_or_assign(claim.root, std::move(claim));

  auto last = state.last_attestation();
  if (!last) return fail<void>(std::move(last.error()));
  if (*last && (*last)->claims == by_vault) {
    // A last seq ahead of the clock counts as age 0; plain subtraction would wrap to a huge age
    // and resend on each call. With equal claims, an age of 21,599 skips the send and 21,600 goes
    // through.
    const std::uint64_t age = (*last)->seq > now_secs ? 0 : now_secs - (*last)->seq;
    if (age < kHeartbeatResendSecs) return {};
  }
  const std::optional<std::uint64_t> previous = *last ? std::optional((*last)->seq) : std::nullopt;
  sync_protocol::Heartbeat heartbeat;
  heartbeat.seq = sync_protocol::next_heartbeat_seq(previous, now_secs);
  auto acks = state.sibling_acks();
  if (!acks) return fail<void>(std::move(acks.error()));
  if (*acks) {
    heartbeat.registry_seq = (*acks)->read_seq;
    heartbeat.registry_coordinates.assign((*acks)->acks.begin(), (*acks)->acks.end());
  }
  for (const auto& [id, claim] : by_vault) heartbeat.claims.push_back(claim);

  auto nonce = sync_protocol::fresh_nonce(random);
  if (!nonce) return fail<void>(AppError::sync("the system's random source failed: " + nonce.error().message()));
  const auto plain = sync_protocol::encode_heartbeat(heartbeat);
  const auto sealed = sync_protocol::seal_attestation(attestation_key, *nonce, actor, plain);
  // The nonce travels in front of the ciphertext, and open_sibling_heartbeat splits the body at
  // the same point.
  std::vector<std::uint8_t> body(nonce->begin(), nonce->end());
  body.insert(body.end(), sealed.begin(), sealed.end());

  auto put_seq = put(body);
  if (!put_seq) {
    // This path does not reach store_last_attestation, so the next call still compares with the
    // last body that went through and tries again.
    if (!put_seq.error().is(AppError::Variant::AttestOversize)) return fail<void>(std::move(put_seq.error()));
    log::warn(kTarget, "the device attestation is too large for the relay's slot and was not published",
              {{"local_id", local_id}, {"bytes", body.size()}, {"vaults", by_vault.size()}});
    // The vault shows the error itself, not the wrapper that carried the relay's trace id.
    const AppError& cause = put_seq.error().innermost();
    return state.record_vault_error(local_id, cause.message(), RoundFailed{cause}, std::nullopt);
  }
  // Stored only after the put succeeded. The heartbeat's seq is what the next call measures the
  // age from and passes on as the previous one.
  return state.store_last_attestation(LastAttestation{std::move(by_vault), heartbeat.seq, *put_seq});
}

Result<void> publish_heartbeat(const PublishInputs& in) {
  auto actor = in.account.device_actor_id();
  if (!actor) return fail<void>(std::move(actor.error()));
  // A failed round does not stop the send: the refresh removes this vault's claim and the
  // heartbeat goes on with the others. Only an error of the refresh itself ends the publication
  // here.
  if (auto r = refresh_vault_claim(in.db, in.unlocked, in.state, in.local_id, *actor, in.round_succeeded); !r) {
    return r;
  }
  return send_heartbeat(in.state, in.local_id, *actor, in.attestation_key, in.random, in.now_secs,
                        [&](std::span<const std::uint8_t> body) {
                          return put_device_attestation_with_session(in.relay, in.account, body, in.account_write,
                                                                     in.clock);
                        });
}

}  // namespace tovel::sync
