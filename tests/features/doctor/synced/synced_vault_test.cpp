// A vault turned on for sync and synced once against the loopback relay by the real round, then
// examined by the real program's doctor mode and damaged on purpose between runs.
#include <gtest/gtest.h>

#include <regex>

#include "components/sync_protocol/seal.hpp"
#include "features/sync/commands/unlock.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/doctor/key_unlock.hpp"
#include "features/sync/doctor/sync_checks.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "../program_support.hpp"
#include "features/sync/drive/run/recovered_vault.hpp"

namespace tovel::doctor {
namespace {

using testing_support::run_doctor_program;
using testing_support::Watched;
namespace fs = std::filesystem;

// SetUp wraps the vault key under the key derived from this, so piping it to the program unlocks
// the keyed checks.
constexpr std::string_view kPassword = "correct horse battery";

// Every test starts from a vault with two notes that has completed one clean round, so a finding
// comes from what the test itself changed. config_home is declared before config_file because
// members are initialised in declaration order and the second is built from the first.
struct SyncedVaultDoctor : ::testing::Test, sync::one_vault::RecoveredVault {
  testing::TempDir config_home{"tovel-doctor-config"};
  fs::path config_file = config_home.path() / "config.toml";

  // The order matters. The notes must exist before the round so that they get baselines, and sync
  // must be on before the rewrap, which reads the wrapped key stored by then. The configuration
  // carries the e-mail address because the doctor needs it, with the password, to derive the
  // account key.
  void SetUp() override {
    a->notes->create("Plan.md", "# Plan\n\n- buy milk\n");
    a->notes->create("Gone.md", "# Gone\n\nsoon\n");
    turn_on_sync_on_a();
    sync::one_vault::clean_round(*a);
    rewrap_under_password();
    testing_support::write_file(config_file, "version = 1\n\n[sync]\nemail = \"" + two.email() + "\"\n");
  }

  // The enable wrapped the vault key under the fixture's account key; the doctor derives the
  // account key from a password, so the key is wrapped again under the one that password gives.
  void rewrap_under_password() {
    sync::SyncDb& db = *a->d.sync;
    auto stored = db.wrapped_dek(a->local_id);
    ASSERT_TRUE(stored && *stored);
    auto wrapped = sync::decode_wrapped_dek(**stored);
    ASSERT_TRUE(wrapped);
    // Only the wrapping changes: the vault key that comes out here goes back in below, so
    // everything already sealed during the round can still be opened.
    auto key = sync_protocol::unwrap_dek(wrapping.view(), vault, *wrapped);
    ASSERT_TRUE(key);
    // The e-mail is an input to the derivation, so it must be the same one SetUp writes to the
    // configuration, or the right password would give the wrong key.
    auto pair = sync::derive_master_key(two.email(), kPassword, 1);
    ASSERT_TRUE(pair);
    sync_protocol::Nonce nonce{};
    nonce[0] = 9;
    const auto rewrapped = sync_protocol::wrap_dek(pair->wrapping_key.view(), nonce, vault, key->view());
    ASSERT_TRUE(db.store_wrapped_dek(a->local_id, sync_protocol::encode_wrapped_key(rewrapped)));
  }

