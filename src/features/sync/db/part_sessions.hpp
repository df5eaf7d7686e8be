#pragma once
// Staged part sessions: the sealed artifact of a page upload that goes to the relay in parts, kept
// one row per page and kind while its session stands. A resumed upload sends these very bytes under
// the stored token and nonce; sealing again would orphan every part the relay already holds.
// The rows are written when a session opens; here they are listed, read, flagged and dropped.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/sync_protocol/blobs.hpp"
#include "components/sync_protocol/ids.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/db/types.hpp"

namespace tovel::sync {

// Stored as its text ("snapshot", "compaction"); a reader maps the text back by exact comparison.
using sync_protocol::BlobKind;

struct StagedPartSession {
  PageId page{};
  BlobKind kind = BlobKind::Snapshot;
  std::string token;
  sync_protocol::Hash sha256{};
  sync_protocol::Nonce nonce{};
  Bytes ciphertext;
  std::optional<VersionVector> cut;
  std::optional<VersionVector> floor;
  std::optional<Bytes> state;  // a compaction's engine state at the cut, opaque here
  bool covered = false;        // the parts have covered the whole artifact at least once
  friend bool operator==(const StagedPartSession&, const StagedPartSession&) = default;
};

// Every staged session, by page bytes and then by label text (a page's compaction before its
// snapshot). The first bad row fails the whole list.
Result<std::vector<std::pair<PageId, BlobKind>>> part_session_pages(SyncDb& db, std::string_view vault);
// None when the page has no session of that kind.
Result<std::optional<StagedPartSession>> part_session(SyncDb& db, std::string_view vault, const PageId& page,
                                                      BlobKind kind);
// The page's compaction session's cut: none for no session or a NULL cut.
Result<std::optional<VersionVector>> part_session_cut(SyncDb& db, std::string_view vault, const PageId& page);
// The checkpoint a page's compaction session installs once the relay commits it; none without a
// session. A session missing its cut, floor or state cannot be finished on this device: `Sync`
// "note PageId([...]) has an unfinished clean-up that is missing data, so it can't be finished on
// this device", the row left in place.
Result<std::optional<GcState>> part_session_checkpoint(SyncDb& db, std::string_view vault, const PageId& page);
// The row of a freshly opened session, in one statement: a row already there for the page and kind
// has every column replaced and `covered` set back to 0. `cut` and `floor` come already encoded.
Result<void> put_part_session(SyncDb& db, std::string_view vault, const PageId& page, BlobKind kind,
                              std::string_view token, const sync_protocol::Hash& sha256,
                              const sync_protocol::Nonce& nonce, sync_protocol::ByteView ciphertext,
                              const std::optional<Bytes>& cut, const std::optional<Bytes>& floor,
                              const std::optional<Bytes>& state);
// A missing row is no error.
Result<void> drop_part_session(SyncDb& db, std::string_view vault, const PageId& page, BlobKind kind);
// A missing row is no error, and none is created.
Result<void> set_part_session_covered(SyncDb& db, std::string_view vault, const PageId& page, BlobKind kind,
                                      bool covered);

}  // namespace tovel::sync
