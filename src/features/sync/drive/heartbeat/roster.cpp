/*
 * Judges siblings by their sealed heartbeats and turns the device list into the cached roster.
 * build_own_key_set gathers this device's claims by vault id, and HeartbeatJudge opens an entry's
 * heartbeat and compares its totals with that set. The judge keeps a pointer to the set, so the
 * set has to outlive it.
 */
#include "features/sync/drive/heartbeat/roster.hpp"

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/seal.hpp"

namespace tovel::sync {
namespace {

// Frames `claimed` holds beyond `held`, every actor counted.
std::uint64_t frames_beyond(const VersionVector& held, const VersionVector& claimed) {
  // Held {1: 5} against claimed {1: 8, 2: 3} gives 3 + 3 = 6, an actor missing from `held`
  // counting from 0. The comparison before the subtraction keeps the unsigned difference from
  // wrapping where `held` is ahead.
  std::uint64_t sum = 0;
  for (const auto& [actor, seq] : claimed.entries()) {
    const std::uint64_t have = held.get(actor).value_or(0);
    if (seq > have) sum += seq - have;
  }
  return sum;
}

}  // namespace

Result<OwnKeySet> build_own_key_set(SyncDb& db, SyncState& state) {
  auto claims = state.vault_claims();
  if (!claims) return std::unexpected(std::move(claims.error()));
  OwnKeySet out;
  for (const auto& [local, claim] : *claims) {
    auto stored = db.stored_vault_id(local);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) continue;
    out.insert_or_assign(claim.root, OwnVaultKey{claim.registry_digest, claim.registry, claim.totals});
  }
  return out;
}

std::optional<sync_protocol::Heartbeat> open_sibling_heartbeat(sync_protocol::KeyView key, const DeviceEntry& entry) {
  if (!entry.attest) return std::nullopt;
  const auto& attest = *entry.attest;
  sync_protocol::Nonce nonce{};
  // Checked before the copy, which reads a full nonce from the front of the body.
  if (attest.size() < nonce.size()) return std::nullopt;
  std::copy_n(attest.begin(), nonce.size(), nonce.begin());
  const std::span<const std::uint8_t> sealed(attest.data() + nonce.size(), attest.size() - nonce.size());
  auto plain = sync_protocol::open_sealed(key, nonce, sync_protocol::attest_aad(entry.actor), sealed);
  if (!plain) return std::nullopt;
  auto decoded = sync_protocol::decode_heartbeat(*plain);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Being ahead on one actor does not offset lagging on another: own {1: 5, 2: 1} against a
// sibling's {1: 3, 2: 4} is Behind, by the 3 frames of actor 2.
std::optional<DeviceAgreement> sibling_agreement(const OwnKeySet& own, const sync_protocol::Heartbeat& heartbeat) {
  bool shared = false;
  for (const auto& claim : heartbeat.claims) {
    auto it = own.find(claim.root);
    if (it == own.end()) continue;
    shared = true;
    // Only whether this device lags matters: a sibling behind it is still in agreement.
    if (frames_beyond(it->second.totals, claim.totals) > 0) return DeviceAgreement::Behind;
  }
  if (!shared) return std::nullopt;
  return DeviceAgreement::InAgreement;
}

std::pair<std::optional<std::uint64_t>, std::optional<DeviceAgreement>> HeartbeatJudge::judge(
    const DeviceEntry& entry) const {
  if (!key_) return {};
  auto heartbeat = open_sibling_heartbeat(*key_, entry);
  if (!heartbeat) return {};
  // An opened heartbeat that shares no vault with this device still reports its seq, with no
  // agreement beside it.
  return {heartbeat->seq, sibling_agreement(*own_, *heartbeat)};
}

DeviceViewEntries join_vault_key_sets(ActorId actor, const DevicesResponse& listed,
                                      std::optional<sync_protocol::KeyView> key, const OwnKeySet& own,
                                      std::uint64_t now_secs) {
  return device_view_entries(actor, listed, HeartbeatJudge(key, own), now_secs);
}

void refresh_device_roster(DeviceRosterCache& cache, ActorId actor, const DevicesResponse& listed,
                           sync_protocol::KeyView key, const OwnKeySet& own, std::uint64_t now_secs) {
  auto joined = join_vault_key_sets(actor, listed, key, own, now_secs);
  store_device_roster(cache, DeviceRoster{.this_last_seen_ms = joined.this_last_seen_ms,
                                          .others = std::move(joined.others),
                                          .refreshed_at_ms = seconds_to_ms_saturating(now_secs),
                                          .others_status = "ok"});
}

}  // namespace tovel::sync
