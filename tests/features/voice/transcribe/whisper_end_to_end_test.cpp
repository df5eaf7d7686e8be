// The worker with the real whisper.cpp engine over the generated model (every window decodes to
// " hello"): a recording becomes a sidecar, the state offers it for insertion, the commit puts it into
// the note and the state then says "done".
#include <gtest/gtest.h>

#include "../engine/tiny_model.hpp"
#include "../support.hpp"
#include "components/markdown/model.hpp"
#include "kernel/net/download.hpp"
#include "transcribe_support.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;
using namespace tovel::voice::testing;

TEST(WhisperEndToEnd, RecordingToSidecarToNote) {
  TranscribeApp app("[voice]\nmodel = \"tiny\"\nlanguage = \"en\"\n");
  const fs::path models = app.h.root() / "models";
  fs::create_directories(models);
  const fs::path file = models / "ggml-tiny.bin";
  write_tiny_whisper_model(file);
  ModelCatalogEntry row{"tiny", "ggml-tiny.bin", sha256_file_hex(file).value(), "http://127.0.0.1:9/",
                        fs::file_size(file), ModelKind::SpeechModel};
  app.transcriber->set_engine(std::make_shared<WhisperEngine>(ModelStore::create({row}, models), 2));

  const std::string rel = "assets/voice-20240501-123000.ogg";
  app.write_speech(rel, 48'000 * 3);
  const std::string note = "- ![[" + rel + "]]\n";
  tovel::testing::spit(app.root / "notes/a.md", note);
  app.run(rel, TranscriptJob{TranscriptPhase::Pending, std::nullopt, std::nullopt, true, false});

  auto sidecar = read_transcript_sidecar(app.root, rel);
  ASSERT_TRUE(sidecar && *sidecar);
  ASSERT_FALSE((*sidecar)->cues.empty());
  EXPECT_NE((*sidecar)->cues[0].text.find("ello"), std::string::npos) << (*sidecar)->cues[0].text;
  ASSERT_TRUE((*sidecar)->header);
  EXPECT_EQ((*sidecar)->header->engine, "whisper.cpp");
  EXPECT_EQ((*sidecar)->header->model, "tiny");
  EXPECT_EQ((*sidecar)->header->language, "en");
  EXPECT_EQ(app.row(rel).value().phase, TranscriptPhase::AwaitingCommit);

  auto state = app.state(rel);
  ASSERT_TRUE(state.ok) << state.value.dump();
  EXPECT_EQ(state.value["phase"], (Json{{"phase", "ready"}}));
  EXPECT_EQ(state.value["segments"][0]["text"], (*sidecar)->cues[0].text);
  EXPECT_TRUE(state.value["autoCommit"]);

  const auto committed = app.h.invoke("voice_transcript_commit", {{"vaultId", app.id},
                                                                  {"relPath", rel},
                                                                  {"noteRelPath", "notes/a.md"},
                                                                  {"expectedPageHash", markdown::content_hash(note)}});
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  EXPECT_NE(committed.value["content"].get<std::string>().find("  - " + (*sidecar)->cues[0].text), std::string::npos)
      << committed.value["content"];
  state = app.state(rel);
  EXPECT_EQ(state.value["phase"], (Json{{"phase", "done"}}));
  EXPECT_FALSE(app.row(rel));
}

}  // namespace
}  // namespace tovel::voice
