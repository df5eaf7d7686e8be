// A new note's sync identity: the first live register of a page at a path, and the one case in
// which a note is left without an identity for now (a journal day nobody has written in yet).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/db/registers.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

// The proposal of a live register for the path and page, floored at `floor`. A path that is not a
// plain vault-relative path (a leading "/", or a component other than a plain name or ".") is the
// Sync error "the local path <path> wasn't synced (it leaves the vault)".
Result<RegisterProposal> build_page_register(const RegisterClock& floor, std::uint64_t actor, const PageId& page,
                                             std::string_view path, std::uint64_t now_ms);

// The page's first live register at the path (zero floor), ticked against the vault's register
// clock and stored.
Result<void> write_fresh_page_register(SyncDb& db, std::string_view local_id, std::string_view path,
                                       std::uint64_t actor, const PageId& page, std::uint64_t now_ms);

// After the path got its page id: its first register, or the failure of either step.
Result<void> finish_page_registration(const Result<PageId>& stored, SyncDb& db, std::string_view local_id,
                                      std::string_view path, std::uint64_t actor, std::uint64_t now_ms);

// This device's first recorded revision of the page at a path, when its history holds one.
using BirthRevisionReader = std::function<Result<std::optional<std::string>>(std::string_view path)>;

// True only when the vault has a history store (`birth` is given), the path is a journal day page,
// the history holds this device's first revision of it, and the file under the vault folder still
// holds exactly those bytes. Any failure on the way answers false.
bool is_unwritten_journal_day(const BirthRevisionReader* birth, const std::filesystem::path& vault_folder,
                              std::string_view local_id, std::string_view path);

}  // namespace tovel::sync
