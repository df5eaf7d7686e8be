// Moving an asset aside to a fresh conflict-copy name on a real vault folder and sync store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/sync/drive/assets/conflict_copy.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

// Has to equal what the fixture's clock_ formats to. The tests build names with it to occupy the
// candidates that preserve_asset_conflict_copy works out for itself from that clock.
constexpr std::string_view kStamp = "20260304-050607";

class ConflictCopyTest : public AssetVaultTest {
 protected:
  Result<std::string> preserve(std::string_view rel, std::vector<std::string> reserved = {}) {
    return sync::preserve_asset_conflict_copy(db_, vault_, root(), rel, reserved, clock_);
  }
};

TEST_F(ConflictCopyTest, PassesOverNamesOnDiskClaimedOrReservedInOrder) {
  put("photos/cat.final.png", "mine");
  // Counter 0 gives the name without a number, photos/cat.final.conflict-20260304-050607.png, as
  // the read at the end shows.
  put(sync::asset_conflict_copy_name("photos/cat.final.png", kStamp, 0), "older copy");
  // A live row claims counter 1 though no file is there; counter 2 is reserved by the caller.
  AssetRow claimant;
  claimant.asset = asset_id(9);
  claimant.path = sync::asset_conflict_copy_name("photos/cat.final.png", kStamp, 1);
  store(claimant);
  const std::string reserved = sync::asset_conflict_copy_name("photos/cat.final.png", kStamp, 2);

  auto moved = preserve("photos/cat.final.png", {reserved});
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  // Counters 0, 1 and 2 are blocked, each for a different reason, so 3 is the first free one. The
  // suffix goes before the last extension: .final stays in the stem and .png still ends the name.
  EXPECT_EQ(*moved, "photos/cat.final.conflict-20260304-050607-3.png");
  EXPECT_EQ(read(*moved), "mine");
  EXPECT_FALSE(exists("photos/cat.final.png"));
  EXPECT_EQ(read("photos/cat.final.conflict-20260304-050607.png"), "older copy");
  // Passing over a claimed or reserved name must not put a file there.
  EXPECT_FALSE(exists(claimant.path));
  EXPECT_FALSE(exists(reserved));
}

TEST_F(ConflictCopyTest, NameWithoutExtensionAtTheRoot) {
  put("README", "text");
  auto moved = preserve("README");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, "README.conflict-20260304-050607");
  EXPECT_EQ(read(*moved), "text");
}

TEST_F(ConflictCopyTest, AllNamesTakenFailsAndLeavesTheFile) {
  put("a.png", "keep me");
  // Takes counters 0 to kConflictCopyTries - 1, so no candidate is left to try.
  for (std::uint32_t n = 0; n < sync::kConflictCopyTries; ++n) {
    put(sync::asset_conflict_copy_name("a.png", kStamp, n), "taken");
  }
  auto moved = preserve("a.png");
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().is(AppError::Variant::InvalidPath));
  EXPECT_EQ(moved.error().message(), "invalid path: too many conflict-copy name collisions for a.png");
  // Running out of names must be found before anything moves, or the asset would be lost from its
  // own path.
  EXPECT_EQ(read("a.png"), "keep me");
}

TEST_F(ConflictCopyTest, MissingFileIsAnIoError) {
  auto moved = preserve("gone.png");
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().is(AppError::Variant::Io));
}

}  // namespace
}  // namespace tovel::sync_testing
