#pragma once
// Deleted notes in history: the retired pages the panel lists
// (`history_deleted`), and forgetting them here and, through forget records
// on this device's plane, on the user's other devices (`history_forget`,
// `history_forget_all`).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "features/history/capture.hpp"
#include "features/history/types.hpp"
#include "kernel/command/command.hpp"

namespace tovel::files {
struct NoteServices;
}

namespace tovel::history {

class HistoryDb;

struct DeletedPageRow {
  HistoryPageId key{};  // the alias class's smallest id
  std::string path;     // the last retirement's path
  std::int64_t retired_at_ms = 0;
  std::uint64_t revisions = 0;  // not superseded by a later forget
  friend bool operator==(const DeletedPageRow&, const DeletedPageRow&) = default;
};

// Newest deletion first; empty without a store.
Result<std::vector<DeletedPageRow>> count_page_revisions_with_retired(HistoryDb& db, std::string_view vault_id);

// Fills the files feature's journal check of deleted days.
void fill_deleted_notes_slot(files::NoteServices& services, std::shared_ptr<HistoryDb> db);

Result<bool> page_class_is_live(sqlite::Connection& conn, const HistoryPageId& page);

struct ForgetContext {
  AccountCoordinates* account = nullptr;
  std::optional<std::uint64_t> actor;
  HistoryPlane plane{};
  int shared = 2;
  std::int64_t now_ms = 0;
  enum class Flag : std::uint8_t { NonZeroPlane, ZeroPlane, NoCoordinate } flag = Flag::NoCoordinate;
};
ForgetContext build_forget_context(HistoryDb& db, AccountCoordinates* account, std::string_view vault_id);

// Appends one forget record for the page on the plane; whether the local fallback was taken.
Result<bool> record_history_forget(sqlite::Connection& conn, RandomSource& random, const HistoryPageId& page,
                                   AccountCoordinates* account, std::optional<std::uint64_t> actor,
                                   const HistoryPlane& plane, int shared, std::int64_t minted_at_ms);

struct ForgetUnavailable {};
using ForgetOutcome = std::variant<ForgetUnavailable, std::uint32_t>;
Result<ForgetOutcome> forget_history_pages(HistoryDb& db, std::string_view vault_id,
                                           const std::vector<HistoryPageId>& ids, const ForgetContext& context);

// 32 hexadecimal digits, either case.
std::optional<HistoryPageId> parse_page_id(std::string_view text);

Result<Json> history_deleted(std::string vault_id, AppHandle& app);
Result<Json> history_forget(std::string vault_id, std::string page_id, AppHandle& app);
Result<Json> history_forget_all(std::string vault_id, std::vector<std::string> page_ids, AppHandle& app);

}  // namespace tovel::history
