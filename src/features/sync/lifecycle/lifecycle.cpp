/*
 * Turns delete and rename events into tombstones and moved page registers in the vault's sync
 * store. record_file_lifecycle drops events by presence verdict, seed phase and what is still on
 * disk, then passes the rest to record_lifecycle_tombstone or record_lifecycle_rename. Both read
 * the current register first and answer false, not an error, when there is nothing to change.
 */
#include "features/sync/lifecycle/lifecycle.hpp"

#include <algorithm>

#include "features/sync/db/registers.hpp"
#include "kernel/fs/presence.hpp"
#include "kernel/log/log.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::lifecycle";

AppError unknown_actor_error() {
  return AppError::sync("this device's sync actor could not be read; the next round finishes this change");
}

}  // namespace

Result<bool> record_lifecycle_tombstone(SyncDb& db, std::string_view vault, std::uint64_t actor, std::string_view path,
                                        std::uint64_t now_ms) {
  auto current = page_register(db, vault, path);
  if (!current) return std::unexpected(std::move(current.error()));
  // A register already marked deleted is left alone, so the same delete reported twice writes once
  // and answers false the second time.
  if (!*current || (*current)->deleted) return false;
  auto written = write_page_register(db, vault, actor, **current, path, true, now_ms);
  if (!written) return std::unexpected(std::move(written.error()));
  return true;
}

Result<bool> record_lifecycle_rename(SyncDb& db, std::string_view vault, std::uint64_t actor, std::string_view from,
                                     std::string_view to, std::uint64_t now_ms) {
  auto source = page_register(db, vault, from);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return false;
  auto target = page_register(db, vault, to);
  if (!target) return std::unexpected(std::move(target.error()));

  RegisterClock base = (*source)->clock;
  if (*target) {
    // When both paths already carry the same page, no baseline is asked for and the rename goes
    // on.
    if ((*target)->page != (*source)->page) {
      // Another page stands there: once it has synced, its register wins over this rename.
      auto baseline = db.page_baseline(vault, (*target)->page);
      if (!baseline) return std::unexpected(std::move(baseline.error()));
      if (*baseline) return false;
    }
    // The proposal has to build on the later of the two clocks; with the source's alone it could
    // rest on a base older than the register it replaces.
    base = std::max(base, (*target)->clock);
  }
  // The source's deleted flag travels along, so renaming a path whose register is a tombstone does
  // not revive the page.
  const RegisterProposal proposal{std::string(to), base, now_ms, actor, (*source)->page, (*source)->deleted};
  // The bytes have already left `from`, so the pending move carries no content mark.
  const RegisterMove move{std::string(from), RegisterMove::Mark::Unmarked, {}};
  auto applied = apply_register_batch(db, vault, proposal, move, std::nullopt);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return true;
}

Result<bool> record_file_lifecycle(SyncDb& db, const LifecycleInputs& inputs, std::span<const LifecycleEvent> events) {
  // This comes before any path is looked at: under an absent or swapped folder each note would
  // seem missing and be tombstoned.
  if (inputs.presence != 0) {
    log::warn(kTarget, "vault presence unconfirmable; no lifecycle tombstone or rename",
              {{"local_id", inputs.vault}, {"presence", inputs.presence}, {"events", events.size()}});
    return false;
  }
  bool changed = false;
  for (const auto& event : events) {
    if (seed_in_progress(inputs.seed_phase) && !event.via_folder) {
      log::debug(kTarget, "watcher lifecycle suppressed during seed",
                 {{"local_id", inputs.vault}, {"phase", inputs.seed_phase}});
      continue;
    }
    // On doubt the path counts as present, and nothing is recorded.
    if (vault_path_is_present(inputs.root, event.path)) continue;
    // Asked only once an event got past the filters, so a batch with nothing missing from disk
    // succeeds without an actor.
    if (!inputs.actor) return std::unexpected(unknown_actor_error());
    const std::uint64_t now = unix_now_ms(db.clock());
    auto wrote = event.kind == LifecycleEvent::Kind::Delete
                     ? record_lifecycle_tombstone(db, inputs.vault, *inputs.actor, event.path, now)
                     : record_lifecycle_rename(db, inputs.vault, *inputs.actor, event.path, event.to, now);
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    changed = changed || *wrote;
  }
  return changed;
}

}  // namespace tovel::sync
