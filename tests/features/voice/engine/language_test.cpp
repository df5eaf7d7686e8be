// The transcription language: normalisation against whisper.cpp's table, the choice among the
// configured language and the candidates, and its resolution with the configured model.
#include "features/voice/engine/language.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engine_support.hpp"
#include "fake_engine.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "support/temp_dir.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;
using namespace tovel::voice::testing;
using K = VoiceReasonSpec::Kind;

TEST(LanguageCodes, WhisperNamesForTagsAndNothingForTheRest) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  // Surrounding spaces, letter case and anything after the first "-" or "_" do not matter: " en "
  // and "EN_us" both give "en". What remains must be a code in the table, so "english", "e" and
  // the empty part before the dash in "-en" give nothing. "yue" is refused although it has the
  // shape of a code.
  const std::vector<Case> cases = {
      {"en-GB", "en"}, {" en ", "en"}, {"EN_us", "en"}, {"en", "en"},  {"de-AT", "de"}, {"pt_BR", "pt"},
      {"haw", "haw"},  {"e", {}},      {"english", {}}, {"en1", {}},   {"-en", {}},     {"", {}},
      {"C", {}},       {"POSIX", {}},  {"xyz", {}},     {"yue", {}},   {"YUE-HK", {}},  {"jw", "jw"},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper_language_code(c.text), c.code) << "'" << c.text << "'";
}

TEST(LanguageCodes, TheListHoldsTheModelsNinetyNineLanguagesSorted) {
  const auto codes = whisper_language_codes();
  EXPECT_EQ(codes.size(), 99u);
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  for (const char* present : {"en", "de", "fr", "pt", "zh", "haw", "su"}) {
    EXPECT_NE(std::find(codes.begin(), codes.end(), present), codes.end()) << present;
  }
  // Matches the normaliser, which gives no code for "yue" either.
  EXPECT_EQ(std::find(codes.begin(), codes.end(), "yue"), codes.end());
  // Each listed code must normalise to itself, otherwise the list would offer a language that the
  // engine then refuses or renames.
  for (const auto& code : codes) EXPECT_EQ(whisper_language_code(code), code);
}

TEST(LanguageChoice, ConfiguredLanguageFirstThenCandidatesThenEnglish) {
  struct Case {
    std::optional<std::string> configured;
    std::vector<std::string> candidates;
    ChosenLanguage chosen;
  };
  // Candidates without a code are skipped rather than ending the search, so "POSIX", "xx-YY", "es"
  // gives "es", and English is used when none is left. A configured language never falls back:
  // "xyz" comes back unsupported with its own text, even though the candidate "fr" would work.
  const std::vector<Case> cases = {
      {{}, {"fr"}, {true, "fr"}},
      {{}, {"pt-BR", "en-US"}, {true, "pt"}},
      {{}, {"C"}, {true, "en"}},
      {{}, {}, {true, "en"}},
      {{}, {"POSIX", "xx-YY", "es"}, {true, "es"}},
      {"de-AT", {"fr"}, {true, "de"}},
      {"xyz", {"fr"}, {false, "xyz"}},
      {"yue", {"en"}, {false, "yue"}},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    EXPECT_EQ(choose_transcription_language(engine, c.configured, c.candidates), c.chosen)
        << c.configured.value_or("(unset)");
    if (c.configured) {
      // A single entry shows that the configured text was normalised exactly once.
      EXPECT_EQ(engine.normalised, std::vector<std::string>{*c.configured});  // candidates not looked at
    }
  }
}

TEST(LanguageResolution, EachEngineAnswerBecomesItsResultInOrder) {
  // A default ModelCheck stands for a language and model that are both usable.
  ModelCheck ready;
  ModelCheck not_accepted{ModelCheck::Kind::LanguageNotAccepted, "fr", "", {}, {}};
  ModelCheck unknown{ModelCheck::Kind::NotReady, "", "x",
                     ModelReadiness::failed(VoiceReasonSpec::with_text(K::UnknownModel, "x")), {}};
  ModelCheck failed{ModelCheck::Kind::NotReady, "", "tiny",
                    ModelReadiness::failed(VoiceReasonSpec::download_status(404)), {}};
  ModelCheck missing{ModelCheck::Kind::NotReady, "", "tiny", ModelReadiness::missing(), {}};
  ModelCheck downloading{ModelCheck::Kind::NotReady, "", "tiny", ModelReadiness::downloading(1, 2), {}};
  ModelCheck pending{ModelCheck::Kind::LanguagePending, "fr", "", {}, {}};
  ModelCheck unavailable{ModelCheck::Kind::EngineUnavailable, "", "", {}, VoiceReasonSpec::unit(K::NoEngine)};
  using R = std::expected<LanguageResolution, VoiceReasonSpec>;
  struct Case {
    std::optional<std::string> configured;
    ModelCheck check;
    R result;
  };
  // The order of precedence shows in the second "xyz" row: the engine reports an unknown model,
  // yet the unsupported language is the error returned. Missing and downloading models both become
  // NeedsModel and are not errors, while a failed download passes on its reason, here status 404.
  const std::vector<Case> cases = {
      {{}, ready, LanguageResolution{LanguageResolution::Kind::Ready, "fr"}},
      {"xyz", ready, std::unexpected(VoiceReasonSpec::with_text(K::UnsupportedLanguage, "xyz"))},
      {"xyz", unknown, std::unexpected(VoiceReasonSpec::with_text(K::UnsupportedLanguage, "xyz"))},
      {{}, not_accepted, std::unexpected(VoiceReasonSpec::with_text(K::UnsupportedLanguage, "fr"))},
      {{}, unknown, std::unexpected(VoiceReasonSpec::with_text(K::UnknownModel, "x"))},
      {{}, failed, std::unexpected(VoiceReasonSpec::download_status(404))},
      {{}, missing, LanguageResolution{LanguageResolution::Kind::NeedsModel, "tiny"}},
      {{}, downloading, LanguageResolution{LanguageResolution::Kind::NeedsModel, "tiny"}},
      {{}, pending, LanguageResolution{LanguageResolution::Kind::LanguagePending, "fr"}},
      {{}, unavailable, std::unexpected(VoiceReasonSpec::unit(K::NoEngine))},
  };
  const std::vector<std::string> candidates = {"fr"};
  for (const auto& c : cases) {
    FakeEngine engine;
    engine.answer = c.check;
    EXPECT_EQ(resolve_engine_language(engine, c.configured, "tiny", candidates), c.result)
        << c.configured.value_or("(unset)") << " " << static_cast<int>(c.check.kind);
    // The engine is asked exactly once per resolution, even for an unsupported language. It then
    // receives the configured text, as in "xyz|tiny"; otherwise it receives the chosen candidate,
    // "fr|tiny".
    EXPECT_EQ(engine.asked, std::vector<std::string>{(c.configured ? *c.configured : "fr") + "|tiny"});
  }
}

