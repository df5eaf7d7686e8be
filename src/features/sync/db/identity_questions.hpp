#pragma once
// Identity questions: a file stands at a path whose register is a tombstone, and only the user can
// tell a restore from a new document. A question is asked once, ruled at most once, and settled
// (the register written and the question gone) in one transaction.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/sync/db/pending.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

// An existing question, ruled or not, is left untouched.
Result<void> ask_identity_question(SyncDb& db, std::string_view vault, std::string_view path, const PageId& page);
// True when the ruling landed on an unruled question; a stored label of any kind is never replaced.
Result<bool> rule_identity_question(SyncDb& db, std::string_view vault, std::string_view path, IdentityRuling ruling);
// In one transaction: binds the path to the proposal's page when `bind` is set, mints the register
// under the vault clock, stores it and removes the question. A failure changes none of them.
Result<PageRegister> settle_identity_question(SyncDb& db, std::string_view vault, std::string_view path,
                                              const RegisterProposal& proposal, bool bind);
Result<void> clear_pending_identity(SyncDb& db, std::string_view vault, std::string_view path);
// Questions whose ruled column is NULL, by path.
Result<std::vector<std::pair<std::string, PageId>>> unruled_identity_questions(SyncDb& db, std::string_view vault);

}  // namespace tovel::sync
