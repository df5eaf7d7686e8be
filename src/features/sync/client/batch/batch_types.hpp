// The values of the batch exchange: what a round asks of the relay in one POST /sync (the mode, the
// page entries, the history and asset planes) and what the relay answers (the verdict, the page
// results, the planes' records and verdicts). Plain values their holder owns.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "components/sync_protocol/blobs.hpp"
#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/version_vector.hpp"
#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/intake.hpp"

namespace tovel::sync::batch {

using sync_protocol::AssetId;
using sync_protocol::AssetRevision;
using sync_protocol::BlobKind;
using sync_protocol::Bytes;
using sync_protocol::Envelope;
using sync_protocol::Hash;
using sync_protocol::Id16;
using sync_protocol::Nonce;
using sync_protocol::PageId;
using sync_protocol::VaultId;
using sync_protocol::VersionVector;
using sync::PageCursor;

// ---- The history plane ----

struct HistoryCoordinate {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const HistoryCoordinate&, const HistoryCoordinate&) = default;
};

struct HistoryRow {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  std::optional<Id16> blob;  // the history blob holding the text, when it travels apart
  Nonce nonce{};
  Bytes ciphertext;
  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

enum class HistoryWriteOutcome : std::uint8_t { Stored, Refused, MissingBlob, Quota, Capped, Deferred, Other };

struct HistoryWriteResult {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  HistoryWriteOutcome outcome = HistoryWriteOutcome::Stored;
  std::optional<std::string> sentence;  // cut to 256 bytes on reading
  friend bool operator==(const HistoryWriteResult&, const HistoryWriteResult&) = default;
};

struct HistoryDeleteOutcome {
  enum class Kind : std::uint8_t { Applied, Deferred, Other };
  Kind kind = Kind::Applied;
  std::string sentence;  // Other only, cut to 256 bytes
  friend bool operator==(const HistoryDeleteOutcome&, const HistoryDeleteOutcome&) = default;
};

struct HistoryResponse {
  std::vector<HistoryRow> records;
  std::optional<std::uint64_t> through;
  std::optional<std::uint64_t> capture;
  std::optional<HistoryCoordinate> next;
  std::vector<HistoryWriteResult> writes;
  std::optional<HistoryDeleteOutcome> deletes;
  std::vector<HistoryCoordinate> keys;
  bool cut = false;
  friend bool operator==(const HistoryResponse&, const HistoryResponse&) = default;
};

// ---- The asset plane ----

// The asset blob reference and the kept slot are the store's own values.
using sync::AssetBlobRef;
using sync::KeptSlot;

struct AssetRecord {
  AssetId asset{};
  AssetRevision revision;
  Nonce nonce{};
  Bytes ciphertext;
  std::optional<AssetBlobRef> blob;
  std::optional<KeptSlot> kept;
  friend bool operator==(const AssetRecord&, const AssetRecord&) = default;
};

enum class AssetWriteOutcome : std::uint8_t { Stored, Stale, Refused };

struct AssetWriteResult {
  AssetId asset{};
  AssetWriteOutcome outcome = AssetWriteOutcome::Stored;
  friend bool operator==(const AssetWriteResult&, const AssetWriteResult&) = default;
};

struct AssetResponse {
  std::vector<AssetRecord> records;
  std::optional<std::uint64_t> through;
  std::optional<std::uint64_t> capture;
  std::optional<AssetId> next;
  std::vector<AssetWriteResult> writes;
  friend bool operator==(const AssetResponse&, const AssetResponse&) = default;
};

// ---- The request ----

struct BatchMode {
  struct Poll {
    std::uint64_t after = 0;
  };
  struct Push {
    std::uint64_t registry_at = 0;
  };
  struct SweepStart {};
  struct SweepContinue {
    std::uint64_t capture = 0;
    Id16 from{};
  };
  struct Targeted {};
  std::variant<Poll, Push, SweepStart, SweepContinue, Targeted> value = Targeted{};
};

struct SealedSnapshot {
  Nonce nonce{};
  Bytes ciphertext;
};
struct DescentAsk {
  VersionVector want;
  VersionVector from;
};
struct SealedCompaction {
  VersionVector cut;
  Nonce nonce{};
  Bytes ciphertext;
};
struct PartCommit {
  std::string token;
};

struct PageRequest {
  PageId page{};  // all zero: the registry page
  std::optional<VersionVector> report;
  std::optional<VersionVector> have;
  std::optional<PageCursor> continue_at;
  bool want_snapshot = false;
  bool want_compaction = false;
  std::vector<Envelope> upload;
  std::optional<SealedSnapshot> snapshot;
  std::optional<DescentAsk> descent;
  std::optional<SealedCompaction> compaction;
  std::optional<PartCommit> commit;
  // What `upload` held when its builder counted it: batching reads this instead of walking every
  // entry again, and only while `frames` still equals the list's length. Never sent.
  struct UploadTally {
    std::uint64_t frames = 0;
    std::uint64_t payload = 0;  // ciphertext bytes
  };
  std::optional<UploadTally> upload_tally;
};

struct AssetWrite {
  AssetId asset{};
  AssetRevision revision;
  Nonce nonce{};
  Bytes ciphertext;
  bool bytes_follow = false;
};

struct AssetPlaneRequest {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> capture;
  std::optional<AssetId> from;
  std::vector<AssetWrite> writes;
};

struct HistoryPlaneRequest {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> capture;
  std::optional<HistoryCoordinate> from;
  std::vector<HistoryRow> writes;
  std::vector<HistoryCoordinate> deletes;
  bool keys_only = false;
};

struct BatchRequest {
  VaultId vault{};
  BatchMode mode;
  std::vector<PageRequest> pages;
  std::optional<AssetPlaneRequest> assets;
  std::optional<HistoryPlaneRequest> history;
};

// ---- The page side of the answer ----

enum class BatchVerdict : std::uint8_t { Ok, CursorOverAdvanced, ForeignVault, PushWithheld, Refused, WriteRefused };
enum class RefusalReason : std::uint8_t { Equivocation, Gap, Quota, Mismatch, Other };
enum class SnapshotUploadOutcome : std::uint8_t { Ok, Refused };
enum class StoreOutcome : std::uint8_t { Stored, Superseded, Refused };
enum class PartCommitOutcome : std::uint8_t { Committed, MissingParts, HashMismatch, Refused, Superseded, Replayed };

// A page blob on the relay: the protocol's reference, whose `blob` is the relay's seal and
// `total_length` its `total_len`.
using BlobRef = sync_protocol::BlobReference;

struct UploadOutcome {
  enum class Kind : std::uint8_t { Ok, Refused, Straggler };
  Kind kind = Kind::Ok;
  RefusalReason reason = RefusalReason::Other;  // Refused
  std::optional<BlobRef> compaction_ref;        // Straggler
  friend bool operator==(const UploadOutcome&, const UploadOutcome&) = default;
};

struct DescentResult {
  std::map<std::uint64_t, std::vector<Hash>> leaves;
  VersionVector bases;
  friend bool operator==(const DescentResult&, const DescentResult&) = default;
};

struct SummaryEntry {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  Hash digest{};
  friend bool operator==(const SummaryEntry&, const SummaryEntry&) = default;
};
struct Summary {
  std::map<std::uint64_t, SummaryEntry> actors;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct PageResult {
  PageId page{};
  bool report_acked = false;
  std::optional<UploadOutcome> upload;
  std::optional<SnapshotUploadOutcome> snapshot_upload;
  std::optional<StoreOutcome> compaction;
  std::optional<PartCommitOutcome> part_commit;
  std::optional<BlobRef> compaction_ref;
  std::optional<DescentResult> descent;
  std::vector<Envelope> download;
  std::optional<PageCursor> page_cursor;
  VersionVector server_vv;
  Summary summary;
  VersionVector advisory;
  VersionVector prune_floor;
  bool has_snapshot = false;
  std::optional<BlobRef> snapshot_ref;
  std::optional<std::string> sentence;
  friend bool operator==(const PageResult&, const PageResult&) = default;
};

struct ChangedPage {
  PageId page{};
  VersionVector server_vv;
  friend bool operator==(const ChangedPage&, const ChangedPage&) = default;
};

struct SnapshotGaps {
  std::vector<PageId> pages;
  std::optional<PageId> next;
  friend bool operator==(const SnapshotGaps&, const SnapshotGaps&) = default;
};

struct BatchResponse {
  BatchVerdict verdict = BatchVerdict::Ok;
  std::optional<std::uint64_t> through;
  std::optional<std::uint64_t> capture;
  std::optional<Id16> next;
  std::optional<std::uint64_t> registry_seq;
  std::vector<ChangedPage> changed;
  std::vector<PageId> truncated;
  std::vector<PageResult> pages;
  SnapshotGaps snapshot_gaps;
  std::optional<AssetResponse> assets;
  std::optional<HistoryResponse> history;
  std::optional<std::string> sentence;
  friend bool operator==(const BatchResponse&, const BatchResponse&) = default;
};

// One page named in the relay's answer to a posted blob container: the blob's kind and its store
// outcome.
struct BlobStoreEntry {
  BlobKind kind = BlobKind::Snapshot;
  StoreOutcome outcome = StoreOutcome::Refused;
  PageId page{};
  friend bool operator==(const BlobStoreEntry&, const BlobStoreEntry&) = default;
};

// The store's reading of one page result (what its intake takes): the same values, moved over.
sync::PageResult to_store_page_result(PageResult result);

}  // namespace tovel::sync::batch
