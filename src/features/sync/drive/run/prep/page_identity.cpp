// A page's identity on this device is its registry row and its register. A missing register is
// written afresh; a tombstone at a path where a file stands again needs a ruling: the deleted
// document come back, another document, or a file to trash.
#include <array>

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "features/files/trash.hpp"
#include "features/recovery/follow.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/run/legs_in/registration.hpp"
#include "features/sync/drive/history_lane/pages.hpp"
#include "features/sync/drive/run/prep/identity_mark.hpp"
#include "features/sync/drive/run/prep/page_identity.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync::prep {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::run::prep";
constexpr std::string_view kRegisterSql = "SELECT blob FROM sync_page_registers WHERE path = ?1";

template <class T = void>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// One tombstoned path where a file stands again, with a method for each outcome. It holds only
// references, so it must not outlive check_path_reuse, which keeps the file lock while these
// methods run.
struct Reuse {
  PrepRun& run;
  const std::string& path;
  const std::filesystem::path& file;
  const PageRegister& tombstone;

  std::string page_hex() const { return sync_protocol::encode_hex16(tombstone.page); }

  // The file moves first, so a failed move leaves the question and its ruling in place for another
  // try. The register needs no write, because the tombstone already says the page is deleted. If a
  // later step fails, the next check finds no file and clears the question itself.
  Result<void> trash() {
    auto trashed = files::move_to_trash(file);
    if (!trashed) {
      // A full disk that keeps the file from the trash is the bookkeeping's to know.
      if (run.context.inputs.exhaustion != nullptr) run.context.inputs.exhaustion->note_store_result(trashed);
      return trashed;
    }
    run.retire_history(path, true);
    if (auto r = run.record_written_and_removed(path); !r) return r;
    if (auto r = clear_pending_identity(run.db(), run.local(), path); !r) return r;
    log::info(kTarget, "a reused tombstoned path was ruled deleted; the file is trashed and the tombstone stands",
              {{"local_id", run.local()}, {"arm", "delete"}, {"page", page_hex()}, {"path", path}});
    return {};
  }

  // Gives the path a new page: a random id in a register built from the tombstone's clock. The old
  // page's id appears afterwards only in the log line.
  Result<void> release() {
    PageId fresh{};
    if (auto r = sync_protocol::os_random_bytes().fill(fresh); !r) return fail(AppError::sync(r.error().message()));
    auto proposal = build_page_register(tombstone.clock, run.context.device_actor, fresh, path, run.now_ms());
    if (!proposal) return fail(std::move(proposal.error()));
    if (auto r = settle_identity_question(run.db(), run.local(), path, *proposal, true); !r) return fail(std::move(r.error()));
    // Added only once the store has taken the new register, so a failed settlement leaves no
    // unknown id in the round's state.
    run.state.registered_pages.insert(fresh);
    log::info(kTarget, "a reused tombstoned path holds a different document; the path is released and mints a fresh identity",
              {{"local_id", run.local()}, {"arm", "different"}, {"page", sync_protocol::encode_hex16(fresh)},
               {"retired", page_hex()}, {"path", path}});
    return {};
  }

  // Builds on the tombstone itself instead of drawing a new page id, which is why nothing is added
  // to registered_pages here.
  Result<void> resurrect() {
    const RegisterProposal proposal = new_page_register(run.context.device_actor, tombstone, path, false, run.now_ms());
    if (auto r = settle_identity_question(run.db(), run.local(), path, proposal, false); !r) return fail(std::move(r.error()));
    log::info(kTarget, "a reused tombstoned path holds the same document; the page is resurrected",
              {{"local_id", run.local()}, {"arm", "same"}, {"page", page_hex()}, {"path", path}});
    return {};
  }

  // Carries out the user's "same" ruling. History is bound back to the path before the register is
  // settled, because settling comes last and a failure before it leaves the ruling stored for the
  // next round.
  Result<void> same() {
    if (history::HistoryDb* history = run.context.inputs.history) {
      if (auto r = rebind_history_for_ruling(*history, run.local(), path); !r) {
        log::warn(kTarget, "the history re-bind for an identity ruling failed; the ruling stands and retries",
                  {{"local_id", run.local()}, {"path", path}, {"error", r.error().message()}});
        // Returning success keeps this out of the page failures; the path is merely held back, and
        // the ruling is found again next time.
        run.held_back.insert(path);
        return {};
      }
    }
    return resurrect();
  }

  // Without a ruling from the user, the history mark is compared with the file's bytes and may
  // decide alone. An ambiguous mark, or a round without history, leads to the question.
  Result<void> unruled(std::string_view bytes) {
    if (history::HistoryDb* history = run.context.inputs.history) {
      switch (history_lane::read_identity_mark(*history, run.local(), path, bytes)) {
        case history_lane::PathReuseVerdict::SameDocument: return resurrect();
        case history_lane::PathReuseVerdict::DifferentDocument: return release();
        case history_lane::PathReuseVerdict::Ambiguous: break;
      }
    }
    // The path is held back only after the question is stored; if storing fails, the error becomes
    // the page's failure instead.
    if (auto r = ask_identity_question(run.db(), run.local(), path, tombstone.page); !r) return r;
    run.held_back.insert(path);
    log::info(kTarget, "a reused tombstoned path cannot be adjudicated; the tombstone stands and the question awaits the user",
              {{"local_id", run.local()}, {"arm", "unruled"}, {"page", page_hex()}, {"path", path}});
    return {};
  }
};

