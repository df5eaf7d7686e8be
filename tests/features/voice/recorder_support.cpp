/*
 * Stands in for the capture device and drives the application in the recorder tests. MicControl is
 * the state both sides share: when the recorder opens a FakeMicrophone, its two sinks are stored
 * there, and the test then pushes samples or a fault through them from its own thread.
 * RecorderHarness registers a vault, sends commands and moves the recording events into a list of
 * its own, through which wait_for walks with a cursor. Playing before a successful open, or after
 * a close, returns false.
 */
#include "recorder_support.hpp"

#include <algorithm>
#include <thread>

#include "features/vaults/registry.hpp"
#include "features/voice/transcribe/live_thread.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "harness/desktop_trash.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::voice::testing {

namespace fs = std::filesystem;

fs::path trash_files_dir() { return tovel::testing::trash_files_dir(); }

std::chrono::system_clock::time_point recording_morning() {
  using namespace std::chrono;
  return sys_days{year{2026} / March / 1} + hours{9} + minutes{15};
}

bool MicControl::play(std::span<const std::int16_t> block) {
  std::lock_guard lock(mutex);
  // The sink runs with the mutex held, so a close() on another thread waits for it to return, and
  // the sink itself must not call back into this microphone: the mutex is not recursive.
  if (!samples) return false;
  samples(block);
  return true;
}

bool MicControl::unplug() {
  std::lock_guard lock(mutex);
  if (!fault) return false;
  fault();
  return true;
}

std::optional<MicrophoneError> FakeMicrophone::probe() {
  std::lock_guard lock(control_->mutex);
  return control_->probe_error;
}

std::optional<MicrophoneError> FakeMicrophone::open(const fs::path&, SampleSink samples, FaultSink fault) {
  std::lock_guard lock(control_->mutex);
  // A refused open leaves the counter and the sinks alone, so opens counts successes.
  if (control_->open_error) return control_->open_error;
  ++control_->opens;
  control_->samples = std::move(samples);
  control_->fault = std::move(fault);
  return std::nullopt;
}

void FakeMicrophone::close() {
  std::lock_guard lock(control_->mutex);
  // closes counts streams that were really open; a repeated close changes nothing.
  if (!control_->samples) return;
  ++control_->closes;
  control_->samples = nullptr;
  control_->fault = nullptr;
}

RecorderHarness::RecorderHarness() {
  fs::create_directories(h.root() / "vault");
  auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
  if (!vault) throw std::runtime_error(vault.error().message());
  id = vault->id;
  root = vault->path;
}

RecorderHarness::~RecorderHarness() {
  // A recording left running by a failed test is thrown away before the harness goes.
  if (recorder().view().phase != RecordingView::Phase::Idle) (void)call("voice_record_cancel", {{"embedRemoved", true}});
  h.app().runtime().wait_idle();
  // A stopped or drained recording may have been queued: the worker and a live job use the application.
  wait_live_threads_ended();
  if (auto transcriber = h.app().states().get<Transcriber>()) transcriber->wait_until_idle();
}

void RecorderHarness::collect() {
  for (auto& e : h.take_events()) {
    if (e.name == kRecordingEvent) events_.push_back(std::move(e.payload));
  }
}

const std::vector<Json>& RecorderHarness::events() {
  collect();
  return events_;
}

std::optional<Json> RecorderHarness::wait_for(const std::function<bool(const Json&)>& pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    collect();
    // The cursor moves past events that fail pred too, so a later wait can't find them; events()
    // still has them.
    while (cursor_ < events_.size()) {
      if (pred(events_[cursor_++])) return events_[cursor_ - 1];
    }
    if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<std::string> RecorderHarness::assets() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec passed, a missing assets folder gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(root / "assets", ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string RecorderHarness::read(std::string_view rel) const { return tovel::testing::slurp(root / rel); }

}  // namespace tovel::voice::testing
