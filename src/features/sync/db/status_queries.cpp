/*
 * Answers the status questions about a vault's sync store and copies the store out for an export.
 * The failure list joins three sources: the stored refusal label gives a first cause, the page
 * registry gives the path, and a pending republish can replace the cause. Lineage decisions come
 * from the LineageHolds interface instead of the database, and identity decisions are appended
 * from questions the caller supplies. Database errors are passed up, while an unknown refusal
 * label is only logged.
 */
#include "features/sync/db/status_queries.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "features/sync/db/column_reads.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/republish.hpp"
#include "features/sync/db/statements.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::bound;
using sqlite::from_stored;
using sqlite::to_stored;

constexpr std::string_view kTarget = "tovel::sync::db";

// How a stored refusal label reads; none is the unattributed cause.
std::optional<FailureReason> attributed(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  // Other is left out of this list because it reads as none, just like a missing label. A new
  // FailureReason has to be added here, or its label is logged as unknown and loses its cause.
  for (FailureReason reason : {FailureReason::CompactionRefused, FailureReason::Equivocation, FailureReason::Gap,
                               FailureReason::Quota, FailureReason::Mismatch}) {
    if (*label == failure_reason_label(reason)) return reason;
  }
  if (*label != failure_reason_label(FailureReason::Other)) {
    log::warn(kTarget, "stored failure has an unknown refusal reason; reading it as the unattributed cause",
              {{"reason", *label}});
  }
  return std::nullopt;
}

}  // namespace

std::string_view attention_cause_label(AttentionCause cause) {
  switch (cause) {
    case AttentionCause::Retrying:
      return "retrying";
    case AttentionCause::Unattributed:
      return "unattributed";
    case AttentionCause::Republishing:
      return "republishing";
  }
  // Reached only by a value that is no enumerator.
  return "unattributed";
}

std::string_view decision_kind_label(DecisionKind kind) { return kind == DecisionKind::Lineage ? "lineage" : "identity"; }

// ordered_json keeps insertion order, so path is written before cause.
nlohmann::ordered_json attention_json(const AttentionEntry& entry) {
  return nlohmann::ordered_json{{"path", entry.path}, {"cause", attention_cause_label(entry.cause)}};
}

nlohmann::ordered_json decision_json(const DecisionEntry& entry) {
  return nlohmann::ordered_json{{"path", entry.path}, {"kind", decision_kind_label(entry.kind)}};
}

// With frames 1 to 10 on a stream and a confirmed mark of 7, the total of 10 loses 7 and 3 remain.
// A mark of 2^63 or more is stored negative; the last subquery then takes off every non-negative
// seq and the negative ones up to the mark. CROSS JOIN makes SQLite keep sync_confirmed as the
// outer loop, which the seek per stream depends on.
Result<std::uint32_t> unconfirmed_frame_count(SyncDb& db, std::string_view vault, std::uint64_t actor) {
  // Every own frame off the registry stream, less those at or below their stream's confirmed mark
  // (as unsigned values), counted by index range from each confirmed row: one seek per stream
  // instead of a lookup per frame.
  static const std::string sql =
      "SELECT (SELECT COUNT(*) FROM sync_frames WHERE actor = ?1 AND page != ?2)\n"
      "  - (SELECT COUNT(*) FROM sync_confirmed c CROSS JOIN sync_frames f\n"
      "     ON f.page = c.page AND f.actor = c.actor AND f.seq BETWEEN 0 AND c.through\n"
      "     WHERE c.actor = ?1 AND c.page != ?2 AND c.through >= 0)\n"
      "  - (SELECT COUNT(*) FROM sync_confirmed c CROSS JOIN sync_frames f\n"
      "     ON f.page = c.page AND f.actor = c.actor\n"
      "     WHERE c.actor = ?1 AND c.page != ?2 AND c.through < 0 AND (f.seq >= 0 OR f.seq <= c.through))";
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<std::uint32_t> {
    // Two values are enough although the text repeats ?1 and ?2, since a numbered parameter counts
    // once.
    auto stmt = bound(conn, sql, {to_stored(actor), std::span<const std::uint8_t>(sync_protocol::kRegistryPageId)});
    if (!stmt) return fail<std::uint32_t>(std::move(stmt.error()));
    // A SELECT of bare counts yields one row even on empty tables, so only the error is tested.
    auto row = stmt->step();
    if (!row) return fail<std::uint32_t>(std::move(row.error()));
    const auto count = static_cast<std::uint64_t>(stmt->column_int(0));
    // Clamps instead of truncating: 5,000,000,000 becomes 4,294,967,295, where a plain cast would
    // give 705,032,704.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
  });
}

