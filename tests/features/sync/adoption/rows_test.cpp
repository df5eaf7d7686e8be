// The page decision requests served as the sync thread serves them: each finds the vault's folder
// first, then runs its verb for the vault's pending decisions or the one path.
#include <gtest/gtest.h>

#include "features/sync/adoption/rows.hpp"
#include "../commands/synced_vault_device.hpp"

namespace tovel::sync::test {
namespace {

struct SyncedVault : SyncedVaultDevice {
  // Sends one request by its tag through the device's own serving path; the bulk rows need no path
  // and leave it empty.
  SyncAnswer serve(std::uint8_t tag, std::string vault, std::string path = {}) {
    return own.serve(*this, tag, std::make_unique<PageDecisionArguments>(std::move(vault), std::move(path)));
  }
};

TEST(PageDecisionRows, EachRowRunsItsVerbForThePresentVault) {
  SyncedVault d;
  struct Case {
    std::uint8_t tag;
    std::string path;
    std::optional<std::string> error;
  };
  // An unregistered page is an error that comes from the verb itself, so it shows that the
  // one-path rows got that far. The bulk rows find nothing pending and succeed with a null answer.
  const std::vector<Case> cases = {
      {kAdoptPageTag, "notes/x.md", "sync error: no page registered for notes/x.md"},
      {kSupersedePageTag, "notes/x.md", "sync error: no page registered for notes/x.md"},
      {kAdoptAllPagesTag, "", std::nullopt},
      {kSupersedeAllPagesTag, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.tag));
    // The device is shared by all cases, so the relay's log is measured anew for each.
    const auto before = d.relay.log().size();
    auto out = d.serve(c.tag, d.id, c.path);
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), *c.error);
    } else {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_TRUE(out->is_null());
    }
    EXPECT_EQ(d.relay.log().size(), before) << "nothing pending, nothing registered: the relay is not asked";
  }
}

TEST(PageDecisionRows, AVaultThatIsNotRegisteredIsRefusedFirst) {
  SyncedVault d;
  // For the one-path rows this path would give the "no page registered" error if the verb ran, so
  // its absence shows that the vault was refused first. The bulk rows would have succeeded with
  // nothing pending.
  for (const std::uint8_t tag : {kAdoptPageTag, kSupersedePageTag, kAdoptAllPagesTag, kSupersedeAllPagesTag}) {
    SCOPED_TRACE(int(tag));
    auto out = d.serve(tag, "bbbbbbbbbbbbbbbb", "notes/x.md");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message().find("no page registered"), std::string::npos) << out.error().message();
  }
}

}  // namespace
}  // namespace tovel::sync::test
