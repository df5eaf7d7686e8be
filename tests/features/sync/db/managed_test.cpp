#include <gtest/gtest.h>

#include "features/sync/db/sync_db.hpp"
#include "harness/harness.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace tovel::sync_testing {
namespace {

TEST(SyncDbManagedState, TheSetupStepRegistersOneWritableHandleOverTheDataRoot) {
  testing::Harness h;
  auto db = h.app().states().get<sync::SyncDb>();
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(db->read_only());
  EXPECT_EQ(db->data_root(), h.environment().at("TOVEL_DATA"));
  // It reports to the application's one disk-full state.
  EXPECT_EQ(&db->exhaustion(), h.app().states().get<ExhaustionState>().get());
  // Nothing is opened before a vault's first access.
  EXPECT_FALSE(std::filesystem::exists(db->data_root() / "v" / "sync.db"));
  ASSERT_TRUE(db->wrapped_dek("v"));
  EXPECT_TRUE(std::filesystem::exists(db->data_root() / "v" / "sync.db"));
}

}  // namespace
}  // namespace tovel::sync_testing
