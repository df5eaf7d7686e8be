// A note's first round on a signed-in device: created and edited before the vault ever synced, it
// reaches the round's leg table, and the round's local ingest sends the edit as this device's frames
// on top of the created text. And a note another device synced, written on a device that recovered
// the vault while that device's first round is pulling it, keeps what the user wrote.
#include <gtest/gtest.h>

#include "features/sync/drive/run/legs_in/declined.hpp"
#include "ingest_rig.hpp"
#include "recovered_vault.hpp"
#include "round_support.hpp"
#include "support/file_bytes.hpp"

namespace tovel::sync {
namespace {

TEST(FirstRound, ANoteEditedBeforeItsFirstSyncSendsTheEditAsAnEdit) {
  test::RoundDevice r;
  ingest_test::NoteWriter notes{r.d.dir.path(), r.d.data_root, r.folder, r.exhaustion, r.clock};
  r.in.history = notes.history.get();
  notes.create("notes/plan.md", "# Plan\n");
  notes.save("notes/plan.md", "# Plan\n\n- milk\n");
  auto page = ensure_page_id(r.sync, test::kLocal, "notes/plan.md", sync_protocol::os_random_bytes());
  ASSERT_TRUE(page);
  place_inbound_legs(r.in.legs, relay_page_blob_fetch());

  auto entered = r.enter();
  ASSERT_TRUE(entered) << entered.error().message();

  auto mapping = r.sync.load_page_mapping(test::kLocal, *page);
  ASSERT_TRUE(mapping && *mapping);
  EXPECT_EQ(sync_mappings::render_projected_blocks((*mapping)->heritage), "# Plan\n");
  auto frames = r.sync.page_frames(test::kLocal, *page);
  ASSERT_TRUE(frames);
  ASSERT_FALSE(frames->empty());
  const std::uint64_t actor = *r.d.store->device_actor_id();
  for (const auto& frame : *frames) EXPECT_EQ(frame.actor, actor);
  EXPECT_EQ(notes.read("notes/plan.md"), "# Plan\n\n- milk\n") << "the file is left as the user wrote it";
}

// B's first round found no Ideas.md when it sorted what to fetch, so the drains pull A's; the user
// writes B's own before the round projects A's page into the folder. B's words stay in the file (taken
// as B's edit of the page), and A's next round receives them.
TEST(FirstRound, ANoteWrittenWhileTheRoundFetchesItKeepsTheUsersText) {
  constexpr std::string_view kFromA = "# Ideas\n\n- from A\n";
  constexpr std::string_view kFromB = "# Ideas\n\n- written on B meanwhile\n";
  one_vault::RecoveredVault v;
  v.a->notes->create("Ideas.md", kFromA);
  v.turn_on_sync_on_a();
  one_vault::clean_round(*v.a);
  one_vault::SyncDevice& b = v.recover_on_b();
  RoundLegs legs = round_legs();
  auto& drains = legs[static_cast<std::size_t>(LegSlot::Drains)];
  drains = [drains, folder = b.folder, kFromB](const RoundContext& context, RoundState& state,
                                              PassData& pass) -> Result<LegFlow> {
    testing::spit(folder / "Ideas.md", kFromB);
    return drains(context, state, pass);
  };
  b.legs = legs;
  one_vault::clean_round(b);
  EXPECT_EQ(testing::slurp(b.folder / "Ideas.md"), kFromB) << "the round wrote A's page over the user's text";

  b.legs.reset();
  one_vault::clean_round(b);
  one_vault::clean_round(*v.a);
  EXPECT_EQ(testing::slurp(v.a->folder / "Ideas.md"), kFromB);
}

// The first round of a vault just turned on registers its notes and takes their text in the
// declined-work leg; a save that lands after that leg is an edit the projection leaves in place.
TEST(FirstRound, ASaveAfterTheNewNotesWereTakenInIsKept) {
  constexpr std::string_view kSaved = "# Ideas\n\n- saved during the round\n";
  one_vault::RecoveredVault v;
  v.a->notes->create("Ideas.md", "# Ideas\n");
  v.turn_on_sync_on_a();
  RoundLegs legs = round_legs();
  auto& drains = legs[static_cast<std::size_t>(LegSlot::Drains)];
  drains = [drains, folder = v.a->folder, kSaved](const RoundContext& context, RoundState& state,
                                                 PassData& pass) -> Result<LegFlow> {
    testing::spit(folder / "Ideas.md", kSaved);
    return drains(context, state, pass);
  };
  v.a->legs = legs;
  one_vault::clean_round(*v.a);
  EXPECT_EQ(testing::slurp(v.a->folder / "Ideas.md"), kSaved) << "the round wrote its own text over the save";
}

}  // namespace
}  // namespace tovel::sync
