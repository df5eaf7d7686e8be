// A second device starting a page from the snapshot the first one uploaded: device A seeds a note
// from its text, edits it and pushes the frames, then uploads the page's owed snapshot; device B's
// onboarding drain seeds the page from that snapshot and applies A's frames over it.
#include <gtest/gtest.h>

#include "components/sync_mappings/project.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/drive/batch_round/onboard/drains.hpp"
#include "features/sync/drive/batch_round/snapshots/owed.hpp"
#include "incoming_rig.hpp"
#include "../batch_round/relay_device.hpp"

namespace tovel::sync {
namespace {

using namespace test;

TEST(SnapshotOnboarding, TheSecondDeviceGetsTheFirstDevicesTextFromItsSnapshotAndFrames) {
  constexpr std::string_view kSeed = "# Plans\n\nfirst line\n";
  constexpr std::string_view kEdited = "# Plans\n\nfirst line\n\nsecond line\n";
  const PageId p = page_id(0x44);
  Reader b;
  Writer a{b.relay(), b.r.d.account.id, b.r.vault};

  // A: the note's first text seeds the page (no frames), the edit mints frames that go up.
  auto page = restore_page_state(a.db, "writer", a.vault, p, a.actor, a.key.view());
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_TRUE(commit_local_edit(a.db, "writer", *page, a.key.view(), kSeed, a.random));
  ASSERT_TRUE(page->outbox.empty());
  ASSERT_TRUE(commit_local_edit(a.db, "writer", *page, a.key.view(), kEdited, a.random));
  ASSERT_FALSE(page->outbox.empty());
  a.upload(p, page->outbox);

  // A: the relay owes the page a snapshot; it goes up packed, so no commit is pushed.
  std::array<std::uint8_t, 32> write{};
  write.fill(0x33);
  sync_testing::RelayDevice device(b.relay(), b.r.d.account.id, a.actor, b.r.clock, write);
  SyncState a_state;
  const OwedSnapshotScope scope{device.context, a.db, a_state, "writer", a.vault, a.key.view(), a.random,
                                [](const std::vector<PageLeg>&, std::uint64_t) -> Result<AcceptedPush> {
                                  ADD_FAILURE() << "a packed snapshot needs no commit";
                                  return std::unexpected(AppError::sync("unexpected commit"));
                                },
                                0};
  const std::vector<PageId> owed = {p};
  auto uploaded = upload_owed_snapshots(scope, owed);
  ASSERT_TRUE(uploaded) << uploaded.error().message();

  // B: a round whose drains onboard the page and whose next leg ends the pass.
  b.r.in.legs[static_cast<std::size_t>(LegSlot::DeclinedSet)] = [&](const RoundContext&, RoundState& state,
                                                                    PassData&) -> Result<LegFlow> {
    state.onboarding_pages = {p};
    return LegFlow::GoOn;
  };
  DrainOverrides overrides;
  overrides.hooks = drain_intake_hooks();
  place_drain_leg(b.r.in.legs, overrides);
  b.r.in.legs[static_cast<std::size_t>(LegSlot::DrainAndPush)] = [](const RoundContext&, RoundState&,
                                                                     PassData&) -> Result<LegFlow> {
    return LegFlow::Stop;
  };
  auto round = b.round();
  ASSERT_TRUE(round) << round.error().message();

  auto mapping = b.r.sync.load_page_mapping(kLocal, p);
  ASSERT_TRUE(mapping && *mapping);
  EXPECT_EQ(sync_mappings::render_projected_blocks((*mapping)->heritage), kSeed);
  auto state = restore_page_state(b.r.sync, kLocal, b.r.vault, p, 5, key_of(7).view());
  ASSERT_TRUE(state) << state.error().message();
  auto projected = sync_mappings::project_page(state->engine, (*mapping)->heritage);
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->text, kEdited);
}

}  // namespace
}  // namespace tovel::sync
