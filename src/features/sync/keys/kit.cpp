/*
 * Keeps the device's recovery-kit row in step with the relay's record and derives from it the key
 * that wraps root keys. The row holds the wrapped seed with two numbers: the generation, which is
 * compared with the relay's, and the rotation, a local count that shows which root wraps are
 * behind. Reconciling fetches the relay's record and then agrees, adopts it or refuses it;
 * publishing sends the local seed and sets `seed_published` only once the relay has taken it. Root
 * wraps start from the stored row, so the row has to be settled before a wrap is made.
 */
#include "features/sync/keys/kit.hpp"

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/kdf.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::keys::kit";

// Nothing is written until the checks have passed, so a refusal leaves the local row as it was.
// With a published row at generation 4, a record at 3 is refused, one at 4 with another seed is
// refused, one at 4 with the same seed in a different blob is adopted, and one at 5 is adopted if
// it opens.
Result<KitReconcileOutcome> adopt_record(sync_protocol::KeyView wrapping_key, AccountStore& store,
                                         const std::optional<RecoveryKitRow>& row, const std::string& email,
                                         const KitSeedRecord& record) {
  if (row && record.kit_generation < row->kit_generation) {
    log::warn(kTarget, "the relay served a recovery-kit record older than this device's; keeping the local one",
              {{"event", "kit_seed_rolled_back"}, {"served", record.kit_generation}, {"held", row->kit_generation}});
    return std::unexpected(AppError::kit_seed_refused());
  }
  auto relay_seed = open_kit_seed(wrapping_key, record.kit_generation, record.blob);
  if (!relay_seed) {
    log::warn(kTarget,
              "the relay's recovery-kit record does not open under this account's master password; keeping the local one",
              {{"event", "kit_seed_unopenable"}, {"generation", record.kit_generation}});
    return std::unexpected(AppError::kit_seed_refused());
  }
  const SeedRelation relation = [&] {
    // Empty both when there is no row and when the row does not open under this key; either way
    // the relation becomes `NoLocalSeed`.
    auto local = kit_seed_opens(row, wrapping_key);
    return kit_seed_matches(local, *relay_seed);
  }();  // both plain seeds are wiped here
  relay_seed.reset();
  // An unpublished row is exempt: its seed was not yet accepted, so another device may have filled
  // the same generation first, and adopting that kit is the way forward.
  if (row && row->seed_published && relation == SeedRelation::DifferentSeed &&
      record.kit_generation == row->kit_generation) {
    log::warn(kTarget,
              "the relay served a different recovery kit at the generation this device committed; keeping the local one",
              {{"event", "kit_seed_contradicted"}, {"generation", record.kit_generation}});
    return std::unexpected(AppError::kit_seed_refused());
  }
  // Comes after the seed has been opened, so agreement also means that the record opens under this
  // key. The same seed in a different blob does not match here and goes on to adoption.
  if (kit_record_matches_local(row, record.blob, record.kit_generation)) {
    return KitReconcileOutcome{KitReconcileOutcome::Kind::InAgreement};
  }
  // Built from an empty row, so only the fields set below survive; a staged re-wrap in the old row
  // is not carried over.
  RecoveryKitRow adopted;
  adopted.email = email;
  adopted.wrapped_seed = record.blob;
  adopted.kit_generation = record.kit_generation;
  const std::uint64_t rotation = row ? row->kit_rotation : 0;
  // Root wraps made from the same seed still open, so the number stays. Any other relation raises
  // it, which makes the stored root wraps count as behind: from 3, `SameSeed` keeps 3 and
  // `DifferentSeed` or `NoLocalSeed` gives 4; with no row the result is 1.
  adopted.kit_rotation = relation == SeedRelation::SameSeed ? rotation : rotation + 1;
  // Once set, the flag survives an adoption; a missing local seed does not set it by itself.
  adopted.kit_pending = (row && row->kit_pending) || relation == SeedRelation::DifferentSeed;
  adopted.seed_published = true;
  if (auto r = install_recovery_kit(store, adopted); !r) return std::unexpected(std::move(r.error()));
  if (relation != SeedRelation::SameSeed) {
    log::info(kTarget, "the adopted recovery-kit record replaces this device's kit",
              {{"generation", record.kit_generation}});
  }
  return KitReconcileOutcome{KitReconcileOutcome::Kind::Adopted, relation, record.kit_generation};
}

