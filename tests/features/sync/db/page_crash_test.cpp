// A commit, an intake and a projection cut short at every disk-changing call of the store, by an
// I/O error, a full disk or the end of the process: the store stays whole, the failed state
// refuses to go on, and its restored successor carries the edit through exactly once.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "components/sync_mappings/project.hpp"
#include "fault_vfs.hpp"
#include "features/sync/db/intake.hpp"
#include "features/sync/db/projection.hpp"
#include "kernel/fs/fs.hpp"
#include "page_support.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using testing::FaultAction;
using testing::FaultVfs;
constexpr std::uint64_t kOwn = 2;
constexpr std::uint64_t kPeer = 1;
const std::string_view kVault = Device::kVault;
constexpr std::string_view kBirth = "hello\n";
// Adds three characters to the birth text, which become three frames, seq 1 to 3. The birth commit
// adds none, so any own frame in the store comes from this edit.
constexpr std::string_view kEdited = "helloxyz\n";
constexpr std::string_view kStale = "sync error: this note's sync state must be reloaded after a failed write";

// The fault settings are static and outlast a test, so TearDown clears them even when an assertion
// ended the test early.
class SyncPageCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FaultVfs::install();
    FaultVfs::skip_real_sync(true);
  }
  void TearDown() override {
    FaultVfs::reset();
    FaultVfs::skip_real_sync(false);
  }
};

std::vector<std::uint64_t> own_seqs(Device& d) {
  auto frames = d.db().page_frames(kVault, d.page);
  EXPECT_TRUE(frames) << frames.error().message();
  std::vector<std::uint64_t> out;
  for (const auto& f : *frames) {
    if (f.actor == kOwn) out.push_back(f.seq);
  }
  return out;
}

// Builds the note text from the state's engine and the heritage stored in the database, so it
// fails to match if the two come from different commits.
std::string projection_of(Device& d, const PageState& state) {
  auto mapping = d.db().load_page_mapping(kVault, d.page);
  EXPECT_TRUE(mapping && *mapping);
  auto projected = sync_mappings::project_page(state.engine, (*mapping)->heritage);
  EXPECT_TRUE(projected);
  return projected->text;
}

// A fresh handle finds the three frames with the new baseline, or neither; the restored page
// projects to the matching bytes and, committed again, stores the edit once without a gap.
void expect_whole_after_commit(Device& d, const std::string& label) {
  d.reopen();
  const std::vector<std::uint64_t> seqs = own_seqs(d);
  // One or two frames would mean that the commit was torn.
  ASSERT_TRUE(seqs.empty() || seqs == (std::vector<std::uint64_t>{1, 2, 3})) << label;
  auto mapping = d.db().load_page_mapping(kVault, d.page);
  ASSERT_TRUE(mapping && *mapping) << label;
  // The baseline has to move together with the frames. A new baseline without them would hide the
  // edit from the next commit, and frames with the old one would make it be stored twice.
  const std::string base = sync_mappings::base_text((*mapping)->base);
  EXPECT_EQ(base, seqs.empty() ? kBirth : kEdited) << label;
  PageState& restored = d.restore();
  EXPECT_EQ(projection_of(d, restored), seqs.empty() ? kBirth : kEdited) << label;
  // If the edit survived, this commit finds no difference and adds nothing. If it was lost, it is
  // stored now as 1 to 3. Either way the next free seq is 4.
  d.commit(kEdited);
  EXPECT_EQ(own_seqs(d), (std::vector<std::uint64_t>{1, 2, 3})) << label;
  EXPECT_EQ(d.state->next_seq, 4u) << label;
}

// Measures one clean edit. The reset after the birth commit keeps the setup calls out of the
// count, so 1 to the returned number are the positions at which a fault can hit.
std::uint64_t calls_of_a_commit() {
  Device d(kOwn, page_id(0x11));
  d.commit(kBirth);
  FaultVfs::reset();
  d.commit(kEdited);
  return FaultVfs::counted_calls();
}

TEST_F(SyncPageCrashTest, ACommitFailedAtAnyCallStoresAllOrNothingAndIsRedoneOnce) {
  const std::uint64_t calls = calls_of_a_commit();
  ASSERT_GT(calls, 0u);
  RecordProperty("counted_calls", std::to_string(calls));
  for (FaultAction action : {FaultAction::IoError, FaultAction::DiskFull}) {
    for (std::uint64_t at = 1; at <= calls; ++at) {
      const std::string label =
          std::string(action == FaultAction::IoError ? "io error" : "disk full") + " at call " + std::to_string(at);
      // Every failure point gets a new device, so no damage carries over from the one before.
      Device d(kOwn, page_id(0x11));
      d.commit(kBirth);
      FaultVfs::arm(action, at);
      auto r = sync::commit_local_edit(d.db(), kVault, *d.state, d.key, kEdited, d.random);
      // Without this check, a position that the commit never reached would pass as a survived
      // fault.
      ASSERT_TRUE(FaultVfs::fired()) << label;
      FaultVfs::reset();
      // A commit may still succeed although a call failed, so the stale state is expected only
      // when an error came back.
      if (!r) {
        EXPECT_TRUE(d.state->stale) << label;
        // The fault is already cleared here, so the refusal can come only from the stale state.
        auto refused = sync::commit_local_edit(d.db(), kVault, *d.state, d.key, kEdited, d.random);
        ASSERT_FALSE(refused) << label;
        EXPECT_EQ(refused.error().message(), kStale) << label;
      }
      expect_whole_after_commit(d, label);
    }
  }
}

