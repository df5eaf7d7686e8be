/*
 * Gives a path to the page whose register won it, without losing the bytes of either page.
 * Displacing::one works in two stages: it publishes the occupant's and the winner's bytes without
 * the write lock, then takes the lock, checks that the winner's former file is unchanged and calls
 * rebind. The optional Preserved links the stages: it carries the hash to check and, when empty,
 * tells rebind to leave the former file alone. Registry frames minted on the way go out through
 * the caller's journaled list.
 */
#include "features/sync/drive/late_effects/displacements.hpp"

#include <optional>
#include <string>

#include "components/sync_mappings/mapping.hpp"
#include "components/sync_protocol/registry.hpp"
#include "features/files/trash.hpp"
#include "features/recovery/follow.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/projection.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/mapping/conflict_names.hpp"
#include "features/sync/drive/registry/minting.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::late_effects";

constexpr PhaseSentences kSentences{"round-scoped failure in a displacement effect; aborting the round",
                                    "displacement effect failed; continuing", "path"};

// The winner's bytes at its former path as they were published.
struct Preserved {
  std::filesystem::path file;
  std::uint64_t hash = 0;
};

// Lives for one pass and holds references to the scope, the journaled list and the accumulator.
// scope.files must not be null, since the constructor dereferences it.
class Displacing {
 public:
  Displacing(LateEffectsScope& scope, std::uint64_t registry_at, std::vector<std::uint64_t>& journaled,
             LateEffects& accumulator)
      : s_(scope), files_(*scope.files), at_(registry_at), journaled_(journaled), accumulator_(accumulator) {}

  // Nothing is rebound until both publications have gone through, so an error in this stage leaves
  // the registers as they were. The file at the contested path is only read in this class; what
  // changes there is which page the path belongs to.
  Result<void> one(const Displacement& d) {
    const PageRegister& w = d.winner;
    const std::string& p = w.path;
    auto file = resolve_vault_path(files_.vault_root, p);
    if (!file) return std::unexpected(std::move(file.error()));
    auto question = pending_identity(s_.db, s_.local_id, p);
    if (!question) return std::unexpected(std::move(question.error()));
    // An open identity question at the contested path holds back the whole displacement, while one
    // at the former path only keeps the winner's file from being published and trashed.
    if (*question) return {};

    auto occupant = read_file_if_present(*file);
    if (!occupant) return std::unexpected(std::move(occupant.error()));
    if (*occupant) {
      auto mapping = s_.db.load_page_mapping(s_.local_id, d.occupant);
      if (!mapping) return std::unexpected(std::move(mapping.error()));
      // An occupant without a mapping is not published, but the displacement still goes ahead, as
      // it does when no file is there.
      if (*mapping) {
        if (auto r = publish_file_bytes(s_, d.occupant, p, **occupant, at_, accumulator_); !r) return r;
      }
    }

    // Looked up before the rebind, which changes the winner's path and would hide where its file
    // still lies.
    auto former_path = path_for_page(s_.db, s_.local_id, w.page);
    if (!former_path) return std::unexpected(std::move(former_path.error()));
    std::optional<std::string> former;
    // A winner known at a.md that won b.md has a.md as its former path. If it is already known at
    // b.md, former stays empty, so the file at the contested path can't be taken for a leftover
    // and trashed.
    if (*former_path && **former_path != p) former = **former_path;
    std::optional<std::filesystem::path> former_file;
    if (former) {
      auto resolved = resolve_vault_path(files_.vault_root, *former);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      former_file = std::move(*resolved);
    }
    auto preserved = preserve_winner(w.page, former, former_file);
    if (!preserved) return std::unexpected(std::move(preserved.error()));

    auto guard = files_.write_lock.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (*preserved) {
      auto again = read_file_if_present((*preserved)->file);
      if (!again) return std::unexpected(std::move(again.error()));
      // A save may have landed during the push. Trashing the file now would drop bytes that were
      // never published, so the rebind is withheld too and the register keeps pointing at the
      // former path.
      if (!*again || content_hash(**again) != (*preserved)->hash) {
        log::info(kTarget,
                  "the displaced winner's file changed while its bytes were published; rebind and disposal both "
                  "withheld for the next round",
                  {{"path", p}});
        return {};
      }
    }
    return rebind(d, former, *preserved);
  }

