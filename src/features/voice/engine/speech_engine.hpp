// The speech engine interface: the one way the rest of the program transcribes audio and asks about
// languages and models. The whisper.cpp engine (whisper_engine.hpp) is its implementation; tests put
// fakes behind it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/voice/engine/segment.hpp"
#include "kernel/error/voice_reason.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::voice {

// A catalogue file's readiness.
struct ModelReadiness {
  enum class Kind : std::uint8_t { Ready, Missing, Downloading, Failed };
  Kind kind = Kind::Missing;
  std::uint64_t done = 0;   // Downloading: bytes on disk
  std::uint64_t total = 0;  // Downloading: the catalogue size
  VoiceReasonSpec reason;   // Failed

  static ModelReadiness ready() { return {Kind::Ready, 0, 0, {}}; }
  static ModelReadiness missing() { return {Kind::Missing, 0, 0, {}}; }
  static ModelReadiness downloading(std::uint64_t done, std::uint64_t total) { return {Kind::Downloading, done, total, {}}; }
  static ModelReadiness failed(VoiceReasonSpec reason) { return {Kind::Failed, 0, 0, std::move(reason)}; }
  friend bool operator==(const ModelReadiness&, const ModelReadiness&) = default;
};

// {"kind":"ready"} / {"kind":"missing"} / {"kind":"downloading","done":…,"total":…} /
// {"kind":"failed","reason_spec":…}
std::string model_readiness_json(const ModelReadiness& readiness);

// The answer to "can this language be transcribed with this model now?".
struct ModelCheck {
  enum class Kind : std::uint8_t {
    Ready,
    LanguageNotAccepted,  // text: the language as given
    NotReady,             // model + readiness
    LanguagePending,      // text: the language, whose data the engine must first obtain
    EngineUnavailable,    // reason: the engine itself cannot run
  };
  Kind kind = Kind::Ready;
  std::string text;
  std::string model;
  ModelReadiness readiness;
  VoiceReasonSpec reason;
};

// Two callbacks the application installs at start-up: the models changed (emit "voice://models"),
// and an activity changed (optional).
struct HostHooks {
  std::function<void()> models_changed;
  std::function<void()> activity_changed;
};

struct TranscriptionRequest {
  std::string path;                   // for an engine that reads the file itself
  std::vector<std::int16_t> samples;  // 48 kHz mono
  std::string language;
  std::string model;
  std::vector<std::string> vocabulary;
};

// Where the engine reports while it transcribes. Progress and segments arrive from the engine's relay
// thread, not the caller's.
class TranscriptionSink {
 public:
  virtual ~TranscriptionSink() = default;
  virtual void report_progress(std::uint32_t done, std::uint32_t total) = 0;
  virtual bool is_cancelled() = 0;
  virtual void report_segments(std::vector<SpeechSegment> segments) = 0;
};

class EngineError {
 public:
  enum class Kind : std::uint8_t { Unavailable, Failed, Cancelled };
  static EngineError unavailable(VoiceReasonSpec reason) { return {Kind::Unavailable, std::move(reason)}; }
  static EngineError failed(VoiceReasonSpec reason) { return {Kind::Failed, std::move(reason)}; }
  static EngineError cancelled() { return {Kind::Cancelled, {}}; }

  Kind kind() const { return kind_; }
  const VoiceReasonSpec& reason() const { return reason_; }  // Unavailable and Failed
  std::string message() const;

 private:
  EngineError(Kind kind, VoiceReasonSpec reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  VoiceReasonSpec reason_;
};

using TranscribeResult = std::expected<std::vector<SpeechSegment>, EngineError>;

// The live side's answers that do not need a session.
class LiveEngine {
 public:
  virtual ~LiveEngine() = default;
  // 0 streams per result, 1 per utterance, 2 not available.
  virtual std::uint8_t live_mode() const = 0;
  // Whether the live side must know the language before the recording starts.
  virtual bool needs_language_before_recording() const = 0;
};

struct ModelListEntry {
  std::string id;
  ModelReadiness readiness;
  std::uint64_t size_bytes = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual std::string name() const = 0;
  virtual bool reads_recording_file() const = 0;
  virtual std::optional<std::string> os_label() const = 0;
  virtual bool has_builtin_model() const = 0;
  virtual std::optional<std::string> language_id(std::string_view text) const = 0;
  virtual std::vector<std::string> languages() const = 0;
  virtual ModelCheck check_model_for_language(std::string_view language, std::string_view model) = 0;
  virtual void fetch_model(std::string_view model) = 0;
  virtual bool download_model(std::string_view model) = 0;
  virtual std::optional<ModelReadiness> detector_readiness() = 0;
  virtual bool download_detector() = 0;
  virtual std::vector<ModelListEntry> model_readiness_list() = 0;
  virtual std::optional<std::string> model_digest(std::string_view model) const = 0;
  virtual void set_host_hooks(HostHooks hooks) = 0;
  virtual bool is_long_clip(std::uint64_t samples_48k) const = 0;
  virtual bool accepts_vocabulary() const = 0;
  virtual const LiveEngine* live() const = 0;
  virtual TranscribeResult transcribe(const TranscriptionRequest& request, TranscriptionSink& sink) = 0;
};

// The managed state that gives commands the shared engine, and the environment the models folder and
// the system locales are read from.
struct AppLink;
struct VoiceEngine {
  std::shared_ptr<SpeechEngine> engine;
  Env env = Env::process();
  // The host hooks reach the application through this link; it is cut when the state goes, so a
  // download that outlives the application announces nothing.
  std::shared_ptr<AppLink> app_link;
  // Runs after each "voice://models" went out (set once at start-up: a parked transcription wakes).
  std::function<void(AppHandle&)> after_models_changed;
  ~VoiceEngine();
};

}  // namespace tovel::voice

// Managed state (spelt as TOVEL_MANAGED_STATE expands, to keep the command header out of this one).
namespace tovel {
template <class T>
struct ManagedStateName;
}
template <>
struct tovel::ManagedStateName<tovel::voice::VoiceEngine> {
  static constexpr std::string_view value = "VoiceEngine";
};
