// Starts the real program in a virtual display with its display smoke check and reads what it saw.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// finished is false only when the limit ran out and the program was killed. A program ended by a
// signal of its own gives {true, -1}, so status alone cannot tell the two apart.
struct Exit {
  bool finished = false;
  int status = -1;
};

// Runs the program with `env` added, output into `log`, and kills it after `limit`.
Exit run_with_limit(const std::map<std::string, std::string>& env, const fs::path& log,
                    std::chrono::seconds limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // Set in the child only, replacing inherited values of the same name; everything else, DISPLAY
    // included, is passed on from the test's environment.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // execl returns only on failure, and the parent then sees status 127. _exit ends the child
    // without running the exit handlers or flushing the buffers it copied from the test program.
    execl(TOVEL_BINARY, TOVEL_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG, waitpid answers 0 while the program still runs, so the loop looks again every
    // 50 ms and a quick exit does not cost the whole limit.
    if (waitpid(pid, &status, WNOHANG) == pid) return {true, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait is short; it collects the child, which would otherwise
  // stay behind as a zombie.
  waitpid(pid, &status, 0);
  return {false, -1};
}

// Every folder of the program below `home`; the display check's report goes into `check`.
std::map<std::string, std::string> program_environment(const fs::path& home, const fs::path& check) {
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"TOVEL_CONFIG", (home / "tovel-config" / "config.toml").string()},
      {"TOVEL_DATA", (home / "tovel-data").string()},
      {"TOVEL_STATE", (home / "tovel-logs").string()},
      {"TOVEL_SELF_CHECK", check.string()},
      {"NO_COLOR", "1"},
  };
}

// A file that cannot be opened reads as an empty string. For the report that means a discarded
// JSON value, since parsing runs with exceptions off, and the is_object() assertion then fails
// with the program's output.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Window, TheRealProgramServesThePageAnswersCommandsAndGuardsNavigation) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
  const tovel::testing::TempDir temp("tovel-gui");
  const fs::path home = temp.path();
  const fs::path out = TOVEL_SCREENSHOT_DIR;
  // This folder is fixed at build time and outlives the test, so a report or picture from an
  // earlier run has to go first or it could pass for this one's.
  fs::remove_all(out);
  const auto env = program_environment(home, out);
  const fs::path log = home / "program-output.txt";
  const Exit exit = run_with_limit(env, log, std::chrono::seconds(100));
  const std::string output = read_all(log);
  ASSERT_TRUE(exit.finished) << "the program did not end in time:\n" << output;
  EXPECT_EQ(exit.status, 0) << output;

  const auto report = nlohmann::json::parse(read_all(out / "self-check.json"), nullptr, false);
  ASSERT_TRUE(report.is_object()) << output;
  EXPECT_EQ(report.value("finished", ""), "ok");
  // The version is spelled out here and on the next line, for the command's answer and for the
  // page, so both change with the program's version.
  EXPECT_EQ(report.value("get_app_version", ""), "0.65.0");
  EXPECT_EQ(report.value("page_version", ""), "0.65.0");
  EXPECT_EQ(report.value("unknown_command", ""), "Command no_such_command not found");
  EXPECT_EQ(report.value("content_security_policy", ""),
            "default-src 'self'; img-src 'self' data: asset: http://asset.localhost; media-src blob:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; "
            "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost; font-src 'self'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'");
  ASSERT_TRUE(report.contains("navigations"));
  const auto& navigations = report["navigations"];
  // The count is asserted before the entries are indexed, so a missing attempt ends the test
  // instead of reading past the array.
  ASSERT_EQ(navigations.size(), 2u);
  EXPECT_EQ(navigations[0]["url"], "https://example.invalid/");
  EXPECT_EQ(navigations[1]["url"], "tovel://localhost:8080/");
  for (const auto& n : navigations) {
    EXPECT_EQ(n["refused"], true) << n.dump();
    EXPECT_EQ(n["still_at"], "tovel://localhost/") << n.dump();
  }
  // The refusals reach the log with the scheme only.
  EXPECT_NE(output.find("refused a navigation away from the app label=main scheme=https"), std::string::npos);
  EXPECT_NE(output.find("refused a navigation away from the app label=main scheme=tovel"), std::string::npos);
  EXPECT_EQ(output.find("example.invalid"), std::string::npos);

  // A real PNG of the window's page.
  const std::string png = read_all(out / "tovel-window.png");
  ASSERT_GT(png.size(), 1000u);
  // The PNG signature: one byte 0x89, three letters and four control bytes make 8. The length is
  // given so that exactly those bytes are compared.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // The window state was saved through the window's own closing path.
  EXPECT_TRUE(fs::exists(home / "config" / "app.tovel.desktop" / ".window-state.json"));
}

TEST(Window, ASettingsFileThatDoesNotReadIsExplainedInADialogBeforeTheExit) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
  const tovel::testing::TempDir temp("tovel-gui-config");
  const fs::path home = temp.path();
  const auto env = program_environment(home, home / "check");
  const fs::path config = env.at("TOVEL_CONFIG");
  // program_environment only names the paths, so the settings folder does not exist yet.
  fs::create_directories(config.parent_path());
  const std::string broken = "version = 1\n[editor\nfont = 3\n";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts.
  std::ofstream(config, std::ios::binary) << broken;
  const fs::path log = home / "program-output.txt";
  const Exit exit = run_with_limit(env, log, std::chrono::seconds(100));
  const std::string output = read_all(log);
  ASSERT_TRUE(exit.finished) << "the program did not end in time:\n" << output;
  // 101 is the program's own exit after the failed setup; 127 would mean it never started, and -1
  // that a signal ended it.
  EXPECT_EQ(exit.status, 101) << output;
  EXPECT_NE(output.find("Failed to setup app"), std::string::npos) << output;

  const auto report = nlohmann::json::parse(read_all(home / "check" / "self-check.json"), nullptr, false);
  ASSERT_TRUE(report.is_object()) << "no dialog was shown:\n" << output;
  const auto& dialog = report["exit_dialog"];
  EXPECT_EQ(dialog.value("title", ""), "Tovel could not start");
  EXPECT_EQ(dialog.value("visible", false), true);
  // The reader's own words, after the path of the file to mend.
  const std::string body = dialog.value("body", "");
  EXPECT_TRUE(body.starts_with("config error: " + config.string() + ": TOML parse error at line 2")) << body;
  EXPECT_NE(body.find("[editor"), std::string::npos) << body;
  EXPECT_FALSE(report.contains("page_version")) << "no page is loaded";
  EXPECT_EQ(read_all(config), broken) << "the file is left as it was";
}

}  // namespace
