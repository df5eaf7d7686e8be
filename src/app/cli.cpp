/*
 * Picks the run mode from the process arguments and carries out the doctor mode from start to end.
 * choose_mode expects the program name first, while parse_doctor_args and run_doctor_cli take only
 * what follows "doctor". A doctor run goes through arguments, help, configuration, piped password
 * and report in that order, so a usage error or a help request is answered before the
 * configuration is loaded or the input read. Status 2 means the run stopped on an error; after a
 * report, doctor_exit_status decides.
 */
#include "app/cli.hpp"

#include <istream>
#include <iterator>
#include <ostream>

#include "app/version.hpp"
#include "features/clipper/host/names.hpp"
#include "features/sync/doctor/doctor.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel::app {

ProgramMode choose_mode(const std::vector<std::string>& args) {
  // A browser starts a native-messaging host with the manifest path and the extension id, so both
  // are matched before any subcommand. Further arguments do not spoil the match.
  if (args.size() >= 3 && args[1].ends_with(".json") && args[2] == clipper::kClipperExtensionId) {
    return ProgramMode::ClipperHost;
  }
  // Extra arguments still select the doctor, so that parse_doctor_args can name the wrong one.
  // "--version" must stand alone: with anything after it the application starts.
  if (args.size() >= 2 && args[1] == "doctor") return ProgramMode::Doctor;
  if (args.size() == 2 && args[1] == "--version") return ProgramMode::Version;
  return ProgramMode::Application;
}

std::string version_text() { return "tovel " + std::string(app_version()); }

std::string_view doctor_help_text() {
  static constexpr std::string_view kHelp =
      "tovel doctor: a read-only check of a vault's sync state.\n"
      "\n"
      "USAGE:\n"
      "    tovel doctor [--vault <path>]\n"
      "\n"
      "OPTIONS:\n"
      "    --vault <path>   the vault directory to diagnose (default: the sole\n"
      "                     registered vault, else the one matching the current dir)\n"
      "    -h, --help       print this help\n"
      "\n"
      "The checks that need the vault key (coherence, checkpoint) derive it\n"
      "from the password piped on stdin and the account email in config:\n"
      "\n"
      "    echo \"$TOVEL_PASSWORD\" | tovel doctor --vault ~/notes\n"
      "\n"
      "Without one they are skipped. tovel doctor never writes a file, never mutates\n"
      "the database, and exits 0 when clean, non-zero when it finds a problem.";
  return kHelp;
}

DoctorParse parse_doctor_args(const std::vector<std::string>& args) {
  DoctorParse parse;
  // Parsing goes on after --help, so a later bad argument still ends in an error. When --vault is
  // repeated, the last one counts.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      parse.args.help = true;
    } else if (arg == "--vault") {
      if (i + 1 >= args.size()) {
        parse.error = "--vault requires a path";
        return parse;
      }
      // The increment makes the loop skip the path. The next argument is taken whatever it looks
      // like, so "--vault --help" names a vault called "--help".
      parse.args.vault = args[++i];
    } else if (arg.starts_with("--vault=")) {
      // 8 is the length of "--vault="; with nothing after it the vault is set to an empty string,
      // not left unset.
      parse.args.vault = arg.substr(8);
    } else {
      parse.error = "unexpected argument: " + arg;
      return parse;
    }
  }
  return parse;
}

std::optional<std::string> password_from_input(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

int run_doctor_cli(const std::vector<std::string>& args, std::istream& in, bool in_is_terminal, std::ostream& out,
                   std::ostream& err) {
  const DoctorParse parse = parse_doctor_args(args);
  if (parse.error) {
    err << "tovel doctor: " << *parse.error << "\n\n" << doctor_help_text() << '\n';
    return 2;
  }
  if (parse.args.help) {
    out << doctor_help_text() << '\n';
    return 0;
  }
  auto config = load_config(Env::process());
  if (!config) {
    err << "tovel doctor: cannot load config: " << config.error().message() << '\n';
    return 2;
  }
  std::optional<std::string> password;
  // A terminal is never read, as the run would otherwise wait for someone to type an end of input.
  if (!in_is_terminal) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error or text that is not UTF-8 means no password.
    if (!in.bad() && is_valid_utf8(text)) password = password_from_input(std::move(text));
  }
  auto report = doctor::run_doctor(**config, parse.args.vault, password);
  password.reset();
  if (!report) {
    err << "tovel doctor: " << report.error() << '\n';
    return 2;
  }
  out << doctor::render_doctor_report(*report) << std::flush;
  return doctor::doctor_exit_status(*report);
}

}  // namespace tovel::app
