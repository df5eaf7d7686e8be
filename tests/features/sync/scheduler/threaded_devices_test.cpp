// Two data roots on one account and one test relay, each running its rounds from its own sync
// thread the way the program does: its stores managed in its application, a scheduler over its own
// relay session, the round loop with every built leg, and a fake clock for the 30-second re-queue.
#include <gtest/gtest.h>

// The fixture reads failed pages without including their header itself.
#include "features/sync/db/confirmed.hpp"
#include "../drive/run/two_devices.hpp"
#include "bench_app.hpp"
#include "features/sync/scheduler/rounds/rounds.hpp"

namespace tovel::sync {
namespace {

using namespace std::chrono_literals;

template <class T>
std::shared_ptr<T> borrowed(T& object) {
  return std::shared_ptr<T>(&object, [](T*) {});
}

// One device of the two-device fixture behind its own "tovel-sync" thread.
struct ThreadedDevice {
  two_devices::PushDevice& device;
  test::FakeSyncClock thread_clock;
  std::shared_ptr<SyncScheduler> scheduler;

  ThreadedDevice(two_devices::PushDevice& of, SharedRelayClient& relay, std::shared_ptr<AccountStore> store)
      : device(of), scheduler(std::make_shared<SyncScheduler>(borrowed(relay))) {
    test::VaultRound& r = device.r;
    auto& states = r.app.states();
    states.manage(borrowed(r.sync));
    states.manage(borrowed(r.unlocked));
    states.manage(borrowed(r.state));
    states.manage(borrowed(r.cache));
    states.manage(std::move(store));
    states.manage(borrowed(device.notes.write_lock));
    states.manage(device.notes.config);  // registers the vault at its folder
    states.manage(device.notes.history);
    states.manage(r.exhaustion);
    auto loop = std::make_shared<RoundLoop>(r.clock);
    loop->legs = r.in.legs;
    start_sync_thread(r.app, scheduler, thread_clock, {.run_rounds = make_round_runner(loop)});
    thread_clock.wait_for_idle(1);
  }
  ~ThreadedDevice() { stop_sync_thread(device.r.app); }

  // Read only while the thread waits: its last idle wait orders its emits before this read.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : device.r.events->events) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
};

const std::string kCompleted = R"({"local_id":")" + std::string(test::kLocal) + R"(","outcome":"completed"})";

// The last progress report carries equal counts.
void expect_progress_ends_complete(const ThreadedDevice& d) {
  const auto progress = d.payloads("sync://progress");
  ASSERT_FALSE(progress.empty());
  const Json last = Json::parse(progress.back());
  EXPECT_EQ(last["synced"], last["total"]) << progress.back();
  EXPECT_EQ(last["vault_id"], Json(std::string(test::kLocal)));
}

TEST(ThreadedDevices, ANoteLeftAloneOnOneRootReachesTheOtherThroughEachThreadsRounds) {
  two_devices::Devices devices;
  auto& b = devices.join();
  ThreadedDevice a_thread(devices.a, devices.first.d.shared, devices.first.d.store);
  ThreadedDevice b_thread(b, devices.second->seat.shared, devices.second->seat.store);

  // A opens the vault: its round runs at once with nothing to send.
  a_thread.scheduler->set_active_vault(std::string(test::kLocal));
  a_thread.thread_clock.wait_for_idle(2);
  ASSERT_EQ(a_thread.payloads("sync://complete"), (std::vector<std::string>{kCompleted}));

  // The note is written and the program left alone: only the 30-second re-queue can send it.
  const std::string text = "# Plan\n\n- buy milk\n- call Ann\n";
  devices.a.notes.create("Plan.md", text);
  devices.a.r.clock.advance(5s);
  a_thread.thread_clock.advance(29s);
  a_thread.thread_clock.wait_for_idle(3);
  EXPECT_EQ(a_thread.payloads("sync://complete").size(), 1u) << "a round before the 30 seconds were up";
  a_thread.thread_clock.advance(1s);
  a_thread.thread_clock.wait_for_idle(4);
  EXPECT_EQ(a_thread.payloads("sync://complete"), (std::vector<std::string>{kCompleted, kCompleted}));
  expect_progress_ends_complete(a_thread);

  b_thread.scheduler->set_active_vault(std::string(test::kLocal));
  b_thread.thread_clock.wait_for_idle(2);
  EXPECT_EQ(b_thread.payloads("sync://complete"), (std::vector<std::string>{kCompleted}));
  expect_progress_ends_complete(b_thread);
  EXPECT_EQ(b.notes.read("Plan.md"), text);
}

}  // namespace
}  // namespace tovel::sync
