/*
 * Answers the front end's model commands and builds the speech engine with hooks that lead back to
 * the application. A command handler fetches the shared state and engine, then hands them to a
 * function that takes both as parameters and does the work. Announcements travel the other way:
 * the store calls a hook, often on a download thread, and the hook reaches the application through
 * a link guarded by a mutex. Cutting that link at shutdown is what stops late announcements.
 */
#include "features/voice/engine/models_commands.hpp"

#include <mutex>

#include "features/activity/activity_commands.hpp"
#include "features/settings/modules.hpp"
#include "features/voice/engine/language.hpp"
#include "features/voice/engine/models.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/error/serialized_error.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kTarget = "tovel::voice::models";

// The Unicode white space at either end of a UTF-8 text.
std::size_t space_prefix(std::string_view s) {
  // No entry is longer than three bytes, and space_suffix relies on that limit.
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto ws : kMultiByte) {
    if (s.starts_with(ws)) return ws.size();
  }
  return 0;
}

// Tries tails of one to three bytes and accepts one only if it is a white space from end to end.
// For a text ending in " x" the two-byte tail starts with a space, but the match is 1 byte, not 2,
// so nothing is cut.
std::size_t space_suffix(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string trim_unicode(std::string_view s) {
  while (std::size_t n = space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = space_suffix(s)) s.remove_suffix(n);
  return std::string(s);
}

// Both download requests pass this gate first; reading the models state does not.
Result<void> voice_module_on(AppState& state) {
  if (!modules_config_or_default(state).voice) return std::unexpected(AppError::module_off());
  return {};
}

void append_json_string(std::string& out, std::string_view text) { out += Json(std::string(text)).dump(); }

const char* json_bool(bool b) { return b ? "true" : "false"; }

struct Services {
  std::shared_ptr<AppState> state;
  std::shared_ptr<VoiceEngine> engine;
};

// Fails unless the application state, the engine's holder and the engine inside it are all there.
// The returned pointers share ownership, so both objects last until the command is done.
Result<Services> services(AppHandle& app) {
  Services out{app.states().get<AppState>(), app.states().get<VoiceEngine>()};
  if (!out.state || !out.engine || !out.engine->engine) {
    return std::unexpected(
        AppError::io(IoError::with_message(IoErrorKind::Other, "the speech engine is not set up")));
  }
  return out;
}

Result<Json> voice_models_state(AppHandle& app) {
  auto s = services(app);
  if (!s) return std::unexpected(std::move(s.error()));
  auto text = read_models_state(*s->state, *s->engine->engine, s->engine->env);
  if (!text) return std::unexpected(std::move(text.error()));
  return Json::parse(*text);
}

Result<void> voice_model_download(std::string model, AppHandle& app) {
  auto s = services(app);
  if (!s) return std::unexpected(std::move(s.error()));
  return request_voice_model(*s->state, *s->engine->engine, model);
}

Result<void> voice_detector_download(AppHandle& app) {
  auto s = services(app);
  if (!s) return std::unexpected(std::move(s.error()));
  return request_voice_detector(*s->state, *s->engine->engine);
}

}  // namespace

// A missing section or key keeps its default, while a value of the wrong type fails the whole
// read. Language "  es " becomes "es", and one of blanks alone stays unset.
Result<VoiceModelSettings> read_voice_model_settings(AppState& state) {
  auto section = state.snapshot("voice");
  if (!section) return std::unexpected(std::move(section.error()));
  VoiceModelSettings out;
  if (!*section) return out;
  if (!(*section)->as_table()) return std::unexpected(AppError::config("`voice` must be a table"));
  if (const auto* v = (*section)->find("language")) {
    const auto* s = v->as_string();
    if (!s) return std::unexpected(AppError::config("`voice.language` must be a string"));
    std::string trimmed = trim_unicode(*s);
    if (!trimmed.empty()) out.language = std::move(trimmed);
  }
  if (const auto* v = (*section)->find("model")) {
    const auto* s = v->as_string();
    if (!s) return std::unexpected(AppError::config("`voice.model` must be a string"));
    // Taken as written, without trimming: model ids are compared byte for byte, so a stray blank
    // makes an id unknown.
    out.model = *s;
  }
  if (const auto* v = (*section)->find("live")) {
    const auto* b = v->as_bool();
    if (!b) return std::unexpected(AppError::config("`voice.live` must be a boolean"));
    // Kept apart from unset, because an unset value means on in live mode 0 and off in mode 1.
    out.live = *b;
  }
  return out;
}

