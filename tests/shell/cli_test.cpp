/*
 * Checks the command line in three layers. Mode choice, argument parsing and password trimming are
 * called as plain functions and compared by value. The doctor's entry point then runs on string
 * streams, so its texts on each stream and its status can be compared whole. The last test starts
 * the built program as a child process and expects the same texts and statuses, which covers the
 * path from process arguments to exit status.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "process.hpp"

namespace tovel::app {
namespace {

// The two host arguments must match in exact case, and what follows them is ignored. The word
// doctor counts as the first argument after the program's name, and --version must stand alone.
TEST(ChooseMode, PicksTheModeFromTheArguments) {
  struct Case {
    std::vector<std::string> args;
    ProgramMode mode;
  } cases[] = {
      {{"tovel"}, ProgramMode::Application},
      {{"tovel", "/x/host.json", "clipper@tovel.app"}, ProgramMode::ClipperHost},
      {{"tovel", "/x/host.json", "clipper@tovel.app", "more"}, ProgramMode::ClipperHost},
      {{"tovel", "/x/host.JSON", "clipper@tovel.app"}, ProgramMode::Application},
      {{"tovel", "/x/host.json", "other@tovel.app"}, ProgramMode::Application},
      {{"tovel", "/x/host.json"}, ProgramMode::Application},
      {{"tovel", "doctor"}, ProgramMode::Doctor},
      {{"tovel", "doctor", "--vault", "x"}, ProgramMode::Doctor},
      {{"tovel", "Doctor"}, ProgramMode::Application},
      {{"tovel", "--x", "doctor"}, ProgramMode::Application},
      {{"tovel", "--version"}, ProgramMode::Version},
      {{"tovel", "--version", "x"}, ProgramMode::Application},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_mode(c.args), c.mode) << c.args.size() << " " << c.args.back();
}

// A repeated --vault takes the later value, so a then b gives b. A help flag does not end the
// parse: -h followed by --bogus still reports --bogus.
TEST(DoctorArgs, ParsesLeftToRightAndStopsAtTheFirstError) {
  auto p = parse_doctor_args({"--vault", "a", "--vault=b"});
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.args.vault, "b");
  EXPECT_EQ(parse_doctor_args({"--vault="}).args.vault, "");
  EXPECT_EQ(parse_doctor_args({"--vault"}).error, "--vault requires a path");
  EXPECT_EQ(parse_doctor_args({"-h", "--bogus"}).error, "unexpected argument: --bogus");
  EXPECT_EQ(parse_doctor_args({"--bogus", "--vault"}).error, "unexpected argument: --bogus");
  EXPECT_TRUE(parse_doctor_args({"--help"}).args.help);
}

TEST(DoctorCli, HelpGoesToStandardOutputWithStatusZero) {
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(run_doctor_cli({"--help"}, in, true, out, err), 0);
  EXPECT_EQ(out.str(), std::string(doctor_help_text()) + "\n");
  EXPECT_EQ(err.str(), "");
  // 17 lines; the 14th is the piped-password example.
  std::istringstream lines{std::string(doctor_help_text())};
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  ASSERT_EQ(all.size(), 17u);
  EXPECT_EQ(all[13], "    echo \"$TOVEL_PASSWORD\" | tovel doctor --vault ~/notes");
}

// The second row shows that an argument error outranks a help request. Standard output must stay
// empty in both.
TEST(DoctorCli, ArgumentErrorsPrintTheErrorAndTheHelpOnStandardErrorWithStatusTwo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--vault"}, {"-h", "--bogus"}}) {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(run_doctor_cli(args, in, true, out, err), 2);
    EXPECT_EQ(out.str(), "");
    const auto error = parse_doctor_args(args).error.value();
    EXPECT_EQ(err.str(), "tovel doctor: " + error + "\n\n" + std::string(doctor_help_text()) + "\n");
  }
}

// Line breaks go from the end alone, so the inner space stays. When nothing is left there is no
// password at all, not an empty one.
TEST(DoctorCli, PipedPasswordLosesTrailingLineBreaks) {
  EXPECT_EQ(password_from_input("secret\r\n"), "secret");
  EXPECT_EQ(password_from_input("se cret\n\n"), "se cret");
  EXPECT_EQ(password_from_input("\n"), std::nullopt);
  EXPECT_EQ(password_from_input(""), std::nullopt);
}

TEST(DoctorProgram, TheRealProgramAnswersHelpAndUsageErrors) {
  auto help = testing::run_program({TOVEL_BINARY, "doctor", "--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, std::string(doctor_help_text()) + "\n");
  auto bad = testing::run_program({TOVEL_BINARY, "doctor", "--vault"}, "");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "tovel doctor: --vault requires a path\n\n" + std::string(doctor_help_text()) + "\n");
}

}  // namespace
}  // namespace tovel::app
