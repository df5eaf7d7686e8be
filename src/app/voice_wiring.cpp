#include "app/voice_wiring.hpp"

#include <memory>
#include <mutex>

#include "features/voice/engine/models_commands.hpp"
#include "features/voice/engine/speech_engine.hpp"
#include "features/voice/recorder/handoff.hpp"
#include "features/voice/recorder/voice_config.hpp"
#include "features/voice/resume/resume.hpp"
#include "features/voice/transcribe/live.hpp"
#include "features/voice/transcribe/live_thread.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"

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

// The recorder thread's side of a live job: the samples it wrote go to the voice-live thread while it
// keeps up.
class LinkFeed final : public voice::LiveFeed {
 public:
  explicit LinkFeed(std::shared_ptr<voice::LiveLink> link) : link_(std::move(link)) {}
  bool feed(std::span<const std::int16_t> samples) override { return voice::forward_live_samples(*link_, samples); }

 private:
  std::shared_ptr<voice::LiveLink> link_;
};

// The recorder's view: a recording is heard live when the settings and the engine want it, a stopped
// one is handed to its live job or queued, a cancelled one's live job stops, the detector is fetched
// when switched on, and a settings write lets waiting jobs run.
class TranscriberHandoff final : public voice::TranscriptionHandoff {
 public:
  std::shared_ptr<voice::LiveFeed> prepare_live(AppHandle& app, const voice::LiveStart& start) override {
    auto transcriber = app.states().get<voice::Transcriber>();
    auto state = app.states().get<AppState>();
    if (!transcriber || !transcriber->engine() || !state) return nullptr;
    auto config = voice::load_voice_config(*state);
    if (!config || !config->transcribe_on_record) return nullptr;
    if (!voice::live_wanted(transcriber->engine()->live(), config->live)) return nullptr;
    voice::LiveSettings settings{config->model, config->language, config->spoken_punctuation, config->vad};
    auto link = voice::start_live_transcription(
        app, start.vault_id, start.asset_path,
        start.note_path.empty() ? std::nullopt : std::optional<std::string>(start.note_path), std::move(settings));
    if (!link) return nullptr;
    return std::make_shared<LinkFeed>(std::move(link));
  }

  void stop_live_transcription(AppHandle& app, std::string_view vault_id, std::string_view asset_path) override {
    voice::stop_live_transcription(app, vault_id, asset_path);
  }

  bool hand_to_live(AppHandle& app, std::string_view vault_id, std::string_view opened_path,
                    std::string_view final_path) override {
    return voice::hand_recording_to_live(app, vault_id, opened_path, final_path);
  }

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
