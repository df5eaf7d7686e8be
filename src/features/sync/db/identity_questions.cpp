/*
 * Keeps the table of paths that wait for the user's ruling, with the path as the key.
 * ask_identity_question adds a row, rule_identity_question fills its ruled column, and
 * settle_identity_question or clear_pending_identity removes it. unruled_identity_questions lists
 * the rows that still lack a ruling.
 */
#include "features/sync/db/identity_questions.hpp"

#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;

}  // namespace

Result<void> ask_identity_question(SyncDb& db, std::string_view vault, std::string_view path, const PageId& page) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn,
                   "INSERT INTO sync_pending_identity (path, page) VALUES (?1, ?2) ON CONFLICT(path) DO NOTHING",
                   {path, blob(page)});
  });
}

Result<bool> rule_identity_question(SyncDb& db, std::string_view vault, std::string_view path, IdentityRuling ruling) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<bool> {
    // total_changes counts over the connection's whole life, so the difference gives the rows this
    // UPDATE changed. Going from 40 to 41 answers true; staying at 40 means there is no such path
    // or it was ruled before.
    const std::int64_t before = conn.total_changes();
    if (auto r = execute(conn, "UPDATE sync_pending_identity SET ruled = ?2 WHERE path = ?1 AND ruled IS NULL",
                         {path, identity_ruling_label(ruling)});
        !r) {
      return fail<bool>(std::move(r.error()));
    }
    return conn.total_changes() - before == 1;
  });
}

Result<PageRegister> settle_identity_question(SyncDb& db, std::string_view vault, std::string_view path,
                                              const RegisterProposal& proposal, bool bind) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<PageRegister> {
    if (bind) {
      if (auto r = upsert_registry_row(conn, path, proposal.page); !r) return fail<PageRegister>(std::move(r.error()));
    }
    auto minted = mint_register(conn, proposal);
    // A failed mint is returned through the write call, so the registry row written above is
    // undone with it.
    if (!minted) return minted;
    const Bytes encoded = sync_protocol::encode_page_register(*minted);
    if (auto r = upsert_register_row(conn, path, encoded); !r) return fail<PageRegister>(std::move(r.error()));
    // Runs whether or not a ruling was stored, and a path with no question deletes nothing without
    // failing.
    if (auto r = execute(conn, "DELETE FROM sync_pending_identity WHERE path = ?1", {path}); !r) {
      return fail<PageRegister>(std::move(r.error()));
    }
    return minted;
  });
}

// Drops the question without binding the path or writing a register.
Result<void> clear_pending_identity(SyncDb& db, std::string_view vault, std::string_view path) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn, "DELETE FROM sync_pending_identity WHERE path = ?1", {path});
  });
}

Result<std::vector<std::pair<std::string, PageId>>> unruled_identity_questions(SyncDb& db, std::string_view vault) {
  using Answer = std::vector<std::pair<std::string, PageId>>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT path, page FROM sync_pending_identity WHERE ruled IS NULL ORDER BY path", {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    Answer questions;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Answer>(std::move(row.error()));
      // The loop ends here once the rows run out; a bad column in one row fails the whole list.
      if (!*row) return questions;
      auto path = stmt->column_text_strict(0);
      if (!path) return fail<Answer>(std::move(path.error()));
      auto page = page_id_column(*stmt, 1);
      if (!page) return fail<Answer>(std::move(page.error()));
      questions.emplace_back(std::move(*path), *page);
    }
  });
}

}  // namespace tovel::sync