bool live_wanted(const LiveEngine* live, std::optional<bool> setting) {
  if (!live) return false;
  switch (live->live_mode()) {
    case 0: return setting.value_or(true);
    case 1: return setting.value_or(false);
    default: return false;
  }
}

// Compares the part before the first "-" or "_" in lower case: "de-AT" gives "de" and "EN_us"
// gives "en", both true, whereas "eng" matches nothing.
bool spoken_punctuation_available(std::string_view language) {
  std::string code(language.substr(0, language.find_first_of("-_")));
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return code == "en" || code == "de" || code == "fr" || code == "es";
}

std::string models_state_json(SpeechEngine& engine, const ModelsStateInputs& in) {
  // The language comes first because the model check needs the chosen code. When the engine
  // refused the configured text, that text itself is passed on and shown.
  const ChosenLanguage chosen = choose_transcription_language(engine, in.settings.language, in.candidates);
  const ModelCheck check = engine.check_model_for_language(chosen.text, in.settings.model);
  // Only an unusable engine counts as unavailable; a missing model leaves this true and shows up
  // in the readiness list instead.
  const bool available = check.kind != ModelCheck::Kind::EngineUnavailable;

  std::string out = "{\"engine\":";
  append_json_string(out, engine.name());
  out += ",\"engineAvailable\":";
  out += json_bool(available);
  out += ",\"unavailableReasonSpec\":";
  if (available) {
    out += "null";
  } else {
    write_voice_reason(check.reason, true, out);
  }
  out += ",\"modelSource\":\"whisper-download\",\"folder\":";
  append_json_string(out, in.folder);
  out += ",\"selected\":";
  append_json_string(out, in.settings.model);
  out += ",\"models\":[";
  bool first = true;
  for (const auto& entry : engine.model_readiness_list()) {
    if (!first) out += ",";
    first = false;
    out += "{\"id\":";
    append_json_string(out, entry.id);
    out += ",\"sizeBytes\":" + std::to_string(entry.size_bytes) + ",\"readiness\":";
    out += model_readiness_json(entry.readiness);
    out += "}";
  }
  out += "],\"language\":";
  append_json_string(out, chosen.text);
  out += ",\"languageSupported\":";
  // False only when a usable engine refused the language. An unavailable engine reports true, so
  // its own reason is the one problem shown.
  out += json_bool(!(!chosen.supported && available));
  out += ",\"languages\":[";
  first = true;
  for (const auto& code : engine.languages()) {
    if (!first) out += ",";
    first = false;
    append_json_string(out, code);
  }
  const LiveEngine* live = engine.live();
  // An engine without a live side is treated like mode 2: not available and "none" as its stream
  // kind.
  const std::uint8_t mode = live ? live->live_mode() : 2;
  out += "],\"liveEffective\":";
  out += json_bool(live_wanted(live, in.settings.live));
  out += ",\"liveAvailable\":";
  out += json_bool(live && mode != 2);
  out += ",\"liveStreams\":";
  out += mode == 0 ? "\"per-result\"" : mode == 1 ? "\"per-utterance\"" : "\"none\"";
  out += ",\"spokenPunctuationAvailable\":";
  out += json_bool(spoken_punctuation_available(chosen.text));
  const auto detector = engine.detector_readiness();
  out += ",\"vadAvailable\":";
  out += json_bool(detector.has_value());
  out += ",\"vadReadiness\":";
  // An engine without a detector gives null here, which differs from a detector whose file is
  // missing.
  out += detector ? model_readiness_json(*detector) : std::string("null");
  out += "}";
  return out;
}

Result<std::string> read_models_state(AppState& state, SpeechEngine& engine, const Env& env) {
  auto settings = read_voice_model_settings(state);
  if (!settings) return std::unexpected(std::move(settings.error()));
  ModelsStateInputs inputs;
  inputs.settings = std::move(*settings);
  inputs.candidates = list_interface_locales(state, env.var);
  inputs.folder = resolve_models_dir(env).string();
  return models_state_json(engine, inputs);
}

