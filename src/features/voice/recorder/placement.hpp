// Where recordings go in a vault: the assets folder, and the embed appended to a journal day.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "features/voice/recorder/recording_view.hpp"
#include "kernel/error/error.hpp"

namespace tovel::files {
struct FilesContext;
}

namespace tovel::voice {

// The vault's "assets" folder (through the vault path guard), created with its parents when absent.
Result<std::filesystem::path> ensure_assets_dir(const std::filesystem::path& root);

// Appends "![[asset_path]]" as the last block of the day's journal note (created when missing),
// unless a block already is exactly that embed. Call with the file write lock held; the caller
// finishes the save (reindex) after releasing it.
Result<JournalUpdate> place_journal_embed(const files::FilesContext& ctx, std::string_view vault_id,
                                          std::string_view day, std::string_view asset_path);

// With the file write lock held: the note's block that is exactly the embed of `target` becomes the
// embed of `replacement_target`; nothing when the note holds no such block.
Result<std::optional<JournalUpdate>> rewrite_journal_embed(const files::FilesContext& ctx, std::string_view vault_id,
                                                           std::string_view note_path, std::string_view target,
                                                           std::string_view replacement_target);

}  // namespace tovel::voice