TEST(LanguageResolution, TheWhisperEngineAnswersFromItsCatalogueAndFolder) {
  tovel::testing::TempDir temp("tovel-language");
  const std::string bytes = pattern_bytes(2'000);
  // Digest and size come from the bytes written to the folder further down, so that file counts as
  // the intact model. The test requests no download, so nothing needs to listen at this address.
  const auto row = catalog_row("tiny", bytes, "http://127.0.0.1:9/");
  WhisperEngine engine(ModelStore::create({row}, temp.path()), 1);
  const std::vector<std::string> french = {"fr"};
  using R = std::expected<LanguageResolution, VoiceReasonSpec>;
  EXPECT_EQ(resolve_engine_language(engine, {}, "tiny", french),
            R(LanguageResolution{LanguageResolution::Kind::NeedsModel, "tiny"}));
  EXPECT_EQ(resolve_engine_language(engine, {}, "huge", french),
            R(std::unexpected(VoiceReasonSpec::with_text(K::UnknownModel, "huge"))));
  // Both the language and the model are wrong here, and the language is reported first, as with
  // the fake engine.
  EXPECT_EQ(resolve_engine_language(engine, "xyz", "huge", french),
            R(std::unexpected(VoiceReasonSpec::with_text(K::UnsupportedLanguage, "xyz"))));
  // The file is added while the engine already exists, so the next check must notice it without a
  // new store or engine.
  write_file(temp.path() / row.file_name, bytes);
  EXPECT_EQ(resolve_engine_language(engine, {}, "tiny", french),
            R(LanguageResolution{LanguageResolution::Kind::Ready, "fr"}));
  EXPECT_EQ(resolve_engine_language(engine, "de-AT", "tiny", french),
            R(LanguageResolution{LanguageResolution::Kind::Ready, "de"}));
  // Asks the engine directly, without the choice step in front. The refusal carries the text back,
  // which is what lets the caller name the language in its error.
  EXPECT_EQ(engine.check_model_for_language("english", "tiny").kind, ModelCheck::Kind::LanguageNotAccepted);
  EXPECT_EQ(engine.check_model_for_language("english", "tiny").text, "english");
}

TEST(SystemLocales, LanguageListThenTheLocaleVariablesCutAndWithoutRepeats) {
  struct Case {
    // The transparent comparator lets find() take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> vars;
    std::vector<std::string> locales;
  };
  // LANGUAGE is split at colons and empty items are dropped. Encodings after "." and modifiers
  // after "@" are cut, and "_" becomes "-". In the second row LC_ALL reduces to "de-AT", which
  // LANGUAGE already gave, so it is not repeated. "C" stays in this list, since it is the language
  // choice that skips it. ".UTF-8" has nothing before the dot and gives no entry.
  const std::vector<Case> cases = {
      {{{"LANGUAGE", "pt_BR:en_US"}}, {"pt-BR", "en-US"}},
      {{{"LANGUAGE", "de_AT::de"}, {"LC_ALL", "de_AT.UTF-8"}, {"LANG", "C"}}, {"de-AT", "de", "C"}},
      {{{"LC_MESSAGES", "sr_RS@latin"}, {"LANG", "en_GB.UTF-8"}}, {"sr-RS", "en-GB"}},
      {{{"LANG", ".UTF-8"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto env = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.vars.find(name);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(system_locale_candidates(env), c.locales);
  }
  // The whole road for a system interface: the first locale pt-BR gives "pt".
  FakeEngine engine;
  const auto locales = system_locale_candidates([](std::string_view name) -> std::optional<std::string> {
    if (name == "LANGUAGE") return "pt_BR:en_US";
    return std::nullopt;
  });
  EXPECT_EQ(choose_transcription_language(engine, {}, locales), (ChosenLanguage{true, "pt"}));
}

TEST(InterfaceLanguage, TheFourLanguagesGiveTheirTagAndTheRestFollowTheSystem) {
  struct Case {
    std::optional<std::string_view> stored;
    std::optional<std::string> tag;
  };
  // The stored value must match exactly, so "FR" gives no tag although language codes themselves
  // ignore case. English is the one value whose tag gains a region. "system", an unset value and
  // an unlisted language such as "it" all give nothing, which leaves the choice to the system's
  // locales.
  for (const auto& c : {Case{"en", "en-GB"}, Case{"es", "es"}, Case{"fr", "fr"}, Case{"de", "de"},
                        Case{"system", {}}, Case{{}, {}}, Case{"it", {}}, Case{"FR", {}}}) {
    EXPECT_EQ(interface_language_candidate(c.stored), c.tag) << c.stored.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tovel::voice
