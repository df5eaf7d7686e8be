// The front end's model settings: `voice_models_state`, `voice_model_download` and
// `voice_detector_download`, the "voice://models" event, and the engine built at start-up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/voice/engine/speech_engine.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
class AppState;
class CommandTable;
struct Env;
}  // namespace tovel

namespace tovel::voice {

inline constexpr std::string_view kModelsEvent = "voice://models";
inline constexpr std::string_view kDefaultSpeechModel = "small-q5_1";

// The [voice] settings the model state needs: `language` (trimmed, empty as unset), `model` and `live`.
struct VoiceModelSettings {
  std::optional<std::string> language;
  std::string model = std::string(kDefaultSpeechModel);
  std::optional<bool> live;
};
// Fails with the Config error naming a key of the wrong type.
Result<VoiceModelSettings> read_voice_model_settings(AppState& state);

// Whether live dictation is wanted: never when the live side is unavailable (mode 2) or absent; with
// mode 1 only when `live` is true; with mode 0 unless it is false.
bool live_wanted(const LiveEngine* live, std::optional<bool> setting);

// Whether spoken punctuation has a table for a language text ("en", "de", "fr", "es", with any region).
bool spoken_punctuation_available(std::string_view language);

// What the model state reads besides the engine.
struct ModelsStateInputs {
  VoiceModelSettings settings;
  std::vector<std::string> candidates;  // the interface languages
  std::string folder;
};
// The `voice_models_state` reply as JSON text, keys in their fixed order.
std::string models_state_json(SpeechEngine& engine, const ModelsStateInputs& inputs);

// The command bodies.
Result<std::string> read_models_state(AppState& state, SpeechEngine& engine, const Env& env);
Result<void> request_voice_model(AppState& state, SpeechEngine& engine, std::string_view model);
Result<void> request_voice_detector(AppState& state, SpeechEngine& engine);

// After the speech-detector setting was switched on: the engine fetches its detector in the background
// when it is missing and no download of it runs. Nothing waits for it.
void ensure_speech_detector(AppHandle& app);

// Emits "voice://models" with a null payload.
void emit_models_changed(AppHandle& app);

// The whisper.cpp engine over the program's catalogue and models folder, with the machine's physical
// core count, whisper.cpp's log routed into the program's, and the host hooks bound to `app` (which
// must outlive every download).
std::shared_ptr<VoiceEngine> build_voice_engine(AppHandle& app, const Env& env);
// Cuts the engine's link to the application as it goes away: a download still running announces
// nothing more, so it cannot wake work into states being torn down.
void silence_voice_engine(AppHandle& app);

void register_voice_engine_commands(CommandTable& table);

}  // namespace tovel::voice
