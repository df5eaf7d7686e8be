// The interface language: resolution against the locales, the stored preference and its commands.
#include <stdlib.h>

#include <map>

#include "features/settings/support.hpp"
#include "features/settings/ui_language.hpp"

namespace tovel::testing {
namespace {

// Follows the interface language from the environment to the reply. `system_locales` turns the
// locale variables into an ordered list, `pick_ui_language` combines that list with the
// preference, and the commands store the preference and report both it and the result. The first
// two are tested as plain functions with given inputs. The command tests change the real process
// environment, so their fixture clears the locale variables beforehand and restores them
// afterwards.
TEST(PickUiLanguage, ResolvesPreferencesAndLocales) {
  struct Case {
    LanguagePreference preference;
    std::vector<std::string> locales;
    UiLanguage expected;
  };
  // An explicit preference ignores the locales. Otherwise the first locale with a supported
  // language wins: "pt_BR" is passed over and "DE-at" gives German. Case, region, encoding and
  // modifier do not matter, but the language part must match in full, so "french" and "eng" are
  // skipped. With no match the result is British English.
  const std::vector<Case> cases = {
      {LanguagePreference::System, {"fr_FR.UTF-8", "en_US"}, UiLanguage::Fr},
      {LanguagePreference::Fr, {"de_DE"}, UiLanguage::Fr},
      {LanguagePreference::En, {"de_DE"}, UiLanguage::EnGb},
      {LanguagePreference::System, {"pt_BR", "DE-at"}, UiLanguage::De},
      {LanguagePreference::System, {"C"}, UiLanguage::EnGb},
      {LanguagePreference::System, {}, UiLanguage::EnGb},
      {LanguagePreference::System, {"ES"}, UiLanguage::Es},
      {LanguagePreference::System, {"de@euro"}, UiLanguage::De},
      {LanguagePreference::System, {"en"}, UiLanguage::EnGb},
      {LanguagePreference::System, {"french", "eng", "fr.UTF-8"}, UiLanguage::Fr},
  };
  for (const auto& c : cases) {
    // The message prints the first locale, and the check for an empty list keeps it from indexing
    // into nothing.
    EXPECT_EQ(pick_ui_language(c.preference, c.locales), c.expected)
        << language_preference_name(c.preference) << " " << (c.locales.empty() ? "" : c.locales[0]);
  }
}

TEST(SystemLocales, LanguageListFirstThenTheFirstSetLocaleVariable) {
  // Stands in for the process environment. The returned lambda holds its own copy of the map,
  // since the parameter is gone once `env` returns. An unset variable gives no value, which is
  // distinct from one set to an empty string.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  // LANGUAGE is split at the colons, and the locale variable is added after its entries.
  EXPECT_EQ(system_locales(env({{"LANGUAGE", "pt_BR:DE-at"}, {"LANG", "C"}})),
            (std::vector<std::string>{"pt_BR", "DE-at", "C"}));
  // Empty variables count as unset, so the search passes LC_ALL and stops at LC_MESSAGES. LANG is
  // then not consulted, and "en_US" does not appear.
  EXPECT_EQ(system_locales(env({{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "en_US"}})),
            (std::vector<std::string>{"fr_FR.UTF-8"}));
  // The empty entry between the colons is dropped, and a locale already in the list is not added
  // again, even when it comes from another variable.
  EXPECT_EQ(system_locales(env({{"LANGUAGE", "de::de"}, {"LC_ALL", "de"}})), (std::vector<std::string>{"de"}));
  EXPECT_TRUE(system_locales(env({})).empty());
}

// Sets the locale variables of this process for one test.
class UiLanguageSettings : public SettingsTest {
 protected:
  // Without this the results would depend on the locale of the machine running the tests.
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = ::getenv(name);
      // Copies the text before the variable is removed, because the pointer from `getenv` may not
      // stay valid after that. An unset variable is saved as no value.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
  }
  // Runs even when an assertion ends the test early. Variables that were unset before are removed
  // again, not set to an empty string.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::optional<std::string>> saved_;
};

// The environment changes between the calls with no reload, so the locales must be looked up for
// each request and not kept from start-up.
TEST_F(UiLanguageSettings, WithoutAStoredLanguageTheLocalesDecide) {
  write_config(kHandEdited);
  ::setenv("LANGUAGE", "pt_BR:DE-at", 1);
  EXPECT_EQ(ok("get_ui_language").dump(), R"({"preference":"system","resolved":"de"})");
  ::setenv("LANGUAGE", "fr_FR.UTF-8:en_US", 1);
  EXPECT_EQ(ok("get_ui_language").dump(), R"({"preference":"system","resolved":"fr"})");
  ::unsetenv("LANGUAGE");
  ::setenv("LANG", "C", 1);
  // "C" names no language, which leads to the fallback.
  EXPECT_EQ(ok("get_ui_language").dump(), R"({"preference":"system","resolved":"en-GB"})");
}

// The stored token and the resolved language are separate names: the preference "en" resolves to
// "en-GB".
TEST_F(UiLanguageSettings, AnExplicitPreferenceWins) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  write_config("version = 1\n[appearance]\nlanguage = \"fr\"\n");
  EXPECT_EQ(ok("get_ui_language").dump(), R"({"preference":"fr","resolved":"fr"})");
  write_config("version = 1\n[appearance]\nlanguage = \"en\"\n");
  EXPECT_EQ(ok("get_ui_language").dump(), R"({"preference":"en","resolved":"en-GB"})");
}

