/*
 * Reads vault ids given as text, proposes folder names, and settles where a recovery may write.
 * recovery_destination turns the caller's folder or name into a VaultDestination, and whether that
 * carries a name later decides which refusal check_destination_folder gives. Separately,
 * stores_to_stage picks from a survey of the local stores those tied to the vault being recovered.
 */
#include "features/sync/recovery/destination.hpp"

#include <algorithm>

#include "components/sync_protocol/ids.hpp"
#include "components/unicode/unicode.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::recovery::destination";

}  // namespace

Result<VaultId> parse_vault_hex_id(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  // Either case reads; the relay's own ids are lowercase.
  std::string lower(trimmed);
  // Only A to F are folded; any other character stays as it is for the decoder to judge. The error
  // below shows the trimmed text in its original case.
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (auto id = sync_protocol::decode_hex16(lower)) return *id;
  return std::unexpected(AppError::sync("not a valid vault id: " + std::string(trimmed)));
}

Result<std::string> propose_recovery_name(const VaultId& vault, std::string_view proposed,
                                          const std::filesystem::path& parent, SyncDb& sync, AppState& config) {
  auto registered = config.registered_vaults();
  if (!registered) return std::unexpected(std::move(registered.error()));
  // A valid name comes back joined to the parent, trimmed.
  auto valid = vaults::validate_vault_name(parent, proposed);
  // An invalid proposal is not an error: a vault id beginning with the bytes 01 23 45 67 gives
  // "Vault 01234567".
  const std::string base =
      valid ? valid->filename().string() : "Vault " + sync_protocol::encode_hex16(vault).substr(0, 8);
  vaults::HeldVaultIds held;
  auto folders = list_store_base_folders(sync.data_root());
  if (!folders) return std::unexpected(std::move(folders.error()));
  for (const auto& id : *folders) {
    auto stored = read_sync_vault_id(sync, id);
    // One unreadable store must not stop a name from being proposed, so it is logged and passed
    // over; its id then does not count as held.
    if (!stored) {
      log::warn(kTarget, "a local sync store could not be read while walking the store base",
                {{"vault_id", id}, {"error", stored.error().message()}});
      continue;
    }
    // A store without a recorded sync vault id does not claim its local id.
    if (*stored) held.insert(id);
  }
  return vaults::find_free_vault_folder_name(parent, base, *registered, held);
}

Result<vaults::VaultDestination> recovery_destination(const std::optional<std::string>& folder,
                                                      const std::optional<std::string>& name,
                                                      const std::filesystem::path& default_parent) {
  // Equal answers mean both were given or neither was. Past this check, a missing folder
  // guarantees a name, which the dereference of `name` below relies on.
  if (folder.has_value() == name.has_value()) {
    return std::unexpected(AppError::sync("recovery requires exactly one of a destination folder or a name"));
  }
  // The window hands over folders the user picked, always absolute; a relative one would be read
  // against the program's working folder, which nobody chose.
  if (folder && !std::filesystem::path(*folder).is_absolute()) {
    return std::unexpected(AppError::invalid_path("the recovery folder must be an absolute path: " + utf8_lossy(*folder)));
  }
  if (folder) return vaults::VaultDestination{std::filesystem::path(*folder), std::nullopt};
  auto path = vaults::validate_vault_name(default_parent, *name);
  if (!path) return std::unexpected(std::move(path.error()));
  // The name is taken from the validated path, so it matches the folder exactly, and it must be
  // read before the path is moved away.
  std::string kept = path->filename().string();
  return vaults::VaultDestination{std::move(*path), std::move(kept)};
}

Result<void> check_destination_folder(const vaults::VaultDestination& destination, AppState& config,
                                      const vaults::HeldVaultIds& held) {
  auto state = vaults::folder_is_empty_or_absent(destination.path);
  if (!state) {
    return std::unexpected(AppError::sync("could not read the recovery folder: " + state.error().message()));
  }
  const std::string shown = vaults::folder_display_name(destination.path);
  switch (*state) {
    case vaults::FolderState::Absent:
    case vaults::FolderState::Empty:
      return {};
    case vaults::FolderState::HasEntries:
      // A name can be swapped for another, so the error offers a free one; a folder the user
      // picked is only reported as not empty. The final false sets this case apart from
      // check_recovery_name_free, which passes true when a local store holds the id.
      if (destination.name) {
        return std::unexpected(AppError::vault_name_taken(
            err::VaultNameTaken{*destination.name, vaults::choose_new_vault_folder(destination, config, held), false}));
      }
      return std::unexpected(AppError::destination_not_empty(err::DestinationNotEmpty{TransferAction::Recover, shown}));
    // Leaves the switch for the refusal below, which reports that the destination is a file.
    case vaults::FolderState::NotAFolder:
      break;
  }
  return std::unexpected(AppError::destination_is_file(err::DestinationIsFile{TransferAction::Recover, shown}));
}

std::vector<std::string> stores_to_stage(const StoreBaseSurvey& survey, const VaultIndexEntry& entry) {
  std::vector<std::string> out;
  for (const auto& [id, vault] : survey.identities) {
    if (vault == entry.vault && !survey.registered.contains(id)) out.push_back(id);
  }
  // Without a root id in the index entry, only the stores matched by vault id are set aside.
  if (entry.root) {
    for (const auto& [id, root] : survey.roots) {
      if (root == *entry.root && !survey.registered.contains(id)) out.push_back(id);
    }
  }
  // A store can match by vault and by root and so be listed twice. Sorting puts repeats side by
  // side, which std::unique needs: b, a, b becomes a, b, b and then a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tovel::sync