// Decides what becomes of a file standing at a tombstoned path: a stored ruling is carried out,
// otherwise unruled() tries to settle it from history.
Result<void> check_path_reuse(PrepRun& run, const std::string& path, const std::filesystem::path& file,
                              const PageRegister& tombstone) {
  // Held until return, so that other holders of this lock cannot change the file between reading
  // its bytes and acting on them.
  auto guard = run.lock_files();
  if (!guard) return fail(std::move(guard.error()));
  auto bytes = read_file_if_present(file);
  if (!bytes) return fail(std::move(bytes.error()));
  // The file went away without a ruling, so its history is retired as an observed delete, unlike
  // in trash(), where the program itself removes it.
  if (!*bytes) {
    // The tombstone stands and nothing is left to ask about.
    run.retire_history(path, false);
    return clear_pending_identity(run.db(), run.local(), path);
  }
  auto question = pending_identity(run.db(), run.local(), path);
  if (!question) return fail(std::move(question.error()));
  Reuse reuse{run, path, file, tombstone};
  // No question and a question still unanswered both give an empty ruling, so an open question is
  // tried against the history mark again on each check.
  const auto ruling = *question ? (*question)->ruling : std::nullopt;
  if (!ruling) return reuse.unruled(**bytes);
  switch (*ruling) {
    case IdentityRuling::Delete: return reuse.trash();
    case IdentityRuling::New: return reuse.release();
    case IdentityRuling::Same: return reuse.same();
  }
  return reuse.unruled(**bytes);
}

}  // namespace

Result<FileWriteLock::Guard> PrepRun::lock_files() const {
  if (context.inputs.write_lock == nullptr) return fail<FileWriteLock::Guard>(AppError::sync("this round has no file write lock"));
  return context.inputs.write_lock->lock();
}

void PrepRun::retire_history(std::string_view path, bool in_app) const {
  recovery::retire_history_after_delete(context.inputs.history, hooks.recovery, local(), path,
                                        in_app ? recovery::DeleteOrigin::InApp : recovery::DeleteOrigin::Observed);
}

Result<void> PrepRun::record_written_and_removed(std::string_view path) const {
  if (auto r = context.state().record_written_path(local(), std::string(path)); !r) return r;
  return context.state().record_removed_path(local(), std::string(path));
}

Result<PageRegister> decode_local_register(std::string_view path, std::span<const std::uint8_t> bytes) {
  auto reg = sync_protocol::decode_page_register(bytes);
  if (!reg) return fail<PageRegister>(AppError::sync("corrupt local register for " + std::string(path) + ": " + reg.error().message()));
  return std::move(*reg);
}

// Reads the register of a page and acts only when it is missing or a tombstone; a live one ends
// the check. A path without a page id is nothing to do, not an error.
Result<void> check_registered_page(PrepRun& run, const std::string& path) {
  auto file = resolve_vault_path(run.context.inputs.vault_folder, path);
  if (!file) return fail(std::move(file.error()));
  auto page = page_id_for_path(run.db(), run.local(), path);
  if (!page) return fail(std::move(page.error()));
  if (!*page) return {};
  auto found = run.db().query_blob_by_path(run.local(), kRegisterSql, path);
  if (!found) return fail(std::move(found.error()));
  // The page keeps the id its registry row already has; only the register is written again, and
  // the id then counts as registered in this round.
  if (!*found) {
    if (auto r = write_fresh_page_register(run.db(), run.local(), path, run.context.device_actor, **page, run.now_ms()); !r) {
      return r;
    }
    run.state.registered_pages.insert(**page);
    return {};
  }
  auto again = run.db().query_blob_by_path(run.local(), kRegisterSql, path);
  if (!again) return fail(std::move(again.error()));
  if (!*again) return {};
  // A register that does not decode is returned as an error and never overwritten, so the page
  // fails visibly.
  auto reg = decode_local_register(path, **again);
  if (!reg) return fail(std::move(reg.error()));
  if (!reg->deleted) return {};
  return check_path_reuse(run, path, *file, *reg);
}

// A filter only: it changes nothing, and check_registered_page reads everything again before it
// acts. For a live page, a path without a page and a tombstone the answer is {false, false, true}.
std::vector<bool> pages_needing_check(PrepRun& run, std::span<const std::string> paths) {
  // Starting from true makes each early `continue` after a failed read err towards the full check,
  // which then reports the error for that page.
  std::vector<bool> needs(paths.size(), true);
  (void)run.db().read_batch(run.local(), [&]() -> Result<void> {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i];
      if (!resolve_vault_path(run.context.inputs.vault_folder, path)) continue;
      auto page = page_id_for_path(run.db(), run.local(), path);
      if (!page) continue;
      if (!*page) {
        needs[i] = false;
        continue;
      }
      auto found = run.db().query_blob_by_path(run.local(), kRegisterSql, path);
      // A missing register keeps its true, since the full check has to write one.
      if (!found || !*found) continue;
      auto reg = sync_protocol::decode_page_register(**found);
      needs[i] = !reg || reg->deleted;
    }
    return {};
  });
  return needs;
}

}  // namespace tovel::sync::prep
