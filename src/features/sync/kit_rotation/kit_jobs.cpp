/*
 * Carries out the recovery-kit jobs: creating a kit, rotating it and covering the account's roots
 * under it. Creating and rotating check the local row first, then reconcile with the relay, and
 * mint a seed only if no other kit has to be adopted. Every path that ends with a kit in force
 * marks it pending and then runs the cover sweep. The two jobs store in opposite orders: a first
 * kit is installed locally before it is published, a replacement only after the relay has accepted
 * it.
 */
#include "features/sync/kit_rotation/kit_jobs.hpp"

#include <functional>
#include <utility>

#include "features/sync/account/records.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/keys/key_calls.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::kit_rotation";

// One relay step on the locked client under the session retry.
template <class T>
Result<T> locked_step(const KitJob& job, const std::function<Result<T>(RelayClient&)>& step) {
  // The lock and the retry belong to this call, so a step must not call locked_step itself.
  // Callers spell out T, since it cannot be deduced from a lambda through the std::function
  // parameter.
  return with_locked_session<T>(job.shared, job.store, job.clock, step, job.pacing);
}

Result<KitReconcileOutcome> reconcile(const KitJob& job) {
  return locked_step<KitReconcileOutcome>(
      job, [&](RelayClient& c) { return reconcile_kit_with_relay(job.wrapping_key, job.store, c, job.pacing); });
}

// Keeps two failures apart: a store that cannot be read passes on its own error, while a readable
// store without an email means nobody is signed in.
Result<std::string> signed_in_email(AccountStore& store) {
  auto email = account_email(store);
  if (!email) return std::unexpected(std::move(email.error()));
  if (!*email) return std::unexpected(AppError::sync("no account is signed in"));
  return std::move(**email);
}

}  // namespace

Result<void> mark_kit_pending(AccountStore& store) {
  auto row = recovery_kit(store);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(AppError::sync("this account has no recovery kit"));
  // The whole row is taken and written back with one flag changed, so the seed, generation and
  // rotation count survive the install.
  RecoveryKitRow pending = std::move(**row);
  pending.kit_pending = true;
  return install_recovery_kit(store, pending);
}

Result<void> publish_minted_kit_seed(RelayClient& client, sync_protocol::KeyView wrapping_key, AccountStore& store,
                                     const RelayPacing& pacing) {
  // The capability is derived from the base URL of the client in hand, so it matches the relay
  // that is about to receive the seed.
  auto account_write = account_write_for_relay(client.base_url, wrapping_key);
  if (!account_write) return std::unexpected(std::move(account_write.error()));
  return publish_kit_seed(store, client, *account_write, pacing);
}

// Has three outcomes: true when stored, false when the generation was already taken, an error for
// everything else. The stale case leaves as a plain value, so the retry around this step sees a
// success and the caller can go on to adopt the winner.
Result<bool> put_minted_kit_seed(RelayClient& client, AccountStore& store, sync_protocol::KeyView wrapping_key,
                                 sync_protocol::ByteView wrapped_seed, std::uint64_t current_generation,
                                 const RelayPacing& pacing) {
  auto epoch = account_key_epoch(store);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  // Set on the client before the put so that the request goes out with the epoch the store holds
  // now; a repeated step reads it again.
  client.declared_key_epoch = *epoch;
  auto account_write = account_write_for_relay(client.base_url, wrapping_key);  // wipes itself
  if (!account_write) return std::unexpected(std::move(account_write.error()));
  // With a current generation of 4 the record claims 5. The seed must have been wrapped for that
  // same number, as rotate_recovery_kit does, or it would not open under the generation it is
  // filed with.
  const KitSeedRecord record{{wrapped_seed.begin(), wrapped_seed.end()}, current_generation + 1};
  auto put = put_kit_seed(client, record, *account_write, pacing);
  if (!put) {
    if (put.error().is(AppError::Variant::KitGenerationStale)) return false;
    return std::unexpected(std::move(put.error()));
  }
  // A put that returned without an error can still carry a refusal in its value, so success is
  // reported only after this test.
  if (const auto* refusal = std::get_if<WrapRefusal>(&*put)) return std::unexpected(kit_seed_write_refusal(*refusal));
  return true;
}

