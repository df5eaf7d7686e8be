// The voice work an earlier run left, taken up when its vault is activated through the command:
// interrupted recordings filed or thrown away, transcription jobs queued again or failed.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "features/voice/resume/resume.hpp"
#include "features/voice/transcript/jobs.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/cache_db.hpp"
#include "recorder_support.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::voice::testing {
namespace {

namespace fs = std::filesystem;
using Phase = TranscriptPhase;

// A transcription queue that records what it is asked; the jobs named in `queued` count as queued.
class FakeQueue final : public TranscriptionQueue {
 public:
  // The arguments of enqueue() are views that may end with the call, so the strings are copied
  // here.
  struct Enqueued {
    std::string vault_id;
    std::string path;
    TranscriptJob row;
    std::optional<Phase> expected;
  };

  Result<void> enqueue(AppHandle&, std::string_view vault_id, std::string_view path, const TranscriptJob& row,
                       std::optional<Phase> expected) override {
    std::lock_guard lock(mutex_);
    // A refused path returns before it is recorded, so `enqueued` lists only the jobs that were
    // accepted.
    if (refused.contains(std::string(path))) return std::unexpected(AppError::no_recording());
    enqueued.push_back({std::string(vault_id), std::string(path), row, expected});
    return {};
  }
  // The mutex is held while the step runs and cannot be locked twice by one thread. A step that
  // calls enqueue() or emit_changed() on this queue would hang, so it may only ask is_queued()
  // through the view.
  void with_lock(const std::function<void(const Locked&)>& step) override {
    std::lock_guard lock(mutex_);
    ++locked;
    struct View final : Locked {
      const std::set<std::string>* names;
      // The vault is ignored, which is enough while a test keeps to a single vault.
      bool is_queued(std::string_view, std::string_view path) const override {
        return names->contains(std::string(path));
      }
    } view;
    view.names = &queued;
    step(view);
  }
  void emit_changed(AppHandle&, std::string_view vault_id, std::string_view path) override {
    std::lock_guard lock(mutex_);
    emitted.emplace_back(vault_id, path);
  }

  // Tests fill the first two sets before activating and read the rest afterwards, without the
  // lock; the mutex covers only the calls made on the queue.
  std::set<std::string> queued;
  std::set<std::string> refused;
  std::vector<Enqueued> enqueued;
  std::vector<std::pair<std::string, std::string>> emitted;
  int locked = 0;

