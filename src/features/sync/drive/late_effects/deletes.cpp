/*
 * Turns stored page tombstones into effects on the vault's files. The whole register table is read
 * into memory first, then each row is decoded and the deleted ones go to PeerDeletes::one, which
 * picks a handler by whether the file is present, who wrote the tombstone and how far the page has
 * synced. Files are first read without the write lock, so each handler takes the lock and looks at
 * the file again before it changes history, a register or the file. An item's error goes to
 * phase_item_failed, whose answer decides whether the loop goes on.
 */
#include "features/sync/drive/late_effects/deletes.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "components/sync_mappings/mapping.hpp"
#include "components/sync_protocol/registry.hpp"
#include "features/files/trash.hpp"
#include "features/recovery/follow.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/projection.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {
namespace {

using detail::bound;
using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::late_effects";

constexpr PhaseSentences kSentences{"round-scoped failure in a delete effect; aborting the round",
                                    "delete effect failed; continuing", "path"};

struct StoredRegister {
  std::string path;
  Bytes blob;
};

// Rows are collected before any is acted on, so the register writes made by the handlers come
// after this read and can't disturb the list being walked. A step or column error drops the rows
// gathered so far and fails the whole listing.
Result<std::vector<StoredRegister>> list_registers(SyncDb& db, std::string_view vault) {
  using Answer = std::vector<StoredRegister>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT path, blob FROM sync_page_registers ORDER BY path", {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    Answer rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Answer>(std::move(row.error()));
      if (!*row) return rows;
      auto path = stmt->column_text_strict(0);
      if (!path) return fail<Answer>(std::move(path.error()));
      auto bytes = stmt->column_blob_strict(1);
      if (!bytes) return fail<Answer>(std::move(bytes.error()));
      rows.push_back(StoredRegister{std::move(*path), std::move(*bytes)});
    }
  });
}