 private:
  // Publishes the winner's bytes at its former path unless that path waits for an identity ruling,
  // the winner waits for an adoption decision or has never synced content.
  Result<std::optional<Preserved>> preserve_winner(const PageId& page, const std::optional<std::string>& former,
                                                   const std::optional<std::filesystem::path>& former_file) {
    using Answer = std::optional<Preserved>;
    // An empty answer is not an error: the rebind still happens, but the former file stays on
    // disk.
    if (!former) return Answer();
    auto question = pending_identity(s_.db, s_.local_id, *former);
    if (!question) return std::unexpected(std::move(question.error()));
    if (*question) return Answer();
    auto adopted = adopted_hash(s_.db, s_.local_id, page);
    if (!adopted) return std::unexpected(std::move(adopted.error()));
    if (*adopted) return Answer();
    auto mapping = s_.db.load_page_mapping(s_.local_id, page);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    if (!*mapping) return Answer();
    auto bytes = read_file_if_present(*former_file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return Answer();
    // Hashes the same bytes that are published next, so the check under the lock compares the file
    // with what was sent.
    const std::uint64_t hash = content_hash(**bytes);
    if (auto r = publish_file_bytes(s_, page, *former, **bytes, at_, accumulator_); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return Answer(Preserved{*former_file, hash});
  }

  // Under the write lock: the occupant's fate, the rebind in one transaction, then the former
  // file's disposal.
  Result<void> rebind(const Displacement& d, const std::optional<std::string>& former,
                      const std::optional<Preserved>& preserved) {
    const PageRegister& w = d.winner;
    const std::string& p = w.path;
    auto held = page_register(s_.db, s_.local_id, p);
    if (!held) return std::unexpected(std::move(held.error()));
    MintContext minting = mint_context(s_.registry, s_.key);
    std::optional<RegistryFrameRecord> minted;
    std::optional<RegisterProposal> copy;
    // Stays true unless a conflict copy is drafted. The history at the path is therefore retired
    // when the occupant was deleted, and also when the stored register is missing or names another
    // page.
    bool retire = true;
    // The register is read again here, under the lock. The occupant is minted and copied only if
    // it still holds the path.
    if (*held && (*held)->page == d.occupant) {
      auto frame = mint_register_frame(minting, **held, s_.random);
      if (!frame) return std::unexpected(std::move(frame.error()));
      // Minting may yield no frame; the seq check applies when there is one. A failed check
      // returns before the recovery slots and the registers are touched below.
      if (*frame) {
        if (auto next = check_forest_next(s_.registry, s_.actor, (**frame).envelope.seq); !next) return next;
      }
      minted = std::move(*frame);
      // A deleted occupant needs no copy, and a page can't be in conflict with itself.
      if (!(*held)->deleted && d.occupant != w.page) {
        auto draft = conflict_copy_register_proposal(s_.db, s_.local_id, p, **held, w.page, s_.actor,
                                                     unix_now_ms(s_.db.clock()), choose_conflict_copy_path);
        if (!draft) return std::unexpected(std::move(draft.error()));
        copy = std::move(*draft);
        retire = false;
      }
    }
    // The occupant's slot must leave the path before the winner's slot moves in further down; in
    // the reverse order both would meet at the same path.
    if (copy) recovery::move_recovery_slot(files_.history, files_.slots, s_.local_id, p, copy->path, {});
    if (retire) {
      recovery::retire_history_after_delete(files_.history, files_.slots, s_.local_id, p,
                                            recovery::DeleteOrigin::Observed);
    }
    std::optional<RegisterMove> move;
    // The former file is trashed further down instead of being moved to the new path, so the move
    // is recorded with no file effect.
    if (former) move = RegisterMove{*former, RegisterMove::Mark::NoFileEffect, {}};
    const Bytes bytes = sync_protocol::encode_page_register(w);
    // The winner's register, its move, the minted frame and the occupant's copy go in together, so
    // a failure can't leave the path rebound with the occupant unrecorded.
    if (auto r = apply_register_write(s_.db, s_.local_id, p, w.page, bytes, move, frame_row(minted), copy); !r) {
      return r;
    }
    // Handed over only after the store has accepted the write; an error above returns before the
    // frame joins the minting context.
    push_minted_frame(minting, std::move(minted));
    // A separate collector, so that the seqs of these frames are added to the journaled list and
    // not to the pass's accumulator.
    LateEffects taken;
    if (auto r = take_minted_frames(s_.registry, minting, taken); !r) return r;
    journaled_.insert(journaled_.end(), taken.journaled.begin(), taken.journaled.end());
    if (former) recovery::move_recovery_slot(files_.history, files_.slots, s_.local_id, *former, p, {});
    // Both are needed: a former path alone moves the recovery slot, but a file that wasn't
    // published must not be trashed.
    if (former && preserved) {
      auto trashed = files::move_to_trash(preserved->file);
      s_.db.exhaustion().note_store_result(trashed, s_.local_id);
      if (!trashed) return trashed;
      if (auto r = s_.state.record_written_path(s_.local_id, *former); !r) return r;
      if (auto r = s_.state.record_removed_path(s_.local_id, *former); !r) return r;
    }
    log::info(kTarget, "different-page displacement: occupant preserved to op history, path rebound",
              {{"path", p},
               {"conflict", copy ? std::string_view(copy->path) : std::string_view("none")},
               {"moved_from", former ? std::string_view(*former) : std::string_view("none")},
               {"disposed", preserved.has_value()}});
    return {};
  }

  LateEffectsScope& s_;
  const LateEffectFiles& files_;
  std::uint64_t at_;
  std::vector<std::uint64_t>& journaled_;
  LateEffects& accumulator_;
};

}  // namespace

Result<void> apply_displacements(LateEffectsScope& scope, const std::vector<Displacement>& displacements,
                                 std::uint64_t registry_at, std::vector<std::uint64_t>& journaled,
                                 LateEffects& accumulator) {
  // Tested before Displacing is built, because its constructor dereferences the pointer.
  if (scope.files == nullptr) return {};
  Displacing displacing(scope, registry_at, journaled, accumulator);
  for (const Displacement& d : displacements) {
    auto done = displacing.one(d);
    if (done) continue;
    // A success here means the failure was taken in and the next displacement may run; an error
    // ends the pass with the remaining ones untouched.
    if (auto r = phase_item_failed(kSentences, d.winner.path, d.winner.path, done.error(), scope.failures); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace tovel::sync
