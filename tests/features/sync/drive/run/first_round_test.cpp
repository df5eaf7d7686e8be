// A note's first round on a signed-in device: created and edited before the vault ever synced, it
// reaches the round's leg table, and the round's local ingest sends the edit as this device's frames
// on top of the created text.
#include <gtest/gtest.h>

#include "features/sync/drive/run/legs_in/declined.hpp"
#include "ingest_rig.hpp"
#include "round_support.hpp"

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

}  // namespace
}  // namespace tovel::sync
