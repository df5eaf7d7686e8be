#pragma once
// Revision capture: after every note write, what the note now holds is
// recorded in the vault's history store in one transaction. Unchanged bytes
// cost no record, each distinct text is stored once, and a deleted note's page
// comes back only when the write asserts continuity. Capture never fails its
// caller: failures are logged, counted in the health sidecar and swallowed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "features/history/coordinates.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/types.hpp"

namespace tovel::files {
struct NoteServices;
struct ObservedNote;
}

namespace tovel::history {

// One capture stores at most this many bytes.
inline constexpr std::size_t kCaptureCeiling = 4'194'304;

// The plane and coordinate rules of one capture, chosen before any database work.
struct CapturePlane {
  HistoryPlane plane{};
  std::optional<std::uint64_t> actor;
  int shared = 2;  // 0 pending publication, 2 local only
  std::optional<SealNonce> nonce;  // shared 0 only
};

// Zero plane, no actor, local only when the account store is absent or
// unreadable ("no-coordinate" set); else this device's actor on the vault's
// root, pending publication only for a local write under a real root.
CapturePlane resolve_history_plane(HistoryDb& db, AccountCoordinates* account, std::string_view vault_id,
                                   bool projection);

struct CaptureRequest {
  std::string_view vault_id;
  std::string_view rel_path;
  RevisionKind kind;
  Provenance provenance;
  std::span<const std::uint64_t> actors;
  std::string_view bytes;  // as written; not necessarily UTF-8
};

void capture_history(HistoryDb& db, AccountCoordinates* account, SyncPageRegistry* registry,
                     const CaptureRequest& request);

// Records each note as capture_history would, with kind "external" when its path has a live
// page and "adopted" when not, provenance "observed" and no actors, but all in one transaction
// (one sync for the batch) with their coordinates drawn in one step. A note that fails is
// rolled back alone, logged and skipped; a crash leaves the batch unrecorded, never in part.
void capture_observed_notes(HistoryDb& db, AccountCoordinates* account, SyncPageRegistry* registry,
                            std::string_view vault_id, std::span<const files::ObservedNote> notes);

// Bytes found on a note that history may never have seen (a write cut off before its capture, an
// edit nothing watched): recorded as "external" when a live page holds the path, else "adopted";
// nothing is recorded when the page's newest revision holds them already.
void capture_found_version(HistoryDb& db, AccountCoordinates* account, SyncPageRegistry* registry,
                           std::string_view vault_id, std::string_view rel_path, std::string_view bytes);

// This device's actor, or an empty list when it cannot be read.
std::vector<std::uint64_t> local_save_actors(AccountCoordinates* account);

// What the note-file operations call after a write. `account` and `registry` may be null.
struct HistoryServices {
  std::shared_ptr<HistoryDb> db;
  std::shared_ptr<AccountCoordinates> account;
  std::shared_ptr<SyncPageRegistry> registry;
};
// Fills the files feature's capture and retention slots.
void fill_note_history_services(files::NoteServices& services, const HistoryServices& history);
// Fills the slot the reconcile capture asks whether history already follows a path ("external")
// or not ("adopted").
void fill_page_by_path_slot(files::NoteServices& services, std::shared_ptr<HistoryDb> db);

}  // namespace tovel::history