// From the second read of the row on: the e-mail, the record (fetched only when there is an
// e-mail), and the rules above.
template <class Fetch>
Result<KitReconcileOutcome> reconcile_from_row(sync_protocol::KeyView wrapping_key, AccountStore& store, Fetch&& fetch) {
  auto row = recovery_kit(store);
  if (!row) return std::unexpected(std::move(row.error()));
  auto email = account_email(store);
  if (!email) return std::unexpected(std::move(email.error()));
  if (!*email) return KitReconcileOutcome{};
  // The callable is what separates the two callers: one asks the relay at this point, the other
  // hands over a record it already has. Without an e-mail no request is made.
  Result<std::optional<KitSeedRecord>> record = fetch();
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return KitReconcileOutcome{};
  return adopt_record(wrapping_key, store, *row, **email, **record);
}

}  // namespace

// Unlike `fence_refusal_error`, this asks the relay nothing further, so an epoch conflict is
// reported as stale even while a change is under way.
AppError kit_seed_write_refusal(const WrapRefusal& refusal) {
  return refusal.kind == WrapRefusal::Kind::KeyEpochChanging ? AppError::key_epoch_changing()
                                                             : AppError::key_epoch_stale();
}

Result<KitReconcileOutcome> reconcile_kit_with_relay(sync_protocol::KeyView wrapping_key, AccountStore& store,
                                                     RelayClient& client, const RelayPacing& pacing) {
  auto row = recovery_kit(store);
  if (!row) return std::unexpected(std::move(row.error()));
  // A password change's staged re-wrap that opens is the change's to settle, not the relay's.
  if (*row && (*row)->new_wrapped_seed &&
      open_kit_seed(wrapping_key, (*row)->kit_generation + 1, *(*row)->new_wrapped_seed)) {
    return KitReconcileOutcome{KitReconcileOutcome::Kind::InAgreement};
  }
  return reconcile_from_row(wrapping_key, store, [&] { return get_kit_seed(client, pacing); });
}

// Needs neither client nor lock, and goes straight to the row without first looking for a staged
// re-wrap as `reconcile_kit_with_relay` does.
Result<KitReconcileOutcome> adopt_relay_kit_record(sync_protocol::KeyView wrapping_key, AccountStore& store,
                                                   const std::optional<KitSeedRecord>& record) {
  return reconcile_from_row(wrapping_key, store,
                            [&]() -> Result<std::optional<KitSeedRecord>> { return record; });
}

Result<void> publish_kit_seed(AccountStore& store, RelayClient& client, sync_protocol::KeyView account_write,
                              const RelayPacing& pacing) {
  auto row = recovery_kit(store);
  if (!row) return std::unexpected(std::move(row.error()));
  // No row and an already published row both count as success without a request, so callers can
  // run this before each write.
  if (!*row || (*row)->seed_published) return {};
  auto epoch = account_key_epoch(store);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  // Set on the shared client just before the request that carries it, so the caller must hold the
  // client's lock across this function.
  client.declared_key_epoch = *epoch;
  KitSeedRecord record{(*row)->wrapped_seed, (*row)->kit_generation};
  auto put = put_kit_seed(client, record, account_write, pacing);
  if (!put) return std::unexpected(std::move(put.error()));
  if (const auto* refusal = std::get_if<WrapRefusal>(&*put)) return std::unexpected(kit_seed_write_refusal(*refusal));
  RecoveryKitRow published = std::move(**row);
  // Set only after the relay has accepted the record. If the install then fails, the stored row
  // stays unpublished and the next call sends the same record again.
  published.seed_published = true;
  return install_recovery_kit(store, published);
}

Result<void> ensure_kit_seed_published(AccountStore& store, RelayClient& client, sync_protocol::KeyView account_write,
                                       const RelayPacing& pacing) {
  auto row = recovery_kit(store);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) {
    // With a staged re-wrap present, the seed is neither sent nor replaced here, and the caller's
    // write goes on.
    if ((*row)->new_wrapped_seed) return {};
    return publish_kit_seed(store, client, account_write, pacing);
  }
  auto email = account_email(store);
  if (!email) return std::unexpected(std::move(email.error()));
  if (!*email) return {};
  auto record = get_kit_seed(client, pacing);
  if (!record) return std::unexpected(std::move(record.error()));
  // No row and no record means the account has no kit yet. That is a success, and
  // `kit_wrap_for_root` then yields an empty wrap.
  if (!*record) return {};
  // Taken in as the relay holds it, unopened: the relay knows this seed, so it is published.
  RecoveryKitRow installed;
  installed.email = **email;
  installed.wrapped_seed = (*record)->blob;
  installed.kit_generation = (*record)->kit_generation;
  installed.seed_published = true;
  return install_recovery_kit(store, installed);
}

