// A history text too large to travel inside its record goes to the relay on its own, sealed as a
// history blob: in one PUT when small enough, otherwise through a part session whose progress is
// kept in the history store, so that a restart or a spent round budget resumes at the first part
// the relay has not acknowledged, over the same sealed bytes (same key, same nonce).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/types.hpp"
#include "features/sync/client/history/history_relay.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {
class AccountStore;
}

namespace tovel::sync::history_lane {

// A record sealed inline up to this many bytes; larger ones move their text into a blob.
inline constexpr std::size_t kInlineRecordLimit = 131'072;
// Sealed blobs up to this size go up in one PUT.
inline constexpr std::size_t kWholeBlobLimit = 1'048'544;
inline constexpr std::size_t kHistoryPartSize = 1'032'192;
// No upload starts, and a part session yields, once a leg has moved more than this.
inline constexpr std::uint64_t kLegTransferCap = 33'554'431;

enum class HistoryHold : std::uint8_t { Quota, Capped, Update, NoPlane, Deferred };
std::string_view hold_name(HistoryHold hold);
// A refusal kind as logs name it ("ResetWindow").
std::string_view refusal_kind_name(HistoryBlobRefusal::Kind kind);

// What one history leg hands the lane for a vault.
struct HistoryLaneContext {
  HistoryRelay& relay;
  history::HistoryDb& history;
  std::string local_id;
  VaultId vault{};                  // the vault's relay id
  history::HistoryPlane plane{};    // the vault root id
  std::uint64_t actor = 0;
  sync_protocol::KeyView history_key;
  SyncDb* sync = nullptr;        // the registry cursor a push names; required by pushes
  SyncState* state = nullptr;    // asked for another round when a push is withheld
  const Clock* clock = nullptr;  // unix milliseconds for pause rows; the system clock when null
  AccountStore* account = nullptr;  // seq floors and fresh coordinates; required by merges
  bool probe_allowed = false;
};

// No new transfer starts once the leg has moved past its cap or the round's budget is spent.
bool leg_budget_spent(const HistoryLaneContext& context, std::uint64_t bytes_moved);

// A history_part_sessions row. An empty token with sent_through == total_len: wholly uploaded.
struct HistoryPartSession {
  sync_protocol::Id16 blob{};
  std::string token;
  std::uint64_t total_len = 0;
  sync_protocol::Hash sha256{};
  sync_protocol::Nonce nonce{};
  std::uint64_t sent_through = 0;
  bool complete() const { return token.empty() && sent_through == total_len; }
  friend bool operator==(const HistoryPartSession&, const HistoryPartSession&) = default;
};

// A row that cannot be trusted (ids of the wrong length, a token that is not UTF-8, negative
// lengths) reads as no row, so the upload starts over instead of resuming garbage.
Result<std::optional<HistoryPartSession>> read_history_part_session(history::HistoryDb& db, std::string_view vault_id,
                                                                    const history::HistoryPlane& plane,
                                                                    const sync_protocol::Id16& blob);
Result<void> insert_history_part_session(history::HistoryDb& db, std::string_view vault_id,
                                         const history::HistoryPlane& plane, const HistoryPartSession& row);
Result<void> advance_history_part_session(history::HistoryDb& db, std::string_view vault_id,
                                          const history::HistoryPlane& plane, const sync_protocol::Id16& blob,
                                          std::uint64_t sent_through);
Result<void> delete_history_part_session(history::HistoryDb& db, std::string_view vault_id,
                                         const history::HistoryPlane& plane, const sync_protocol::Id16& blob);
// The held bytes of a text, or nothing when the store no longer holds them.
Result<std::optional<std::string>> load_history_text(history::HistoryDb& db, std::string_view vault_id,
                                                     const history::ContentHash& hash);

// What the lane does with a record after a refusal of its blob.
struct BlobRefusalVerdict {
  std::optional<HistoryHold> hold;  // none: the record is refused for good
};
BlobRefusalVerdict classify_history_blob_refusal(const HistoryLaneContext& context, const HistoryBlobRefusal& refusal);

// The blob a pending record names for its text.
struct HistoryBlobRef {
  sync_protocol::Id16 blob{};
  sync_protocol::Nonce nonce{};
  history::ContentHash content{};  // the text's content hash
};

struct BlobTransfer {
  enum class Kind : std::uint8_t {
    Uploaded,  // on the relay, recorded as a complete session row
    Rejected,  // can never go up; the record is settled as refused
    Later,     // cap, budget, an expired or incomplete session: a later round resumes
    Hold,      // the relay holds history writes
  };
  Kind kind = Kind::Uploaded;
  HistoryHold hold = HistoryHold::Quota;  // Hold only
  friend bool operator==(const BlobTransfer&, const BlobTransfer&) = default;
};

// Puts the record's text on the relay as its blob unless the session row says it is there already;
// `bytes_moved` grows by every byte sent.
Result<BlobTransfer> transfer_history_blob(HistoryLaneContext& context, const HistoryBlobRef& ref,
                                           std::uint64_t& bytes_moved);

}  // namespace tovel::sync::history_lane
