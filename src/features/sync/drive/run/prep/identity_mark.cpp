#include "features/sync/drive/run/prep/identity_mark.hpp"

#include <functional>

#include "components/sync_protocol/sha256.hpp"
#include "features/history/db/pages.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::run::prep";

using history::HistoryPageId;

// Runs `work` on the vault's existing store through the role's connection; false when the vault
// has no store (none is created).
Result<bool> with_existing_store(history::HistoryDb& db, std::string_view vault_id, history::ConnectionRole role,
                                 const std::function<Result<void>(sqlite::Connection&)>& work) {
  auto slot = db.vault_slot(vault_id);
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto guard = db.lock_connection(**slot, role);
  if (!guard->has_value()) {
    auto opened = db.connection_for_vault(**slot);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!opened->has_value()) return false;
    *guard = std::move(*opened);
  }
  if (auto r = work(**guard); !r) return std::unexpected(std::move(r.error()));
  return true;
}

Result<bool> mark_matches(sqlite::Connection& conn, const HistoryPageId& page, const history::ContentHash& digest) {
  auto mark = history::query_history_page_mark(conn, page);
  if (!mark) return std::unexpected(std::move(mark.error()));
  return *mark && (*mark)->content == digest;
}

}  // namespace

Result<std::optional<HistoryPageId>> query_retired_page_with_mark(sqlite::Connection& conn, std::string_view path) {
  using Out = std::optional<HistoryPageId>;
  auto stmt = conn.prepare_cached(
      "SELECT id FROM history_pages WHERE path IS NULL AND retired_path = ?1 AND mark_content IS NOT NULL "
      "ORDER BY retired_at_ms DESC, id DESC LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, path); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return Out();
  const std::string id = stmt->column_blob(0);
  auto page = history::array_of<16>(id);
  if (!page) {
    return std::unexpected(AppError::io(IoError::with_message(
        IoErrorKind::InvalidData, "history page id: expected 16 bytes, found " + std::to_string(id.size()))));
  }
  return Out(*page);
}

IdentityVerdict read_identity_mark(history::HistoryDb& db, std::string_view vault_id, std::string_view path,
                                   std::string_view bytes) {
  const auto digest = sync_protocol::sha256(sync_protocol::ByteView(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  IdentityVerdict verdict = IdentityVerdict::Ambiguous;
  auto read = with_existing_store(db, vault_id, history::ConnectionRole::Reader,
                                  [&](sqlite::Connection& conn) -> Result<void> {
    auto live = history::live_page_at(conn, path);
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live) {
      auto same = mark_matches(conn, **live, digest);
      if (!same) return std::unexpected(std::move(same.error()));
      if (*same) {
        verdict = IdentityVerdict::Same;
        return {};
      }
    }
    auto retired = query_retired_page_with_mark(conn, path);
    if (!retired) return std::unexpected(std::move(retired.error()));
    if (!*retired) return {};
    auto same = mark_matches(conn, **retired, digest);
    if (!same) return std::unexpected(std::move(same.error()));
    verdict = *same ? IdentityVerdict::Same : IdentityVerdict::Different;
    return {};
  });
  if (!read) {
    log::warn(kTarget, "the identity mark could not be read; the path-reuse question degrades to ambiguous",
              {{"vault_id", vault_id}, {"path", path}, {"error", read.error().message()}});
    return IdentityVerdict::Ambiguous;
  }
  return verdict;
}

Result<bool> rebind_history_for_ruling(history::HistoryDb& db, std::string_view vault_id, std::string_view path) {
  bool changed = false;
  auto done = with_existing_store(db, vault_id, history::ConnectionRole::Writer,
                                  [&](sqlite::Connection& conn) -> Result<void> {
    const auto before = conn.total_changes();
    auto live = history::live_page_at(conn, path);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live) {
      auto retired = query_retired_page_with_mark(conn, path);
      if (!retired) return std::unexpected(std::move(retired.error()));
      if (*retired) {
        if (auto r = history::revive_history_page(conn, **retired, path); !r) return r;
      }
    }
    changed = conn.total_changes() != before;
    return {};
  });
  if (!done || changed) db.exhaustion().note_data_root_result(done);
  if (!done) return std::unexpected(std::move(done.error()));
  return changed;
}

}  // namespace tovel::sync
