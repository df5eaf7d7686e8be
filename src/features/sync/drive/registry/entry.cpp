/*
 * Settles one incoming register against the stored ones and writes the outcome in one transaction.
 * `apply_registry_entry` screens the entry and loads the registers at its path and at its page's
 * current path into a `Handling`; `decide_and_write` then turns their comparison into a write, a
 * refusal or a displacement. No file is moved here: such work is queued in `LateEffects`. When a
 * stored register is pushed aside, a frame is minted for it first, the rows are committed next,
 * and the frame then goes to the minting context, which is drained into the state last.
 */
#include "features/sync/drive/registry/entry.hpp"

#include "components/sync_mappings/mapping.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/mapping/conflict_names.hpp"
#include "features/sync/drive/registry/minting.hpp"
#include "features/sync/drive/registry/paths.hpp"
#include "kernel/error/debug_quote.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {
namespace {

// Check means E won every comparison made but the occupant of its path must still be looked at; it
// ends as a displacement or as Apply.
enum class Decision : std::uint8_t { Apply, Lost, Check, PathLost };

// E must beat each register present. Where clocks decide, E at 7 with `at` 5 and `cur` 9 is Lost,
// since the page has already moved on; with `at` 9 and `cur` 5 it is PathLost, since E is still
// news for its page though the path belongs to another register.
Decision decide(const PageRegister& e, const std::optional<PageRegister>& at, const std::optional<PageRegister>& cur) {
  const bool beats_cur = cur && register_beats(e, *cur);
  if (!at) return !cur || beats_cur ? Decision::Apply : Decision::Lost;
  const bool beats_at = register_beats(e, *at);
  if (!cur) return beats_at ? Decision::Check : Decision::Lost;
  if (beats_at) return beats_cur ? Decision::Check : Decision::Lost;
  return beats_cur ? Decision::PathLost : Decision::Lost;
}

// Takes the content mark of the file while it still stands at `from`. A file that yields no mark
// goes in as Unmarked rather than failing the entry.
RegisterMove move_from(const RegistryState& state, const std::string& from) {
  RegisterMove move{from, RegisterMove::Mark::Unmarked, {}};
  if (auto mark = file_content_mark(state.vault_root, from)) {
    move.mark = RegisterMove::Mark::Marked;
    move.content = *mark;
  }
  return move;
}

// Everything one entry's handling reads and mints.
struct Handling {
  RegistryState& state;
  SyncDb& db;
  std::string_view vault;
  RandomBytes& random;
  MintContext minting;
  const PageRegister& e;
  // The register at E's path, whichever page it belongs to, E's own included.
  std::optional<PageRegister> at;
  std::optional<std::string> cur_path;
  // Stays empty when the page already stands at E's path, because `at` covers that case; so `cur`
  // implies `cur_path`, but not the reverse.
  std::optional<PageRegister> cur;

  std::uint64_t now() const { return unix_now_ms(db.clock()); }

  // A frame minted here takes seq next_seq, which must be the next of this device's forest tree;
  // refused before the transaction so that taking it in afterwards cannot fail.
  Result<std::optional<RegistryFrameRecord>> mint(const PageRegister& reg) {
    auto minted = mint_register_frame(minting, reg, random);
    if (!minted || !*minted) return minted;
    // Each handling mints at most one frame, so comparing with the forest as it stands is enough;
    // a second mint would be compared with a forest still lacking the first.
    if (auto next = check_forest_next(state, state.actor, (*minted)->envelope.seq); !next) {
      return std::unexpected(std::move(next.error()));
    }
    return minted;
  }

