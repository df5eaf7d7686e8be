// Transcription job rows in a vault's cache database, and the stored form of their reasons.
#include "features/voice/transcript/jobs.hpp"

#include <gtest/gtest.h>

#include "features/voice/transcript/stored_reason.hpp"
#include "kernel/error/serialized_error.hpp"
#include "kernel/config/config.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;
using Kind = VoiceReasonSpec::Kind;

// Exercises transcription job rows from two sides: through the job functions, and through raw SQL
// that plants values those functions are not expected to write. The fixture gives the tests one
// cache database and one settings object over a temporary directory. Damage is graded. An
// unreadable reason or an out-of-range progress reads as absent while the job survives, an unknown
// phase hides the whole row, and a column of the wrong type fails the read. The reason tests at
// the start need no database, since they work on the stored JSON alone.
constexpr std::string_view kVault = "0123456789abcdef";
// Searched for in captured log lines, so it has to match the logged message word for word.
constexpr std::string_view kNotRead = "a transcription's stored reason was not read";

// GoogleTest builds a new fixture object for each test, so rows and a poisoned lock do not carry
// over to the next one.
class TranscriptJobs : public ::testing::Test {
 protected:
  // The vault's directory has to exist before the first database call, because a well-formed id
  // without a directory is refused, as AnUnknownVaultOpensNothing shows.
  void SetUp() override { fs::create_directories(data.path() / kVault); }

  // Runs fixed SQL on the vault's database, as an older program or a damaged file would leave it.
  void exec(const std::string& sql) {
    // The guard is held for as long as the connection is used and released on return, so the job
    // functions can take the lock afterwards.
    auto guard = cache.lock();
    ASSERT_TRUE(guard);
    auto conn = cache.connection(*guard, kVault);
    ASSERT_TRUE(conn) << conn.error().message();
    auto done = (*conn)->exec(sql);
    ASSERT_TRUE(done) << done.error().message();
  }
  // Goes straight to the table because TranscriptJob carries no rowid. It uses EXPECT because
  // GoogleTest's ASSERT macros need a function that returns void.
  std::int64_t rowid_of(std::string_view path) {
    auto guard = cache.lock();
    auto conn = cache.connection(*guard, kVault);
    auto stmt = (*conn)->prepare("SELECT rowid FROM transcript_job WHERE path = ?1");
    EXPECT_TRUE(stmt->bind(1, path));
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->column_int(0);
  }
  // A missing row and a failed read both come back as nullopt, but the failed read also records a
  // test failure. Tests that expect an error therefore call read_transcript_job directly.
  std::optional<TranscriptJob> read(std::string_view path) {
    auto job = read_transcript_job(cache, state, kVault, path);
    EXPECT_TRUE(job) << job.error().message();
    return job ? *job : std::nullopt;
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on with its next
  // statement.
  void write(std::string_view path, const TranscriptJob& job) {
    auto done = upsert_transcript_job(cache, state, kVault, path, job);
    ASSERT_TRUE(done) << done.error().message();
  }

  // Has to stay the first member: cache and state are built from its path, and members are
  // destroyed in reverse order, so the directory object outlives the database.
  testing::TempDir data{"tovel-jobs"};
  CacheDb cache{data.path(), std::make_shared<ExhaustionState>(), nullptr};
  AppState state{data.path() / "config.toml", toml::Document(), std::nullopt};
};

TEST(StoredReason, ReadingRules) {
  struct Case {
    std::optional<std::string_view> stored;
    std::optional<std::string> expect;  // the stored form read back
    bool warns;
  };
  // Numbers must be whole and fit their field: 4294967295 minutes is accepted and 4294967296 is
  // not, and status 65536 is one more than 16 bits can hold. Keys that do not belong to the kind
  // are ignored, so "language" on no_engine vanishes from the form read back. A repeated key, a
  // missing number or a second JSON value after the first refuses the whole reason. A NULL column
  // is the normal state of a job without a reason and gives no warning.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {R"({"kind":"too_long","minutes":120,"failure":false})", R"({"kind":"too_long","minutes":120})", false},
      {R"({"kind":"no_engine","language":"de"})", R"({"kind":"no_engine"})", false},
      {" \t\r\n{\"kind\":\"too_long\",\"minutes\":4294967295}\n", R"({"kind":"too_long","minutes":4294967295})", false},
      {R"({"status":0,"kind":"download_status"})", R"({"kind":"download_status","status":0})", false},
      {R"({"kind":"too_long"})", std::nullopt, true},
      {R"({"kind":"too_long","minutes":-1})", std::nullopt, true},
      {R"({"kind":"too_long","minutes":4294967296})", std::nullopt, true},
      {R"({"kind":"too_long","minutes":1.5})", std::nullopt, true},
      {R"({"kind":"download_status","status":65536})", std::nullopt, true},
      {R"({"kind":"no_engine","kind":"no_engine"})", std::nullopt, true},
      {R"({"kind":"Too_long","minutes":1})", std::nullopt, true},
      {R"({"kind":"too_long","minutes":1,"minutes":1})", std::nullopt, true},
      {"the model did not load", std::nullopt, true},
      {R"({"kind":"no_engine"} {})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("NULL"));
    // A new capture for each case starts the warning count from nothing.
    testing::LogCapture logs;
    const auto reason = read_stored_reason(c.stored, "voice/memo.ogg");
    ASSERT_EQ(reason.has_value(), c.expect.has_value());
    if (reason) {
      EXPECT_EQ(stored_reason_text(*reason), *c.expect);
    }
    const auto warned = logs.matching(kNotRead);
    // Asserted, not just expected, because the lines below index the first warning.
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
      EXPECT_NE(warned[0].find("error="), std::string::npos) << warned[0];
      EXPECT_NE(warned[0].find("path="), std::string::npos) << warned[0];
    }
  }
}