 private:
  std::mutex mutex_;
};

class ResumedWork : public ::testing::Test {
 protected:
  void SetUp() override {
    r.recorder().replace_microphone(std::make_unique<FakeMicrophone>(mic));
    r.recorder().set_clock(std::make_shared<FakeClock>(recording_morning()));
    fs::create_directories(assets());
  }
  fs::path assets() const { return r.root / "assets"; }
  // The pointer from get() is gone after this line, so the reference is valid only while the app's
  // states keep the object. The same holds for cache().
  AppState& config() { return *r.h.app().states().get<AppState>(); }
  CacheDb& cache() { return *r.h.app().states().get<CacheDb>(); }
  // Has to run before activate(), or the jobs go to the queue wired at start-up. The conversion
  // hands over the interface type, and the returned pointer lets the test look into the fake.
  std::shared_ptr<FakeQueue> register_queue() {
    auto queue = std::make_shared<FakeQueue>();
    // Start-up wired the real transcriber's queue; the fake takes its place.
    r.h.app().states().replace(std::shared_ptr<TranscriptionQueue>(queue));
    return queue;
  }
  // Goes through the command as the app would, so recovery and the resuming of jobs both run. A
  // failed ASSERT_TRUE only leaves this helper.
  void activate() {
    const auto reply = r.call("activate_vault", {{"id", r.id}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
  }
  void write_job(std::string_view path, const TranscriptJob& job) {
    auto done = upsert_transcript_job(cache(), config(), r.id, path, job);
    ASSERT_TRUE(done) << done.error().message();
  }
  // A failed read is reported as a test failure and then looks like a missing row, so callers can
  // compare without a further check.
  std::optional<TranscriptJob> job(std::string_view path) {
    auto read = read_transcript_job(cache(), config(), r.id, path);
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : std::nullopt;
  }
  void voice_off() {
    std::ofstream(config().config_path(), std::ios::app) << "\n[modules]\nvoice = false\n";
    ASSERT_TRUE(config().reload_from_disk());
  }

  std::shared_ptr<MicControl> mic = std::make_shared<MicControl>();
  RecorderHarness r;
};

void write_headers_only(const fs::path& path) {
  // Dropping the writer without finish() leaves a file with headers and no audio, which recovery
  // throws away.
  auto writer = RecordingWriter::create(create_file(path), kNoCap);
  ASSERT_TRUE(writer) << writer.error().message();
}

std::vector<OggPage> finished(const fs::path& path, std::size_t seconds) {
  write_recording(path, speech_like(seconds * 48'000));
  return pages_of(path);
}

// The leftovers are dated 2024 and the clock says 2026-03-01, which shows that a recovered
// recording is filed under the day of the recovery, not the day in its name.
TEST_F(ResumedWork, ActivationFilesRecoveredRecordingsAndLeavesTheRecordingInProgress) {
  tovel::testing::LogCapture logs;
  write_headers_only(assets() / ".tovel-voice-20240501-120000.ogg");
  const auto cut = finished(assets() / ".tovel-voice-20240501-123000.ogg", 2);
  fs::resize_file(assets() / ".tovel-voice-20240501-123000.ogg", cut.back().offset + cut.back().length / 2);
  spit(assets() / "voice-20240501-123000.ogg", "taken");
  finished(assets() / ".tovel-voice-20240501-124500.ogg", 1);
  spit(r.root / "said.md", "- earlier ![[assets/voice-20240501-124500.ogg]]\n");
  finished(assets() / ".tovel-voice-abc123.ogg", 1);
  spit(assets() / ".tovel-voice-20240501-110000.pcm", "raw");
  // The recording in progress and its raw twin are the recorder's.
  ASSERT_TRUE(r.open_caret("b.md").ok);
  spit(assets() / ".tovel-voice-20260301-091500.pcm", "live");
  // Taken before activation, so that the comparison below proves the open recording was not
  // repaired, renamed or cut.
  const std::string in_progress = slurp(assets() / ".tovel-voice-20260301-091500.ogg");

  activate();  // answers: the journal page is written under the write lock the recovery holds

  const std::string day = "journal/2026-03-01.md";
  // The removed raw capture and the trashed header-only file are missing from this list, while the
  // inbox file keeps its staging name.
  EXPECT_EQ(r.assets(),
            (std::vector<std::string>{".tovel-voice-20260301-091500.ogg", ".tovel-voice-20260301-091500.pcm",
                                      ".tovel-voice-abc123.ogg", "voice-20240501-123000-1.ogg",
                                      "voice-20240501-123000.ogg", "voice-20240501-124500.ogg"}));
  EXPECT_TRUE(fs::exists(trash_files_dir() / ".tovel-voice-20240501-120000.ogg"));
  EXPECT_EQ(slurp(assets() / "voice-20240501-123000.ogg"), "taken");
  EXPECT_EQ(slurp(assets() / ".tovel-voice-20260301-091500.ogg"), in_progress);
  EXPECT_EQ(slurp(assets() / ".tovel-voice-20260301-091500.pcm"), "live");
  // Cut after its last complete audio page, which now ends the stream with a valid checksum.
  const fs::path repaired = assets() / "voice-20240501-123000-1.ogg";
  const auto pages = pages_of(repaired);
  ASSERT_EQ(pages.size(), cut.size() - 1);
  // The cut fell in the middle of the last page, so the file must end where the page before it
  // ended, with that page now marked as the last.
  EXPECT_EQ(fs::file_size(repaired), cut[cut.size() - 2].end());
  EXPECT_TRUE(page_flags(repaired, pages.back().offset) & 0x04);
  // Only the recording no note embeds is filed, into today's page, created for it.
  const std::string journal = r.read(day);
  EXPECT_NE(journal.find("![[assets/voice-20240501-123000-1.ogg]]"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("voice-20240501-124500"), std::string::npos) << journal;
  const auto outcomes = logs.matching("recovered an interrupted recording");
  // Four outcomes for the six leftover files: the inbox file and the recording in progress with
  // its raw twin are passed over without a log line.
  ASSERT_EQ(outcomes.size(), 4u) << logs.text();
  EXPECT_NE(outcomes[0].find("Removed"), std::string::npos) << outcomes[0];
  EXPECT_NE(outcomes[1].find("Trashed"), std::string::npos) << outcomes[1];
  EXPECT_NE(outcomes[2].find(day), std::string::npos) << outcomes[2];
  EXPECT_NE(outcomes[3].find("filed_in: None"), std::string::npos) << outcomes[3];

  // A second activation has nothing left to do.
  const std::string bytes = slurp(repaired);
  // The log capture is still running, so an unchanged count of four at the end means that this
  // activation logged no further outcome.
  activate();
  EXPECT_EQ(slurp(repaired), bytes);
  EXPECT_EQ(r.read(day), journal);
  EXPECT_EQ(logs.matching("recovered an interrupted recording").size(), 4u);
}

TEST_F(ResumedWork, AVaultWithoutAssetsGivesNoRecoveryRecord) {
  fs::remove_all(assets());
  tovel::testing::LogCapture logs;
  activate();
  EXPECT_EQ(logs.count("recover"), 0u) << logs.text();
  // Activation must not create the folder just to look into it.
  EXPECT_FALSE(fs::exists(assets()));
}

// The first activation remembers which folder the vault was. A new folder at the same path then
// stands for something else mounted or created there, whose files must not be renamed, deleted or
// filed.
TEST_F(ResumedWork, AFolderThatIsNoLongerTheVaultIsNotRecovered) {
  activate();  // records the folder's witness
  fs::rename(r.root, r.h.root() / "moved-away");
  fs::create_directories(assets());
  finished(assets() / ".tovel-voice-20240501-123000.ogg", 1);
  spit(assets() / ".tovel-voice-20240501-110000.pcm", "raw");
  const auto before = r.assets();
  tovel::testing::LogCapture logs;
  // The command itself still succeeds, as activate() checks; only the recovery is skipped, with
  // one log line.
  activate();
  EXPECT_EQ(logs.count("recording recovery did not run"), 1u) << logs.text();
  EXPECT_EQ(r.assets(), before);
  EXPECT_FALSE(fs::exists(r.root / "journal"));
}

// A pending row is queued again, and so is a running row without a reason. A running row with a
// reason ended in a clean exit and fails, unless the queue already holds it. Failed and waiting
// rows are left alone.
TEST_F(ResumedWork, JobsAreQueuedAgainOrFailedAsTheirRowsSay) {
  const auto stopped = VoiceReasonSpec::with_text(VoiceReasonSpec::Kind::EngineFailed, "the program closed");
  struct Case {
    std::string path;
    TranscriptJob row;
  } rows[] = {
      {"assets/m-pending.ogg", {Phase::Pending, std::nullopt, std::nullopt, true, true}},
      {"assets/a-crashed.ogg", {Phase::Running, std::nullopt, 40, false, false}},
      {"assets/c-closed.ogg", {Phase::Running, stopped, 70, true, true}},
      {"assets/d-closed-but-queued.ogg", {Phase::Running, stopped, 10, true, false}},
      {"assets/e-failed.ogg", {Phase::Failed, stopped, std::nullopt, true, false}},
      {"assets/f-waiting.ogg", {Phase::AwaitingCommit, std::nullopt, std::nullopt, true, false}},
      {"assets/b-refused.ogg", {Phase::Pending, std::nullopt, std::nullopt, false, false}},
      {"assets/g-pending.ogg", {Phase::Pending, std::nullopt, std::nullopt, false, false}},
  };
  // The rows are written with m before a and g after b, so taking them up in name order would give
  // a different sequence from the one expected below.
  for (const auto& c : rows) write_job(c.path, c.row);
  auto queue = register_queue();
  queue->queued.insert("assets/d-closed-but-queued.ogg");
  // The refused row comes before g-pending, which shows that one refusal does not stop the jobs
  // after it.
  queue->refused.insert("assets/b-refused.ogg");
  tovel::testing::LogCapture logs;
  activate();

  // In the order the rows were written; a "running" row goes back as a resumed run.
  const struct {
    std::string path;
    bool captured_here, guard_off;
    Phase expected;
  } requeued[] = {
      {"assets/m-pending.ogg", true, true, Phase::Pending},
      {"assets/a-crashed.ogg", false, false, Phase::Running},
      {"assets/g-pending.ogg", false, false, Phase::Pending},
  };
  ASSERT_EQ(queue->enqueued.size(), std::size(requeued));
  for (std::size_t i = 0; i < std::size(requeued); ++i) {
    const auto& got = queue->enqueued[i];
    EXPECT_EQ(got.vault_id, r.id);
    EXPECT_EQ(got.path, requeued[i].path);
    // The queue gets a fresh pending row: the reason and the number, such as the 40 of a-crashed,
    // are dropped and both flags are kept.
    EXPECT_EQ(got.row, (TranscriptJob{Phase::Pending, std::nullopt, std::nullopt, requeued[i].captured_here,
                                      requeued[i].guard_off}))
        << got.path;
    // The expected phase is the one in the stored row, so a-crashed is handed over as pending but
    // expected as running.
    EXPECT_EQ(got.expected, requeued[i].expected) << got.path;
  }
  const auto refused = logs.matching("a transcription was not resumed");
  ASSERT_EQ(refused.size(), 1u) << logs.text();
  EXPECT_NE(refused[0].find("assets/b-refused.ogg"), std::string::npos) << refused[0];

  // The run a clean exit interrupted fails with its reason; the one the queue holds is left alone.
  EXPECT_EQ(job("assets/c-closed.ogg"), (TranscriptJob{Phase::Failed, stopped, std::nullopt, true, false}));
  EXPECT_EQ(queue->emitted, (std::vector<std::pair<std::string, std::string>>{{r.id, "assets/c-closed.ogg"}}));
  // Once for each running row with a reason, c-closed and d-closed-but-queued: whether a job is
  // queued is asked under the queue's lock, so that it cannot be queued between the question and
  // the failing of its row.
  EXPECT_EQ(queue->locked, 2);
  for (const auto& c : rows) {
    if (c.path != "assets/c-closed.ogg") {
      // The fake stores nothing, so rows that were queued again still read as they were written:
      // resuming leaves their change to the queue.
      EXPECT_EQ(job(c.path), c.row) << c.path;
    }
  }
}

TEST_F(ResumedWork, WithVoiceOffOrNoQueueNoJobIsTouchedButRecordingsAreRecovered) {
  const auto stopped = VoiceReasonSpec::unit(VoiceReasonSpec::Kind::HelperStopped);
  const TranscriptJob pending{Phase::Pending, std::nullopt, std::nullopt, true, false};
  const TranscriptJob closed{Phase::Running, stopped, 30, true, true};
  for (const bool with_queue : {true, false}) {
    // Each round has its own harness and the fixture's `r` is not used, so the config and rows of
    // the first round cannot affect the second.
    RecorderHarness h;
    auto* cfg = h.h.app().states().get<AppState>().get();
    auto* db = h.h.app().states().get<CacheDb>().get();
    ASSERT_TRUE(upsert_transcript_job(*db, *cfg, h.id, "assets/p.ogg", pending));
    ASSERT_TRUE(upsert_transcript_job(*db, *cfg, h.id, "assets/r.ogg", closed));
    std::shared_ptr<FakeQueue> queue;
    // The first round has a queue but voice switched off in the config; the second leaves the
    // config alone and registers an empty pointer as the queue. Either must be enough to leave the
    // jobs alone.
    if (with_queue) {
      queue = std::make_shared<FakeQueue>();
      h.h.app().states().replace(std::shared_ptr<TranscriptionQueue>(queue));
      std::ofstream(cfg->config_path(), std::ios::app) << "\n[modules]\nvoice = false\n";
      // The line appended to the file takes effect only once the config is read again.
      ASSERT_TRUE(cfg->reload_from_disk());
    } else {
      h.h.app().states().replace(std::shared_ptr<TranscriptionQueue>());
    }
    fs::create_directories(h.root / "assets");
    finished(h.root / "assets" / ".tovel-voice-20240501-123000.ogg", 1);
    ASSERT_TRUE(h.call("activate_vault", {{"id", h.id}}).ok);
    // Recovery does not depend on the voice module or the queue: the staging file has its final
    // name in both rounds.
    EXPECT_EQ(h.assets(), std::vector<std::string>{"voice-20240501-123000.ogg"}) << with_queue;
    // value_or turns a failed read into a missing row, which does not equal the expected job and
    // so fails the test.
    EXPECT_EQ(read_transcript_job(*db, *cfg, h.id, "assets/p.ogg").value_or(std::nullopt), pending) << with_queue;
    EXPECT_EQ(read_transcript_job(*db, *cfg, h.id, "assets/r.ogg").value_or(std::nullopt), closed) << with_queue;
    if (queue) {
      EXPECT_TRUE(queue->enqueued.empty());
      EXPECT_TRUE(queue->emitted.empty());
      // Not even the lock is taken: with voice off the running row is left as it is without asking
      // whether it is queued.
      EXPECT_EQ(queue->locked, 0);
    }
  }
}

}  // namespace
}  // namespace tovel::voice::testing
