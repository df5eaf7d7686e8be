/*
 * Settles pages that lost a path, in two passes over one vault that share the context and the
 * duplicate proof. The first writes registers for orphaned pages that the given registry map still
 * shows as live, and touches no files. The second reads the conflict-copy rows from the database,
 * so it starts from what the first pass stored, and works on the files themselves. For each copy
 * it goes from register checks to the proof, then under the write lock to the tombstone, the trash
 * and the sync state. An error from either pass ends the call.
 */
#include "features/sync/drive/mapping/dissolve.hpp"

#include "components/sync_protocol/ids.hpp"
#include "features/files/trash.hpp"
#include "features/history/db/mod.hpp"
#include "features/recovery/follow.hpp"
#include "features/sync/db/baselines.hpp"
#include "features/sync/db/conflict_rows.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/mapping/conflict_names.hpp"
#include "features/sync/drive/mapping/duplicates.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::mapping::dissolve";
constexpr std::string_view kDissolved = "a contest loser proved a duplicate of the winner and dissolved itself";

std::string hex(const PageId& page) { return sync_protocol::encode_hex16(page); }

// A loser with a remembered register but no registry row: back to its path, or beside it.
Result<void> settle_loser(const DissolveContext& c, const PageRegister& entry) {
  // Three cases follow from this lookup. With no register at the path, the page keeps its path and
  // the floor stays at the default clock. If the page itself holds the path, the path stays and
  // the held clock becomes the floor. If another page holds it, both the path and the floor are
  // replaced below.
  auto held = page_register(c.db, c.vault, entry.path);
  if (!held) return std::unexpected(std::move(held.error()));
  std::string target = entry.path;
  RegisterClock floor{};
  bool duplicate = false;
  std::optional<PageId> winner;
  if (*held) floor = (*held)->clock;
  if (*held && (*held)->page != entry.page) {
    winner = (*held)->page;
    auto chosen = choose_conflict_copy_path(c.db, c.vault, entry.path, entry.page, *winner);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    target = std::move(chosen->first);
    // The draft no longer aims at the old path, so the clock that came with the chosen path takes
    // the place of the winner's clock.
    floor = chosen->second;
    auto proven = prove_duplicate(c.db, c.vault, entry.page, *winner);
    if (!proven) return std::unexpected(std::move(proven.error()));
    duplicate = *proven;
  }
  // The later of the two clocks goes in: if the floor is behind the entry's own clock, the entry's
  // is kept, so the draft never falls below either one.
  const RegisterProposal draft{target, std::max(floor, entry.clock), unix_now_ms(c.db.clock()), c.actor, entry.page,
                               duplicate};
  if (auto stored = apply_register_batch(c.db, c.vault, draft, std::nullopt, std::nullopt); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // The winner holds a value here, since the flag can turn true only in the branch that set it.
  if (duplicate) {
    log::info(kTarget, kDissolved,
              {{"local_id", c.vault}, {"page", hex(entry.page)}, {"winner", hex(*winner)}, {"path", target}});
  }
  return {};
}

Result<void> settle_losers(const DissolveContext& c, const sync_protocol::RegistryMap& registers) {
  auto orphans = orphan_baseline_pages(c.db, c.vault);
  if (!orphans) return std::unexpected(std::move(orphans.error()));
  for (const PageId& page : *orphans) {
    const PageRegister* entry = registers.find(page);
    // An orphan that the registry map does not know, or knows as deleted, gets no register from
    // this pass.
    if (entry == nullptr || entry->deleted) continue;
    if (auto settled = settle_loser(c, *entry); !settled) return settled;
  }
  return {};
}

// Folds a deleted register into the empty answer, so that callers have one test for "nobody lives
// at this path".
Result<std::optional<PageRegister>> live_register_of(const DissolveContext& c, std::string_view path) {
  auto reg = page_register(c.db, c.vault, path);
  if (!reg) return reg;
  if (*reg && (*reg)->deleted) return std::optional<PageRegister>();
  return reg;
}

// The copy's history joins the copied note's; best effort.
void bind_copy_history(const DissolveContext& c, const VaultId& vault_id, const std::string& path,
                       const PageId& original) {
  // Gathers the failed lookup, the missing hook and the hook's own error into one result, so a
  // single warning covers them and the caller carries on. The history pointer is used unchecked
  // and must not be null.
  auto bound = [&]() -> Result<void> {
    auto lookup = c.history->page_by_path(c.vault, path);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    if (lookup->kind != history::HistoryDb::PageLookupKind::Page) return {};
    if (!c.bind_history) return std::unexpected(AppError::sync("binding a note's history needs this device's account coordinates"));
    return c.bind_history(lookup->page, vault_id, original);
  }();
  if (!bound) {
    log::warn(kTarget, "could not bind a dissolved duplicate's history to the note it duplicated",
              {{"local_id", c.vault}, {"path", path}, {"error", bound.error().message()}});
  }
}

Result<void> dissolve_copy(const DissolveContext& c, const RegistryRow& row) {
  auto copy = live_register_of(c, row.path);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // The row alone is not enough: its page must still be the live holder of the path, or the
  // tombstone would hit another page's register.
  if (!*copy || (*copy)->page != row.page) return {};
  const std::optional<std::string> source_path = conflict_copy_source(row.path);
  if (!source_path) return {};
  auto source = live_register_of(c, *source_path);
  if (!source) return std::unexpected(std::move(source.error()));
  // Without a live original under another page id there is nothing the copy could duplicate, so it
  // stays.
  if (!*source || (*source)->page == row.page) return {};
  const PageId original = (*source)->page;
  auto proven = prove_duplicate(c.db, c.vault, row.page, original);
  if (!proven) return std::unexpected(std::move(proven.error()));
  if (!*proven) return {};

  auto file = resolve_vault_path(c.vault_root, row.path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Held from the read to the recorded removal, so that a save of the copy cannot slip between.
  auto guard = c.write_lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto bytes = read_file_if_present(*file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A file that is already gone skips the text check and the trash steps, but the tombstone is
  // still stored.
  if (*bytes) {
    auto text = mapping_text(c.db, c.vault, row.page);
    if (!text) return std::unexpected(std::move(text.error()));
    // The proof compares stored mappings and never looks at the disk. If the mapping says "a" and
    // the file says "ab", the user's edit would be lost without this check, so nothing is changed.
    if (!*text || **text != **bytes) {
      log::info(kTarget, "a conflict file changed since the duplicate was proved; the dissolution waits for the next round",
                {{"local_id", c.vault}, {"page", hex(row.page)}, {"path", row.path}});
      return {};
    }
  }
  const RegisterProposal tombstone =
      new_page_register(c.actor, **copy, row.path, true, unix_now_ms(c.db.clock()));
  // Stored before the file moves, so a failure here returns with the copy still in place.
  if (auto stored = store_page_register(c.db, c.vault, tombstone); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (*bytes) {
    auto trashed = files::move_to_trash(*file);
    if (!trashed) {
      c.db.exhaustion().note_store_result(trashed, c.vault);
      return trashed;
    }
    auto vault_id = c.db.stored_vault_id(c.vault);
    if (!vault_id) return std::unexpected(std::move(vault_id.error()));
    // Binding finds the history page by the copy's path, so it runs before the call below retires
    // that path's history.
    if (c.history != nullptr && *vault_id) bind_copy_history(c, **vault_id, row.path, original);
    // The copy was this program's own doing; its recovery slot, if any, is kept for the drafts list.
    recovery::retire_history_after_delete(c.history, c.slots, c.vault, row.path, recovery::DeleteOrigin::Observed);
    if (auto r = c.state.record_written_path(c.vault, row.path); !r) return r;
    if (auto r = c.state.record_removed_path(c.vault, row.path); !r) return r;
  }
  log::info(kTarget, kDissolved,
            {{"local_id", c.vault}, {"page", hex(row.page)}, {"winner", hex(original)}, {"path", row.path}});
  return {};
}

Result<void> dissolve_copies(const DissolveContext& c) {
  auto rows = conflict_copy_rows(c.db, c.vault);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const RegistryRow& row : *rows) {
    if (auto done = dissolve_copy(c, row); !done) return done;
  }
  return {};
}

}  // namespace

Result<void> dissolve_conflict_copies(const DissolveContext& context, const sync_protocol::RegistryMap& registers) {
  if (auto losers = settle_losers(context, registers); !losers) return losers;
  return dissolve_copies(context);
}

}  // namespace tovel::sync
