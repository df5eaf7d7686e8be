// Edits made on two devices before either synced, merged through whole rounds against the loopback
// relay: both files end byte-equal, every frame reaches the relay in order and is confirmed by its
// author, and rounds with nothing new change nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "features/sync/db/confirmed.hpp"
#include "two_devices.hpp"

namespace tovel::sync {
namespace {

using two_devices::Devices;
using two_devices::PushDevice;

constexpr std::string_view kPlan = "Plan.md";

// What tells a file write apart from none: the atomic save replaces the inode, an in-place write
// moves the modification time.
struct FileMark {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark mark_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no file " + path.string());
  return {st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::map<std::string, FileMark> marks_of(const std::filesystem::path& folder) {
  std::map<std::string, FileMark> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), folder).string()] = mark_of(e.path());
  return out;
}

// The device's frames of `page` as the relay holds them: the same as its store, seqs 1..n without a
// gap, the last one confirmed.
void expect_stored_and_confirmed(PushDevice& d, const PageId& page, const char* who) {
  SCOPED_TRACE(who);
  const auto stored = d.stored_seqs(page);
  ASSERT_FALSE(stored.empty());
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], i + 1) << "a gap in the stored seqs";
  EXPECT_EQ(d.relay_seqs(page, d.actor), stored);
  auto confirmed = confirmed_for_actor(d.r.sync, test::kLocal, d.actor);
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  ASSERT_TRUE(confirmed->contains(page));
  EXPECT_EQ(confirmed->at(page), stored.back());
  const auto registry = d.relay_seqs(sync_protocol::kRegistryPageId, d.actor);
  for (std::size_t i = 0; i < registry.size(); ++i) EXPECT_EQ(registry[i], i + 1) << "a gap in the registry stream";
}

struct MergeRound : ::testing::Test, Devices {
  PushDevice* b = nullptr;

  // A's note synced, then B attached and holding the same bytes.
  void SetUp() override {
    a.notes.create(kPlan, "# Plan\n\n- buy milk\n");
    a.round();
    b = &join();
    // Opening the recovered, still empty vault builds its index, as the application does before
    // the vault's first round.
    ASSERT_TRUE(reconcile_index_in_cache_db(b->r.cache, test::kLocal, b->r.folder));
    b->round();
    ASSERT_EQ(b->notes.read(kPlan), "# Plan\n\n- buy milk\n");
    ASSERT_EQ(b->page(kPlan), a.page(kPlan));
  }
};

TEST_F(MergeRound, EditsOnBothDevicesEndMergedInBothFilesAndQuietRoundsChangeNothing) {
  const auto indexed = b->r.indexed();
  EXPECT_NE(std::find(indexed.begin(), indexed.end(), std::string(kPlan)), indexed.end()) << "B's index finds the note";

  a.notes.save(kPlan, "# Plan today\n\n- buy milk\n");
  b->notes.save(kPlan, "# Plan\n\n- buy milk\n- call Ann\n");
  a.round();
  b->round();
  a.round();

  const std::string merged = "# Plan today\n\n- buy milk\n- call Ann\n";
  EXPECT_EQ(a.notes.read(kPlan), merged);
  EXPECT_EQ(b->notes.read(kPlan), merged);
  const PageId page = a.page(kPlan);
  expect_stored_and_confirmed(a, page, "device A");
  expect_stored_and_confirmed(*b, page, "device B");

  // A third round on each with nothing new uploads nothing and writes no file.
  const auto held = a.relay_pages();
  const auto files_a = marks_of(a.r.folder);
  const auto files_b = marks_of(b->r.folder);
  const auto frames_a = a.stored_seqs(page);
  const auto frames_b = b->stored_seqs(page);
  a.round();
  b->round();
  EXPECT_EQ(a.relay_pages(), held);
  EXPECT_EQ(a.stored_seqs(page), frames_a);
  EXPECT_EQ(b->stored_seqs(page), frames_b);
  EXPECT_EQ(marks_of(a.r.folder), files_a);
  EXPECT_EQ(marks_of(b->r.folder), files_b);
  EXPECT_EQ(a.notes.read(kPlan), merged);
  EXPECT_EQ(b->notes.read(kPlan), merged);
}

TEST_F(MergeRound, ANoteCreatedOnTheSecondDeviceReachesTheFirstInItsNextRound) {
  const std::string text = "# Calls\n\n- Ann\n";
  b->notes.create("Calls.md", text);
  b->round();
  a.round();
  EXPECT_EQ(a.notes.read("Calls.md"), text);
  EXPECT_EQ(a.page("Calls.md"), b->page("Calls.md"));
  EXPECT_EQ(a.notes.read(kPlan), "# Plan\n\n- buy milk\n");
}

}  // namespace
}  // namespace tovel::sync
