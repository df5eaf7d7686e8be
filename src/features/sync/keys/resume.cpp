/*
 * Completes a root publish from the marker stored for a vault. The marker's wrapped root is opened
 * with the device's wrapping key, the write capabilities are derived again, and the root goes to
 * the relay either with a predecessor link or with a separate binding. A refusal ends the resume
 * through the `log_refused_founding` helpers; an accepted write goes on to the sync store, the
 * account store's root row and finally the removal of the marker. That order lets a stopped run be
 * repeated from the start, since the marker outlives the other local writes.
 */
#include "features/sync/keys/resume.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/kdf.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/publish.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/state/transition.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::keys::resume";

std::string render_put_verdict(const PutRootOutcome& verdict) {
  if (std::holds_alternative<RootStored>(verdict)) return "Stored";
  if (const auto* bound = std::get_if<BoundRootConflict>(&verdict)) {
    return "BoundRootConflict(" + sync_protocol::encode_hex16(bound->bound_root) + ")";
  }
  // The last alternative left, so `std::get` cannot throw here. A conflict without a successor is
  // rendered as "PredecessorConflict(none)".
  const auto& successor = std::get<PredecessorConflict>(verdict).successor;
  return "PredecessorConflict(" + (successor ? sync_protocol::encode_hex16(*successor) : std::string("none")) + ")";
}

// Shared by both overloads of `log_refused_founding`. If the marker cannot be cleared, the caller
// gets that error instead of a settled result.
Result<std::optional<RootPublishResume>> refuse_founding(AccountStore& store, std::string_view local_vault_id,
                                                         const std::string& verdict) {
  log::warn(kTarget, "the relay refused an unfinished root publish's founding; discarding the marker",
            {{"local_vault_id", local_vault_id}, {"verdict", verdict}});
  if (auto cleared = clear_pending_transition(store, local_vault_id); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return RootPublishResume{ResumeSettled{}};
}

// The publish a marker of kind "enable" describes, with its certificate when it carries one.
struct UnfinishedPublish {
  RootPublish publish;
  std::optional<Blob> certificate;
};

// An `Enable` marker yields no certificate, an `EnableCertified` one yields its own, and any other
// transition yields nothing, which the resume takes as no work for it.
std::optional<UnfinishedPublish> unfinished_publish(const PendingTransition& transition) {
  if (const auto* enable = std::get_if<transition::Enable>(&transition)) return UnfinishedPublish{enable->publish, {}};
  if (const auto* certified = std::get_if<transition::EnableCertified>(&transition)) {
    return UnfinishedPublish{certified->publish, certified->certificate};
  }
  return std::nullopt;
}

// An unset hook never stops the resume; one that answers true ends it with an `Interrupted` error,
// which the caller returns before making the next write.
Result<void> stopped_at(const ResumeHooks& hooks, ResumeStop step) {
  if (hooks.stop && hooks.stop(step)) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Interrupted, "the resume was stopped")));
  }
  return {};
}

// The sync store brought to the published root: its root facts alone when it already names this
// generation, otherwise a fresh identity row (after removing a store that names another vault).
Result<void> commit_sync_store(SyncDb& sync, std::string_view local_vault_id, const RootPublish& publish,
                               sync_protocol::KeyView root_key, sync_protocol::KeyView wrapping_key,
                               const Blob& kit_wrap, sync_protocol::RandomBytes& random) {
  auto held = read_sync_vault_id(sync, local_vault_id);
  if (!held) return std::unexpected(std::move(held.error()));
  // This is the path of a repeated run. If an earlier one wrote generation G and stopped before
  // the marker was cleared, the store already names G, so only the root facts are written and the
  // wrapped data key stays as it is.
  if (*held && **held == publish.generation) {
    return write_sync_root_cache(sync, local_vault_id, publish.root, publish.blob, 0, kit_wrap);
  }
  // The old store has to go before the new identity is written, or data of the other vault would
  // stay beside it.
  if (*held) {
    if (auto discarded = discard_sync_store(sync, local_vault_id); !discarded) {
      return std::unexpected(std::move(discarded.error()));
    }
  }
  // The generation key depends only on the root key and the generation, so it can be derived again
  // here and need not be kept in the marker.
  const Key32 generation_key = sync_protocol::derive_generation_key(root_key, publish.generation);
  auto wrapped_dek = rewrap_dek(wrapping_key, publish.generation, generation_key, random);
  if (!wrapped_dek) return std::unexpected(std::move(wrapped_dek.error()));
  // An empty kit wrap is stored as absent rather than as zero bytes. The epoch of a freshly
  // published root is 0.
  IdentityRoot root{publish.root, publish.blob, KeySource::Derived,
                    kit_wrap.empty() ? std::nullopt : std::optional<Bytes>(kit_wrap), 0};
  return sync.write_identity(local_vault_id, publish.generation, *wrapped_dek, root);
}

}  // namespace

