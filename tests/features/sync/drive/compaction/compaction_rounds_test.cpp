// A note edited long enough to be compacted, through whole rounds of two and three devices: the
// relay's compaction slot and floors read back through its control API, this device's checkpoint
// and reclaimed frames in its store, and the text every device ends with.
#include <gtest/gtest.h>

#include "components/sync_mappings/project.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/confirmed.hpp"
#include "two_devices.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kNote = "Plan.md";

using two_devices::Devices;
using two_devices::PushDevice;
using two_devices::SecondDevice;

// The note starts as one block; every line after it comes with an edit.
std::string plan_with(int lines, bool b_line) {
  std::string text = "# Plan\n";
  if (b_line) text += "- from the second device\n";
  for (int i = 1; i <= lines; ++i) text += "- step " + std::to_string(i) + "\n";
  return text;
}

// The relay's entry for the page in its control view.
json::Value relay_page(PushDevice& device, const PageId& page) {
  const json::Value held = device.relay_pages();
  for (const auto& p : held["pages"]) {
    if (p["page"].get<std::string>() == sync_protocol::encode_hex16(page)) return p;
  }
  return nullptr;
}

std::uint64_t seq_in(const json::Value& cut, std::uint64_t actor) {
  const std::string key = std::to_string(actor);
  return cut.is_object() && cut.contains(key) ? cut[key].get<std::uint64_t>() : 0;
}

TEST(CompactionRounds, ALongEditedNoteIsCompactedAndEveryDeviceKeepsEveryEdit) {
  Devices two;
  PushDevice& a = two.a;
  constexpr int kEdits = 200;
  a.notes.create(kNote, plan_with(0, false));
  a.round();
  PushDevice& b = two.join();
  b.round();
  ASSERT_EQ(b.notes.read(kNote), plan_with(0, false));

  bool b_edited = false;
  for (int edit = 1; edit <= kEdits; ++edit) {
    a.notes.save(kNote, plan_with(edit, b_edited));
    if (edit % 4 != 0) continue;
    a.round();
    if (edit == 100) {
      // B's one edit, in between A's.
      b.round();
      ASSERT_EQ(b.notes.read(kNote), plan_with(edit, false));
      b.notes.save(kNote, plan_with(edit, true));
      b.round();
      a.round();
      b_edited = true;
      ASSERT_EQ(a.notes.read(kNote), plan_with(edit, true));
    }
  }
  a.round();
  a.round();
  b.round();

  const std::string text = plan_with(kEdits, true);
  EXPECT_EQ(a.notes.read(kNote), text);
  EXPECT_EQ(b.notes.read(kNote), text);

  const PageId page = a.page(kNote);
  const json::Value held = relay_page(a, page);
  ASSERT_TRUE(held.is_object());
  ASSERT_TRUE(held["compaction"].is_object()) << "the relay keeps a compaction record for the page";
  const json::Value& cut = held["compaction"]["cut"];
  const std::uint64_t floor = seq_in(cut, a.actor) - seq_in(cut, a.actor) % 64;
  ASSERT_GE(floor, 64u) << "A's floor moved at least one whole window";
  EXPECT_EQ(held["prune_floor"], cut) << "the relay may prune at the record's cut";

  auto checkpoint = a.r.sync.gc_checkpoint(test::kLocal, page);
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  ASSERT_TRUE(checkpoint->has_value()) << "A keeps a checkpoint";
  EXPECT_EQ((*checkpoint)->cut.get(a.actor).value_or(0), seq_in(cut, a.actor));
  for (const std::uint64_t seq : a.stored_seqs(page)) {
    EXPECT_GT(seq, (*checkpoint)->floor.get(a.actor).value_or(0)) << "no frame at or below the floor stays";
  }

  // A third device that recovers the vault gets the same bytes.
  SecondDevice third(two.first);
  third.device.round();
  EXPECT_EQ(third.device.notes.read(kNote), text);

  // A reopened data root restores the page to those very bytes.
  SyncDb reopened(two.first.d.data_root, std::make_shared<ExhaustionState>(), false, a.r.clock);
  auto restored = restore_page_state(reopened, test::kLocal, a.r.vault, page, a.actor, test::key_of(7).view());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_TRUE(restored->from_checkpoint);
  auto mapping = reopened.load_page_mapping(test::kLocal, page);
  ASSERT_TRUE(mapping && *mapping);
  auto projected = sync_mappings::project_page(restored->engine, (*mapping)->heritage);
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->text, text);
}

}  // namespace
}  // namespace tovel::sync
