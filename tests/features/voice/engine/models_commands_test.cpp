// The model commands through the headless application: the models state, the download requests, the
// "voice://models" event and the engine the setup step builds.
#include "features/voice/engine/models_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine_support.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "features/voice/engine/language.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "support/log_capture.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;
using namespace tovel::voice::testing;
using tovel::testing::Harness;
using tovel::testing::Reply;

// Runs the commands in a harness application whose engine is swapped for one over a small
// catalogue and the loopback server. Members are destroyed in reverse order, so the server goes
// before the application; TearDown therefore waits for the store first, leaving no download to run
// against a stopped server or call a hook into a destroyed application.
class ModelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny_ = pattern_bytes(200'000, 3);
    server_.put("ggml-tiny.bin", tiny_);
    // Size and seed must equal those of the detector's catalogue row below, or the served bytes
    // would not match its digest. No body is put for small-q5_1, so a request for that model would
    // be answered with 404.
    server_.put("ggml-silero-v5.1.2.bin", pattern_bytes(3'000, 5));
    std::vector<ModelCatalogEntry> catalog = {
        catalog_row("small-q5_1", pattern_bytes(1'000, 4), server_.base()),
        catalog_row("tiny", tiny_, server_.base()),
        catalog_row("silero-v5.1.2", pattern_bytes(3'000, 5), server_.base(), ModelKind::SpeechDetector)};
    folder_ = h_.root() / "models";
    store_ = ModelStore::create(catalog, folder_);
    auto engine = std::make_shared<WhisperEngine>(store_, 1);
    AppHandle& app = h_.app();
    // Captures the application by reference, so the hook must not run after h_ is gone.
    engine->set_host_hooks({[&app] { emit_models_changed(app); }, {}});
    // The setup step's engine fetches from the internet; the tests put theirs in its place.
    auto state = h_.app().states().get<VoiceEngine>();
    // A fatal check, because the lines below dereference the pointer.
    ASSERT_NE(state, nullptr);
    state->engine = engine;
    // A fixed environment keeps the developer's own locale and model folder out of the results.
    // The first LANGUAGE entry, pt_BR, is why an unset language shows as "pt" in these tests.
    state->env = Env::fixed({{"TOVEL_MODELS", folder_.string()}, {"LANGUAGE", "pt_BR:en_US"}});
  }
  void TearDown() override { store_->wait_idle(); }

  void write_config(std::string_view text) {
    // The temporary stream closes at the end of the statement, so the reload reads the complete
    // text.
    std::ofstream(h_.environment().at("TOVEL_CONFIG"), std::ios::binary | std::ios::trunc) << text;
    auto reloaded = h_.app().states().get<AppState>()->reload_from_disk();
    // A fatal failure here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(reloaded) << reloaded.error().message();
  }
  Json state() {
    Reply r = h_.invoke("voice_models_state");
    // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  // Counts the announcements among the events taken now. Events with other names in the same batch
  // are passed over, so a test that needs them must take the events itself.
  std::size_t model_events() {
    std::size_t n = 0;
    for (const auto& e : h_.take_events()) {
      if (e.name == "voice://models") {
        EXPECT_TRUE(e.payload.is_null());
        ++n;
      }
    }
    return n;
  }

  Harness h_;
  ModelServer server_;
  std::string tiny_;
  fs::path folder_;
  std::shared_ptr<ModelStore> store_;
};

TEST_F(ModelCommandsTest, TheStateListsModelsLanguagesAndLiveSideInItsKeyOrder) {
  const Json s = state();
  // Collected into a vector so that the order of the keys is compared as well as their names.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"engine", "engineAvailable", "unavailableReasonSpec", "modelSource",
                                            "folder", "selected", "models", "language", "languageSupported",
                                            "languages", "liveEffective", "liveAvailable", "liveStreams",
                                            "spokenPunctuationAvailable", "vadAvailable", "vadReadiness"}));
  EXPECT_EQ(s["engine"], "whisper.cpp");
  EXPECT_EQ(s["engineAvailable"], true);
  EXPECT_TRUE(s["unavailableReasonSpec"].is_null());
  EXPECT_EQ(s["modelSource"], "whisper-download");
  EXPECT_EQ(s["folder"], folder_.string());
  EXPECT_EQ(s["selected"], "small-q5_1");
  // The detector is in the catalogue but not in this list; its state appears under vadReadiness
  // instead. Comparing the dumped text also fixes the key order inside each entry.
  EXPECT_EQ(s["models"].dump(),
            R"([{"id":"small-q5_1","sizeBytes":1000,"readiness":{"kind":"missing"}},)"
            R"({"id":"tiny","sizeBytes":200000,"readiness":{"kind":"missing"}}])");
  EXPECT_EQ(s["language"], "pt");  // the system's first locale
  EXPECT_EQ(s["languageSupported"], true);
  EXPECT_EQ(s["languages"].size(), 99u);
  // The live side exists, but with no live setting it is not in effect.
  EXPECT_EQ(s["liveEffective"], false);
  EXPECT_EQ(s["liveAvailable"], true);
  EXPECT_EQ(s["liveStreams"], "per-utterance");
  EXPECT_EQ(s["spokenPunctuationAvailable"], false);
  EXPECT_EQ(s["vadAvailable"], true);
  EXPECT_EQ(s["vadReadiness"].dump(), R"({"kind":"missing"})");
}

TEST_F(ModelCommandsTest, SettingsAndTheInterfaceLanguageShapeTheState) {
  struct Case {
    std::string config;
    std::string language;
    bool supported;
    bool live;
    bool punctuation;
    std::string selected;
  };
  // The voice language wins over the interface language, even when it is unsupported: " xyz " is
  // trimmed and shown with languageSupported false. A blank voice language counts as unset, so the
  // last row follows the system to "pt". An unknown model such as "huge" is still reported as
  // selected and does not make the engine unavailable.
  const std::vector<Case> cases = {
      {"version = 1\n[appearance]\nlanguage = \"fr\"\n", "fr", true, false, true, "small-q5_1"},
      {"version = 1\n[appearance]\nlanguage = \"fr\"\n[voice]\nlanguage = \" xyz \"\n", "xyz", false, false, false,
       "small-q5_1"},
      {"version = 1\n[voice]\nlanguage = \"de-AT\"\nlive = true\nmodel = \"tiny\"\n", "de", true, true, true, "tiny"},
      {"version = 1\n[voice]\nlanguage = \"yue\"\nmodel = \"huge\"\n", "yue", false, false, false, "huge"},
      {"version = 1\n[appearance]\nlanguage = \"system\"\n[voice]\nlanguage = \"  \"\nlive = false\n", "pt", true,
       false, false, "small-q5_1"},
  };
  for (const auto& c : cases) {
    write_config(c.config);
    const Json s = state();
    EXPECT_EQ(s["language"], c.language) << c.config;
    EXPECT_EQ(s["languageSupported"], c.supported) << c.config;
    EXPECT_EQ(s["liveEffective"], c.live) << c.config;
    EXPECT_EQ(s["spokenPunctuationAvailable"], c.punctuation) << c.config;
    EXPECT_EQ(s["selected"], c.selected) << c.config;
    EXPECT_EQ(s["engineAvailable"], true) << c.config;
  }
  // A value of the wrong type makes the command fail with the setting's name rather than fall back
  // to a default. The file itself still reloads, as write_config asserts.
  write_config("version = 1\n[voice]\nlive = \"yes\"\n");
  Reply r = h_.invoke("voice_models_state");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "Config");
  EXPECT_EQ(r.value["message"], "config error: `voice.live` must be a boolean");
}

TEST_F(ModelCommandsTest, DownloadRequestsStartOneBackgroundDownloadAndAnnounceIt) {
  // Takes the events so far, so that they do not enter the count below.
  model_events();
  Reply r = h_.invoke("voice_model_download", {{"model", "tiny"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  // The command replies before the download has finished, so the test waits before it reads the
  // result.
  store_->wait_idle();
  EXPECT_EQ(state()["models"][1]["readiness"].dump(), R"({"kind":"ready"})");
  // A lower bound, so the test does not depend on how many changes are announced along the way.
  EXPECT_GE(model_events(), 2u);

  r = h_.invoke("voice_detector_download");
  ASSERT_TRUE(r.ok) << r.value.dump();
  store_->wait_idle();
  EXPECT_EQ(state()["vadReadiness"].dump(), R"({"kind":"ready"})");

  // Compared after the refused request to show that an unknown model never reaches the server.
  const auto requests = server_.requests().size();
  r = h_.invoke("voice_model_download", {{"model", "x"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "Config");
  EXPECT_EQ(r.value["message"], "config error: there is no model called `x`");
  EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(ModelCommandsTest, SwitchingTheDetectorOnFetchesItOnce) {
  ensure_speech_detector(h_.app());
  ensure_speech_detector(h_.app());  // running or done: nothing more
  store_->wait_idle();
  ensure_speech_detector(h_.app());  // intact now
  store_->wait_idle();
  // One request in total shows that the three calls led to one download. The detector has 3000
  // bytes and fits into a single range, whose inclusive end is 2999.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"ggml-silero-v5.1.2.bin bytes=0-2999"}));
  EXPECT_EQ(state()["vadReadiness"].dump(), R"({"kind":"ready"})");
}

TEST_F(ModelCommandsTest, AFailedDownloadShowsInTheModelsAndLeavesTheEngineAvailable) {
  server_.set_mode(ModelServer::Mode::NotFound);
  // The command itself succeeds because it only starts the download; the 404 shows up later, in
  // the model's readiness.
  ASSERT_TRUE(h_.invoke("voice_model_download", {{"model", "tiny"}}).ok);
  store_->wait_idle();
  const Json s = state();
  EXPECT_EQ(s["models"][1]["readiness"].dump(),
            R"({"kind":"failed","reason_spec":{"kind":"download_status","status":404,"failure":true}})");
  EXPECT_EQ(s["engineAvailable"], true);
}

TEST_F(ModelCommandsTest, TheVoiceModuleOffRefusesBothDownloads) {
  write_config("version = 1\n[modules]\nvoice = false\n");
  // The detector command takes no arguments, hence the empty object. Both must refuse before any
  // fetch, which the empty request list confirms at the end.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"voice_model_download", {{"model", "tiny"}}}, {"voice_detector_download", Json::object()}}) {
    Reply r = h_.invoke(name, args);
    ASSERT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value["kind"], "ModuleOff") << name;
    EXPECT_EQ(r.value["message"], "Voice is turned off") << name;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelCommandsTest, InterfaceLanguagesComeFromTheSettingAndOtherwiseFromTheSystem) {
  AppState& config = *h_.app().states().get<AppState>();
  std::vector<std::string> asked;
  // Notes each name it is asked for, so the test can tell whether the system's locales were
  // consulted at all.
  const LocaleEnv env = [&asked](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    if (name == "LANGUAGE") return "pt_BR:en_US";
    return std::nullopt;
  };
  struct Case {
    std::string config;
    std::vector<std::string> candidates;
    bool system_read;
  };
  // A stored language with its own tag answers alone and leaves the environment unread: "en" gives
  // only "en-GB". "system" and a missing section both read it and return the full locale list, not
  // just the first entry.
  const std::vector<Case> cases = {
      {"version = 1\n[appearance]\nlanguage = \"fr\"\n", {"fr"}, false},
      {"version = 1\n[appearance]\nlanguage = \"en\"\n", {"en-GB"}, false},
      {"version = 1\n[appearance]\nlanguage = \"system\"\n", {"pt-BR", "en-US"}, true},
      {"version = 1\n", {"pt-BR", "en-US"}, true},
  };
  for (const auto& c : cases) {
    write_config(c.config);
    // Cleared after the reload and before the call, so only lookups made by this case count.
    asked.clear();
    EXPECT_EQ(list_interface_locales(config, env), c.candidates) << c.config;
    EXPECT_EQ(!asked.empty(), c.system_read) << c.config;
  }
  // An unreadable appearance section follows the system, with a warning.
  tovel::testing::LogCapture logs;
  // "Dark" is the value that cannot be read. It spoils the whole section, so the valid "fr" beside
  // it is ignored too.
  write_config("version = 1\n[appearance]\ncolor_scheme = \"Dark\"\nlanguage = \"fr\"\n");
  EXPECT_EQ(list_interface_locales(config, env), (std::vector<std::string>{"pt-BR", "en-US"}));
  EXPECT_EQ(logs.count("could not read the interface language; following the system"), 1u);
}

// Uses a plain harness without the fixture's replacement, so the folder and the model sizes are
// those of the engine that the setup step made.
TEST(ModelCommandsSetup, TheSetupStepBuildsTheWhisperEngineOverTheUsersModelsFolder) {
  Harness h;
  auto state = h.app().states().get<VoiceEngine>();
  ASSERT_NE(state, nullptr);
  ASSERT_NE(state->engine, nullptr);
  EXPECT_EQ(state->engine->name(), "whisper.cpp");
  Reply r = h.invoke("voice_models_state");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["folder"], (fs::path(h.environment().at("XDG_DATA_HOME")) / "tovel" / "models").string());
  EXPECT_EQ(r.value["models"].dump(),
            R"([{"id":"small-q5_1","sizeBytes":190085487,"readiness":{"kind":"missing"}},)"
            R"({"id":"tiny","sizeBytes":77691713,"readiness":{"kind":"missing"}}])");
}

TEST(ModelCommandsSetup, TheSetupStepsEngineAnnouncesModelChangesToTheWindow) {
  Harness h;
  auto state = h.app().states().get<VoiceEngine>();
  ASSERT_NE(state, nullptr);
  // The cast gives access to the store, through which the test can trigger a change without
  // downloading anything.
  auto* whisper = dynamic_cast<WhisperEngine*>(state->engine.get());
  ASSERT_NE(whisper, nullptr);
  // Drops the events from start-up so that exactly one announcement can be expected.
  h.take_events();
  whisper->store().emit_models_changed();
  std::size_t announced = 0;
  // The comparison adds one for a matching event and zero for others.
  for (const auto& e : h.take_events()) announced += e.name == "voice://models";
  EXPECT_EQ(announced, 1u);
}

TEST(LiveWanted, ByTheLiveSidesModeAndTheSetting) {
  struct Live final : LiveEngine {
    std::uint8_t mode;
    explicit Live(std::uint8_t m) : mode(m) {}
    std::uint8_t live_mode() const override { return mode; }
    bool needs_language_before_recording() const override { return false; }
  };
  struct Case {
    std::optional<std::uint8_t> mode;
    std::optional<bool> setting;
    bool wanted;
  };
  // Mode 0 is on unless the setting is false, and mode 1 is off unless the setting is true. Mode 2
  // stays off even when the setting is true, and so does an engine without a live side, given by
  // the row with no mode.
  const std::vector<Case> cases = {
      {0, {}, true},  {0, true, true},  {0, false, false}, {1, {}, false}, {1, true, true},
      {1, false, false}, {2, true, false}, {{}, true, false},
  };
  for (const auto& c : cases) {
    std::optional<Live> live;
    if (c.mode) live.emplace(*c.mode);
    // A missing live side is passed as a null pointer, as an engine without one returns from
    // live().
    EXPECT_EQ(live_wanted(live ? &*live : nullptr, c.setting), c.wanted);
  }
  // The part before "-" or "_" decides, in any case, so "DE-at" and "fr_CA" qualify. It must match
  // as a whole: "eng" is not taken for "en".
  for (const auto& [language, available] : std::vector<std::pair<std::string, bool>>{
           {"en", true}, {"DE-at", true}, {"fr_CA", true}, {"es", true}, {"pt", false}, {"eng", false}, {"", false}}) {
    EXPECT_EQ(spoken_punctuation_available(language), available) << language;
  }
}

}  // namespace
}  // namespace tovel::voice
