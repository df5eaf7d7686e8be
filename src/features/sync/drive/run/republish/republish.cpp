#include "features/sync/drive/run/republish/republish.hpp"

#include <variant>

#include "features/sync/account/records.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/keys/republish.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::run::republish";

template <class T = void>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

IdentityRoot identity_of(const HeldRoot& row) {
  return IdentityRoot{row.root, row.wrapped_root, row.key_source,
                      row.kit_wrap.empty() ? std::nullopt : std::optional<Bytes>(row.kit_wrap),
                      static_cast<std::int64_t>(row.epoch)};
}

// The relay's copy agrees when it is at least as far along the lineage as this device committed
// and bound to this very generation.
Result<void> check_identity(const RepublishInputs& in, const RootRecord& record, std::uint64_t held_epoch) {
  if (record.epoch >= held_epoch && record.generation == std::optional<RootId>(in.synced_vault)) return {};
  log::debug(kTarget, "the relay's copy of this vault's identity disagrees with this device's",
             {{"local_id", in.local_id}, {"relay_epoch", record.epoch}, {"held_epoch", held_epoch}});
  err::RootMismatch mismatch;
  mismatch.current = record.generation;
  mismatch.epoch = record.epoch;
  mismatch.successor = record.successor;
  return fail(AppError::root_mismatch(std::move(mismatch)));
}

// The relay holds no root record and this device never saw one committed: publish it again from
// the row, with the cached kit wrap when there is one, and keep the row as published.
Result<void> refound_root(const RepublishInputs& in, const HeldRoot& row) {
  Bytes kit_wrap = row.kit_wrap;
  if (kit_wrap.empty()) {
    auto kit = recovery_kit(in.account);
    if (!kit) return fail(std::move(kit.error()));
    if (*kit) {
      // Making a new wrap needs the kit key, which only an unlock gives.
      log::warn(kTarget, "this vault's cached recovery-kit wrap is missing; its root was not republished",
                {{"local_id", in.local_id}});
      return fail(AppError::kit_wrap_needs_unlock());
    }
  }
  if (!in.account_write) return fail(AppError::account_write_needs_unlock());
  const IdentityRoot identity = identity_of(row);
  if (auto r = republish_error_context(fenced_republish_root_record(in.account, in.client, identity, kit_wrap,
                                                                    in.account_write->view(), in.pacing));
      !r) {
    return r;
  }
  auto bound = fenced_republish_bind_root(in.account, in.client, in.synced_vault, identity, in.write_capability,
                                          in.account_write->view(), in.pacing);
  if (!bound) return fail(std::move(bound.error()));
  log::info(kTarget, "the relay held no root for this vault; re-founded it from this device", {{"local_id", in.local_id}});
  HeldRoot refounded = row;
  refounded.kit_wrap = std::move(kit_wrap);
  if (refounded.kit_wrap.empty()) refounded.kit_rotation.reset();
  refounded.epoch = 0;
  return set_vault_root(in.account, refounded);
}

// The root was published but never bound: bind it to this generation. True when the relay now
// holds it bound; false after it refused, with the identity check already run on its record.
Result<bool> genesis_bind(const RepublishInputs& in, const HeldRoot& row) {
  if (!in.account_write) return fail<bool>(AppError::account_write_needs_unlock());
  auto bound = fenced_republish_bind_root(in.account, in.client, in.synced_vault, identity_of(row),
                                          in.write_capability, in.account_write->view(), in.pacing);
  if (!bound) return fail<bool>(std::move(bound.error()));
  if (std::holds_alternative<RootBound>(*bound)) {
    log::info(kTarget, "the relay held this vault's root unbound; genesis-bound it from this device",
              {{"local_id", in.local_id}});
    return true;
  }
  log::warn(kTarget, "the relay holds this vault's root unbound and refused its genesis bind",
            {{"local_id", in.local_id}, {"verdict", bind_root_outcome_debug(*bound)}});
  auto reread = get_root_record(in.client, row.root, in.pacing);
  if (!reread) return fail<bool>(std::move(reread.error()));
  if (!*reread) return fail<bool>(AppError::sync("the relay refused this vault's genesis bind and then lost its root"));
  if (auto r = check_identity(in, **reread, row.epoch); !r) return fail<bool>(std::move(r.error()));
  return false;
}

// Whether the root step moved anything on the relay.
Result<bool> republish_root(const RepublishInputs& in, const HeldRoot& row) {
  auto record = get_root_record(in.client, row.root, in.pacing);
  if (!record) return fail<bool>(std::move(record.error()));
  if (!*record) {
    if (row.epoch != 0) {
      log::debug(kTarget, "the relay holds no root for this vault", {{"local_id", in.local_id}, {"epoch", row.epoch}});
      return fail<bool>(AppError::relay_lost());
    }
    if (auto r = refound_root(in, row); !r) return fail<bool>(std::move(r.error()));
    return true;
  }
  const RootRecord& relay = **record;
  if (relay.epoch == 0 && !relay.generation && !relay.retired && row.epoch == 0) return genesis_bind(in, row);
  if (auto r = check_identity(in, relay, row.epoch); !r) return fail<bool>(std::move(r.error()));
  return false;
}

// Whether a label was put; none when reading or putting it failed (already warned).
std::optional<bool> republish_label(const RepublishInputs& in, const std::optional<RootId>& root) {
  auto held = get_vault_meta(in.client, in.synced_vault, root, in.pacing);
  Result<void> put;
  if (held && *held) return false;
  if (held) {
    put = put_vault_meta(in.client, in.unlocked, in.synced_vault, root, in.vault_label, in.random, in.pacing);
  } else {
    put = fail(std::move(held.error()));
  }
  if (!put) {
    log::warn(kTarget, "sealed vault-label republish failed; recovery lists will show the opaque vault id",
              {{"local_id", in.local_id}, {"error", put.error().message()}});
    return std::nullopt;
  }
  return true;
}

}  // namespace

Result<void> republish_vault_identity(const RepublishInputs& in) {
  const std::string& relay = in.client.base_url;
  auto done = in.state.was_republished(relay, in.synced_vault);
  if (!done) return fail(std::move(done.error()));
  if (*done) return {};

  bool moved = false;
  std::optional<RootId> root;
  if (in.held_root) {
    root = in.held_root->root;
    auto republished = republish_root(in, *in.held_root);
    if (!republished) return fail(std::move(republished.error()));
    moved = *republished;
  }
  const auto label = republish_label(in, root);
  if (label && *label) moved = true;
  if (moved) in.clock.follow_up = true;
  if (!label) return {};
  return in.state.mark_republished(relay, in.synced_vault);
}

}  // namespace tovel::sync