TEST(StoredReason, FormsAndClassification) {
  const auto de = VoiceReasonSpec::with_text(Kind::UnsupportedLanguage, "de");
  EXPECT_EQ(stored_reason_text(de), R"({"kind":"unsupported_language","language":"de"})");
  // This form carries a "failure" key that the stored form leaves out. The reader ignores that
  // key, as the first too_long case above shows.
  EXPECT_EQ(voice_reason_text(de, true), R"({"kind":"unsupported_language","language":"de","failure":false})");
  const auto unknown_model = AppError::transcription_failed(VoiceReasonSpec::with_text(Kind::UnknownModel, "base"));
  // A host error takes its verdict from the error it wraps: an unknown model is not a failure, a
  // stopped helper is.
  EXPECT_FALSE(VoiceReasonSpec::host_error(unknown_model).is_failure());
  const auto stopped = AppError::transcription_failed(VoiceReasonSpec::unit(Kind::HelperStopped));
  EXPECT_TRUE(VoiceReasonSpec::host_error(stopped).is_failure());
  // A wrapped error goes into the stored form whole and reads back equal.
  const auto host = VoiceReasonSpec::host_error(unknown_model);
  const auto back = read_stored_reason(stored_reason_text(host), "a.ogg");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, host);
}

TEST_F(TranscriptJobs, AbsentRowsAndPhaseLabels) {
  EXPECT_EQ(read("voice/none.ogg"), std::nullopt);
  // 'Pending' and 'done' break the table's check on phase, so the check is off only while they go
  // in. The row for a.ogg is inserted with the check on.
  exec(
      "INSERT INTO transcript_job (path, phase, captured_here) VALUES ('a.ogg', 'pending', 1);"
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO transcript_job (path, phase, captured_here) VALUES ('b.ogg', 'Pending', 1);"
      "INSERT INTO transcript_job (path, phase, captured_here) VALUES ('c.ogg', 'done', 1);"
      "PRAGMA ignore_check_constraints = OFF;");
  testing::LogCapture logs;
  EXPECT_TRUE(read("a.ogg"));
  EXPECT_EQ(read("b.ogg"), std::nullopt);
  EXPECT_EQ(read("c.ogg"), std::nullopt);
  EXPECT_EQ(read("A.ogg"), std::nullopt);  // paths are compared as they are
  // An unknown phase makes the row read as absent without a log line, unlike an unreadable reason,
  // which is warned about.
  EXPECT_TRUE(logs.lines().empty()) << logs.text();

  for (auto phase : {TranscriptPhase::Pending, TranscriptPhase::Running, TranscriptPhase::Failed,
                     TranscriptPhase::Unavailable, TranscriptPhase::NoSpeech, TranscriptPhase::AwaitingCommit}) {
    // Each label must parse back to the phase it came from. Parsing is exact, so a capital letter
    // or a trailing space is refused below.
    EXPECT_EQ(parse_transcript_phase(transcript_phase_label(phase)), phase);
  }
  EXPECT_EQ(transcript_phase_label(TranscriptPhase::AwaitingCommit), "awaiting_commit");
  EXPECT_EQ(parse_transcript_phase("Running"), std::nullopt);
  EXPECT_EQ(parse_transcript_phase("running "), std::nullopt);
  EXPECT_TRUE(same_transcription_job("v", "a.ogg", "v", "a.ogg"));
  EXPECT_FALSE(same_transcription_job("v", "a.ogg", "v", "A.ogg"));
  // Paths are not normalised: a doubled slash names a different job.
  EXPECT_FALSE(same_transcription_job("v", "a/b.ogg", "v", "a//b.ogg"));
  EXPECT_FALSE(same_transcription_job("v", "a.ogg", "w", "a.ogg"));
}

