/*
 * Keeps table rows saying that a path is about to be deleted or moved. stand_transition_intents
 * saves what stood there and writes the new row; withdraw_transition_intents takes that saved
 * record and undoes it after a failed operation, while discharge_transition_intent removes a
 * single intent. Both removals go through drop_transition_intent, which matches path, kind and
 * destination, so a row changed meanwhile survives. pending_move_sources only reads, from a
 * separate table.
 */
#include "features/sync/db/transition_intents.hpp"

#include "features/sync/db/column_reads.hpp"
#include "features/sync/db/statements.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::bound;
using detail::execute;

constexpr std::string_view kTarget = "tovel::sync::db";

detail::Value dest_of(const Transition& t) {
  return t.dest ? detail::Value(std::string_view(*t.dest)) : detail::Value(detail::Null{});
}

// A stored row reads as a move only when it is one and names its destination.
Result<std::optional<Transition>> standing_at(sqlite::Connection& conn, std::string_view path) {
  using Answer = std::optional<Transition>;
  auto stmt = bound(conn, "SELECT kind, dest FROM sync_transition_intents WHERE path = ?1", {path});
  if (!stmt) return fail<Answer>(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail<Answer>(std::move(row.error()));
  if (!*row) return Answer();
  auto kind = detail::text_column(*stmt, 0, "kind");
  if (!kind) return fail<Answer>(std::move(kind.error()));
  auto dest = detail::optional_text_column(*stmt, 1, "dest");
  if (!dest) return fail<Answer>(std::move(dest.error()));
  // Whatever isn't a move with a destination falls through to a delete, including a move whose
  // dest is NULL.
  if (*kind == "move" && *dest) return Answer(Transition::move(std::string(path), std::move(**dest)));
  return Answer(Transition::remove(std::string(path)));
}

constexpr std::string_view kReplaceIntent =
    "INSERT OR REPLACE INTO sync_transition_intents (path, kind, dest) VALUES (?1, ?2, ?3)";
// OR IGNORE leaves a row already standing at the path in place, where OR REPLACE would overwrite
// it.
constexpr std::string_view kRestoreIntent =
    "INSERT OR IGNORE INTO sync_transition_intents (path, kind, dest) VALUES (?1, ?2, ?3)";

Result<void> put_intent(sqlite::Connection& conn, std::string_view sql, const Transition& t) {
  return execute(conn, sql, {std::string_view(t.path), t.kind_label(), dest_of(t)});
}

}  // namespace

Result<StandingIntents> stand_transition_intents(SyncDb& db, std::string_view vault,
                                                 std::span<const Transition> transitions) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<StandingIntents> {
    StandingIntents standing;
    for (const Transition& t : transitions) {
      bool seen = false;
      // Only the first transition of a path looks up what stood before; a later one would read
      // this call's own row. Given a move of a to b and then a delete of a on an empty table,
      // previous holds a with none, recorded holds both, and the row left is the delete.
      for (const auto& [path, before] : standing.previous) seen = seen || path == t.path;
      if (!seen) {
        auto before = standing_at(conn, t.path);
        if (!before) return fail<StandingIntents>(std::move(before.error()));
        standing.previous.emplace_back(t.path, std::move(*before));
      }
      if (auto r = put_intent(conn, kReplaceIntent, t); !r) return fail<StandingIntents>(std::move(r.error()));
      standing.recorded.push_back(t);
    }
    return standing;
  });
}

void withdraw_transition_intents(SyncDb& db, std::string_view vault, StandingIntents&& intents) {
  const StandingIntents withdrawn = std::move(intents);
  auto done = db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // The drops come first: with this recording's own row still in place, the OR IGNORE restore
    // would do nothing.
    for (const Transition& t : withdrawn.recorded) {
      if (auto r = drop_transition_intent(conn, t); !r) return r;
    }
    // An intent another operation stood at the path meanwhile is kept.
    for (const auto& [path, before] : withdrawn.previous) {
      if (!before) continue;
      if (auto r = put_intent(conn, kRestoreIntent, *before); !r) return r;
    }
    return {};
  });
  if (!done) {
    log::warn(kTarget, "could not withdraw the intents of a failed transition",
              {{"local_vault_id", vault}, {"error", done.error().message()}});
  }
}

Result<void> discharge_transition_intent(SyncDb& db, std::string_view vault, const Transition& transition) {
  return db.write_each(vault, [&](sqlite::Connection& conn) { return drop_transition_intent(conn, transition); });
}

Result<void> drop_transition_intent(sqlite::Connection& conn, const Transition& transition) {
  // IS treats two NULLs as equal; with = a delete's NULL dest would match no row and the intent
  // would stay.
  return execute(conn, "DELETE FROM sync_transition_intents WHERE path = ?1 AND kind = ?2 AND dest IS ?3",
                 {std::string_view(transition.path), transition.kind_label(), dest_of(transition)});
}

Result<std::unordered_set<std::string>> pending_move_sources(SyncDb& db, std::string_view vault) {
  using Answer = std::unordered_set<std::string>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT from_path FROM sync_pending_moves", {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    Answer sources;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Answer>(std::move(row.error()));
      // The set is handed over only after the last row; an error midway returns no partial answer,
      // and an empty table gives an empty set.
      if (!*row) return sources;
      auto path = detail::text_column(*stmt, 0, "from_path");
      if (!path) return fail<Answer>(std::move(path.error()));
      sources.insert(std::move(*path));
    }
  });
}

}  // namespace tovel::sync
