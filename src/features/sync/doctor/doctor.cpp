/*
 * Chooses one vault, then runs a fixed sequence of checks against it and collects their outcomes
 * in a DoctorReport. The sync checks come first and run only when sync.db exists and yields a
 * vault id; the store checks follow in either case. Checks that need the vault's data key are
 * reported as skipped when it cannot be unlocked, so a locked vault still gets a report. Only
 * failing to choose a vault or to read the sync identity ends the run with an error text.
 */
#include "features/sync/doctor/doctor.hpp"

#include <sys/stat.h>

#include <memory>
#include <system_error>

#include <fmt/core.h>

#include "features/sync/db/connection.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/doctor/key_unlock.hpp"
#include "features/sync/doctor/store_checks/store_checks.hpp"
#include "features/sync/doctor/sync_checks.hpp"
#include "features/vaults/activation.hpp"
#include "features/vaults/registry.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::doctor {

namespace fs = std::filesystem;

namespace {

struct ChosenVault {
  std::string id;
  fs::path path;
};

// An explicit path wins, then a sole registered vault, then the one whose root is the working
// directory. The given path must exist but need not be registered. The registry is read first in
// every case, so an unreadable vault list fails the run even when a path is given.
std::expected<ChosenVault, std::string> choose_vault(AppState& config, const std::optional<std::string>& given,
                                                     const DoctorSurroundings& around) {
  auto registered = config.registered_vaults();
  if (!registered) return std::unexpected(registered.error().message());
  if (given) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(*given), ec);
    if (ec) return std::unexpected("no such directory: " + *given);
    // The registry's own id for the folder, so that the state examined is the one the program keeps.
    auto id = vaults::vault_id_for_path(canonical);
    if (!id) return std::unexpected("no such directory: " + *given);
    return ChosenVault{std::move(*id), canonical};
  }
  if (registered->empty()) return std::unexpected(std::string("no vaults are registered; pass --vault <path>"));
  // A sole vault is taken whatever the working directory is.
  if (registered->size() == 1) {
    const Vault& only = registered->front();
    return ChosenVault{only.id, vaults::vault_root_of(config, only)};
  }
  const std::string several =
      fmt::format("{} vaults are registered; pass --vault <path> to choose one", registered->size());
  std::error_code ec;
  const fs::path cwd = around.working_dir ? *around.working_dir : fs::current_path(ec);
  // Failing to find the working directory gives the same advice as matching no vault, since
  // passing --vault resolves both.
  if (ec) return std::unexpected(several);
  const fs::path here = fs::canonical(cwd, ec);
  if (ec) return std::unexpected(several);
  for (const Vault& vault : *registered) {
    const fs::path configured = vaults::vault_root_of(config, vault);
    // The match is on the exact path text, and only the working directory has been made canonical.
    // Standing in /notes/daily does not select a vault rooted at /notes.
    if (configured.native() == here.native()) return ChosenVault{vault.id, configured};
  }
  return std::unexpected(several);
}

DoctorCheck sync_check(std::string_view name, CheckLinesResult result) {
  return {std::string(name), CheckOutcome::from_check_result(std::move(result)), {}};
}

DoctorCheck skipped(std::string_view name, std::string_view reason) {
  return {std::string(name), CheckOutcome::skipped(std::string(reason)), {}};
}

// Adds five entries in a fixed order, whether or not the key unlocks; without it the first two are
// skipped with the unlock's own reason.
void add_sync_checks(DoctorReport& report, AppState& config, sync::SyncDb& db, const sync::VaultId& vault_id,
                     const std::optional<std::string>& password, std::uint64_t now_ms) {
  const SyncedVault v{db, report.vault_id, vault_id, report.vault_path};
  const auto actor = read_device_actor(db.data_root());
  KeyUnlock unlock = unlock_for_doctor(config, db, report.vault_id, vault_id, password);
  if (!unlock.key) {
    report.checks.push_back(skipped(kCoherenceCheck, unlock.locked_reason));
    report.checks.push_back(skipped(kGcCheckpointCheck, unlock.locked_reason));
  } else {
    // Only the coherence check needs the device actor, so a missing one skips that check and the
    // GC checkpoint check still runs.
    if (actor) {
      report.checks.push_back(sync_check(kCoherenceCheck, check_files_coherence(v, *actor, unlock.key->view())));
    } else {
      report.checks.push_back(
          skipped(kCoherenceCheck, "locked: no device found in account.db (this machine has never synced)"));
    }
    report.checks.push_back(sync_check(kGcCheckpointCheck, check_gc_checkpoints(v, unlock.key->view())));
    // The remaining checks take no key, so it is dropped here instead of living until the function
    // returns.
    unlock.key.reset();  // wiped as it goes
  }
  report.checks.push_back(sync_check(kRegistryAgreementCheck, check_registry_agreement(v)));
  report.checks.push_back(sync_check(kAdvisoryFrontierCheck, check_advisory_frontier(v, now_ms)));
  report.checks.push_back(sync_check(kWaitingDecisionCheck, waiting_decision_lines(v)));
}

}  // namespace

std::expected<DoctorReport, std::string> run_doctor(AppState& config, const std::optional<std::string>& vault_path,
                                                    const std::optional<std::string>& password,
                                                    const DoctorSurroundings& around) {
  auto chosen = choose_vault(config, vault_path, around);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // The chosen id and path are moved into the report, so everything below must read them from
  // report, not from chosen.
  DoctorReport report{std::move(chosen->id), std::move(chosen->path), {}, false};

  const fs::path data_root = around.data_root ? *around.data_root : resolve_data_root(data_root_sources());
  sync::SyncDb db(data_root, std::make_shared<ExhaustionState>(), true);
  std::optional<sync::VaultId> synced;
  if (auto path = sync::sync_db_path(data_root, report.vault_id); path) {
    struct stat st {};
    // The file is looked for before the database is asked for its id, so a vault without a sync.db
    // is reported with sync off instead of ending the run with a read error.
    if (::stat(path->c_str(), &st) == 0) {
      auto stored = db.stored_vault_id(report.vault_id);
      if (!stored) return std::unexpected("cannot read sync.db: " + stored.error().message());
      synced = *stored;
    }
  }
  report.sync_on = synced.has_value();
  if (synced) {
    // One time is taken for the whole set of sync checks, from the caller's clock when one was
    // supplied.
    const std::uint64_t now = around.now_ms ? around.now_ms() : unix_now_ms();
    add_sync_checks(report, config, db, *synced, password, now);
  }
  report.checks.push_back(check_unreferenced_assets(report.vault_path));
  report.checks.push_back(check_history_store(data_root, report.vault_id));
  report.checks.push_back(check_vault_presence_witness_report(data_root, report.vault_id, report.vault_path));
  report.checks.push_back(check_account_store(data_root));
  return report;
}

}  // namespace tovel::doctor