Result<void> reconcile_kit_with_session(const KitJob& job) {
  auto reconciled = reconcile(job);
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  // This runs after the relay turned a publish down because a kit was already there, so any
  // outcome other than adopting that kit counts as a refusal.
  if (reconciled->kind != KitReconcileOutcome::Kind::Adopted) return std::unexpected(AppError::kit_seed_refused());
  return mark_kit_pending(job.store);
}

Result<KitReconcileOutcome> reconcile_kit_for_rotation(const KitJob& job) { return reconcile(job); }

// Whichever way the kit is obtained, the function reports success only once a pending kit is
// stored locally. A failed sweep does not change the result.
Result<void> create_recovery_kit(const KitJob& job) {
  auto row = recovery_kit(job.store);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) return std::unexpected(AppError::sync("this account already has a recovery kit. Replace it instead"));
  // Looked up before any relay request or minting, so a signed-out account fails with nothing
  // changed.
  auto email = signed_in_email(job.store);
  if (!email) return std::unexpected(std::move(email.error()));

  auto reconciled = reconcile(job);
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  // Any outcome but NoRecord means the relay already has a kit, so nothing is minted.
  // mark_kit_pending fails without a local row, so this branch relies on the reconcile having put
  // one in the store.
  if (reconciled->kind != KitReconcileOutcome::Kind::NoRecord) {
    if (auto r = mark_kit_pending(job.store); !r) return r;
    finish_kit_cover_sweep(job);
    return {};
  }

  auto wrapped = mint_kit_seed(job.wrapping_key, job.random);  // the plain seed is wiped inside
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  // Installed before the relay sees it: a stop before the publish leaves an unpublished, pending
  // kit that the next fenced root write publishes first.
  RecoveryKitRow installed;
  // Generation and rotation keep the row's defaults, and `seed_published` is not set because the
  // relay has not seen this seed yet.
  installed.email = *email;
  installed.wrapped_seed = std::move(*wrapped);
  installed.kit_pending = true;
  if (auto r = install_recovery_kit(job.store, installed); !r) return r;

  auto published = locked_step<void>(
      job, [&](RelayClient& c) { return publish_minted_kit_seed(c, job.wrapping_key, job.store, job.pacing); });
  if (!published) {
    // Errors other than a stale generation go back to the caller with the installed row left in
    // place and no sweep, since the kit is not published yet.
    if (!published.error().is(AppError::Variant::KitGenerationStale)) return published;
    // Another device's kit took the account's slot first: its kit is the account's.
    if (auto r = reconcile_kit_with_session(job); !r) return r;
  }
  finish_kit_cover_sweep(job);
  return {};
}

