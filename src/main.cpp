// The program's entry: the web clipper's native-messaging host, `doctor`, `--version`, or the desktop
// application.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/startup.hpp"
#include "features/capture/inbox.hpp"
#include "features/clipper/host/host.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/start_trace.hpp"

// Picks one mode from the arguments. Every mode but the application returns from inside the
// switch, so the code after it runs for the application alone.
int main(int argc, char** argv) {
  tovel::log::mark_main_entered();
  std::vector<std::string> args(argv, argv + argc);
  switch (tovel::app::choose_mode(args)) {
    case tovel::app::ProgramMode::ClipperHost: {
      tovel::clipper::ClipperHostContext context{std::cin, std::cout, std::cerr, tovel::capture::capture_inbox_dir(),
                                                 tovel::system_random(), tovel::system_clock()};
      // This mode reads args[1], so it relies on choose_mode picking it only when an argument is
      // present.
      return tovel::clipper::serve_clip_request(args[1], context);
    }
    case tovel::app::ProgramMode::Doctor:
      // Skips the program name and the mode word: of three arguments, only the third is passed on.
      // Whether standard input is a terminal is settled here and handed over as a bool.
      return tovel::app::run_doctor_cli(std::vector<std::string>(args.begin() + 2, args.end()), std::cin,
                                        isatty(STDIN_FILENO) != 0, std::cout, std::cerr);
    case tovel::app::ProgramMode::Version:
      std::cout << tovel::app::version_text() << '\n';
      return 0;
    case tovel::app::ProgramMode::Application:
      break;
  }
  tovel::app::run_app(tovel::app::read_run_options(args));
}