  // Points the program at the test's own configuration and data root, so a run doesn't depend on
  // what is installed on the machine.
  std::map<std::string, std::string> env() const {
    return {{"TOVEL_CONFIG", config_file.string()}, {"TOVEL_DATA", a->d.data_root.string()}};
  }
  // Runs the real binary's doctor mode on this vault with input piped to it as the password line.
  // The data root and the vault folder are both handed over as Watched, since a run must leave
  // them alone.
  tovel::testing::ProgramRun doctor(const std::string& input) {
    return run_doctor_program({"--vault", a->folder.string()}, input, env(), Watched{{a->d.data_root, a->folder}});
  }
  // Pads the status to 11 columns so that names line up: "[ok]" gets 7 spaces and "[FINDING]" gets
  // 2. A status longer than 11 would make the unsigned subtraction wrap. The newline straight
  // after the name means a skipped check, which adds a reason, can't match.
  static std::string line_of(std::string_view status, std::string_view name) {
    return "  " + std::string(status) + std::string(11 - status.size(), ' ') + std::string(name) + "\n";
  }
  SyncedVault read_only_view(sync::SyncDb& db) { return {db, a->local_id, vault, a->folder}; }
};

TEST_F(SyncedVaultDoctor, WithoutTheRightPasswordTheKeyedChecksAreSkipped) {
  struct Case {
    const char* name;
    std::string input;
    std::string_view reason;
  };
  const Case cases[] = {
      {"nothing piped", "", kLockedNoPassword},
      {"an empty line", "\n", kLockedNoPassword},
      {"a wrong password", "not it\n", kLockedWrongPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = doctor(c.input);
    // Skipped checks are no findings, so even a wrong password leaves the exit status at 0 and
    // nothing on stderr.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("  [skipped]  files ↔ sync.db coherence: " + std::string(c.reason) + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  [skipped]  GC checkpoint validity: " + std::string(c.reason) + "\n"), std::string::npos);
    // These three read only sync.db and the folder, so they must run and pass while the key stays
    // locked.
    for (auto name : {kRegistryAgreementCheck, kAdvisoryFrontierCheck, kWaitingDecisionCheck}) {
      EXPECT_NE(run.out.find(line_of("[ok]", name)), std::string::npos) << name;
    }
    EXPECT_NE(run.out.find("This check is read-only: sync.db was opened read-only, and nothing (no file, database row "
                           "or relay state) was changed.\n"),
              std::string::npos);
    EXPECT_TRUE(run.out.ends_with("\nNo problems found.\n")) << run.out;
    std::size_t checks = 0;
    // Counts the check headings, the lines that open with two spaces and a bracket. Finding and
    // note lines are indented further and don't match. The total is five sync checks plus the four
    // store checks.
    for (std::size_t at = run.out.find("\n  ["); at != std::string::npos; at = run.out.find("\n  [", at + 1)) ++checks;
    EXPECT_EQ(checks, 9u) << run.out;
  }
}

TEST_F(SyncedVaultDoctor, NoEmailInTheConfigurationLeavesTheKeyLocked) {
  // Replaces the configuration with one that has no e-mail. The password piped in is the right
  // one, so the missing address alone keeps the key locked.
  testing_support::write_file(config_file, "version = 1\n");
  auto run = doctor(std::string(kPassword) + "\n");
  EXPECT_NE(run.out.find("  [skipped]  files ↔ sync.db coherence: " + std::string(kLockedNoEmail) + "\n"),
            std::string::npos)
      << run.out;
}

TEST_F(SyncedVaultDoctor, TheRightPasswordChecksEveryNoteAgainstItsFile) {
  // The carriage return must be dropped along with the newline, or the derived key would be wrong
  // and the checks skipped.
  auto clean = doctor(std::string(kPassword) + "\r\n");
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find(line_of("[ok]", kCoherenceCheck)), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find(line_of("[ok]", kGcCheckpointCheck)), std::string::npos);

  // Edited and deleted outside the program since the round.
  testing_support::write_file(a->folder / "Plan.md", "# Plan\n\n- buy oat milk\n");
  fs::remove(a->folder / "Gone.md");
  auto damaged = doctor(std::string(kPassword) + "\n");
  EXPECT_EQ(damaged.status, 1);
  // The two content hashes depend on the bytes, so they are captured instead of spelled out.
  // Findings are expected in path order, Gone.md before Plan.md.
  const std::regex edited(
      "  \\[FINDING\\]  files ↔ sync\\.db coherence\n"
      "               - Gone\\.md: sync error: a baseline is stored but the file Gone\\.md is absent or unreadable\n"
      "               - sync\\.db baseline does not describe the on-disk bytes for Plan\\.md \\(projected #([0-9a-f]{16}), "
      "disk #([0-9a-f]{16})\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(damaged.out, m, edited)) << damaged.out;
  // Equal hashes would contradict the finding, which says the stored baseline and the file differ.
  EXPECT_NE(m[1].str(), m[2].str());
  EXPECT_NE(damaged.out.find("  [FINDING]  registry agreement\n               - registered page \"Gone.md\" has no file "
                             "on disk (deleted or moved outside Tovel)\n"),
            std::string::npos)
      << damaged.out;
  // Two coherence lines and one registry line make 3: the deleted note is counted by both checks.
  EXPECT_TRUE(damaged.out.ends_with("\n3 finding(s). See above.\n")) << damaged.out;
}

TEST_F(SyncedVaultDoctor, ATombstonedNoteWithoutItsFileIsNoFinding) {
  sync::SyncDb& db = *a->d.sync;
  auto current = sync::page_register(db, a->local_id, "Gone.md");
  ASSERT_TRUE(current && *current);
  // Marks the note as deleted in its register, with a time 1000 past the current one so that this
  // write is the newer. Without it, removing the file would give the two findings about Gone.md
  // seen in the previous test.
  ASSERT_TRUE(sync::write_page_register(db, a->local_id, a->actor(), **current, "Gone.md", true,
                                        (*current)->clock.physical + 1000));
  fs::remove(a->folder / "Gone.md");
  auto run = doctor(std::string(kPassword) + "\n");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find(line_of("[ok]", kCoherenceCheck)), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(line_of("[ok]", kRegistryAgreementCheck)), std::string::npos) << run.out;
}

TEST_F(SyncedVaultDoctor, ACorruptRetainedFrameIsNamedWithItsNote) {
  {
    // A direct connection gets past SyncDb, which is how a frame that can't be decoded gets into
    // the table.
    auto conn = sqlite::Connection::open(a->d.data_root / a->local_id / "sync.db", sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn);
    // The next frame of this device's own, as a failed write would leave it: bytes that are no envelope.
    auto stmt = conn->prepare(
        "INSERT INTO sync_frames SELECT ?1, ?2, COALESCE(MAX(seq), 0) + 1, X'00' FROM sync_frames WHERE page = ?1 AND "
        "actor = ?2");
    const auto page = a->page("Plan.md");
    // Page and actor are each bound once although the statement uses them twice, since numbered
    // parameters are shared. The cast is needed because SQLite integers are signed.
    ASSERT_TRUE(stmt->bind_blob(1, std::span<const std::uint8_t>(page.data(), page.size())) &&
                stmt->bind(2, static_cast<std::int64_t>(a->actor())) && stmt->run());
    // An aggregate without GROUP BY returns one row even when nothing matches, so exactly one
    // frame must have been added.
    ASSERT_EQ(conn->total_changes(), 1);
  }
  auto run = doctor(std::string(kPassword) + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("  [FINDING]  files ↔ sync.db coherence\n               - Plan.md: sync error: corrupt stored "
                         "frame"),
            std::string::npos)
      << run.out;
}

TEST_F(SyncedVaultDoctor, ABaselineWithoutARegistryRowIsAnOrphan) {
  // Taken before the row is deleted. Once the path is gone, the report can name the page only by
  // its hex id, which the expected text is built from.
  const auto page = a->page("Gone.md");
  {
    auto conn = sqlite::Connection::open(a->d.data_root / a->local_id / "sync.db", sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn);
    // Removes just the registry row. The baseline and the file stay, which is what makes the page
    // an orphan.
    ASSERT_TRUE(conn->exec("DELETE FROM page_registry WHERE path = 'Gone.md'"));
  }
  auto run = doctor(std::string(kPassword) + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("  [FINDING]  files ↔ sync.db coherence\n               - page " +
                         sync_protocol::encode_hex16(page) +
                         " has a starting point but no path, so it is neither written to disk nor synced (the next "
                         "sync should have resolved it)\n"),
            std::string::npos)
      << run.out;
}

TEST_F(SyncedVaultDoctor, ACheckpointWhoseFloorIsNotLeafAlignedIsNamed) {
  const auto page = a->page("Plan.md");
  // The floor covers this device's first three operations, a point that falls inside a leaf
  // instead of at its edge. It is passed for both vectors, so the two agree and don't give a
  // different complaint.
  const auto floor = sync_protocol::VersionVector::from_map({{a->actor(), 3}});
  ASSERT_TRUE(sync::advance_gc_checkpoint(*a->d.sync, a->local_id, page, floor, floor, sync::Bytes{1, 2, 3}));
  auto run = doctor(std::string(kPassword) + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("  [FINDING]  GC checkpoint validity\n               - Plan.md: "), std::string::npos)
      << run.out;
  // Searched for separately, because the text between the note's name and this phrase isn't
  // pinned.
  EXPECT_NE(run.out.find("not leaf-aligned"), std::string::npos) << run.out;
}

TEST_F(SyncedVaultDoctor, AnUnruledIdentityQuestionIsWaiting) {
  ASSERT_TRUE(sync::ask_identity_question(*a->d.sync, a->local_id, "Plan.md", a->page("Plan.md")));
  // No password is given, yet the status is 1: a waiting decision is visible without the key, and
  // skipped checks don't hide it.
  auto run = doctor("");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("  [FINDING]  notes waiting for a decision\n               - Plan.md is waiting for a "
                         "decision\n"),
            std::string::npos)
      << run.out;
}

// Calls the check in-process instead of through the program, so the current time can be chosen to
// the millisecond.
TEST_F(SyncedVaultDoctor, TheAdvisoryFrontierStallsAfterThirtyDaysOfGrowth) {
  constexpr std::uint64_t kSince = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t frames_now;
    std::uint64_t now_ms;
    bool finding;
  };
  // A stall needs both enough time and growth. The watch row starts at 4 frames, so 9 is growth
  // and 4 is none, even after sixty days. The limit is inclusive: exactly thirty days counts, one
  // millisecond less doesn't.
  const Case cases[] = {
      {"exactly thirty days", 9, kSince + kAdvisoryStallMs, true},
      {"a millisecond short", 9, kSince + kAdvisoryStallMs - 1, false},
      {"no growth", 4, kSince + kAdvisoryStallMs * 2, false},
      {"since lies ahead", 9, kSince - 1, false},
  };
  {
    auto conn = sqlite::Connection::open(a->d.data_root / a->local_id / "sync.db", sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn);
    // Clears whatever the round in SetUp recorded, leaving the row below as the only one.
    ASSERT_TRUE(conn->exec("DELETE FROM sync_advisory_watch"));
    ASSERT_TRUE(conn->exec("INSERT INTO sync_advisory_watch VALUES (0, 1, " + std::to_string(kSince) + ", 4, 9)"));
  }
  // Shared by all the cases. The updates below go through connections of their own and are
  // committed at once, so each call to the check sees the current row.
  sync::SyncDb reader(a->d.data_root, std::make_shared<ExhaustionState>(), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.frames_now == 4) {
      auto conn = sqlite::Connection::open(a->d.data_root / a->local_id / "sync.db", sqlite::kOpenReadWrite);
      // Brings the count down to the starting figure for this case only; the row is put back to 9
      // after the check so that the next case sees growth again.
      ASSERT_TRUE(conn->exec("UPDATE sync_advisory_watch SET frames_now = 4"));
    }
    auto lines = check_advisory_frontier(read_only_view(reader), c.now_ms);
    ASSERT_TRUE(lines) << lines.error().message();
    ASSERT_EQ(lines->size(), c.finding ? 1u : 0u);
    if (c.finding) {
      EXPECT_TRUE(lines->front().starts_with("sync history is accruing: the relay's advisory frontier"));
    }
    if (c.frames_now == 4) {
      auto conn = sqlite::Connection::open(a->d.data_root / a->local_id / "sync.db", sqlite::kOpenReadWrite);
      ASSERT_TRUE(conn->exec("UPDATE sync_advisory_watch SET frames_now = 9"));
    }
  }
}

TEST_F(SyncedVaultDoctor, ASyncStoreHeldByAWriterIsReportedAsUnreadable) {
  auto holder = sqlite::Connection::open(a->d.data_root / a->local_id / "sync.db", sqlite::kOpenReadWrite);
  ASSERT_TRUE(holder);
  // An exclusive transaction keeps other connections from reading the store, so the doctor meets a
  // lock and not a damaged file.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  auto run = tovel::testing::run_program({TOVEL_BINARY, "doctor", "--vault", a->folder.string()}, "", env());
  // Released before the expectations, so a failing one can't leave the store locked during
  // teardown.
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  // Status 2 means that no report could be made, as opposed to 1 for a report with findings.
  // Stdout stays empty so that nobody takes a partial report for a full one.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("tovel doctor: cannot read sync.db: ")) << run.err;
  EXPECT_NE(run.err.find("locked"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tovel::doctor