Result<void> request_voice_model(AppState& state, SpeechEngine& engine, std::string_view model) {
  // Checked before the id, so with the voice module off even an unknown model is answered with the
  // module error.
  if (auto on = voice_module_on(state); !on) return on;
  if (!engine.download_model(model)) {
    return std::unexpected(AppError::config("there is no model called `" + std::string(model) + "`"));
  }
  return {};
}

Result<void> request_voice_detector(AppState& state, SpeechEngine& engine) {
  if (auto on = voice_module_on(state); !on) return on;
  if (!engine.download_detector()) return std::unexpected(AppError::config("this engine has no speech detector"));
  return {};
}

void ensure_speech_detector(AppHandle& app) {
  auto state = app.states().get<VoiceEngine>();
  if (!state || !state->engine) {
    log::warn(kTarget, "the speech detector was not requested: the speech engine is not set up");
    return;
  }
  // The answer is dropped: an engine that has no detector is no error on this path.
  state->engine->download_detector();
}

void emit_models_changed(AppHandle& app) {
  // This can run on a detached download thread, where an escaping exception would end the program.
  // A failed emit is logged and the follow-up below still runs.
  try {
    app.emit(kModelsEvent, Json(nullptr));
  } catch (const std::exception& e) {
    log::warn(kTarget, "failed to emit voice://models", {{"error", e.what()}});
  }
  if (auto state = app.states().get<VoiceEngine>(); state && state->after_models_changed) state->after_models_changed(app);
}

// The one place that holds the application pointer for the hooks, shared by them and the engine's
// holder. The mutex stays locked while the callback runs and is not recursive, so nothing called
// from it, after_models_changed included, may cut the link or trigger another announcement on the
// same thread.
struct AppLink {
  std::mutex mutex;
  AppHandle* app = nullptr;
  // Runs `fn` with the application while the link holds; the cut waits for a call in progress.
  template <class F>
  void with_app(F&& fn) {
    std::lock_guard lock(mutex);
    if (app) fn(*app);
  }
  void cut() {
    std::lock_guard lock(mutex);
    app = nullptr;
  }
};

VoiceEngine::~VoiceEngine() {
  // Covers a holder destroyed without an earlier silence_voice_engine; cutting twice has no
  // further effect.
  if (app_link) app_link->cut();
}

std::shared_ptr<VoiceEngine> build_voice_engine(AppHandle& app, const Env& env) {
  route_whisper_log();
  auto store = ModelStore::create(default_model_catalog(), resolve_models_dir(env));
  auto engine = std::make_shared<WhisperEngine>(std::move(store), machine_thread_count());
  // Both hooks capture the link by value, so it outlives the engine's holder for as long as a
  // download thread can still call a hook. After the cut they find a null pointer and do nothing.
  auto link = std::make_shared<AppLink>();
  link->app = &app;
  engine->set_host_hooks({[link] { link->with_app([](AppHandle& a) { emit_models_changed(a); }); },
                          [link] { link->with_app([](AppHandle& a) { emit_activity_changed(a); }); }});
  // Built in place: a temporary state would be copied (the destructor keeps the implicit move away) and
  // its destructor would cut the link the copy shares, silencing every later announcement.
  return std::shared_ptr<VoiceEngine>(new VoiceEngine{std::move(engine), env, std::move(link), {}});
}

// Returns only after an announcement in progress has finished; from then on no hook touches the
// application.
void silence_voice_engine(AppHandle& app) {
  if (auto state = app.states().get<VoiceEngine>(); state && state->app_link) state->app_link->cut();
}

// The listed argument names follow the order of each handler's parameters, so "model" stands
// before "app".
void register_voice_engine_commands(CommandTable& table) {
  table.add("voice_models_state", CommandRun::SpawnedBlocking, {"app"}, &voice_models_state);
  table.add("voice_model_download", CommandRun::SpawnedBlocking, {"model", "app"}, &voice_model_download);
  table.add("voice_detector_download", CommandRun::SpawnedBlocking, {"app"}, &voice_detector_download);
}

}  // namespace tovel::voice