  // Writes E at its path; the occupant, when another page's, moves to a copy named after it.
  Result<std::optional<std::string>> apply() {
    std::optional<RegisterMove> move;
    if (cur_path && *cur_path != e.path) move = move_from(state, *cur_path);
    std::optional<RegisterProposal> occupant;
    std::optional<RegistryFrameRecord> minted;
    // The page's own register is simply overwritten. Another page's is about to lose this path, so
    // it is minted whether live or deleted, but just a live one gets a conflict copy.
    if (at && at->page != e.page) {
      if (!at->deleted) {
        auto draft = conflict_copy_register_proposal(db, vault, e.path, *at, e.page, state.actor, now(),
                                                     choose_conflict_copy_path);
        if (!draft) return std::unexpected(std::move(draft.error()));
        occupant = std::move(*draft);
      }
      auto frame = mint(*at);
      if (!frame) return std::unexpected(std::move(frame.error()));
      minted = std::move(*frame);
    }
    const Bytes bytes = sync_protocol::encode_page_register(e);
    if (auto r = apply_register_write(db, vault, e.path, e.page, bytes, move, frame_row(minted), occupant); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Reached once the rows are written; on an error above, the frame never enters the context and
    // so cannot join the state.
    push_minted_frame(minting, std::move(minted));
    if (move) return std::optional<std::string>(move->from_path);
    return std::optional<std::string>();
  }

  // E lost its path to a newer register but is newer than the page's own local one.
  Result<void> path_lost(LateEffects& effects) {
    // PathLost arises just when `at` and `cur` are both set, which also means `cur_path` is, so
    // all three are dereferenced untested.
    auto minted = mint(*cur);
    if (!minted) return std::unexpected(std::move(minted.error()));
    if (e.deleted) {
      // The page is gone everywhere that matters: its rows leave the registry, its file stays.
      if (auto r = remove_page_register(db, vault, *cur_path, frame_row(*minted)); !r) return r;
      push_minted_frame(minting, std::move(*minted));
      return {};
    }
    PageRegister base = e;
    // Keeps the copy's starting clock from falling below either E's or that of the local register
    // it replaces.
    base.clock = std::max(e.clock, cur->clock);
    auto draft = conflict_copy_register_proposal(db, vault, e.path, base, at->page, state.actor, now(),
                                                 choose_conflict_copy_path);
    if (!draft) return std::unexpected(std::move(draft.error()));
    // The walk hands back the page's own copy when it already stands there: nothing to move then.
    std::optional<RegisterMove> move;
    if (draft->path != *cur_path) move = move_from(state, *cur_path);
    if (auto r = apply_register_batch(db, vault, *draft, move, frame_row(*minted)); !r) {
      return std::unexpected(std::move(r.error()));
    }
    push_minted_frame(minting, std::move(*minted));
    if (move) effects.moves.emplace_back(*cur_path, draft->path);
    return {};
  }
};

// True when E brings back a page whose stored register is this device's own delete. It has to be
// asked before the write, which may replace that register.
Result<bool> self_tombstoned(const RegistryState& state, SyncDb& db, std::string_view vault, const PageRegister& e) {
  if (e.deleted) return false;
  auto path = path_for_page(db, vault, e.page);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return false;
  auto reg = page_register(db, vault, **path);
  if (!reg) return std::unexpected(std::move(reg.error()));
  return *reg && (*reg)->deleted && (*reg)->actor == state.actor;
}

Result<void> decide_and_write(Handling& h, bool self_tombstone, LateEffects& effects) {
  const PageRegister& e = h.e;
  Decision decision = decide(e, h.at, h.cur);
  if (decision == Decision::Check) {
    // Say E puts page P at a path held by Q. If Q has a stored mapping, E and Q are queued as a
    // displacement and no row changes; if not, E is written and a live Q goes to a conflict copy.
    if (h.at->page != e.page) {
      auto mapping = h.db.load_page_mapping(h.vault, h.at->page);
      if (!mapping) return std::unexpected(std::move(mapping.error()));
      if (*mapping) {
        effects.displacements.push_back(Displacement{e, h.at->page});
        return {};
      }
    }
    decision = Decision::Apply;
  }
  switch (decision) {
    case Decision::Lost:
      effects.refused.push_back(e);
      return {};
    case Decision::PathLost:
      return h.path_lost(effects);
    default: {
      auto source = h.apply();
      if (!source) return std::unexpected(std::move(source.error()));
      // Effects are queued after the write succeeded, so a failed transaction leaves no move or
      // superseded delete behind.
      if (self_tombstone) effects.superseded_deletes.push_back(e.path);
      if (e.deleted) effects.tombstone_stored = true;
      if (*source) effects.moves.emplace_back(**source, e.path);
      return {};
    }
  }
}

}  // namespace

Result<void> apply_registry_entry(RegistryState& state, SyncDb& db, std::string_view vault, KeyView key,
                                  const PageRegister& e, LateEffects& effects, RandomBytes& random) {
  // Comes before the checks, so an entry refused below still counts in the map although no row is
  // written for it.
  state.registers.insert_if_newer(e);
  // This refusal and the next return success with a note, so one bad entry does not end the
  // caller's walk through its batch.
  if (clock_out_of_range(e.clock)) {
    effects.notes.push_back("a list entry's clock " + hlc_text(e.clock) + " was refused (out of range)");
    return {};
  }
  if (!is_safe_relative_path(e.path)) {
    effects.notes.push_back("the note path " + detail::debug_quote(e.path) + " was refused (it leaves the vault)");
    return {};
  }
  auto self_tombstone = self_tombstoned(state, db, vault, e);
  if (!self_tombstone) return std::unexpected(std::move(self_tombstone.error()));
  // Catches E arriving after a newer register of its page: the stored rows stay as they are, and E
  // is not listed as refused.
  if (const PageRegister* winner = state.registers.find(e.page); winner && register_beats(*winner, e)) return {};

  Handling h{state, db, vault, random, mint_context(state, key), e, {}, {}, {}};
  auto at = page_register(db, vault, e.path);
  if (!at) return std::unexpected(std::move(at.error()));
  // The very register already stands at its path (a re-delivery): there is nothing to decide.
  if (*at && **at == e) return {};
  h.at = std::move(*at);
  auto cur_path = path_for_page(db, vault, e.page);
  if (!cur_path) return std::unexpected(std::move(cur_path.error()));
  h.cur_path = std::move(*cur_path);
  // For a page going from a.md to b.md, `at` is b.md's register and `cur` is a.md's.
  if (h.cur_path && *h.cur_path != e.path) {
    auto cur = page_register(db, vault, *h.cur_path);
    if (!cur) return std::unexpected(std::move(cur.error()));
    h.cur = std::move(*cur);
  }

  // The result is held back so that the minted frames are taken in even after a failure; the
  // write's error then takes precedence over one from taking them.
  auto written = decide_and_write(h, *self_tombstone, effects);
  // Seqs consumed by a mint whose transaction failed stay consumed; the next round rebuilds.
  auto taken = take_minted_frames(state, h.minting, effects);
  if (!written) return written;
  return taken;
}

}  // namespace tovel::sync
