#pragma once
// The four slot commands of the editor: write the unsaved text, show what a
// slot holds when it differs from the note, write a slot's text into the note
// through the checked save, and throw a slot away. The inspection behind
// reading and replaying sets aside a slot file that cannot be read (moved,
// never deleted) so the place is free for the next write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "features/recovery/context.hpp"
#include "features/recovery/slots.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppState;
}

namespace tovel::recovery {

// Known when the vault's state folder exists or the registry lists the id;
// Vault "unknown vault: <id>" otherwise, and for an id that could leave the
// data root.
Result<void> require_known_vault(const std::filesystem::path& data_root, AppState& state, std::string_view vault_id);

// The path's page identity stamp, the slot write and its disk-full report. A path no note could
// have (check_vault_relative_path) is refused before anything is written; the baseline is kept as
// a content hash's canonical form, or cut short when it is none.
Result<std::uint64_t> write_editor_slot(const RecoveryContext& ctx, std::string_view vault_id,
                                        std::string_view rel_path, std::string_view contents,
                                        std::string_view baseline_hash);

// Moves an unreadable slot file into "recovery-set-aside" as
// "<slot name>.<ms>" (then "-1" … "-63") with a rename that never replaces.
// Answers RecoverySlotSetAside when it was moved, else the read error.
AppError set_aside_unreadable_slot(const std::filesystem::path& data_root, std::string_view vault_id,
                                   std::string_view rel_path, AppError read_error, const Clock& clock);

// The slot when it holds other text than the note's current bytes and belongs
// to the same document; a slot equal to the note is cleared (by its stamp).
Result<std::optional<RecoverySlot>> inspect_recovery_slot(const RecoveryContext& ctx, std::string_view vault_id,
                                                          std::string_view rel_path, std::string_view note_bytes,
                                                          const std::optional<std::string>& note_identity);

// Command bodies.
Result<void> write_recovery(const RecoveryContext& ctx, std::string_view vault_id, std::string_view rel_path,
                            std::string_view contents, std::string_view baseline_hash);
Result<std::optional<RecoverySlot>> read_recovery(const RecoveryContext& ctx, std::string_view vault_id,
                                                  std::string_view rel_path);
// The note's new content hash, or nothing when there was nothing to replay.
Result<std::optional<std::string>> replay_recovery(const RecoveryContext& ctx, std::string_view vault_id,
                                                   std::string_view rel_path);
Result<void> clear_recovery(const RecoveryContext& ctx, std::string_view vault_id, std::string_view rel_path);

}  // namespace tovel::recovery