Result<void> write_sync_root_cache(SyncDb& sync, std::string_view local_vault_id, const RootId& root,
                                   sync_protocol::ByteView wrapped_root, std::uint64_t epoch,
                                   sync_protocol::ByteView kit_wrap) {
  // The views are copied into owned bytes, and an empty kit wrap becomes an absent one, as in
  // `commit_sync_store`.
  IdentityRoot facts{root, Bytes(wrapped_root.begin(), wrapped_root.end()), KeySource::Derived,
                     kit_wrap.empty() ? std::nullopt : std::optional<Bytes>(Bytes(kit_wrap.begin(), kit_wrap.end())),
                     epoch_to_store(epoch)};
  return sync.write_identity_root(local_vault_id, facts);
}

Result<std::optional<RootPublishResume>> log_refused_founding(AccountStore& store, std::string_view local_vault_id,
                                                              const PutRootOutcome& verdict) {
  // No value tells the caller to carry on with the local writes; a value is the final answer of
  // the resume.
  if (std::holds_alternative<RootStored>(verdict)) return std::nullopt;
  return refuse_founding(store, local_vault_id, render_put_verdict(verdict));
}

Result<std::optional<RootPublishResume>> log_refused_founding(AccountStore& store, std::string_view local_vault_id,
                                                              const BindRootOutcome& verdict) {
  if (std::holds_alternative<RootBound>(verdict)) return std::nullopt;
  return refuse_founding(store, local_vault_id, render_bind_outcome(verdict));
}