Result<KitPublishOutcome> adopt_or_publish_kit(sync_protocol::KeyView wrapping_key, AccountStore& store,
                                               RelayClient& client, sync_protocol::KeyView account_write,
                                               const RelayPacing& pacing) {
  auto published = publish_kit_seed(store, client, account_write, pacing);
  if (published) return KitPublishOutcome{};
  // Only a stale generation can be cured by taking the relay's kit; other failures go back as they
  // are.
  if (!published.error().is(AppError::Variant::KitGenerationStale)) return std::unexpected(std::move(published.error()));
  auto reconciled = reconcile_kit_with_relay(wrapping_key, store, client, pacing);
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  // Nothing was adopted, so the row that was refused is still in place and the first publish's
  // error stands.
  if (reconciled->kind != KitReconcileOutcome::Kind::Adopted) return std::unexpected(std::move(published.error()));
  log::info(kTarget, "another device's kit won this account's slot; adopting it instead of publishing this device's",
            {{"generation", reconciled->kit_generation}});
  return KitPublishOutcome{true, reconciled->kit_generation};
}

Result<void> publish_rewrapped_kit_seed(sync_protocol::KeyView new_wrapping_key, sync_protocol::KeyView seed,
                                        AccountStore& store, SharedRelayClient& shared,
                                        sync_protocol::KeyView account_write, sync_protocol::RandomBytes& random,
                                        const RelayPacing& pacing) {
  auto email = account_email(store);
  if (!email) return std::unexpected(std::move(email.error()));
  // The missing e-mail is reported as success, so the log line is the only sign that nothing was
  // staged.
  if (!*email) {
    log::warn(kTarget, "no account email is recorded, so the re-wrapped kit seed was not staged");
    return {};
  }
  // Must come before the wrap, because the seed is wrapped for a particular generation and the row
  // has to store that same number.
  auto generation = next_relay_kit_generation(shared, pacing);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto row = recovery_kit(store);
  if (!row) return std::unexpected(std::move(row.error()));
  auto wrapped = wrap_kit_seed(new_wrapping_key, *generation, seed, random);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  RecoveryKitRow staged;
  staged.email = **email;
  staged.wrapped_seed = std::move(*wrapped);
  staged.kit_generation = *generation;
  staged.kit_pending = *row && (*row)->kit_pending;
  // Installed before the relay is asked, with `seed_published` not set. If the lock or the publish
  // then fails, the new wrap is kept locally and a later `publish_kit_seed` can send it.
  if (auto r = install_recovery_kit(store, staged); !r) return r;
  // `next_relay_kit_generation` took the lock and released it on return, so no lock is held during
  // the wrapping and the store write above.
  auto client = lock_relay_client(shared);
  if (!client) return std::unexpected(std::move(client.error()));
  return publish_kit_seed(store, **client, account_write, pacing);
}

Result<std::uint64_t> next_relay_kit_generation(SharedRelayClient& shared, const RelayPacing& pacing) {
  auto client = lock_relay_client(shared);
  if (!client) return std::unexpected(std::move(client.error()));
  auto record = get_kit_seed(**client, pacing);
  if (!record) return std::unexpected(std::move(record.error()));
  // One past the relay's record: 4 gives 5, and an empty slot gives 1.
  return *record ? (*record)->kit_generation + 1 : 1;
}

// Has three results: an empty optional when there is no kit row, the seed when it opens, and an
// error when a row exists but does not open. `kit_seed_opens` merges the first and last into an
// empty result.
Result<std::optional<Key32>> open_stored_kit_seed(sync_protocol::KeyView wrapping_key, AccountStore& store) {
  auto row = recovery_kit(store);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Key32>();
  auto seed = open_wrapped_kit_seed(wrapping_key, (*row)->kit_generation, (*row)->wrapped_seed);
  if (!seed) return std::unexpected(std::move(seed.error()));
  return std::optional<Key32>(std::move(*seed));
}

Result<std::optional<Key32>> kit_key_from_store(sync_protocol::KeyView wrapping_key, AccountStore& store) {
  auto seed = open_stored_kit_seed(wrapping_key, store);
  if (!seed) return std::unexpected(std::move(seed.error()));
  if (!*seed) return std::optional<Key32>();
  // Derived afresh on each call and not written to the store, so after an adoption the next call
  // uses the new seed.
  return std::optional<Key32>(sync_protocol::derive_recovery_kit_key(**seed));
}

