/*
 * Starts the program again after an installed update. restart_to_update acts only on the Installed
 * state, writes the marker and asks for an orderly exit; relaunch_program replaces the process
 * image directly when that exit is not to be had.
 */
#include "features/updates/install/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "kernel/log/log.hpp"

extern char** environ;

namespace tovel::updates {

namespace {

constexpr std::string_view kTarget = "tovel::features::updates";

// This process's arguments as it was started.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    // Arguments are separated by NUL bytes, so empty ones survive: "a", NUL, NUL, "b", NUL gives
    // "a", "" and "b".
    const auto end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace

UpdatePhase restart_to_update(UpdatesState& state, RestartExit* exit, const std::function<void()>& write_marker) {
  ReleaseVersion version;
  {
    auto install = state.install.lock();
    const auto* installed = std::get_if<install::Installed>(&*install);
    if (!installed) return UpdatePhase::failed(FailureKind::NotOffered);
    version = installed->version;
  }
  // The marker comes before both ways out, since a successful execve never returns here.
  write_marker();
  if (!exit || !exit->request_exit(kUpdateRestartCode)) {
    if (exit) exit->relaunch_now();
    relaunch_program();
  }
  // Reached when the exit was accepted or the relaunch failed.
  auto install = state.install.lock();
  return phase_for(*install, version);
}

std::filesystem::path relaunch_target(const std::optional<std::string>& appimage) {
  if (appimage && !appimage->empty()) return *appimage;
  return "/proc/self/exe";
}

void relaunch_program() {
  const char* appimage = std::getenv("APPIMAGE");
  const auto target = relaunch_target(appimage ? std::optional<std::string>(appimage) : std::nullopt);
  auto args = own_arguments();
  if (args.empty()) args.push_back(target.string());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change between here and execve.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execve(target.c_str(), argv.data(), environ);
  // execve returns only on failure, so reaching this line is the error.
  log::error(kTarget, "the program could not be started again", {{"error", std::strerror(errno)}});
}

}  // namespace tovel::updates