TEST_F(TranscriptJobs, StoredValuesThatDoNotRead) {
  struct Case {
    std::string progress;
    std::string reason;
    std::optional<std::uint32_t> expect_progress;
    bool expect_reason;
  };
  // Both strings are pasted into the SQL as expressions, so a text reason brings its own single
  // quotes and NULL has none. Progress is read as an unsigned 32-bit number: -1 and 4294967296
  // become absent, while 4294967295 is kept and not cut down to 100.
  const std::vector<Case> cases = {
      {"-1", "NULL", std::nullopt, false},
      {"4294967296", "NULL", std::nullopt, false},
      {"4294967295", "NULL", 4294967295u, false},
      {"100", "NULL", 100u, false},
      {"NULL", "'{\"kind\":\"no_engine\"}'", std::nullopt, true},
      {"0", "'the speech helper stopped'", 0u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress + " " + c.reason);
    // The insert names no columns, so the values follow table order: path, phase, reason,
    // progress, guard_off, captured_here. TranscriptJob lists the last two the other way round.
    exec("DELETE FROM transcript_job; INSERT INTO transcript_job VALUES ('x.ogg', 'failed', " + c.reason + ", " +
         c.progress + ", 0, 1)");  // guard_off, then captured_here
    const auto job = read("x.ogg");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->phase, TranscriptPhase::Failed);
    EXPECT_EQ(job->progress, c.expect_progress);
    EXPECT_EQ(job->reason.has_value(), c.expect_reason);
    EXPECT_TRUE(job->captured_here);
    EXPECT_FALSE(job->guard_off);
  }
}

TEST_F(TranscriptJobs, ColumnsOfTheWrongTypeAreStoreErrors) {
  // Values an older or damaged file could hold (the phase check is off while they go in).
  for (const char* values : {"('x.ogg', X'6661696c6564', NULL, NULL, 1, 0)", "('x.ogg', 'failed', X'ff', NULL, 1, 0)",
                             "('x.ogg', 'failed', NULL, 'ten', 1, 0)", "('x.ogg', 'failed', NULL, 1.5, 1, 0)",
                             "('x.ogg', 'failed', NULL, NULL, 'yes', 0)", "('x.ogg', 'failed', NULL, NULL, 1, 2.5)"}) {
    SCOPED_TRACE(values);
    exec(std::string("DELETE FROM transcript_job; PRAGMA ignore_check_constraints = ON; "
                     "INSERT INTO transcript_job VALUES ") +
         values + "; PRAGMA ignore_check_constraints = OFF;");
    EXPECT_FALSE(read_transcript_job(cache, state, kVault, "x.ogg"));
  }
  // The cast yields a value of type text, so it gets past the type check and has to be refused for
  // its encoding.
  exec("DELETE FROM transcript_job; INSERT INTO transcript_job VALUES ('x.ogg', 'failed', CAST(X'ff' AS TEXT), NULL, 1, 0)");
  EXPECT_FALSE(read_transcript_job(cache, state, kVault, "x.ogg"));  // text that is not UTF-8
}