// An existence test that cannot be made answers "not there": the item then ends quietly.
bool file_exists(const std::filesystem::path& file) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a link whose target is missing still counts as
  // present.
  const auto status = std::filesystem::symlink_status(file, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

// Keeps references to the scope, its files and the accumulator, so it must not outlive them. The
// constructor dereferences scope.files, which must not be null.
class PeerDeletes {
 public:
  PeerDeletes(LateEffectsScope& scope, std::uint64_t registry_at, LateEffects& accumulator)
      : s_(scope), files_(*scope.files), at_(registry_at), accumulator_(accumulator) {}

  // The order of the tests matters: an absent file needs no ruling, and an open identity question
  // stops everything that would touch a present one. Success may also mean that nothing was done;
  // the tombstone then stays stored and a later pass meets it again.
  Result<void> one(const PageRegister& t) {
    const std::string& p = t.path;
    auto file = resolve_vault_path(files_.vault_root, p);
    if (!file) return std::unexpected(std::move(file.error()));
    auto bytes = read_file_if_present(*file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return gone(*file, p);
    auto question = pending_identity(s_.db, s_.local_id, p);
    if (!question) return std::unexpected(std::move(question.error()));
    if (*question) return {};
    // Settled before the mapping and the page are loaded, because reviving the register publishes
    // no bytes and needs neither.
    if (t.actor == s_.actor) return resurrect_self(*file, p);

    auto mapping = s_.db.load_page_mapping(s_.local_id, t.page);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    // A page with no mapping is left alone: its file and its tombstone both stay.
    if (!*mapping) return {};
    auto state = load_resident_page(s_.pages, s_.db, s_.local_id, t.page, PageRestore{s_.vault, s_.actor, s_.key});
    if (!state) return std::unexpected(std::move(state.error()));
    // With through at 7, a next_seq of 8 gives 8 > 8, false, so nothing is outstanding and the
    // delete may proceed. A next_seq of 9 means seq 8 was used but lies beyond through, so the
    // local edits win.
    if ((*state)->next_seq > (*state)->through + 1) return keep_unsynced(*file, p);
    return publish_then_trash(t, *file, **bytes);
  }

 private:
  // The absence was seen without the lock, and a save may have put the file back since. History is
  // retired only if the file is still missing now.
  Result<void> gone(const std::filesystem::path& file, const std::string& p) {
    auto guard = files_.write_lock.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!file_exists(file)) {
      recovery::retire_history_after_delete(files_.history, files_.slots, s_.local_id, p,
                                            recovery::DeleteOrigin::Observed);
    }
    return {};
  }

  // If the file vanished before the lock was taken, the tombstone is right after all and stays; a
  // later pass then finds the file gone.
  Result<void> resurrect_self(const std::filesystem::path& file, const std::string& p) {
    auto guard = files_.write_lock.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!file_exists(file)) return {};
    auto wrote = resurrect_page_register(s_.db, s_.local_id, s_.actor, p, unix_now_ms(s_.db.clock()));
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    log::info(kTarget, "self-tombstone contradicted by a present file; page resurrected, not trashed", {{"path", p}});
    return {};
  }

  // Revives the register as resurrect_self does, but also adds a notice for the path, since here
  // another device's delete is being overruled.
  Result<void> keep_unsynced(const std::filesystem::path& file, const std::string& p) {
    auto guard = files_.write_lock.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!file_exists(file)) return {};
    auto wrote = resurrect_page_register(s_.db, s_.local_id, s_.actor, p, unix_now_ms(s_.db.clock()));
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    if (auto r = s_.state.add_notice(s_.local_id, SyncNotice{p, 0}); !r) return r;
    log::info(kTarget, "peer delete lost to unsynced local edits; page kept, not trashed", {{"path", p}});
    return {};
  }

  // The bytes go up as the page's last edit first, without the lock (the push talks to the
  // relay); the hash comparison under the lock then makes sure the bytes trashed are those.
  Result<void> publish_then_trash(const PageRegister& t, const std::filesystem::path& file, const std::string& bytes) {
    const std::string& p = t.path;
    // Taken from the very bytes handed to the push, so the later comparison is against what was
    // published and not against a newer read.
    const std::uint64_t hash = content_hash(bytes);
    if (auto r = publish_file_bytes(s_, t.page, p, bytes, at_, accumulator_); !r) return r;
    auto guard = files_.write_lock.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto again = read_file_if_present(file);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!*again || content_hash(**again) != hash) {
      log::info(kTarget, "the file changed while the peer delete was published; not trashed, left for the next round "
                         "to re-ingest",
                {{"path", p}});
      return {};
    }
    auto trashed = files::move_to_trash(file);
    // The result is noted before it is tested, so success and failure both reach the exhaustion
    // tracker.
    s_.db.exhaustion().note_store_result(trashed, s_.local_id);
    if (!trashed) return trashed;
    // Retired after the trash move has succeeded; a failed move returns above with the history
    // still in place.
    recovery::retire_history_after_delete(files_.history, files_.slots, s_.local_id, p,
                                          recovery::DeleteOrigin::Observed);
    if (auto r = s_.state.record_written_path(s_.local_id, p); !r) return r;
    if (auto r = s_.state.record_removed_path(s_.local_id, p); !r) return r;
    log::info(kTarget, "peer delete applied; file moved to the trash", {{"path", p}});
    return {};
  }

  LateEffectsScope& s_;
  const LateEffectFiles& files_;
  std::uint64_t at_;
  LateEffects& accumulator_;
};

}  // namespace

Result<bool> resurrect_page_register(SyncDb& db, std::string_view local_id, std::uint64_t actor, std::string_view path,
                                     std::uint64_t now_ms) {
  auto held = page_register(db, local_id, path);
  if (!held) return std::unexpected(std::move(held.error()));
  // Checked against the register stored now, not the one the caller decoded earlier, so a register
  // revived in the meantime isn't written again.
  if (!*held || !(*held)->deleted) return false;
  auto wrote = write_page_register(db, local_id, actor, **held, path, false, now_ms);
  if (!wrote) return std::unexpected(std::move(wrote.error()));
  return true;
}

Result<void> apply_peer_deletes(LateEffectsScope& scope, std::uint64_t registry_at, LateEffects& accumulator) {
  // Must come before PeerDeletes is built, as its constructor dereferences the pointer.
  if (scope.files == nullptr) return {};
  auto rows = list_registers(scope.db, scope.local_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  PeerDeletes deletes(scope, registry_at, accumulator);
  for (const StoredRegister& row : *rows) {
    auto reg = sync_protocol::decode_page_register(row.blob);
    if (!reg) {
      return std::unexpected(
          AppError::sync(fmt::format("corrupt local register for {}: {}", row.path, reg.error().message())));
    }
    if (!reg->deleted) continue;
    auto done = deletes.one(*reg);
    if (done) continue;
    // Reported under the row's path, while the handlers work on the path inside the decoded
    // register.
    if (auto r = phase_item_failed(kSentences, row.path, row.path, done.error(), scope.failures); !r) return r;
  }
  return {};
}

}  // namespace tovel::sync