// The local kit stays untouched until the relay has accepted the new seed or another device's kit
// is adopted, so a failed exchange leaves the old kit usable.
Result<bool> rotate_recovery_kit(const KitJob& job) {
  auto row = recovery_kit(job.store);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(AppError::sync("this account has no recovery kit"));
  // A kit the user has not been shown yet is never replaced.
  if ((*row)->kit_pending) {
    return std::unexpected(AppError::sync("save the recovery kit you were just shown before replacing it"));
  }
  auto email = signed_in_email(job.store);
  if (!email) return std::unexpected(std::move(email.error()));

  auto reconciled = reconcile(job);
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  // Only a different seed ends the job here. Adopting the seed this device already had means
  // nobody else has replaced the kit, so the rotation goes on.
  if (reconciled->kind == KitReconcileOutcome::Kind::Adopted && reconciled->relation == SeedRelation::DifferentSeed) {
    log::info(kTarget, "this account's recovery kit was already replaced elsewhere; adopting it rather than minting a third",
              {{"generation", reconciled->kit_generation}});
    if (auto r = mark_kit_pending(job.store); !r) return std::unexpected(std::move(r.error()));
    finish_kit_cover_sweep(job);
    return true;
  }

  // Shows that the wrapping key really opens the current kit before a new one is sealed under it;
  // the seed itself is not needed.
  if (auto opened = open_stored_kit_seed(job.wrapping_key, job.store); !opened) {
    return std::unexpected(std::move(opened.error()));
  }  // the opened seed is wiped here
  // Read after the reconcile, which may have changed the stored kit. With a value of 3 the new
  // seed is wrapped for 4, put_minted_kit_seed adds one and sends 4, and the row is installed with
  // 4; these three must agree.
  auto generation = kit_generation(job.store);
  if (!generation) return std::unexpected(std::move(generation.error()));
  // The lambda limits the plain seed's lifetime: it is gone before the relay exchange starts, and
  // only the wrapped bytes come out.
  auto wrapped = [&]() -> Result<Bytes> {
    auto seed = sync_protocol::fresh_key(job.random);  // wiped on the way out
    if (!seed) return std::unexpected(random_source_error("mint recovery kit seed: ", seed.error()));
    return wrap_kit_seed(job.wrapping_key, *generation + 1, seed->view(), job.random);
  }();
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));

  auto stored = locked_step<bool>(job, [&](RelayClient& c) {
    // The wrapped seed is passed without being moved, because the step may run again and the
    // install below still needs the bytes.
    return put_minted_kit_seed(c, job.store, job.wrapping_key, *wrapped, *generation, job.pacing);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    auto rotation = kit_rotation(job.store);
    if (!rotation) return std::unexpected(std::move(rotation.error()));
    RecoveryKitRow installed;
    installed.email = *email;
    installed.wrapped_seed = std::move(*wrapped);
    installed.kit_generation = *generation + 1;
    installed.kit_rotation = *rotation + 1;
    installed.kit_pending = true;
    // Already true here, unlike in create_recovery_kit, because the relay stored this seed a
    // moment ago.
    installed.seed_published = true;
    if (auto r = install_recovery_kit(job.store, installed); !r) return std::unexpected(std::move(r.error()));
    finish_kit_cover_sweep(job);
    return false;
  }

  // Another device published a kit at the next generation first.
  auto winner = reconcile_kit_for_rotation(job);
  if (!winner) return std::unexpected(std::move(winner.error()));
  // The relay has just reported the next generation as taken, so there must be a kit to adopt; the
  // wrapped seed minted above is simply dropped.
  if (winner->kind != KitReconcileOutcome::Kind::Adopted) return std::unexpected(AppError::kit_seed_refused());
  if (auto r = mark_kit_pending(job.store); !r) return std::unexpected(std::move(r.error()));
  log::info(kTarget, "another device replaced this account's recovery kit first; showing the kit that won");
  finish_kit_cover_sweep(job);
  return true;
}

Result<CoverReport> run_kit_cover_sweep(const KitJob& job) {
  auto row = recovery_kit(job.store);
  if (!row) return std::unexpected(std::move(row.error()));
  // Leaves before the first relay request, so an account without a kit costs no network traffic.
  if (!*row) return CoverReport{};
  // A relay record the device refuses leaves the device's own kit in force, and the sweep covers
  // under it.
  if (auto reconciled = reconcile(job); !reconciled && !reconciled.error().is(AppError::Variant::KitSeedRefused)) {
    return std::unexpected(std::move(reconciled.error()));
  }
  auto report = with_relay_session<CoverReport>(
      job.shared, job.store, job.clock,
      [&] {
        // The sweep is handed the shared client rather than a locked one, so it can lock for each
        // exchange instead of holding the client through the whole pass.
        return cover_roots_under_kit(job.wrapping_key, job.store, job.sync, job.shared, job.config, job.random,
                                     job.pacing);
      },
      job.pacing);
  if (!report) return std::unexpected(std::move(report.error()));
  log::info(kTarget, "covered this account's roots under the recovery kit in force",
            {{"rewrapped", report->rewrapped}, {"skipped", report->skipped}, {"already_covered", report->already_covered}});
  return report;
}

// Callers use this once the kit change has succeeded, where returning a sweep error would make the
// change itself look failed.
void finish_kit_cover_sweep(const KitJob& job) {
  if (auto swept = run_kit_cover_sweep(job); !swept) {
    log::warn(kTarget,
              "the recovery kit is in force but its cover sweep did not finish; the status reports the roots still "
              "behind it and the next unlock sweeps again",
              {{"error", swept.error().message()}});
  }
}

}  // namespace tovel::sync