Result<sync_protocol::Bytes> kit_wrap_for_root(sync_protocol::KeyView wrapping_key, AccountStore& store,
                                               const RootId& root, sync_protocol::KeyView root_key,
                                               sync_protocol::RandomBytes& random) {
  auto kit_key = kit_key_from_store(wrapping_key, store);
  if (!kit_key) return std::unexpected(std::move(kit_key.error()));
  // Empty bytes stand for "no kit" and are a success, so a root can still be published without a
  // kit. Callers that record a rotation must check for them.
  if (!*kit_key) return sync_protocol::Bytes{};
  return wrap_root_under_kit(**kit_key, root, root_key, random);
}

Result<sync_protocol::Bytes> wrap_root_under_kit(sync_protocol::KeyView kit_key, const RootId& root,
                                                 sync_protocol::KeyView root_key, sync_protocol::RandomBytes& random) {
  // A fresh nonce for each wrap, since the same kit key seals many roots and must not meet one
  // nonce twice. Wrapping the same root again therefore gives different bytes, so wraps have to be
  // compared by the key they open to.
  auto nonce = sync_protocol::fresh_nonce(random);
  if (!nonce) return std::unexpected(random_source_error("encode kit root wrap: ", nonce.error()));
  return sync_protocol::encode_wrapped_key(
      WrappedKey{sync_protocol::seal(kit_key, *nonce, sync_protocol::recovery_root_aad(root), root_key), *nonce,
                 sync_protocol::kSealedItemLead});
}

// Checks the layout only; whether the wrap opens under a given kit key is settled by unwrapping
// it.
Result<WrappedKey> decode_kit_wrap(sync_protocol::ByteView kit_wrap) {
  auto layout = read_wrapped_layout(kit_wrap);
  if (!layout) return std::unexpected(AppError::sync("decode kit wrap: " + layout.error()));
  return std::move(*layout);
}

// False means that the wrap should be made again: there is no kit, or the wrap is malformed, does
// not open or holds another key. An error means that no verdict was possible, because the stored
// seed could not be read or opened, or the root's own wrapped form did not open.
Result<bool> verify_root_kit_wrap(sync_protocol::KeyView wrapping_key, AccountStore& store, const RootId& root,
                                  sync_protocol::ByteView relay_kit_wrap, sync_protocol::ByteView wrapped_root) {
  auto kit_key = kit_key_from_store(wrapping_key, store);
  if (!kit_key) return std::unexpected(std::move(kit_key.error()));
  if (!*kit_key) return false;
  auto wrap = decode_kit_wrap(relay_kit_wrap);
  if (!wrap) return false;
  auto from_kit = sync_protocol::unwrap_recovery_root(**kit_key, root, *wrap);
  if (!from_kit) return false;
  auto from_password = open_wrapped_root(wrapping_key, root, wrapped_root);
  if (!from_password) return std::unexpected(std::move(from_password.error()));
  // Opening is not enough: the key from the kit must equal the one from the password-side wrap, or
  // recovery by kit would yield a key that does not fit the root.
  if (*from_kit == *from_password) return true;
  log::warn(kTarget, "the relay's recovery-kit wrap for this root opens to a different key; recomputing it");
  return false;
}

std::optional<Key32> kit_seed_opens(const std::optional<RecoveryKitRow>& row, sync_protocol::KeyView wrapping_key) {
  if (!row) return std::nullopt;
  return open_kit_seed(wrapping_key, row->kit_generation, row->wrapped_seed);
}

SeedRelation kit_seed_matches(const std::optional<Key32>& local_seed, const Key32& relay_seed) {
  if (!local_seed) return SeedRelation::NoLocalSeed;
  return *local_seed == relay_seed ? SeedRelation::SameSeed : SeedRelation::DifferentSeed;
}

bool kit_record_matches_local(const std::optional<RecoveryKitRow>& row, sync_protocol::ByteView blob,
                              std::uint64_t kit_generation) {
  // An unpublished row never matches, even with equal bytes, so reconciliation goes on to adopt
  // the record and thereby marks the row published. The four-iterator `std::equal` also compares
  // lengths, so a blob that is only a prefix does not match.
  return row && row->seed_published && row->kit_generation == kit_generation &&
         std::equal(blob.begin(), blob.end(), row->wrapped_seed.begin(), row->wrapped_seed.end());
}

}  // namespace tovel::sync
