// Cancelling a transfer: a cancel with the running operation id stops it at its next batch of
// notes, one naming another id or arriving after the commit point changes nothing, and two
// transfers started together run one after the other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "features/sync/transfer/slot.hpp"
#include "transfer_support.hpp"

namespace tovel::sync::transfer_test {
namespace {

// An empty result has two readings: no such entry is running, or the entry is running and offers
// no cancel.
std::optional<std::string> running_token(ActivitySource source, std::size_t index = 0) {
  std::size_t seen = 0;
  for (const auto& e : ActivityRegistry::global().copy().running) {
    if (e.source != source) continue;
    // Entries of other sources were skipped above and do not count, so index 0 is the first
    // running entry of `source`.
    if (seen++ == index) return e.cancellable;
  }
  return std::nullopt;
}

std::size_t running_count(ActivitySource source) {
  std::size_t n = 0;
  for (const auto& e : ActivityRegistry::global().copy().running) n += e.source == source ? 1 : 0;
  return n;
}

// `dest` is only named here and never created, so a test can tell whether the export made it.
struct Cancel : ::testing::Test {
  Device d;
  fs::path dest;

  // Adding 1000 gives every name four digits, so text order matches number order: i = 7 becomes
  // n1007.md, and i = 199 becomes n1199.md holding "note 199".
  void SetUp() override {
    // 200 notes: batches start at notes 0, 64, 128 and 192.
    for (int i = 0; i < 200; ++i) write_file(d.folder / ("n" + std::to_string(1000 + i) + ".md"), "note " + std::to_string(i));
    dest = d.home() / "out" / "Package";
  }
  // The reply is ok and null whether or not the id matched, so callers have to judge the effect by
  // the export's own result and batches.
  void cancel(const std::string& id) {
    auto reply = d.h.invoke("sync_cancel_transfer", {{"operationId", id}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
  }
};

TEST_F(Cancel, TheRunningIdStopsTheExportAtItsNextBatchAndLeavesTheDestinationAsItWas) {
  auto context = d.context();
  std::vector<std::size_t> batches;
  context.observer.before_batch = [&](std::size_t batch) {
    batches.push_back(batch);
    // Waiting for batch 1 means notes 0 to 63 are already through when the cancel is sent, so
    // there is staged work to throw away.
    if (batch != 1) return;
    auto token = running_token(ActivitySource::Export);
    // A failed ASSERT leaves just this lambda and the export runs on; the check of `result` below
    // then fails too.
    ASSERT_TRUE(token && token->starts_with("transfer-"));
    cancel(*token);
  };
  auto result = export_vault_stores(context, d.vault_id, dest.string(), true);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(AppError::Variant::TransferCancelled)) << result.error().message();
  // Batch 1 was announced before the cancel and batch 2 never was, which places the stop between
  // them.
  EXPECT_EQ(batches, (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(fs::exists(dest));
  // Staging is built beside the destination, so the parent folder has to be empty as well.
  EXPECT_TRUE(names_in(dest.parent_path()).empty());
  EXPECT_EQ(finished_of(ActivitySource::Export).back().end->outcome, ActivityOutcome::Cancelled);
  // A slot still held here would block the next transfer, since transfers wait for one another.
  EXPECT_FALSE(transfer_slot_view().operation);
}

TEST_F(Cancel, AnotherIdOrACancelAfterTheCommitPointChangesNothing) {
  auto context = d.context();
  std::optional<std::string> token;
  std::vector<std::size_t> batches;
  context.observer.before_batch = [&](std::size_t batch) {
    batches.push_back(batch);
    if (batch != 0) return;
    // Kept outside the callback because the entry stops offering its id after the commit, and
    // `after_commit` still needs one to send.
    token = running_token(ActivitySource::Export);
    ASSERT_TRUE(token);
    // The running id with a digit added, such as transfer-7 turned into transfer-70, would catch a
    // comparison by prefix.
    cancel(*token + "0");
    cancel("transfer-999999");
  };
  bool committed = false;
  context.after_commit = [&] {
    committed = true;
    // The entry no longer offers a cancel; one sent anyway with the old id is ignored.
    EXPECT_FALSE(running_token(ActivitySource::Export));
    cancel(*token);
  };
  auto result = export_vault_stores(context, d.vault_id, dest.string(), true);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(committed);
  // 200 notes in batches of 64 make 64 + 64 + 64 + 8, so four batches.
  EXPECT_EQ(batches, (std::vector<std::size_t>{0, 1, 2, 3}));
  // The last note lies in the short final batch, so its presence shows the export ran to the end.
  EXPECT_EQ(testing::slurp(dest / "n1199.md"), "note 199");
  EXPECT_EQ(finished_of(ActivitySource::Export).back().end->outcome, ActivityOutcome::Ok);
}

TEST_F(Cancel, TwoExportsStartedTogetherRunOneAfterTheOther) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> steps;
  // Both exports report here from different threads, hence the lock; the notification also wakes
  // the first export's wait for an overtaking step.
  auto record = [&](const std::string& step) {
    std::lock_guard lock(mutex);
    steps.push_back(step);
    changed.notify_all();
  };
  bool first_started = false;
  auto first = d.context();
  first.observer.before_batch = [&](std::size_t batch) {
    record("first " + std::to_string(batch));
    if (batch != 0) return;
    {
      std::lock_guard lock(mutex);
      first_started = true;
      changed.notify_all();
    }
    // The second export has opened its activity; give it every chance to overtake.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The count includes the first export itself, so 2 means both are open. The deadline keeps a
    // second export that never appears from hanging the test.
    while (running_count(ActivitySource::Export) < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::unique_lock lock(mutex);
    // The wait gives up the mutex, so the second export could record a step if nothing held it
    // back. In the expected run the predicate stays false and the 300 ms simply pass.
    changed.wait_for(lock, std::chrono::milliseconds(300), [&] {
      return std::any_of(steps.begin(), steps.end(), [](const std::string& s) { return s.starts_with("second"); });
    });
  };
  auto second = d.context();
  second.observer.before_batch = [&](std::size_t batch) { record("second " + std::to_string(batch)); };

  Result<void> second_result;
  std::thread other([&] {
    {
      std::unique_lock lock(mutex);
      // Without this wait the second export could take the slot first, and the expected order
      // would depend on thread timing.
      changed.wait(lock, [&] { return first_started; });
    }
    second_result = export_vault_stores(second, d.vault_id, (d.home() / "out" / "Second").string(), false);
  });
  auto first_result = export_vault_stores(first, d.vault_id, dest.string(), false);
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // joinable thread ends the process. It also makes `second_result` ready to read.
  other.join();
  ASSERT_TRUE(first_result) << first_result.error().message();
  ASSERT_TRUE(second_result) << second_result.error().message();
  const std::vector<std::string> expected = {"first 0", "first 1", "first 2", "first 3",
                                             "second 0", "second 1", "second 2", "second 3"};
  EXPECT_EQ(steps, expected);
}

}  // namespace
}  // namespace tovel::sync::transfer_test
