#pragma once
// The editor's save that never loses text, and the drafts whose note is gone.
// A commit first puts the text into the note's recovery slot and then tries
// the checked save, all under the file write lock; the answer says whether
// the text reached the note and, when it did not, whether the slot holds it.
// Slots whose note no longer exists under its exact name are listed as
// orphaned drafts and can be written back as new notes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/recovery/context.hpp"
#include "kernel/error/error.hpp"

namespace tovel::recovery {

// Whether the text of a commit that did not reach the note is in the slot.
enum class Durability : std::uint8_t { Slot, None };

struct SnapshotOutcome {
  enum class Kind : std::uint8_t { Committed, Stale, Failed };
  Kind kind = Kind::Committed;
  std::string hash;                     // committed: the note's new content hash
  Durability durability = Durability::None;  // stale and failed
  std::optional<std::uint64_t> disk_hash;    // stale: none when the note is gone
  std::optional<AppError> failure;           // failed
};

struct OrphanedDraft {
  std::string rel_path;
  std::string name;
  friend bool operator==(const OrphanedDraft&, const OrphanedDraft&) = default;
};

// Refusals (unknown vault, poisoned lock, the save target's refusals) are
// errors; a stale note and any other save failure are outcomes. The written
// revision is recorded with `revision_kind` ("save" or "mode-change").
Result<SnapshotOutcome> commit_editor_snapshot(const RecoveryContext& ctx, std::string_view vault_id,
                                               std::string_view rel_path, std::string_view contents,
                                               std::string_view expected_hash, std::string_view revision_kind);

// The slots of a registered vault whose note is missing or present only under
// another spelling, sorted by path bytes. Unreadable entries are skipped.
Result<std::vector<OrphanedDraft>> list_orphaned_drafts(const RecoveryContext& ctx, std::string_view vault_id);

// Creates the note from its slot's text (never over an existing file), then
// clears the slot by the stamp it read.
Result<OrphanedDraft> recover_orphaned_draft(const RecoveryContext& ctx, std::string_view vault_id,
                                             std::string_view rel_path);

}  // namespace tovel::recovery
