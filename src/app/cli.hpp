// The program's command line: which of the three modes runs, and the doctor's arguments.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::app {

enum class ProgramMode { ClipperHost, Doctor, Version, Application };

// `args` are the process arguments, the program name first.
ProgramMode choose_mode(const std::vector<std::string>& args);

// What `tovel --version` prints: the program's name and version, one line.
std::string version_text();

// The doctor's help text (17 lines, no final line break).
std::string_view doctor_help_text();

struct DoctorArgs {
  bool help = false;
  std::optional<std::string> vault;
};

// Parses the arguments after "doctor"; the first error's text on failure.
struct DoctorParse {
  DoctorArgs args;
  std::optional<std::string> error;
};
DoctorParse parse_doctor_args(const std::vector<std::string>& args);

// A password piped on standard input: trailing line feeds and carriage returns stripped; nothing when
// empty.
std::optional<std::string> password_from_input(std::string text);

// Runs the doctor mode with the arguments after "doctor"; answers the exit status.
int run_doctor_cli(const std::vector<std::string>& args, std::istream& in, bool in_is_terminal, std::ostream& out,
                   std::ostream& err);

}  // namespace tovel::app