TEST_F(UiLanguageSettings, AnUnknownStoredValueFollowsTheSystemWithAWarning) {
  ::setenv("LANG", "es_ES.UTF-8", 1);
  struct Case {
    std::string stored;
    std::string logged;
  };
  // The inner quotes are part of the TOML text, so the first two rows store strings and the last
  // an integer. "FR" is not taken as French: the result is Spanish, from LANG.
  for (const auto& c : std::vector<Case>{{"\"FR\"", "FR"}, {"\"pt\"", "pt"}, {"5", "a non-string value"}}) {
    // A fresh capture on each pass keeps the count of one warning per stored value.
    LogCapture log;
    write_config("version = 1\n[appearance]\nlanguage = " + c.stored + "\n");
    EXPECT_EQ(ok("get_ui_language").dump(), R"({"preference":"system","resolved":"es"})") << c.stored;
    const auto warnings = log.matching("is not one of the language tokens");
    ASSERT_EQ(warnings.size(), 1u) << c.stored;
    EXPECT_NE(warnings[0].find(c.logged), std::string::npos) << warnings[0];
  }
}

TEST_F(UiLanguageSettings, TheSetterStoresTheTokenSystemIncluded) {
  write_config(kHandEdited);
  ok("set_ui_language", {{"language", "de"}});
  EXPECT_EQ(config_text(), std::string(kHandEdited) + "[appearance]\nlanguage = \"de\"\n");
  EXPECT_EQ(ok("get_ui_language")["preference"], "de");

  // "system" is written out as a token and the key is not removed. Reading it back must not log
  // the warning for unknown values, although both cases follow the locales.
  LogCapture log;
  ok("set_ui_language", {{"language", "system"}});
  EXPECT_EQ(config_text(), std::string(kHandEdited) + "[appearance]\nlanguage = \"system\"\n");
  EXPECT_EQ(ok("get_ui_language")["preference"], "system");
  EXPECT_TRUE(log.matching("is not one of the language tokens").empty());

  const std::string stored = config_text();
  // The setter is strict where the read is lenient: an unsupported language, a wrong case and a
  // number are refused, and the file stays as it was.
  expect_argument_error("set_ui_language", {{"language", "pt"}}, "language");
  expect_argument_error("set_ui_language", {{"language", "FR"}}, "language");
  expect_argument_error("set_ui_language", {{"language", 1}}, "language");
  EXPECT_EQ(config_text(), stored);
}

}  // namespace
}  // namespace tovel::testing
