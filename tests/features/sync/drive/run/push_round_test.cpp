// A note's way from one device to the relay through whole rounds: every leg of the round placed as
// the round loop places them, device A writing its note through the note-file operations, and the
// relay's own state read back through its control API.
#include <gtest/gtest.h>

#include "features/sync/db/confirmed.hpp"
#include "two_devices.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kNote = "notes/plan.md";

using two_devices::Devices;
using two_devices::PushDevice;

struct PushRound : ::testing::Test, Devices {};

TEST_F(PushRound, ANewNoteAndItsEditReachTheRelayThroughRounds) {
  a.notes.create(kNote, "# Plan\n\n- milk\n");
  a.round();

  const PageId page = a.page(kNote);
  EXPECT_FALSE(a.relay_seqs(sync_protocol::kRegistryPageId, a.actor).empty()) << "the note's register is on the relay";
  EXPECT_EQ(a.relay_snapshot_text(page), std::optional<std::string>(a.notes.read(kNote)));
  const auto blobs = a.relay_blobs(page);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].first, "snapshot");

  a.notes.save(kNote, "# Plan\n\n- milk\n- bread\n");
  a.round();

  const auto stored = a.stored_seqs(page);
  ASSERT_FALSE(stored.empty()) << "the edit became this device's frames";
  EXPECT_EQ(a.relay_seqs(page, a.actor), stored);
  auto confirmed = confirmed_for_actor(a.r.sync, test::kLocal, a.actor);
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_EQ(confirmed->at(page), stored.back());
  EXPECT_EQ(a.relay_blobs(page), blobs) << "the snapshot this process uploaded is not uploaded again";
  EXPECT_EQ(a.notes.read(kNote), "# Plan\n\n- milk\n- bread\n");

  // A round with nothing new leaves the relay as it was and the note as the user wrote it.
  const auto held = a.relay_pages();
  a.round();
  EXPECT_EQ(a.relay_pages(), held);
  EXPECT_EQ(a.stored_seqs(page), stored);
  EXPECT_EQ(a.notes.read(kNote), "# Plan\n\n- milk\n- bread\n");
}

TEST(PushRoundTwoDevices, ASecondDeviceAttachedToTheVaultWritesTheNoteAsTheFirstLeftIt) {
  struct Case {
    const char* name;
    bool round_between;  // whether A runs a round between creating the note and editing it
  };
  for (const Case& c : {Case{"edited after the note's first round", true},
                        Case{"edited before the note's first round", false}}) {
    SCOPED_TRACE(c.name);
    Devices two;
    PushDevice& a = two.a;
    const std::string text = "# Plan\n\n- milk\n- bread\n";
    a.notes.create(kNote, "# Plan\n");
    if (c.round_between) a.round();
    a.notes.save(kNote, text);
    a.round();
    const PageId page = a.page(kNote);
    ASSERT_FALSE(a.stored_seqs(page).empty());
    EXPECT_EQ(a.relay_seqs(page, a.actor), a.stored_seqs(page));

    PushDevice& b = two.join();
    ASSERT_NE(b.actor, a.actor);
    b.round();

    EXPECT_EQ(b.page(kNote), page);
    EXPECT_EQ(b.notes.read(kNote), text);
    EXPECT_EQ(a.notes.read(kNote), text);
  }
}

TEST_F(PushRound, AnEditOnTheSecondDeviceComesBackToTheFirst) {
  a.notes.create(kNote, "# Plan\n\n- milk\n");
  a.round();
  PushDevice& b = join();
  b.round();
  ASSERT_EQ(b.notes.read(kNote), "# Plan\n\n- milk\n");

  const std::string text = "# Plan\n\n- milk\n- eggs\n";
  b.notes.save(kNote, text);
  b.round();
  const PageId page = b.page(kNote);
  ASSERT_FALSE(b.stored_seqs(page).empty()) << "the edit became the second device's frames";
  EXPECT_EQ(a.relay_seqs(page, b.actor), b.stored_seqs(page));
  a.round();
  EXPECT_EQ(a.notes.read(kNote), text);
}

}  // namespace
}  // namespace tovel::sync