Result<std::vector<AttentionEntry>> failures_with_reasons(SyncDb& db, std::string_view vault) {
  using Rows = std::vector<std::pair<PageId, std::optional<FailureReason>>>;
  // The rows are gathered before any lookup because is_republish_pending opens a read of its own,
  // which would otherwise nest inside this one. The finished list therefore rests on several
  // reads, not on one.
  auto rows = db.read(vault, [&](sqlite::Connection& conn) -> Result<Rows> {
    auto stmt = bound(conn, "SELECT page, reason FROM sync_failures ORDER BY page", {});
    if (!stmt) return fail<Rows>(std::move(stmt.error()));
    Rows out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Rows>(std::move(row.error()));
      if (!*row) return out;
      auto page = page_id_column(*stmt, 0);
      if (!page) return fail<Rows>(std::move(page.error()));
      auto label = detail::optional_text_column(*stmt, 1, "reason");
      if (!label) return fail<Rows>(std::move(label.error()));
      // Runs before the registry page is skipped, so an unknown label on that row is still logged.
      const auto reason = attributed(*label);
      if (*page == sync_protocol::kRegistryPageId) continue;
      out.emplace_back(*page, reason);
    }
  });
  if (!rows) return fail<std::vector<AttentionEntry>>(std::move(rows.error()));

  std::vector<AttentionEntry> entries;
  entries.reserve(rows->size());
  for (const auto& [page, reason] : *rows) {
    auto path = path_for_page(db, vault, page);
    if (!path) return fail<std::vector<AttentionEntry>>(std::move(path.error()));
    AttentionEntry entry{path->value_or("page " + page_id_debug(page)),
                         reason ? AttentionCause::Retrying : AttentionCause::Unattributed};
    // Only these two reasons can turn into Republishing. A Quota failure stays Retrying even if
    // the page also owes a republish, and a failure without a reason stays Unattributed without a
    // lookup.
    if (reason == FailureReason::Gap || reason == FailureReason::CompactionRefused) {
      auto owed = is_republish_pending(db, vault, page);
      if (!owed) return fail<std::vector<AttentionEntry>>(std::move(owed.error()));
      if (*owed) entry.cause = AttentionCause::Republishing;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::optional<AdvisoryWatch>> advisory_watch(SyncDb& db, std::string_view vault) {
  using Answer = std::optional<AdvisoryWatch>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT since_ms, frames_since, frames_now FROM sync_advisory_watch WHERE id = 0", {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    // No row means no watch is recorded, which is an answer and not an error.
    if (!*row) return Answer();
    AdvisoryWatch watch;
    // The order here must match the SELECT's columns, as the loop pairs them by index. A column
    // that fails to read ends the call, so a half-filled watch is never returned.
    std::uint64_t* fields[] = {&watch.since_ms, &watch.frames_since, &watch.frames_now};
    for (int i = 0; i < 3; ++i) {
      auto value = stmt->column_int_strict(i);
      if (!value) return fail<Answer>(std::move(value.error()));
      *fields[i] = from_stored(*value);
    }
    return Answer(watch);
  });
}

Result<std::vector<DecisionEntry>> lineage_decisions(const LineageHolds& holds, std::string_view vault) {
  auto held = holds.lineage_held_pages(vault);
  if (!held) return fail<std::vector<DecisionEntry>>(std::move(held.error()));
  std::vector<DecisionEntry> decisions;
  decisions.reserve(held->size());
  // The map is this function's own copy, so its paths can be moved out. Decisions come out in the
  // map's PageId order.
  for (auto& [page, path] : *held) decisions.push_back(DecisionEntry{std::move(path), DecisionKind::Lineage});
  return decisions;
}

// Decisions already in the list stay in front, and the questions follow in their given order
// without a check for duplicates.
std::vector<DecisionEntry> append_identity_decisions(std::vector<DecisionEntry> decisions,
                                                     const std::vector<std::pair<std::string, PageId>>& questions) {
  for (const auto& [path, page] : questions) decisions.push_back(DecisionEntry{path, DecisionKind::Identity});
  return decisions;
}

// SQLite refuses VACUUM INTO inside an open transaction, and also when the destination exists and
// is not empty.
Result<void> vacuum_store_into(sqlite::Connection& conn, const std::filesystem::path& destination) {
  return detail::execute(conn, "VACUUM INTO ?1", {std::string_view(destination.native())});
}

Result<void> vacuum_into(SyncDb& db, std::string_view vault, const std::filesystem::path& destination) {
  auto present = db.run_if_present(vault, SyncDb::Access::Read,
                                   [&](sqlite::Connection& conn) { return vacuum_store_into(conn, destination); });
  if (!present) return fail<void>(std::move(present.error()));
  // A vault without a store arrives as a false answer, not as an error; returning success here
  // would report an export that wrote no file.
  if (!*present) {
    return fail<void>(AppError::export_store_unopenable(err::ExportStoreUnopenable{HistoryStore::SyncHistory}));
  }
  return {};
}

}  // namespace tovel::sync
