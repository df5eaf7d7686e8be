#include "app/voice_wiring.hpp"

#include <memory>
#include <mutex>

#include "features/voice/engine/models_commands.hpp"
#include "features/voice/engine/speech_engine.hpp"
#include "features/voice/recorder/handoff.hpp"
#include "features/voice/resume/resume.hpp"
#include "features/voice/transcribe/live.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "kernel/command/command.hpp"

namespace tovel::app {

namespace {

// Vault activation's view of the queue: requeue with an expected phase, and the is-queued test taken
// under the Transcriber's own lock.
class TranscriberQueue final : public voice::TranscriptionQueue {
 public:
  explicit TranscriberQueue(std::shared_ptr<voice::Transcriber> transcriber) : transcriber_(std::move(transcriber)) {}

  Result<void> enqueue(AppHandle& app, std::string_view vault_id, std::string_view path,
                       const voice::TranscriptJob& row, std::optional<voice::TranscriptPhase> expected) override {
    return voice::enqueue_transcription(app, vault_id, path, std::nullopt, row, expected);
  }

  void with_lock(const std::function<void(const Locked&)>& step) override {
    std::lock_guard lock(transcriber_->mutex);
    const LockedView view(*transcriber_);
    step(view);
  }

  void emit_changed(AppHandle& app, std::string_view vault_id, std::string_view path) override {
    voice::emit_transcript_changed(app, vault_id, path);
  }

 private:
  class LockedView final : public Locked {
   public:
    explicit LockedView(const voice::Transcriber& t) : t_(t) {}
    bool is_queued(std::string_view vault_id, std::string_view path) const override {
      return t_.is_queued(vault_id, path);
    }

   private:
    const voice::Transcriber& t_;
  };

  std::shared_ptr<voice::Transcriber> transcriber_;
};

// The recorder's view: a stopped recording is queued, a cancelled one's live job stops, the detector
// is fetched when switched on, and a settings write lets waiting jobs run. Live dictation is not
// offered yet, so a recording is never handed to a live session.
class TranscriberHandoff final : public voice::TranscriptionHandoff {
 public:
  std::shared_ptr<voice::LiveFeed> prepare_live(AppHandle&, const voice::LiveStart&) override { return nullptr; }

  void stop_live_transcription(AppHandle& app, std::string_view vault_id, std::string_view asset_path) override {
    voice::stop_live_transcription(app, vault_id, asset_path);
  }

  bool hand_to_live(AppHandle&, std::string_view, std::string_view, std::string_view) override { return false; }

  Result<void> enqueue_transcription(AppHandle& app, std::string_view vault_id, std::string_view asset_path,
                                     std::string_view note_path) override {
    voice::queue_claimed_recording(app, vault_id, asset_path,
                                   note_path.empty() ? std::nullopt : std::optional<std::string>(note_path));
    return {};
  }

  void ensure_detector(AppHandle& app) override { voice::ensure_speech_detector(app); }

  void settings_written(AppHandle& app) override { voice::ensure_transcription_worker(app); }
};

}  // namespace

void wire_voice(AppHandle& app) {
  auto transcriber = app.states().get<voice::Transcriber>();
  if (!transcriber) return;
  if (!app.states().has<voice::TranscriptionQueue>()) {
    app.states().manage(std::shared_ptr<voice::TranscriptionQueue>(std::make_shared<TranscriberQueue>(transcriber)));
  }
  if (!app.states().has<voice::TranscriptionHandoff>()) {
    app.states().manage(std::shared_ptr<voice::TranscriptionHandoff>(std::make_shared<TranscriberHandoff>()));
  }
  if (auto engine = app.states().get<voice::VoiceEngine>()) engine->after_models_changed = &voice::wake_parked_transcriber;
}

}  // namespace tovel::app
