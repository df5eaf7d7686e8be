/*
 * Checks a vault's files from two sides: whether its assets are referenced by a note, and whether
 * its folder is the one the witness record names. It also holds the ready-made finding for a vault
 * id that can't serve as a folder name, which the history check returns too. Both checks only read
 * and compare, and leave the outcome to CheckLines.
 */
#include <fmt/core.h>

#include "features/assets/census.hpp"
#include "features/sync/doctor/store_checks/store_checks.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::doctor {

namespace fs = std::filesystem;

// Returns a whole check instead of a line, so a caller can return it at once. The caller's own
// title is kept, and the report still lists that check under its usual name.
DoctorCheck unusable_vault_id_finding(std::string_view name) {
  return {std::string(name),
          CheckOutcome::finding({"Tovel won't use this vault's id in config.toml, because it isn't a single folder "
                                 "name, so this check didn't read the vault's data. The data hasn't been touched. To "
                                 "use the vault, give it an id that is one folder name and move its data folder to "
                                 "that name"}),
          {}};
}

DoctorCheck check_unreferenced_assets(const fs::path& vault_folder) {
  auto census = assets::census_vault_assets(vault_folder);
  if (!census) {
    // Without a census nothing is known about the assets, so this is Skipped and doesn't raise the
    // exit status as a Finding would.
    return {std::string(kUnreferencedAssetsCheck), CheckOutcome::skipped("unreadable: " + census.error().message()), {}};
  }
  CheckLines lines;
  for (const auto& asset : *census) {
    if (!asset.referenced) {
      // One finding per asset: three unreferenced files add 3 to the report's total.
      lines.finding(fmt::format("{} ({} bytes) is not referenced by any note on this device", asset.rel_path, asset.size));
    }
  }
  return std::move(lines).into(kUnreferencedAssetsCheck);
}

DoctorCheck check_vault_presence_witness_report(const fs::path& data_root, std::string_view vault_id,
                                                const fs::path& vault_folder) {
  auto cache = cache_db_path(data_root, vault_id);
  if (!cache) return unusable_vault_id_finding(kPresenceWitnessCheck);
  const WitnessReading witness = read_vault_witness_readonly(*cache);
  const auto folder = is_existing_dir(vault_folder);
  CheckLines lines;
  // A missing folder is handled first because the last comparison dereferences the folder's value.
  // The witness was already read, but its result is of no use without a folder to compare it with.
  if (!folder) {
    lines.finding("this vault's folder can't be read at all. It has been deleted, or the drive holding it isn't "
                  "connected");
  } else if (witness.kind == WitnessReading::Kind::Nothing) {
    lines.note("no folder check recorded. Tovel records one each time a vault opens, so this is expected for a vault "
               "that has never been opened; for one that has, it means the write is failing");
  } else if (witness.kind == WitnessReading::Kind::Unreadable) {
    // Nothing and Unreadable are both ruled out before the recorded value is compared. When that
    // value equals the folder's, no line is added and the check is Ok.
    lines.finding("the witness record exists and could not be read, so this vault cannot be proven to be itself; "
                  "every writer fails closed until it can");
  } else if (witness.recorded != *folder) {
    lines.finding("this folder isn't the one this vault was recorded at. A disconnected drive leaves an empty folder "
                  "behind, and writing there wouldn't be writing into your vault. Nothing will be written until you "
                  "reconnect the drive and confirm the vault in Tovel again");
  }
  return std::move(lines).into(kPresenceWitnessCheck);
}

}  // namespace tovel::doctor
