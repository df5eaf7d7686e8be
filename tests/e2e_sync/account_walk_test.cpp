// The road a new account takes: A registers on a relay that verifies addresses, confirms the
// mailed code, signs in, keeps its kit and turns sync on for "Notes"; B signs in and recovers it
// into the name it is offered; then edits on A, B and A again reach the other device byte for byte.
#include "e2e_sync/account_walk.hpp"

namespace tovel::sync::running {
namespace {

TEST(AccountWalk, RegisteredVerifiedAndRecoveredNotesConvergeBothWays) {
  AccountWalk walk;
  walk.bring_up();
  if (HasFatalFailure()) return;
  EXPECT_EQ(testing::slurp(walk.notes_b / "Plan.md"), kNotes.at("Plan.md"));
  walk.edits_converge({walk.a.get(), walk.b.get(), walk.a.get()}, "On the road");
  walk.expect_no_secrets_and_finish();
}

}  // namespace
}  // namespace tovel::sync::running
