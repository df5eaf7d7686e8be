// A note renamed or deleted on one device, carried out on the other through whole rounds against
// the loopback relay: the rename lands with the note's bytes, the deleted note goes to the trash
// with the bytes it had, and a delete that meets unsynced edits keeps the note on both devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "features/history/db/mod.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/lifecycle/lifecycle.hpp"
#include "kernel/time/clock.hpp"
#include "support/log_capture.hpp"
#include "../../run/two_devices.hpp"
#include "../trash_reads.hpp"

namespace tovel::sync {
namespace {

using two_devices::Devices;
using two_devices::PushDevice;
using late_testing::trashed;

bool on_disk(const PushDevice& device, std::string_view path) { return std::filesystem::exists(device.notes.folder / path); }

history::HistoryDb::PageLookupKind history_at(PushDevice& device, std::string_view path) {
  auto found = device.notes.history->page_by_path(test::kLocal, path);
  if (!found) throw std::runtime_error("history lookup: " + found.error().message());
  return found->kind;
}

struct FileEffects : ::testing::Test, Devices {
  PushDevice* b = nullptr;

  void SetUp() override {
    late_testing::empty_trash();
  }
  void both_hold(std::initializer_list<std::pair<std::string_view, std::string_view>> notes) {
    for (const auto& [path, text] : notes) a.notes.create(path, text);
    a.round();
    b = &join();
    b->round();
    for (const auto& [path, text] : notes) ASSERT_EQ(b->notes.read(path), text);
  }
  // The note's file gone from A's folder, as the program's own delete leaves it, and recorded.
  void delete_on_a(std::string_view path) {
    std::filesystem::remove(a.notes.folder / path);
    auto recorded = record_lifecycle_tombstone(a.r.sync, test::kLocal, a.actor, path, unix_now_ms(a.r.clock));
    ASSERT_TRUE(recorded && *recorded) << (recorded ? "nothing recorded" : recorded.error().message());
  }
  void rename_on_a(std::string_view from, std::string_view to) {
    std::filesystem::create_directories((a.notes.folder / to).parent_path());
    std::filesystem::rename(a.notes.folder / from, a.notes.folder / to);
    auto recorded = record_lifecycle_rename(a.r.sync, test::kLocal, a.actor, from, to, unix_now_ms(a.r.clock));
    ASSERT_TRUE(recorded && *recorded) << (recorded ? "nothing recorded" : recorded.error().message());
  }
};

TEST_F(FileEffects, ARenameAndADeleteOnOneDeviceAreCarriedOutOnTheOther) {
  const std::string plan = "# Plan\n\n- buy milk\n";
  const std::string old = "# Old\n\nkept for a while\n";
  both_hold({{"Plan.md", plan}, {"Old.md", old}});
  rename_on_a("Plan.md", "Projects/Plan.md");
  delete_on_a("Old.md");
  a.round();
  b->round();

  EXPECT_EQ(b->notes.read("Projects/Plan.md"), plan);
  EXPECT_FALSE(on_disk(*b, "Plan.md"));
  EXPECT_FALSE(on_disk(*b, "Old.md"));
  EXPECT_EQ(trashed("Old"), std::vector<std::string>{old});
  EXPECT_EQ(history_at(*b, "Projects/Plan.md"), history::HistoryDb::PageLookupKind::Page);
  EXPECT_NE(history_at(*b, "Old.md"), history::HistoryDb::PageLookupKind::Page);
  // A kept its own changes through its next round.
  a.round();
  EXPECT_EQ(a.notes.read("Projects/Plan.md"), plan);
  EXPECT_FALSE(on_disk(a, "Plan.md"));
  EXPECT_FALSE(on_disk(a, "Old.md"));
}

TEST_F(FileEffects, ADeleteThatMeetsUnsyncedEditsKeepsTheNoteOnBothDevices) {
  both_hold({{"Draft.md", "# Draft\n\nfirst thoughts\n"}});
  const std::string edited = "# Draft\n\nfirst thoughts\nand second ones\n";
  delete_on_a("Draft.md");
  b->notes.save("Draft.md", edited);
  a.round();
  testing::LogCapture log;
  b->round();

  EXPECT_EQ(b->notes.read("Draft.md"), edited);
  EXPECT_TRUE(trashed("Draft").empty());
  EXPECT_EQ(log.count("peer delete lost to unsynced local edits; page kept, not trashed"), 1u);
  auto notices = b->r.state.notices(test::kLocal);
  ASSERT_TRUE(notices);
  EXPECT_NE(std::find(notices->begin(), notices->end(), SyncNotice{"Draft.md", 0}), notices->end());
  a.round();
  EXPECT_EQ(a.notes.read("Draft.md"), edited);
}

}  // namespace
}  // namespace tovel::sync
