// The [voice] settings through `get_voice_config` and `set_voice_config`.
#include <gtest/gtest.h>

#include <fstream>

#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "support/file_bytes.hpp"

namespace tovel::voice::testing {
namespace {

using tovel::testing::Harness;
using tovel::testing::Reply;

// Drives the two settings commands through a whole test application and compares their JSON
// replies and the bytes of the configuration file. Each test first puts a file in place and
// reloads it, so the application's state matches the disk before a command runs. Replies are
// compared as dumped text in several places, which fixes the order of the keys as well as their
// values. After a refused setter the file must be unchanged to the byte.
constexpr std::string_view kDefaults =
    R"({"language":null,"model":"small-q5_1","transcribe_on_record":true,"live":null,"spoken_punctuation":true,"vad":false,"recording_line":"above"})";

class VoiceSettings : public ::testing::Test {
 protected:
  AppState& state() { return *h.app().states().get<AppState>(); }
  void write_config(std::string_view text) {
    // The stream is a temporary that closes at the end of this statement, so the reload below sees
    // the full text.
    std::ofstream(state().config_path(), std::ios::binary) << text;
    auto reloaded = state().reload_from_disk();
    ASSERT_TRUE(reloaded) << reloaded.error().message();
  }
  std::string config_text() { return tovel::testing::slurp(state().config_path()); }
  Reply get() { return h.invoke("get_voice_config"); }
  // Wraps the value under the argument name "config", which also lets a test send something that
  // is not an object.
  Reply set(Json config) { return h.invoke("set_voice_config", {{"config", std::move(config)}}); }

  Harness h;
};

TEST_F(VoiceSettings, WithoutATableEveryKeyHasItsDefault) {
  write_config("version = 1\n");
  const Reply r = get();
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), kDefaults);
}

TEST_F(VoiceSettings, StoredValuesReadBackTrimmedAndTyped) {
  // Language is trimmed, also of the wide space U+3000, and becomes null when nothing is left;
  // model keeps its spaces. An unknown key does not disturb the read.
  struct Case {
    std::string table;
    std::string key;
    Json expected;
  } cases[] = {
      {"language = \"  fr \"", "language", "fr"},
      {"language = \"\\u3000de\\t\"", "language", "de"},
      {"language = \"   \"", "language", nullptr},
      {"model = \" base \"", "model", " base "},
      {"live = false", "live", false},
      {"live = true", "live", true},
      {"recording_line = \"below\"", "recording_line", "below"},
      {"vad = true\nunknown = 3", "vad", true},
  };
  for (const auto& c : cases) {
    write_config("version = 1\n[voice]\n" + c.table + "\n");
    const Reply r = get();
    ASSERT_TRUE(r.ok) << c.table << r.value.dump();
    EXPECT_EQ(r.value[c.key], c.expected) << c.table;
  }
  // An inline table reads like a [voice] section, though the setter refuses to edit one.
  write_config("version = 1\nvoice = { vad = true }\n");
  EXPECT_EQ(get().value["vad"], true);
}

TEST_F(VoiceSettings, MalformedValuesFailTheReadAndAVadSetterLeavesTheFile) {
  for (std::string bad : {"recording_line = \"left\"", "vad = \"yes\"", "language = 3", "live = 1"}) {
    const std::string text = "version = 1\n[voice]\n" + bad + "\n";
    // The reload inside succeeds even with a bad value: the [voice] keys are checked when a
    // command reads them.
    write_config(text);
    const Reply r = get();
    ASSERT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.value["kind"], "Config") << bad << r.value.dump();
    // Turning vad on fails on a malformed table, while turning it off below replaces the same kind
    // of table with valid values.
    const Reply s = set({{"vad", true}});
    ASSERT_FALSE(s.ok) << bad;
    EXPECT_EQ(s.value["kind"], "Config") << bad;
    EXPECT_EQ(config_text(), text) << bad;
  }
  // Without vad the setter rewrites every key, which repairs the table.
  write_config("version = 1\n[voice]\nrecording_line = \"left\"\n");
  const Reply repaired = set({{"vad", false}});
  ASSERT_TRUE(repaired.ok) << repaired.value.dump();
  EXPECT_EQ(repaired.value.dump(), kDefaults);
}

TEST_F(VoiceSettings, ASetterWritesEveryKeyResettingMissingOnesAndKeepsComments) {
  write_config(
      "version = 1\n[voice] # mine\n# the language I speak\nlanguage = \"de\"\nlive = true\nextra = 1 # keep\n[other]\nx = 1\n");
  // Keys left out go back to their defaults. Language and live default to null, which has no line
  // in the file, so their lines disappear while the comment above language stays. The unknown key
  // keeps its place and comment, and the rewritten keys follow it, ahead of [other].
  const Reply r = set({{"vad", true}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(),
            R"({"language":null,"model":"small-q5_1","transcribe_on_record":true,"live":null,"spoken_punctuation":true,"vad":true,"recording_line":"above"})");
  EXPECT_EQ(config_text(),
            "version = 1\n[voice] # mine\n# the language I speak\nextra = 1 # keep\nmodel = \"small-q5_1\"\n"
            "transcribe_on_record = true\nspoken_punctuation = true\nvad = true\nrecording_line = \"above\"\n"
            "[other]\nx = 1\n");

  const Reply full = set({{"language", " en "}, {"model", "base"}, {"transcribe_on_record", false}, {"live", false},
                          {"spoken_punctuation", false}, {"vad", false}, {"recording_line", "below"}});
  ASSERT_TRUE(full.ok) << full.value.dump();
  EXPECT_EQ(full.value.dump(),
            R"({"language":"en","model":"base","transcribe_on_record":false,"live":false,"spoken_punctuation":false,"vad":false,"recording_line":"below"})");
  // A fresh read gives the same values, including the trimmed "en", so the reply shows what was
  // stored.
  EXPECT_EQ(get().value, full.value);
}

TEST_F(VoiceSettings, AVoiceKeyThatIsNoTableRefusesTheSetter) {
  const std::string text = "version = 1\nvoice = { vad = false }\n";
  write_config(text);
  const Reply r = set({{"vad", false}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "config error: `voice` is not a table");
  EXPECT_EQ(config_text(), text);
}

TEST_F(VoiceSettings, MalformedArgumentsAreRefusedBeforeAnythingIsWritten) {
  write_config("version = 1\n");
  // A missing key is allowed, but a present one must have the right type. Null is refused for
  // model, unlike language and live, whose default it is.
  for (const Json& bad : {Json("vad"), Json{{"vad", 1}}, Json{{"recording_line", "left"}}, Json{{"live", "no"}},
                          Json{{"model", nullptr}}}) {
    const Reply r = set(bad);
    ASSERT_FALSE(r.ok) << bad.dump();
    EXPECT_NE(r.value.dump().find("invalid args `config` for command `set_voice_config`"),
              std::string::npos)
        << r.value.dump();
  }
  EXPECT_EQ(config_text(), "version = 1\n");
}

}  // namespace
}  // namespace tovel::voice::testing