TEST_F(SyncPageCrashTest, ACommitEndedAtAnyCallLeavesAWholeStore) {
  const std::uint64_t calls = calls_of_a_commit();
  ASSERT_GT(calls, 0u);
  for (std::uint64_t at = 1; at <= calls; ++at) {
    const std::string label = "ended at call " + std::to_string(at);
    Device d(kOwn, page_id(0x11));
    d.commit(kBirth);
    d.reopen();  // the child opens its own connection
    // The commit runs in the child, so this process's state does not see it; what the child left
    // on disk is picked up by the reopen and restore that follow.
    ASSERT_TRUE(FaultVfs::ended_in_child_at(at, [&] { d.commit(kEdited); })) << label;
    expect_whole_after_commit(d, label);
  }
}

// This device takes three peer frames in, or projects them into its note, with a failure at call
// `at`; afterwards a fresh handle restores the page and the stored frontier names only stored
// frames.
struct PeerEdit {
  Device peer{kPeer, page_id(0x22)};
  Device own{kOwn, page_id(0x22)};
  RecordingAdopter adopter;
  sync::PageDrainGuard guard;
  // Only the peer makes the edit. This device and its note file both stay at the birth text, so
  // the edit can reach the note only by way of an intake and a projection.
  PeerEdit() {
    peer.commit(kBirth);
    own.commit(kBirth);
    peer.commit(kEdited);
    std::filesystem::create_directories(own.note_path().parent_path());
    write_file(own.note_path(), kBirth);
  }
  Result<sync::PageIntake> take_in() {
    sync::PageResult result;
    result.download = peer.state->outbox;
    return sync::store_frames(adopter.hooks(), own.db(), *own.state, own.key, kVault, guard, std::move(result),
                              "cursor");
  }
  Result<sync::ProjectionOutcome> project(FileWriteLock& lock) {
    auto current = read_file_if_present(own.note_path());
    // The hash is taken from the file as it is now, with a missing file counted as empty, so a
    // retry after a failed projection expects whatever that attempt left behind.
    const sync::ProjectionTarget target{kVault, "page.md", own.note_path(),
                                        sync::content_hash(current && *current ? **current : ""), false};
    return sync::project_page_to_file(*own.state, lock, own.db(), own.exhaustion(), {}, target);
  }
  void expect_restorable(const std::string& label) {
    own.reopen();
    PageState& s = own.restore();
    auto frames = own.db().page_frames(kVault, own.page);
    ASSERT_TRUE(frames) << label;
    std::uint64_t stored_peer = 0;
    for (const auto& f : *frames) {
      if (f.actor == kPeer) stored_peer = std::max(stored_peer, f.seq);
    }
    // The frontier may lag behind the frames but not run ahead. With frames up to 2 and a frontier
    // of 3, the device would claim a frame it had lost and not take it in again.
    EXPECT_LE(s.frontier.get(kPeer).value_or(0), stored_peer) << label;
    // Whatever was lost is taken in again and lands in the note.
    ASSERT_TRUE(take_in()) << label;
    FileWriteLock lock;
    auto projected = project(lock);
    ASSERT_TRUE(projected) << label << ": " << projected.error().message();
    EXPECT_EQ(read_file(own.note_path()), kEdited) << label;
  }
};

TEST_F(SyncPageCrashTest, AnIntakeOrProjectionFailedAtAnyCallLeavesARestorableStore) {
  // Leg 0 fails the intake and leg 1 the projection.
  for (int leg = 0; leg < 2; ++leg) {
    std::uint64_t calls = 0;
    {
      PeerEdit t;
      FileWriteLock lock;
      // The projection needs the frames, so they are taken in before the reset and their calls
      // stay out of the count. The loop below arms the fault at the same point, which keeps the
      // positions aligned.
      if (leg == 1) {
        ASSERT_TRUE(t.take_in());
      }
      FaultVfs::reset();
      if (leg == 0) {
        ASSERT_TRUE(t.take_in());
      } else {
        ASSERT_TRUE(t.project(lock));
      }
      calls = FaultVfs::counted_calls();
    }
    ASSERT_GT(calls, 0u);
    for (std::uint64_t at = 1; at <= calls; ++at) {
      const std::string label = std::string(leg == 0 ? "intake" : "projection") + " failed at call " +
                                std::to_string(at);
      PeerEdit t;
      FileWriteLock lock;
      if (leg == 1) {
        ASSERT_TRUE(t.take_in()) << label;
      }
      FaultVfs::arm(FaultAction::IoError, at);
      const bool ok = leg == 0 ? bool(t.take_in()) : bool(t.project(lock));
      ASSERT_TRUE(FaultVfs::fired()) << label;
      FaultVfs::reset();
      // Only a failed intake is required to leave the state stale; the projection then has to
      // refuse that state even though the fault is gone.
      if (!ok && leg == 0) {
        EXPECT_TRUE(t.own.state->stale) << label;
        auto refused = t.project(lock);
        ASSERT_FALSE(refused) << label;
        EXPECT_EQ(refused.error().message(), kStale) << label;
      }
      t.expect_restorable(label);
    }
  }
}

}  // namespace
}  // namespace tovel::sync_testing
