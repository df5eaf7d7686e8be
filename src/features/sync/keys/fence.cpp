/*
 * Turns the relay's refusals of wrap writes into errors and supplies the relay calls that the
 * publish templates build on. An epoch refusal arrives as a value and is translated here, while a
 * failed write arrives as an error and passes through, in one case after the stored kit row is
 * corrected. Kit refusals are only recognised here; the templates decide on the single retry.
 * Functions taking a `RelayClient&` send their requests on the caller's locked client.
 */
#include "features/sync/keys/fence.hpp"

#include "features/sync/client/keys/key_calls.hpp"
#include "features/sync/relay/relay_fault.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::keys::fence";

void log_fenced_out(std::uint64_t key_epoch) {
  log::info(kTarget, "a wrap write is fenced out by another device's master-password change",
            {{"key_epoch", key_epoch}});
}

}  // namespace

// A conflict costs one more relay request on the same client; the other kinds are settled from the
// refusal alone. The epoch in the refusal goes to the log and is not stored.
AppError fence_refusal_error(RelayClient& client, const WrapRefusal& refusal, const RelayPacing& pacing) {
  switch (refusal.kind) {
    case WrapRefusal::Kind::KeyEpochConflict: {
      // The status decides between a change under way and a finished one; its own failure is dropped.
      auto status = get_key_epoch(client, pacing);
      if (status && status->changing) {
        log_fenced_out(refusal.key_epoch);
        return AppError::key_epoch_changing();
      }
      log::warn(kTarget, "the relay refused a wrap write under a superseded account key epoch",
                {{"key_epoch", refusal.key_epoch}});
      return AppError::key_epoch_stale();
    }
    case WrapRefusal::Kind::KeyEpochChanging:
      log_fenced_out(refusal.key_epoch);
      return AppError::key_epoch_changing();
    case WrapRefusal::Kind::NoChangeDeclared:
      log::warn(kTarget, "the relay refused a wrap write as though it were a password flip",
                {{"key_epoch", refusal.key_epoch}});
      return AppError::key_epoch_stale();
  }
  // Reached only if `kind` holds a value outside the enumerators above.
  return AppError::key_epoch_stale();
}

AppError fence_failure_error(AccountStore& store, AppError error) {
  if (!error.is(AppError::Variant::KitSeedRequired)) return error;
  auto row = recovery_kit(store);
  // A failed read, a missing row or a row already unpublished leaves nothing to correct, so the
  // error is returned without a write.
  if (row && *row && (*row)->seed_published) {
    RecoveryKitRow unpublished = std::move(**row);
    // While this flag is set, `publish_kit_seed` returns early and the seed would not be sent
    // again. The rest of the row is carried over unchanged, including its generation and any
    // staged re-wrap.
    unpublished.seed_published = false;
    if (auto r = install_recovery_kit(store, unpublished); !r) {
      // Only logged, so that the caller still receives the relay's refusal and not the store's
      // failure.
      log::warn(kTarget, "could not mark the recovery-kit seed unpublished after the relay refused a wrap for it",
                {{"error", r.error().message()}});
    }
  }
  return error_keep_context(AppError::kit_seed_required(), error);
}

// `publish_with_one_cure` retries on these two errors alone; a wider test here would send other
// failures into its cure.
bool is_kit_refusal(const AppError& error) {
  return error.is(AppError::Variant::KitWrapRequired) || error.is(AppError::Variant::KitGenerationStale);
}

Result<std::uint64_t> relay_kit_generation(RelayClient& client, const RelayPacing& pacing) {
  auto record = get_kit_seed(client, pacing);
  if (!record) return std::unexpected(std::move(record.error()));
  // 0 cannot be confused with a numbering that starts in `next_relay_kit_generation`, which gives
  // 1 for an empty slot.
  return *record ? (*record)->kit_generation : 0;
}

void log_kit_moved(std::uint64_t generation) {
  log::info(kTarget, "this account's recovery-kit record moved elsewhere; re-wrapping the vault's key and publishing again",
            {{"generation", generation}});
}

void log_kit_generation_redeclared(std::uint64_t declared, std::uint64_t refreshed) {
  log::info(kTarget, "this account's kit generation moved under a kit-keyed root publish; declaring it again",
            {{"declared", declared}, {"refreshed", refreshed}});
}

Result<FencedWrite<RootStored>> put_root_without_predecessor(RelayClient& client, const RootId& root,
                                                             sync_protocol::ByteView blob,
                                                             sync_protocol::ByteView kit_wrap,
                                                             sync_protocol::KeyView account_write,
                                                             const RelayPacing& pacing) {
  auto put = put_root(client, root, blob, kit_wrap, std::nullopt, account_write, pacing);
  if (!put) return std::unexpected(std::move(put.error()));
  // This test has to come first, since `std::get<PutRootOutcome>` throws when the variant holds a
  // refusal. Returning the refusal as a value lets `fenced_wrap_write` translate it.
  if (const auto* refusal = std::get_if<WrapRefusal>(&*put)) return FencedWrite<RootStored>(*refusal);
  if (std::holds_alternative<RootStored>(std::get<PutRootOutcome>(*put))) return FencedWrite<RootStored>(RootStored{});
  return std::unexpected(AppError::sync("the relay refused a root publish that named no predecessor"));
}

// The failures all collapse into one empty result, so a caller cannot tell a missing wrap from one
// made under another kit.
std::optional<Key32> open_root_kit_wrap(sync_protocol::KeyView kit_key, const RootId& root,
                                        sync_protocol::ByteView kit_wrap) {
  if (kit_wrap.empty()) return std::nullopt;
  auto wrap = decode_kit_wrap(kit_wrap);
  if (!wrap) return std::nullopt;
  return sync_protocol::unwrap_recovery_root(kit_key, root, *wrap);
}

}  // namespace tovel::sync
