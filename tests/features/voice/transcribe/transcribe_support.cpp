/*
 * Sets up a headless application with one registered vault and a scripted engine, and wraps the
 * steps the transcription tests repeat. The constructor writes the configuration, reloads it,
 * registers the vault and then hands the engine to the transcriber, in that order, so jobs queued
 * afterwards find all of it in place. Jobs run on the transcriber's worker, and run() and the
 * destructor wait for it to become idle before going on. The row helpers go straight to the cache
 * database, while state() asks through the application's command as a client would.
 */
#include "transcribe_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../support.hpp"
#include "features/vaults/registry.hpp"
#include "features/voice/transcript/sidecar_text.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::voice::testing {

namespace fs = std::filesystem;

SpeechSegment speech(std::string text, std::uint64_t start_ms, std::uint64_t end_ms) {
  SpeechSegment s;
  s.text = std::move(text);
  s.start_ms = start_ms;
  s.end_ms = end_ms;
  s.no_speech_prob = 0.01f;
  return s;
}

TranscribeApp::TranscribeApp(std::string_view config_extra) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before reload_from_disk reads it. The extra text follows the version line and may therefore
  // open its own table.
  std::ofstream(h.environment().at("TOVEL_CONFIG"), std::ios::binary | std::ios::trunc)
      << "version = 1\n" << config_extra;
  auto state = h.app().states().get<AppState>();
  EXPECT_TRUE(state->reload_from_disk());
  fs::create_directories(h.root() / "vault" / "assets");
  fs::create_directories(h.root() / "vault" / "notes");
  auto vault = vaults::register_vault_folder(*state, h.root() / "vault", std::nullopt);
  EXPECT_TRUE(vault) << vault.error().message();
  // Tests use the identifier and path that the registration returned, not the path passed in.
  id = vault->id;
  root = vault->path;
  transcriber = h.app().states().get<Transcriber>();
  transcriber->set_engine(engine);
}

// Waiting in the destructor's body keeps the harness, the engine and the other members alive until
// the worker has finished; they are destroyed after the body ends.
TranscribeApp::~TranscribeApp() { transcriber->wait_until_idle(); }

void TranscribeApp::run(std::string_view rel, TranscriptJob row, std::optional<TranscriptPhase> expected) {
  auto queued = enqueue_transcription(h.app(), id, rel, std::nullopt, row, expected);
  // A failed ASSERT returns from this helper alone; the calling test goes on with its next line.
  ASSERT_TRUE(queued) << queued.error().message();
  transcriber->wait_until_idle();
}

std::optional<TranscriptJob> TranscribeApp::row(std::string_view rel) {
  auto read = read_transcript_job(*h.app().states().get<CacheDb>(), *h.app().states().get<AppState>(), id, rel);
  EXPECT_TRUE(read) << read.error().message();
  // An empty result means there is no row, or that the read failed, in which case the check above
  // has already recorded a failure.
  return read ? *read : std::nullopt;
}

void TranscribeApp::put_row(std::string_view rel, const TranscriptJob& job) {
  auto written =
      upsert_transcript_job(*h.app().states().get<CacheDb>(), *h.app().states().get<AppState>(), id, rel, job);
  ASSERT_TRUE(written) << written.error().message();
}

// Taking the events empties the list, so each call counts what arrived since the previous take.
std::size_t TranscribeApp::transcript_events() {
  std::size_t n = 0;
  for (const auto& e : h.take_events()) n += e.name == kTranscriptEvent ? 1 : 0;
  return n;
}

void TranscribeApp::write_speech(std::string_view rel, std::size_t samples) {
  write_recording(root / rel, speech_like(samples));
}

void TranscribeApp::write_silence(std::string_view rel, std::size_t samples) {
  write_recording(root / rel, std::vector<std::int16_t>(samples, 0));
}

void TranscribeApp::write_sidecar(std::string_view rel, const std::vector<TranscriptSegment>& cues,
                                  bool captured_here) {
  SidecarHeader header;
  header.engine = "scripted";
  header.model = "tiny";
  header.captured_here = captured_here;
  FileWriteLock lock;
  auto written = write_transcript_sidecar(lock, root, rel, header, cues);
  ASSERT_TRUE(written) << written.error().message();
}

tovel::testing::Reply TranscribeApp::state(std::string_view rel, std::string_view note) {
  return h.invoke("voice_transcript_state", {{"vaultId", id}, {"relPath", rel}, {"noteRelPath", note}});
}

}  // namespace tovel::voice::testing
