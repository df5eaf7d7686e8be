#pragma once
// Finishing a root publish that a stop cut short. The "enable" marker is written before the relay
// is told; whatever happened after, the resume repeats the idempotent relay writes and then the
// local ones in a fixed order (sync store, `vault_roots`, marker), or lets the marker go when the
// publish can no longer succeed.
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

struct ResumeSettled {
  friend bool operator==(const ResumeSettled&, const ResumeSettled&) = default;
};
// Another device's new identity holds the predecessor link; the marker stays.
struct PredecessorLinkLost {
  PredecessorConflict conflict;
  friend bool operator==(const PredecessorLinkLost&, const PredecessorLinkLost&) = default;
};
// The relay refused the founding's write capability; the marker was let go.
struct CapabilityRefused {
  friend bool operator==(const CapabilityRefused&, const CapabilityRefused&) = default;
};
using RootPublishResume = std::variant<ResumeSettled, PredecessorLinkLost, CapabilityRefused>;

// Where a test may stop the resume as a crash would: after the sync store took the root, or after
// `vault_roots` did. The stop answers an `Io` error and leaves the marker.
enum class ResumeStop : std::uint8_t { AfterSyncStore, AfterVaultRoots };
struct ResumeHooks {
  std::function<bool(ResumeStop)> stop;
};

// The caller holds the client's lock.
Result<RootPublishResume> resume_unfinished_root_publish(RelayClient& client, SyncDb& sync, AccountStore& store,
                                                         std::string_view local_vault_id,
                                                         sync_protocol::KeyView wrapping_key,
                                                         sync_protocol::RandomBytes& random,
                                                         const RelayPacing& pacing = {},
                                                         const ResumeHooks& hooks = {});

// The root facts alone, key source derived, into the sync store's identity row.
Result<void> write_sync_root_cache(SyncDb& sync, std::string_view local_vault_id, const RootId& root,
                                   sync_protocol::ByteView wrapped_root, std::uint64_t epoch,
                                   sync_protocol::ByteView kit_wrap);

// A verdict of the founding write: none when it was taken (nothing done), otherwise the marker is
// cleared with a warning naming the verdict, and the answer is `Settled`.
Result<std::optional<RootPublishResume>> log_refused_founding(AccountStore& store, std::string_view local_vault_id,
                                                              const PutRootOutcome& verdict);
Result<std::optional<RootPublishResume>> log_refused_founding(AccountStore& store, std::string_view local_vault_id,
                                                              const BindRootOutcome& verdict);
// A failed founding write: an innermost `WriteRefused` clears the marker (`CapabilityRefused`);
// any other error comes back unchanged and the marker stays.
Result<RootPublishResume> log_refused_founding_capability(AccountStore& store, std::string_view local_vault_id,
                                                          AppError error);

// Drops the vault's open connection and removes its sync store (with its journal files) under the
// registry lock and the vault's open gate, so the next access creates it anew. A missing store is
// no error. Whether a "sync.db" was removed.
Result<bool> discard_sync_store(SyncDb& sync, std::string_view local_vault_id);

}  // namespace tovel::sync