Result<RootPublishResume> log_refused_founding_capability(AccountStore& store, std::string_view local_vault_id,
                                                          AppError error) {
  // Errors other than `WriteRefused` leave the marker in place, so a later resume can try the
  // publish again.
  if (!error.is(AppError::Variant::WriteRefused)) return std::unexpected(std::move(error));
  log::warn(kTarget, "the relay refused an unfinished root publish's founding for its capability; discarding the marker",
            {{"local_vault_id", local_vault_id}});
  if (auto cleared = clear_pending_transition(store, local_vault_id); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return CapabilityRefused{};
}

Result<RootPublishResume> resume_unfinished_root_publish(RelayClient& client, SyncDb& sync, AccountStore& store,
                                                         std::string_view local_vault_id,
                                                         sync_protocol::KeyView wrapping_key,
                                                         sync_protocol::RandomBytes& random, const RelayPacing& pacing,
                                                         const ResumeHooks& hooks) {
  auto stored = read_pending_transition(store, local_vault_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // No marker, or one of another kind, counts as settled: the relay is not contacted and nothing
  // is written or cleared.
  if (!*stored) return ResumeSettled{};
  auto unfinished = unfinished_publish((*stored)->transition);
  if (!unfinished) return ResumeSettled{};
  const RootPublish& publish = unfinished->publish;

  // Every key below is a Key32 and wipes itself on every way out of this function.
  if (auto decoded = decode_wrapped_root(publish.blob); !decoded) return std::unexpected(std::move(decoded.error()));
  auto root_key = open_wrapped_root(wrapping_key, publish.root, publish.blob);
  if (!root_key) {
    log::warn(kTarget, "an unfinished root publish no longer opens under this device's key; discarding it",
              {{"local_vault_id", local_vault_id}});
    if (auto cleared = clear_pending_transition(store, local_vault_id); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    return ResumeSettled{};
  }
  // The inner scope ends the life of the generation key as soon as the write capability has been
  // derived from it.
  const Key32 vault_write = [&] {
    const Key32 generation_key = sync_protocol::derive_generation_key(*root_key, publish.generation);
    return sync_protocol::derive_write_capability(generation_key);
  }();
  auto account_write = account_write_for_relay(client.base_url, wrapping_key);
  if (!account_write) return std::unexpected(std::move(account_write.error()));
  const RootToPublish root{publish.root, *root_key, publish.blob};

  Blob kit_wrap;
  // With a predecessor, the root and its link travel in one put. Without one, the root is put
  // first and the generation is bound to it by a second write.
  if (publish.predecessor) {
    // The link cannot be built without the certificate, so this stops before any relay write and
    // keeps the marker.
    if (!unfinished->certificate) {
      return std::unexpected(AppError::io(IoError::with_message(
          IoErrorKind::Other, "a stored lineage transition names a predecessor but carries no certificate")));
    }
    const PredecessorLink link{*publish.predecessor, *unfinished->certificate, publish.generation, vault_write};
    auto put = [&](RelayClient& c, sync_protocol::ByteView wrap) {
      return put_root(c, publish.root, publish.blob, wrap, link, *account_write, pacing);
    };
    auto published = publish_root_under_kit(store, client, wrapping_key, *account_write, root, put, random, pacing);
    if (!published) return log_refused_founding_capability(store, local_vault_id, std::move(published.error()));
    const auto* conflict = std::get_if<PredecessorConflict>(&published->value);
    // A conflict that names our own root means the link is already held by this publish, so it
    // counts as success. With `publish.root` R1, a successor of R1 goes on to the local writes,
    // while R2 or no successor at all returns `PredecessorLinkLost` and leaves the marker.
    if (conflict && conflict->successor != publish.root) {
      log::info(kTarget, "another device's new vault identity won the predecessor link",
                {{"local_vault_id", local_vault_id}});
      return PredecessorLinkLost{*conflict};
    }
    // With conflicts over the link dealt with, the verdict is either a stored root, which goes on,
    // or a root already bound, which clears the marker and ends the resume.
    if (!conflict) {
      auto refused = log_refused_founding(store, local_vault_id, published->value);
      if (!refused) return std::unexpected(std::move(refused.error()));
      if (*refused) return std::move(**refused);
    }
    kit_wrap = std::move(published->kit_wrap);
  } else {
    auto put = [&](RelayClient& c, sync_protocol::ByteView wrap) {
      return put_root_without_predecessor(c, publish.root, publish.blob, wrap, *account_write, pacing);
    };
    auto published = publish_root_under_kit(store, client, wrapping_key, *account_write, root, put, random, pacing);
    // An error from this put is returned unchanged and the marker stays; only the binding below
    // has its refused capability turned into `CapabilityRefused`.
    if (!published) return std::unexpected(std::move(published.error()));
    auto bound = fenced_bind_root(store, client, publish.generation, publish.root, vault_write, *account_write, pacing);
    if (!bound) return log_refused_founding_capability(store, local_vault_id, std::move(bound.error()));
    auto refused = log_refused_founding(store, local_vault_id, *bound);
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) return std::move(**refused);
    // Taken only once the binding has been accepted, as the wrap is needed just for the local
    // writes.
    kit_wrap = std::move(published->kit_wrap);
  }

  auto rotation = kit_rotation(store);
  if (!rotation) return std::unexpected(std::move(rotation.error()));
  // The rotation is recorded only together with a kit wrap; without a wrap there is nothing it
  // could describe.
  VaultRootRow row{std::string(local_vault_id), publish.root,  publish.blob, publish.generation, KeySource::Derived, 0,
                   kit_wrap, kit_wrap.empty() ? std::nullopt : std::optional<std::uint64_t>(*rotation)};

  if (auto r = commit_sync_store(sync, local_vault_id, publish, *root_key, wrapping_key, kit_wrap, random); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = stopped_at(hooks, ResumeStop::AfterSyncStore); !r) return std::unexpected(std::move(r.error()));
  // After a stop just before this write, the next run finds its generation in the sync store,
  // refreshes the root facts there and then reaches this row again.
  if (auto r = set_vault_root(store, row); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stopped_at(hooks, ResumeStop::AfterVaultRoots); !r) return std::unexpected(std::move(r.error()));
  // The marker goes last. Cleared any earlier, a stop before the remaining write would leave the
  // two stores apart with nothing to trigger another resume.
  if (auto r = clear_pending_transition(store, local_vault_id); !r) return std::unexpected(std::move(r.error()));
  log::info(kTarget, "an interrupted root publish was resumed", {{"local_vault_id", local_vault_id}});
  return ResumeSettled{};
}

Result<bool> discard_sync_store(SyncDb& sync, std::string_view local_vault_id) {
  auto path = sync_db_path(sync.data_root(), local_vault_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // The hold closes the connection under the registry lock and the gate, and keeps every access
  // out until the files are gone, so nothing reopens the store halfway. A journal left beside a
  // later store of the same name would be played back into it, so it goes too.
  const auto hold = sync.hold_vault_store(local_vault_id);
  bool removed = false;
  // The empty suffix stands for the database file itself, so it is removed first. `+=` appends to
  // the file name without adding a separator: "sync.db" gives "sync.db-wal".
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path file = *path;
    file += suffix;
    std::error_code ec;
    // `remove` answers false without setting an error when the file does not exist, so a missing
    // store or journal passes through.
    const bool gone = std::filesystem::remove(file, ec);
    // A state path that is a file holds no store: nothing to delete under it.
    if (ec == std::errc::not_a_directory) continue;
    if (ec) return std::unexpected(AppError::io(IoError::from_error_code(ec)));
    // Only the database file decides the answer: if just a "-wal" file was left, it is deleted and
    // the result is still false.
    if (*suffix == '\0') removed = gone;
  }
  fsync_dir_after_rename(path->parent_path());
  return removed;
}

}  // namespace tovel::sync
