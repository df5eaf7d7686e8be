// Starting over on B: its sync state goes, it signs in again and recovers "Notes" again, ending with
// the same notes under a new device actor id. The relay keeps listing the old actor on the
// account's roster until A retires it.
#include "e2e_sync/account_walk.hpp"

namespace tovel::sync::running {
namespace {

TEST(StartOverWalk, BStartsOverRecoversTheSameNotesAsANewDeviceAndARetiresTheOldOne) {
  AccountWalk walk;
  walk.bring_up();
  if (HasFatalFailure()) return;
  const std::string actor_a = own_actor(*walk.a);
  const std::string old_b = own_actor(*walk.b);
  ASSERT_EQ(walk.road.roster(), (std::set<std::string>{actor_a, old_b}));

  ASSERT_EQ(walk.b->call("sync_start_over"), "Complete");
  ASSERT_TRUE(walk.b->call("sync_login", AccountWalk::sign_in_args(*walk.b, kPassword)).is_null());
  walk.notes_b = walk.recover(*walk.b);
  ASSERT_TRUE(walk.converged()) << walk.difference() << describe(*walk.a) << describe(*walk.b);
  EXPECT_EQ(read_folder(walk.notes_b), read_folder(walk.notes_a));
  const std::string new_b = own_actor(*walk.b);
  EXPECT_NE(new_b, old_b);
  EXPECT_EQ(walk.road.roster(), (std::set<std::string>{actor_a, old_b, new_b}));
  walk.edits_converge({walk.b.get(), walk.a.get()}, "As a new device");

  ASSERT_TRUE(walk.a->call("sync_retire_device", {{"actor", old_b}}).is_null());
  EXPECT_EQ(walk.road.roster(), (std::set<std::string>{actor_a, new_b}));
  walk.edits_converge({walk.b.get(), walk.a.get()}, "With the old device retired");
  walk.expect_no_secrets_and_finish();
}

}  // namespace
}  // namespace tovel::sync::running
