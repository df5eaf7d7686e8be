/*
 * Tests the parts that start, run and end the application shell: exit handling, the setup step,
 * managed state, startup paths and the panic hook. A fake window stands in for the real one and
 * records what the shell asks of it, while a log capture shows what was reported. Setup tests run
 * in a temporary directory through a fixed environment. They follow the order the launch depends
 * on: the instance lock comes first, and a refused lock stops everything after it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/managed_state.hpp"
#include "app/panic.hpp"
#include "app/run_events.hpp"
#include "app/setup_step.hpp"
#include "app/startup.hpp"
#include "app/version.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/foreign_fs.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log_sinks.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::app {
namespace {

// Stores each request for the test to inspect and answers from fields the test sets beforehand.
class FakeWindow final : public MainWindowControl {
 public:
  bool exists() const override { return present; }
  // An empty result means the close was accepted; text is the reason it failed. The request is
  // counted in both cases.
  std::optional<std::string> request_close() override {
    ++close_requests;
    return close_error;
  }
  void hide() override { hidden = true; }
  std::optional<bool> prefers_dark() const override { return dark; }
  std::optional<std::string> set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) override {
    background = {r, g, b, a};
    return std::nullopt;
  }

  bool present = true;
  int close_requests = 0;
  std::optional<std::string> close_error;
  bool hidden = false;
  std::optional<bool> dark;
  std::array<std::uint8_t, 4> background{};
};

// An exit is vetoed and turned into a window close so that it takes the same route as closing the
// window. The restart code passes even with a window present, and an exit with no window passes
// because nothing is left to close.
TEST(RunEvents, OnlyTheRestartCodePassesAnyOtherExitBecomesAWindowClose) {
  AppHandle app("0.65.0", nullptr);
  struct Case {
    std::optional<int> code;
    bool window;
    bool vetoed;
  } cases[] = {
      {kRestartExitCode, true, false}, {std::nullopt, true, true}, {0, true, true},
      {2147483646, true, true},        {-1, true, true},           {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    FakeWindow window;
    window.present = c.window;
    ExitRequested request{c.code};
    handle_run_event(app, &request, &window);
    // The -99 is just a printable label for a case without an exit code.
    EXPECT_EQ(request.vetoed, c.vetoed) << c.code.value_or(-99);
    EXPECT_EQ(window.close_requests, c.vetoed ? 1 : 0);
  }
}

TEST(RunEvents, AFailedCloseIsLoggedAndTheExitStaysVetoed) {
  testing::LogCapture capture;
  AppHandle app("0.65.0", nullptr);
  FakeWindow window;
  window.close_error = "no window system";
  ExitRequested request{};
  handle_run_event(app, &request, &window);
  // The veto must hold even though the close failed, so a failed close does not let the exit
  // through.
  EXPECT_TRUE(request.vetoed);
  EXPECT_NE(capture.text().find("failed to route an exit through the window close"), std::string::npos);
  EXPECT_NE(capture.text().find("no window system"), std::string::npos);
}

// Gives each test its own configuration, data, state and home paths, so the real user's files are
// not involved.
class SetupStep : public ::testing::Test {
 protected:
  SetupStep()
      : env(Env::fixed({{"TOVEL_CONFIG", (dir.path() / "config" / "config.toml").string()},
                        {"TOVEL_DATA", (dir.path() / "data").string()},
                        {"TOVEL_STATE", (dir.path() / "state").string()},
                        {"HOME", dir.path().string()}})) {}
  // Must stay declared before env: members are initialised in declaration order, and env is built
  // from this path.
  testing::TempDir dir{"tovel-shell"};
  Env env;
  AppHandle app{"0.65.0", nullptr};
  FakeWindow window;
};

TEST_F(SetupStep, ARefusedLaunchHidesTheWindowRegistersNothingAndSaysWhy) {
  testing::LogCapture capture;
  // Replaces the real lock with one that refuses. A LaunchRefusal without an error stands for
  // another running copy, as the title and the logged kind show.
  SetupOptions options{&env, [](const std::filesystem::path&) -> std::expected<InstanceLock, LaunchRefusal> {
                         return std::unexpected(LaunchRefusal{});
                       }};
  auto outcome = setup_app(app, &window, options);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->refused);
  EXPECT_EQ(outcome->dialog_title, "Tovel is already running");
  EXPECT_TRUE(window.hidden);
  EXPECT_FALSE(app.states().has<AppState>());
  EXPECT_FALSE(app.states().has<DataRootMount>());
  EXPECT_NE(capture.text().find("refusing this launch"), std::string::npos);
  EXPECT_NE(capture.text().find("kind=already_running"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config")) << "the configuration is not even loaded";
}

TEST_F(SetupStep, TheUnlockableBodyCarriesTheError) {
  // With an error inside, the refusal means the lock could not be taken at all, so the dialog has
  // another title and ends with the system's reason.
  SetupOptions options{&env, [](const std::filesystem::path&) -> std::expected<InstanceLock, LaunchRefusal> {
                         return std::unexpected(LaunchRefusal{IoError::from_errno(EACCES)});
                       }};
  auto outcome = setup_app(app, &window, options);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->dialog_title, instance_lock_dialog_title(IoError::from_errno(EACCES), kUiLanguageEnglish));
  EXPECT_TRUE(outcome->dialog_body.ends_with("\n\nThe error was: Permission denied (os error 13)")) << outcome->dialog_body;
}

TEST_F(SetupStep, ATakenLockRegistersTheStatesAndPaintsTheBackground) {
  window.dark = true;
  SetupOptions options{&env, {}};  // the real lock, in the test's own data root
  auto outcome = setup_app(app, &window, options);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(outcome->refused);
  EXPECT_TRUE(app.states().has<DataRootMount>());
  // The lock stays held while the application lives: a second copy is refused.
  ASSERT_TRUE(app.states().has<InstanceLock>());
  // The lock refuses a second holder even within the same process, which lets this test check it
  // without starting another program.
  EXPECT_FALSE(acquire_instance_lock(dir.path() / "data"));
  ASSERT_TRUE(app.states().has<AppState>());
  EXPECT_EQ(app.states().get<AppState>()->config_path(), dir.path() / "config" / "config.toml");
  // No configuration file exists here, so launching without one must work, and the window's dark
  // preference chooses the colour.
  EXPECT_EQ(window.background, (std::array<std::uint8_t, 4>{0x30, 0x34, 0x46, 0xff}));
}

TEST_F(SetupStep, StaleTemporaryFilesOfTheConfigurationAndDataFoldersAreSwept) {
  namespace fs = std::filesystem;
  const fs::path config = dir.path() / "config";
  const fs::path data = dir.path() / "data";
  fs::create_directories(config);
  fs::create_directories(data / "0123456789abcdef");
  // Five minutes past the limit, so the files count as stale with some margin.
  const auto old = fs::file_time_type::clock::now() - kStaleTempFileAge - std::chrono::minutes(5);
  // All five files get the same old age, so the name decides: the .tovel-write- ones go and
  // ordinary files stay. The list covers the configuration folder, the data folder and a vault's
  // folder inside it.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {config / ".tovel-write-c0nf1g", true},
      {data / ".tovel-write-da7a00", true},
      {data / "0123456789abcdef" / ".tovel-write-v4ult0", true},
      {config / "keep.toml", false},
      {data / "0123456789abcdef" / "history.db", false},
  };
  for (const auto& [path, swept] : cases) {
    // The temporary stream closes at the end of this statement. The age must be set afterwards,
    // since writing would renew the modification time.
    std::ofstream(path) << "partial";
    fs::last_write_time(path, old);
  }
  testing::LogCapture capture;
  auto outcome = setup_app(app, &window, SetupOptions{&env, {}});
  ASSERT_TRUE(outcome) << outcome.error().message();
  for (const auto& [path, swept] : cases) EXPECT_EQ(fs::exists(path), !swept) << path;
  EXPECT_EQ(capture.count("removed a leftover temporary file"), 3u);
}

// A missing configuration is fine, but one that exists and does not parse must stop the launch
// rather than be replaced by defaults.
TEST_F(SetupStep, AConfigurationThatDoesNotLoadFailsTheLaunch) {
  std::filesystem::create_directories(dir.path() / "config");
  std::ofstream(dir.path() / "config" / "config.toml") << "this is = = not toml";
  auto outcome = setup_app(app, &window, SetupOptions{&env, {}});
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(app.states().has<AppState>());
  // The error names the file before the reader's words, for the dialog and the log.
  const std::string path = (dir.path() / "config" / "config.toml").string();
  EXPECT_TRUE(outcome.error().message().starts_with("config error: " + path + ": TOML parse error at line 1"))
      << outcome.error().message();
}

// An explicit light or dark setting wins over the system preference; auto follows it, and falls
// back to white when it is unknown.
TEST(WindowBackground, FollowsTheColourScheme) {
  const std::array<std::uint8_t, 4> white{255, 255, 255, 255}, dark{0x30, 0x34, 0x46, 0xff};
  EXPECT_EQ(window_background("light", true), white);
  EXPECT_EQ(window_background("dark", false), dark);
  EXPECT_EQ(window_background("auto", true), dark);
  EXPECT_EQ(window_background("auto", false), white);
  EXPECT_EQ(window_background("auto", std::nullopt), white);
}

TEST(ManagedState, ASecondRegistrationKeepsTheFirstValueAndLogsAnError) {
  testing::LogCapture capture;
  AppHandle app("0.65.0", nullptr);
  register_managed_state(app, process_environment());
  const auto first_lock = app.states().get<FileWriteLock>();
  const auto first_exhaustion = app.states().get<ExhaustionState>();
  ASSERT_TRUE(first_lock);
  ASSERT_TRUE(first_exhaustion);
  // The first registration has to be silent, otherwise the error found below would prove nothing
  // about the second.
  EXPECT_EQ(capture.text().find("registered twice"), std::string::npos);
  register_managed_state(app, process_environment());
  // This compares pointers, so an equal but new object would fail. Code that already holds the
  // first lock must go on sharing it with later callers.
  EXPECT_EQ(app.states().get<FileWriteLock>(), first_lock);
  EXPECT_EQ(app.states().get<ExhaustionState>(), first_exhaustion);
  const std::string text = capture.text();
  EXPECT_NE(text.find("ERROR"), std::string::npos);
  EXPECT_NE(text.find("managed state registered twice; keeping the first value"), std::string::npos);
}

TEST(StartupPaths, ReportsSourcesAndExistenceNeverPaths) {
  testing::TempDir dir{"tovel-shell"};
  std::filesystem::create_directories(dir.path() / "state");
  // TOVEL_DATA is left out on purpose, so the data source is reported as Platform while the two
  // overridden ones say Override.
  const Env env = Env::fixed({{"TOVEL_CONFIG", (dir.path() / "missing.toml").string()},
                              {"TOVEL_STATE", (dir.path() / "state").string()},
                              {"XDG_CONFIG_HOME", "relative/config"},
                              {"HOME", dir.path().string()}});
  const auto paths = compute_startup_paths(env);
  const auto text = startup_paths_text(paths);
  EXPECT_EQ(text,
            "StartupPaths { config_source: Override, config_exists: false, data_source: Platform, data_exists: "
            "false, log_source: Override, log_exists: true }");
  // Computing the paths is a pure look: the missing configuration file must not be created by it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.toml"));
  const std::string id = client_version_string();
  EXPECT_EQ(id.rfind("tovel-client-v0.65.0+", 0), 0u);
  // After the plus sign come exactly nine lowercase hex digits.
  const std::string revision = id.substr(std::string_view("tovel-client-v0.65.0+").size());
  EXPECT_EQ(revision.size(), 9u) << id;
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

TEST(PanicHook, LogsPayloadAndLocation) {
  testing::LogCapture capture;
  log_panic(PanicInfo{"index out of range", std::nullopt});
  // Without a payload the log still gets a line, with a fixed text in its place.
  log_panic(PanicInfo{std::nullopt, std::nullopt});
  const std::string text = capture.text();
  EXPECT_NE(text.find("tovel::kernel::diagnostics: panic location=unknown payload=\"index out of range\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("payload=\"non-string panic payload\""), std::string::npos);
}

TEST(PanicHook, APanicIsLoggedWithItsLocationBeforeItUnwinds) {
  testing::LogCapture capture;
  std::string logged_before_catch;
  try {
    panic("bad state " + std::to_string(42));
  } catch (const Panic& p) {
    // Copied as the first step in the handler, so the text found below was logged before the
    // exception arrived here.
    logged_before_catch = capture.text();
    EXPECT_STREQ(p.what(), "bad state 42");
  }
  EXPECT_NE(logged_before_catch.find("payload=\"bad state 42\""), std::string::npos);
  // The location must name this file, where panic was called, not the one that implements it.
  EXPECT_NE(logged_before_catch.find("app_parts_test.cpp:"), std::string::npos);
  // An int carries no message, so its payload is empty; a standard exception gives its what()
  // text.
  EXPECT_EQ(panic_info_of(std::make_exception_ptr(42)).payload, std::nullopt);
  EXPECT_EQ(panic_info_of(std::make_exception_ptr(std::runtime_error("x"))).payload, "x");
}

TEST(PanicHookDeathTest, AnUncaughtFaultIsLoggedBeforeTheRuntimesOwnReport) {
  // This style runs the test program afresh for the child instead of only forking, which matters
  // because the body starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH matches what the child writes to standard error, so the logger is pointed at
  // descriptor 2. An exception leaving a thread function ends in std::terminate, where the hook
  // must log first: the pattern wants the panic line before the runtime's "terminate called". A
  // plain throw records no source position, hence the unknown location.
  EXPECT_DEATH(
      {
        auto sink = std::make_shared<log::FdSink>(2, false);
        log::install(std::make_shared<log::Logger>(*log::Filter::parse("info"),
                                                   std::vector<std::shared_ptr<log::Sink>>{sink}));
        install_panic_hook();
        std::thread([] { throw std::runtime_error("worker fault"); }).join();
      },
      "panic location=unknown payload=\"worker fault\"[^\n]*\n[\\s\\S]*terminate called");
}

}  // namespace
}  // namespace tovel::app
