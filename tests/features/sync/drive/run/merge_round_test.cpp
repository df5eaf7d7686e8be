// A vault synced on one device and recovered from the relay on a second: edits made on both before
// either synced again are merged through whole rounds against the loopback relay, both files end
// byte-equal, every frame reaches the relay in order and is confirmed by its author, and rounds with
// nothing new change nothing, also after both data roots were reopened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "features/sync/db/confirmed.hpp"
#include "recovered_vault.hpp"

namespace tovel::sync {
namespace {

using one_vault::clean_round;
using one_vault::RecoveredVault;
using one_vault::SyncDevice;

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
void expect_stored_and_confirmed(RecoveredVault& v, SyncDevice& d, const PageId& page, const char* who) {
  SCOPED_TRACE(who);
  const auto stored = d.stored_seqs(page);
  ASSERT_FALSE(stored.empty());
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], i + 1) << "a gap in the stored seqs";
  EXPECT_EQ(v.relay_seqs(page, d.actor()), stored);
  auto confirmed = confirmed_for_actor(*d.d.sync, d.local_id, d.actor());
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  ASSERT_TRUE(confirmed->contains(page));
  EXPECT_EQ(confirmed->at(page), stored.back());
  const auto registry = v.relay_seqs(sync_protocol::kRegistryPageId, d.actor());
  for (std::size_t i = 0; i < registry.size(); ++i) EXPECT_EQ(registry[i], i + 1) << "a gap in the registry stream";
}

std::size_t changed_events(const one_vault::RoundRun& run) {
  return static_cast<std::size_t>(
      std::count_if(run.events.begin(), run.events.end(), [](const auto& e) { return e.first == "vault://changed"; }));
}

struct MergeRound : ::testing::Test, RecoveredVault {
  // A's note synced, then B's recovered copy holding the same bytes.
  void SetUp() override {
    a->notes->create(kPlan, "# Plan\n\n- buy milk\n");
    turn_on_sync_on_a();
    clean_round(*a);
    recover_on_b();
    ASSERT_TRUE(std::filesystem::is_empty(b->folder)) << "B recovers into an empty folder";
    const auto first = clean_round(*b);
    ASSERT_TRUE(first.result);
    EXPECT_TRUE(*first.result) << "B's first round wrote the note";
    EXPECT_EQ(changed_events(first), 1u) << "the written note is announced once";
    ASSERT_EQ(b->notes->read(kPlan), a->notes->read(kPlan));
    ASSERT_EQ(b->notes->read(kPlan), "# Plan\n\n- buy milk\n");
    ASSERT_EQ(b->page(kPlan), a->page(kPlan));
  }

  // Nothing on either device changes from here on: a round each uploads no frame and writes no file.
  void expect_quiet_rounds(const std::string& merged, const PageId& page) {
    const auto held = relay_pages();
    const auto files_a = marks_of(a->folder);
    const auto files_b = marks_of(b->folder);
    const auto frames_a = a->stored_seqs(page);
    const auto frames_b = b->stored_seqs(page);
    for (SyncDevice* d : {a.get(), b.get()}) {
      const auto run = clean_round(*d);
      EXPECT_FALSE(*run.result) << "a quiet round reports no change";
      EXPECT_EQ(changed_events(run), 0u) << "a quiet round announces no change";
    }
    EXPECT_EQ(relay_pages(), held);
    EXPECT_EQ(a->stored_seqs(page), frames_a);
    EXPECT_EQ(b->stored_seqs(page), frames_b);
    EXPECT_EQ(marks_of(a->folder), files_a);
    EXPECT_EQ(marks_of(b->folder), files_b);
    EXPECT_EQ(a->notes->read(kPlan), merged);
    EXPECT_EQ(b->notes->read(kPlan), merged);
  }
};

TEST_F(MergeRound, EditsOnBothDevicesEndMergedInBothFilesAndQuietRoundsChangeNothing) {
  const auto indexed = b->indexed();
  EXPECT_NE(std::find(indexed.begin(), indexed.end(), std::string(kPlan)), indexed.end()) << "B's index finds the note";

  a->notes->save(kPlan, "# Plan today\n\n- buy milk\n");
  b->notes->save(kPlan, "# Plan\n\n- buy milk\n- call Ann\n");
  clean_round(*a);
  clean_round(*b);
  clean_round(*a);

  const std::string merged = "# Plan today\n\n- buy milk\n- call Ann\n";
  EXPECT_EQ(a->notes->read(kPlan), merged);
  EXPECT_EQ(b->notes->read(kPlan), merged);
  const PageId page = a->page(kPlan);
  expect_stored_and_confirmed(*this, *a, page, "device A");
  expect_stored_and_confirmed(*this, *b, page, "device B");

  {
    SCOPED_TRACE("a third round on each");
    expect_quiet_rounds(merged, page);
  }
  {
    SCOPED_TRACE("after both data roots were reopened");
    reopen_both();
    expect_quiet_rounds(merged, page);
  }
}

TEST_F(MergeRound, ANoteCreatedOnTheSecondDeviceReachesTheFirstInItsNextRound) {
  const std::string text = "# Calls\n\n- Ann\n";
  b->notes->create("Calls.md", text);
  clean_round(*b);
  const auto run = clean_round(*a);
  EXPECT_EQ(changed_events(run), 1u);
  EXPECT_EQ(a->notes->read("Calls.md"), text);
  EXPECT_EQ(a->page("Calls.md"), b->page("Calls.md"));
  EXPECT_EQ(a->notes->read(kPlan), "# Plan\n\n- buy milk\n");
}

}  // namespace
}  // namespace tovel::sync