TEST_F(TranscriptJobs, WritingKeepsOneRowWithTheFirstRowId) {
  write("other.ogg", TranscriptJob{});
  write("voice/a.ogg", TranscriptJob{TranscriptPhase::Pending, std::nullopt, std::nullopt, true, false});
  const std::int64_t first = rowid_of("voice/a.ogg");
  // Every field differs from the row written before, so a column the update forgot would show when
  // the job is read back.
  const TranscriptJob failed{TranscriptPhase::Unavailable, VoiceReasonSpec::too_long(120), 35u, false, true};
  write("voice/a.ogg", failed);
  EXPECT_EQ(rowid_of("voice/a.ogg"), first);
  EXPECT_EQ(read("voice/a.ogg"), failed);
  // Checks the stored bytes themselves, which a read through the job functions would not reveal.
  // The row is copied only if all the columns match, so a count of 1 proves the exact JSON text
  // and the integer flags.
  exec("CREATE TABLE seen AS SELECT reason, progress, guard_off, captured_here FROM transcript_job "
       "WHERE path = 'voice/a.ogg' AND reason = '{\"kind\":\"too_long\",\"minutes\":120}' AND progress = 35 "
       "AND guard_off = 1 AND captured_here = 0");
  {
    // The enclosing block ends the guard's life before write is called again, which needs the lock
    // for itself.
    auto guard = cache.lock();
    auto conn = cache.connection(*guard, kVault);
    auto stmt = (*conn)->prepare("SELECT count(*) FROM seen");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_int(0), 1);
  }
  // Absent values must overwrite the old ones: the reason and the progress of 35 are cleared, not
  // kept.
  write("voice/a.ogg", TranscriptJob{TranscriptPhase::AwaitingCommit, std::nullopt, std::nullopt, true, false});
  const auto back = read("voice/a.ogg");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reason, std::nullopt);  // a job without a reason stores NULL
  EXPECT_EQ(back->progress, std::nullopt);
}

TEST_F(TranscriptJobs, ConditionalUpdatesTouchOnlyRunningRows) {
  const TranscriptJob failed{TranscriptPhase::Failed, VoiceReasonSpec::unit(Kind::HelperStopped), 40u, true, false};
  const TranscriptJob running{TranscriptPhase::Running, VoiceReasonSpec::unit(Kind::HelperStopped), std::nullopt,
                              true, false};
  write("failed.ogg", failed);
  write("running.ogg", running);
  // Both updates report success on all three paths, including the two where no row qualifies. A
  // caller therefore cannot tell from the result whether a row changed.
  for (const char* path : {"failed.ogg", "running.ogg", "absent.ogg"}) {
    ASSERT_TRUE(set_running_transcript_progress(cache, state, kVault, path, 55));
    ASSERT_TRUE(clear_running_transcript_reason(cache, state, kVault, path));
  }
  EXPECT_EQ(read("failed.ogg"), failed);
  // Only progress and reason may differ from what was written; the phase and both flags stay.
  TranscriptJob expected = running;
  expected.progress = 55u;
  expected.reason.reset();
  EXPECT_EQ(read("running.ogg"), expected);
  // An update of an absent path must not create a row.
  EXPECT_EQ(read("absent.ogg"), std::nullopt);
}

TEST_F(TranscriptJobs, DeletingTwiceSucceeds) {
  write("a.ogg", TranscriptJob{});
  // The second pass deletes a row that is already gone, which counts as success.
  for (int i = 0; i < 2; ++i) {
    auto done = delete_transcript_job(cache, state, kVault, "a.ogg");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(read("a.ogg"), std::nullopt);
  }
}

