/*
 * Pins how a finished DoctorReport becomes text, a finding count and an exit status. The reports
 * are filled in by hand, so the rendering cases touch no vault or database and can compare whole
 * strings. Each CheckOutcome decides its heading and whether its lines count; notes are printed
 * but never counted.
 */
#include <gtest/gtest.h>

#include "features/sync/doctor/doctor.hpp"

namespace tovel::doctor {
namespace {

TEST(DoctorReport, ACheckBodysResultBecomesItsOutcome) {
  EXPECT_EQ(CheckOutcome::from_check_result(std::vector<std::string>{}), CheckOutcome::ok());
  EXPECT_EQ(CheckOutcome::from_check_result(std::vector<std::string>{"a", "b"}), CheckOutcome::finding({"a", "b"}));
  // A check that could not finish counts as a problem rather than a skip: its error message
  // becomes a single finding line.
  EXPECT_EQ(CheckOutcome::from_check_result(std::unexpected(AppError::sync("it broke"))),
            CheckOutcome::finding({"sync error: it broke"}));
}

TEST(DoctorReport, FindingsAreCountedOverEveryCheckAndSetTheStatus) {
  // The last field is sync_on. Being true here, it puts the sync.db sentence into the closing
  // paragraph.
  DoctorReport report{"0123456789abcdef", "/home/u/Notes", {}, true};
  report.checks = {
      {"files ↔ sync.db coherence", CheckOutcome::finding({"one", "two", "three"}), {}},
      {"GC checkpoint validity", CheckOutcome::skipped("locked: why"), {}},
      {"registry agreement", CheckOutcome::ok(), {"a note"}},
      {"history store", CheckOutcome::finding({"four"}), {"first note", "second note"}},
  };
  EXPECT_EQ(render_doctor_report(report),
            "tovel doctor: vault Notes (0123456789abcdef)\n"
            "  /home/u/Notes\n"
            "\n"
            "  [FINDING]  files ↔ sync.db coherence\n"
            "               - one\n"
            "               - two\n"
            "               - three\n"
            "  [skipped]  GC checkpoint validity: locked: why\n"
            "  [ok]       registry agreement\n"
            "               · a note\n"
            "  [FINDING]  history store\n"
            "               - four\n"
            "               · first note\n"
            "               · second note\n"
            "\n"
            "This check is read-only: sync.db was opened read-only, and nothing (no file, database row or relay "
            "state) was changed.\n"
            "\n"
            "4 finding(s). See above.\n");
  // The lines are counted, not the checks: 3 from the first and 1 from the last make 4. The skip
  // reason and the three notes add nothing.
  EXPECT_EQ(finding_count(report), 4u);
  EXPECT_EQ(doctor_exit_status(report), 1);
}

TEST(DoctorReport, SkippedChecksAloneAreNoProblem) {
  // With the trailing slash the last path component is empty, yet the heading must still say
  // Notes, while the path line keeps the slash.
  DoctorReport report{"0123456789abcdef", "/home/u/Notes/", {}, false};
  report.checks = {{"account store", CheckOutcome::skipped("unreadable: x"), {}}};
  EXPECT_EQ(render_doctor_report(report),
            "tovel doctor: vault Notes (0123456789abcdef)\n"
            "  /home/u/Notes/\n"
            "\n"
            "  sync isn't turned on for this vault, so the sync.db checks don't apply.\n"
            "\n"
            "  [skipped]  account store: unreadable: x\n"
            "\n"
            "This check is read-only: nothing (no file, database row or relay state) was changed.\n"
            "\n"
            "No problems found.\n");
  EXPECT_EQ(doctor_exit_status(report), 0);
}

TEST(DoctorReport, AFolderNameThatIsNotUtf8IsShownWithReplacements) {
  DoctorReport report{"0123456789abcdef", "/home/u/N\xffotes", {}, false};
  const std::string text = render_doctor_report(report);
  // The bytes EF BF BD are U+FFFD in UTF-8, so one bad byte becomes one replacement character and
  // the text stays valid UTF-8.
  EXPECT_TRUE(text.starts_with("tovel doctor: vault N\xef\xbf\xbdotes (0123456789abcdef)\n")) << text;
}

}  // namespace
}  // namespace tovel::doctor
