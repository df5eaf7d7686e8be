/*
 * Runs the real program's doctor mode on prepared homes and compares exit status, standard output
 * and standard error. Status 0 goes with a report without problems, or the help; 1 with a report
 * that has findings; 2 with a run that stopped before any report. Most runs go through
 * run_doctor_program, which also hashes the watched files before and after. The locked-store test
 * runs the program directly instead.
 */
#include <gtest/gtest.h>

#include "app/cli.hpp"
#include "features/sync/account/store.hpp"
#include "features/vaults/registry.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/sqlite.hpp"
#include "program_support.hpp"

namespace tovel::doctor {
namespace {

using testing_support::Home;
using testing_support::run_doctor_program;
using testing_support::Watched;
namespace fs = std::filesystem;

// The same text goes to standard output for -h and to standard error after a usage error.
const std::string kUsage = std::string(app::doctor_help_text()) + "\n";

// The whole report for a vault without sync, history or a recorded folder check. Only the vault's
// name, id and folder and the note on the account store vary, so a change of wording in any of
// these checks shows up here.
std::string sync_off_report(const std::string& id, const fs::path& folder, std::string_view name,
                            std::string_view account_note) {
  return "tovel doctor: vault " + std::string(name) + " (" + id + ")\n  " + folder.string() +
         "\n\n"
         "  sync isn't turned on for this vault, so the sync.db checks don't apply.\n\n"
         "  [ok]       unreferenced assets\n"
         "  [ok]       history store\n"
         "               · no history store yet. History starts when notes are first saved, so timelines are empty "
         "until then\n"
         "  [ok]       vault presence witness\n"
         "               · no folder check recorded. Tovel records one each time a vault opens, so this is expected "
         "for a vault that has never been opened; for one that has, it means the write is failing\n"
         "  [ok]       account store\n"
         "               · " + std::string(account_note) + "\n"
         "\nThis check is read-only: nothing (no file, database row or relay state) was changed.\n\nNo problems "
         "found.\n";
}

// An unknown argument wins over --help in either order. "--vault" without a value is a usage error
// and prints the help, while "--vault=" gives an empty path, which fails later as a missing
// directory and prints no help.
TEST(DoctorProgram, ArgumentsAndTheirAnswers) {
  Home home;
  const fs::path a = home.folder("Alpha");
  const fs::path b = home.folder("Beta");
  home.write_config({});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // only compared when the run has no report
    std::string err;
  };
  const Case cases[] = {
      {{"--help", "--bogus"}, 2, "", "tovel doctor: unexpected argument: --bogus\n\n" + kUsage},
      {{"--bogus", "--help"}, 2, "", "tovel doctor: unexpected argument: --bogus\n\n" + kUsage},
      {{"-h"}, 0, kUsage, ""},
      {{"--vault"}, 2, "", "tovel doctor: --vault requires a path\n\n" + kUsage},
      {{"--vault="}, 2, "", "tovel doctor: no such directory: \n"},
      {{}, 2, "", "tovel doctor: no vaults are registered; pass --vault <path>\n"},
  };
  const Watched watched{{home.dir.path()}};
  for (const auto& c : cases) {
    // The run without arguments needs its own label, because front() on an empty vector is
    // undefined.
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args.front());
    auto run = run_doctor_program(c.args, "", home.env(), watched);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // The later --vault wins.
  auto later = run_doctor_program({"--vault", a.string(), "--vault", b.string()}, "", home.env(), watched);
  EXPECT_EQ(later.status, 0) << later.err;
  // Neither folder is registered, so the name in the report is the folder's own and the id is the
  // one worked out from its path.
  EXPECT_TRUE(later.out.starts_with("tovel doctor: vault Beta (" + *vaults::vault_id_for_path(b) + ")\n")) << later.out;
}

TEST(DoctorProgram, AConfigurationThatDoesNotLoadStopsTheRun) {
  Home home;
  // write_config writes version 1; any other content has to be put into the file directly.
  testing_support::write_file(home.config_file, "version = 99\n");
  auto run = run_doctor_program({}, "", home.env(), Watched{{home.dir.path()}});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // Only the start is compared, since the loader's own message follows it.
  EXPECT_TRUE(run.err.starts_with("tovel doctor: cannot load config: ")) << run.err;
}

TEST(DoctorProgram, AVaultThatNeverSyncedIsReportedCleanWithoutWritingAnything) {
  Home home;
  const fs::path folder = home.folder("Notes");
  const std::string id = *vaults::vault_id_for_path(folder);
  home.write_config({{id, "Notes", folder}});
  const Watched watched{{home.dir.path()}};
  // The line on standard input must make no difference to a vault without sync.
  auto run = run_doctor_program({}, "a password nobody needs\n", home.env(), watched);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, sync_off_report(id, folder, "Notes", "no account store yet: this machine has never signed in"));
  // The hashes cover regular files only, so an empty data folder made by the run would pass them;
  // this line catches it.
  EXPECT_FALSE(fs::exists(home.data_root));
}

TEST(DoctorProgram, ALockedAccountStoreIsTheCheckFailureAndTheReportStillComes) {
  Home home;
  const fs::path folder = home.folder("Notes");
  const std::string id = *vaults::vault_id_for_path(folder);
  home.write_config({{id, "Notes", folder}});
  // Creates the store's file and lets go of it at once, so the connection below can open it
  // without having to create it.
  ASSERT_TRUE(sync::AccountStore::open(home.data_root, std::make_shared<ExhaustionState>(), nullptr));
  auto holder = sqlite::Connection::open(home.data_root / "account.db", sqlite::kOpenReadWrite);
  ASSERT_TRUE(holder);
  // Held open for the whole run, so the program meets a database locked by another process.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  // run_doctor_program would open and close account.db in this process to hash it. With POSIX
  // locks, closing any descriptor of a file drops all the locks the process holds on it, and the
  // transaction would no longer keep the program out.
  auto run = tovel::testing::run_program({TOVEL_BINARY, "doctor"}, "", home.env());
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  // A store that cannot be read counts as a finding, giving 1 and a full report, not 2 as for a
  // run that cannot start.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("  [FINDING]  account store\n               - the account store opens but can't be read ("),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("database is locked"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("1 finding(s). See above.\n")) << run.out;
}

}  // namespace
}  // namespace tovel::doctor