TEST_F(TranscriptJobs, ResumeScanInFirstWrittenOrder) {
  // b.ogg is written before a.ogg so that sorting by path would give a different order from the
  // expected one.
  write("b.ogg", TranscriptJob{TranscriptPhase::Running, VoiceReasonSpec::unit(Kind::HelperStopped), 10u, true, false});
  write("a.ogg", TranscriptJob{TranscriptPhase::Pending, std::nullopt, std::nullopt, false, true});
  write("done.ogg", TranscriptJob{TranscriptPhase::AwaitingCommit, std::nullopt, std::nullopt, true, false});
  write("c.ogg", TranscriptJob{TranscriptPhase::Failed, std::nullopt, std::nullopt, true, false});
  // The second write makes c.ogg resumable. A failed job is not picked up, and neither is
  // done.ogg, which only awaits its commit.
  write("c.ogg", TranscriptJob{TranscriptPhase::Pending, std::nullopt, std::nullopt, true, false});
  // A reason that cannot be read must not cost the job its place in the list: a.ogg is still
  // returned, with an empty reason.
  exec("UPDATE transcript_job SET reason = 'not json' WHERE path = 'a.ogg'");
  testing::LogCapture logs;
  auto rows = list_resumable_transcript_jobs(cache, state, kVault);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].path, "b.ogg");
  EXPECT_EQ((*rows)[0].phase, TranscriptPhase::Running);
  EXPECT_EQ((*rows)[0].reason, VoiceReasonSpec::unit(Kind::HelperStopped));
  EXPECT_EQ((*rows)[1].path, "a.ogg");
  EXPECT_EQ((*rows)[1].reason, std::nullopt);
  EXPECT_TRUE((*rows)[1].guard_off);
  EXPECT_FALSE((*rows)[1].captured_here);
  EXPECT_EQ((*rows)[2].path, "c.ogg");
  // Only a.ogg warns. The reason of b.ogg is valid and that of c.ogg is NULL.
  EXPECT_EQ(logs.count(kNotRead), 1u);
}

TEST_F(TranscriptJobs, StoreErrorsAreReturned) {
  write("a.ogg", TranscriptJob{});
  // Dropping the table after a successful write leaves an open database in which the statements
  // themselves fail, and those failures must come back as results.
  exec("DROP TABLE transcript_job");
  EXPECT_FALSE(read_transcript_job(cache, state, kVault, "a.ogg"));
  EXPECT_FALSE(upsert_transcript_job(cache, state, kVault, "a.ogg", TranscriptJob{}));
  EXPECT_FALSE(delete_transcript_job(cache, state, kVault, "a.ogg"));
  EXPECT_FALSE(set_running_transcript_progress(cache, state, kVault, "a.ogg", 5));
  EXPECT_FALSE(list_resumable_transcript_jobs(cache, state, kVault));
  // Poisoning comes last because the lock cannot be used normally afterwards. The table is still
  // missing, so the matching message shows that the lock error is reported ahead of any SQL error.
  cache.poison_for_tests();
  const auto poisoned = read_transcript_job(cache, state, kVault, "a.ogg");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), cache_db_lock_poisoned().message());
}

TEST_F(TranscriptJobs, AnUnknownVaultOpensNothing) {
  // The first three are not usable as ids. The last has the same shape as kVault but no directory,
  // so it is refused for being unknown.
  for (const char* vault : {"..", "", "a/b", "fedcba9876543210"}) {
    SCOPED_TRACE(vault);
    EXPECT_FALSE(read_transcript_job(cache, state, vault, "a.ogg"));
    EXPECT_FALSE(upsert_transcript_job(cache, state, vault, "a.ogg", TranscriptJob{}));
    EXPECT_FALSE(delete_transcript_job(cache, state, vault, "a.ogg"));
  }
  // Even the refused write must not leave a directory behind for the unknown id.
  EXPECT_FALSE(fs::exists(data.path() / "fedcba9876543210"));
}

}  // namespace
}  // namespace tovel::voice
