/*
 * Checks that a data folder admits one running copy: the lock on instance.lock, the wait that a
 * fresh instance.restart marker allows, and the dialog, log line and exit of a refused launch.
 * LockHolder forks a child to play the other copy and ends it by closing a pipe. Time is simulated
 * in the waiting tests: the sleep callback advances a FakeClock, so ten seconds pass at once, and
 * marker ages are set through file times relative to kStart. The last tests run a refusal in a
 * real second process and write the marker with the real clock.
 */
#include "kernel/fs/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/log_sinks.hpp"
#include "support/temp_dir.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What a refused launch prints on stderr. It stays English even when the dialog is shown in
// another language.
constexpr std::string_view kEnglishRunning =
    "Tovel is already running: Another copy of Tovel is already open on this computer. Switch to that window, or "
    "close it to start this one.\n";

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("tovel-lock") {}
};

// Reads until end of file, which a pipe reports only when every write end is closed. The caller
// must close its own copy first, or this waits forever. A read error also ends the loop.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Another copy: a child process that takes the lock and keeps it until released.
class LockHolder {
 public:
  // Uses two pipes: ready carries one byte with the child's result, and release carries no data at
  // all, its closing being the signal to end.
  explicit LockHolder(const fs::path& data_root) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    // Empties the stdio buffers before the fork, so the child does not carry a copy of pending
    // output.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      fs::create_directories(data_root);
      const int fd = ::open((data_root / "instance.lock").c_str(), O_RDWR | O_CREAT, 0666);
      // Does not wait for the lock, so a lock already taken is reported as 'n' instead of hanging
      // the constructor.
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // The child blocks here until the parent closes its write end. It had to close its own copy
      // of that end above, or the end of file would never come.
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = 0;
    // Waits for the child's byte, so the lock is held by the time the constructor returns. If the
    // child died early, the read returns 0 and the check fails.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }

  // Ends the holder; the system drops its lock as the process ends.
  void release() {
    // Makes a second call harmless: tests release early and the destructor calls this again.
    if (pid_ <= 0) return;
    ::close(release_fd_);
    // Waiting for the child's end guarantees that its lock is gone when release returns, so the
    // caller can try for it at once.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // Above 0 only while there is a child to end and wait for.
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// Sets access and modification time with nanosecond precision, which the freshness boundaries
// need. One nanosecond before kStart, for example, becomes 1749999999 seconds and 999999999
// nanoseconds. The split assumes a time after the epoch, where the remainder is not negative.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void touch(const fs::path& path) { std::ofstream(path).flush(); }

// A fixed moment for the fake clocks and marker times, so results do not depend on when the test
// runs.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));

TEST(InstanceLock, TakesTheLockCreatingTheRootAndKeepsItFromChildren) {
  TempDir dir;
  // Neither folder exists; taking the lock has to create both.
  const fs::path root = dir.path() / "a" / "b";
  auto lock = acquire_instance_lock(root);
  ASSERT_TRUE(lock.has_value()) << lock.error().kind_name();
  EXPECT_TRUE(fs::is_regular_file(root / "instance.lock"));
  // The file serves only to be locked and carries no content.
  EXPECT_EQ(fs::file_size(root / "instance.lock"), 0u);
  // A relaunched child must not inherit the lock.
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(InstanceLock, RefusesAtOnceWhileAnotherProcessHoldsItAndTakesItAfterwards) {
  TempDir dir;
  LockHolder holder(dir.path());
  int sleeps = 0;
  FakeClock clock(kStart);
  // There is no restart marker, so no sleep is expected. The callback counts calls and leaves the
  // clock alone.
  InstanceLockWaiting waiting{&clock, [&](std::chrono::nanoseconds) { ++sleeps; }};
  auto refused = acquire_instance_lock(dir.path(), waiting);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind_name(), "already_running");
  // A lock held by another copy is a normal refusal, not a system failure, so no error is
  // attached.
  EXPECT_FALSE(refused.error().error.has_value());
  EXPECT_EQ(sleeps, 0);

  holder.release();
  EXPECT_TRUE(acquire_instance_lock(dir.path(), waiting).has_value());
}

TEST(InstanceLock, DifferentDataRootsDoNotExcludeEachOther) {
  TempDir dir;
  // The lock file lies inside each data folder, so two folders have two independent locks.
  LockHolder holder(dir.path() / "one");
  EXPECT_TRUE(acquire_instance_lock(dir.path() / "two").has_value());
}

TEST(InstanceLock, FreshMarkerWaitsForTheOldCopyAndIsDeleted) {
  TempDir dir;
  const fs::path marker = dir.path() / "instance.restart";
  touch(marker);
  FakeClock clock(kStart);
  // Two seconds old, well inside the 30 seconds for which a marker counts as fresh.
  set_mtime(marker, clock.now() - 2s);
  LockHolder holder(dir.path());
  const auto began = clock.steady_now();
  int sleeps = 0;
  InstanceLockWaiting waiting{&clock, [&](std::chrono::nanoseconds d) {
                                ++sleeps;
                                EXPECT_EQ(d, 50ms);
                                clock.advance(d);
                                // The old copy ends after three simulated seconds. At 50 ms a
                                // sleep that is the 60th call, and the next attempt gets the lock.
                                if (clock.steady_now() - began >= 3s) holder.release();
                              }};
  auto lock = acquire_instance_lock(dir.path(), waiting);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(sleeps, 60);
  // The marker is used up by the successful start, so it cannot make a later launch wait.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(InstanceLock, FreshMarkerGivesUpAfterTenSecondsAndStays) {
  TempDir dir;
  const fs::path marker = dir.path() / "instance.restart";
  touch(marker);
  FakeClock clock(kStart);
  set_mtime(marker, clock.now());
  LockHolder holder(dir.path());
  const auto began = clock.steady_now();
  // The holder is never released here; advancing the clock is what lets the wait reach its limit.
  InstanceLockWaiting waiting{&clock, [&](std::chrono::nanoseconds d) { clock.advance(d); }};
  auto refused = acquire_instance_lock(dir.path(), waiting);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind_name(), "already_running");
  // 200 sleeps of 50 ms land exactly on the ten-second limit.
  EXPECT_EQ(clock.steady_now() - began, 10s);
  EXPECT_TRUE(fs::exists(marker));
}

TEST(InstanceLock, StaleMarkerMakesOneAttemptAndStays) {
  // One marker is a second older than the limit, the other lies a second in the future; neither
  // may cause a wait.
  for (auto offset : {-31s, +1s}) {
    TempDir dir;
    const fs::path marker = dir.path() / "instance.restart";
    touch(marker);
    FakeClock clock(kStart);
    set_mtime(marker, clock.now() + offset);
    LockHolder holder(dir.path());
    int sleeps = 0;
    auto refused = acquire_instance_lock(dir.path(), {&clock, [&](std::chrono::nanoseconds) { ++sleeps; }});
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(sleeps, 0);
    EXPECT_TRUE(fs::exists(marker));
  }
}

TEST(InstanceLock, MarkerFreshnessBoundaries) {
  TempDir dir;
  const fs::path marker = dir.path() / "instance.restart";
  EXPECT_FALSE(restart_marker_is_fresh(marker, kStart));  // missing
  touch(marker);
  struct Case {
    std::chrono::nanoseconds age;
    bool fresh;
  };
  // The limit is inclusive: 30 seconds is fresh, one nanosecond more is not. A negative age is a
  // marker from the future, which is refused even at one nanosecond.
  for (const Case& c : {Case{0s, true}, Case{30s, true}, Case{30s + 1ns, false}, Case{31s, false},
                        Case{-1ns, false}}) {
    set_mtime(marker, kStart - c.age);
    EXPECT_EQ(restart_marker_is_fresh(marker, kStart), c.fresh) << c.age.count();
  }
}

TEST(InstanceLock, UnlockableRootsCarryTheSystemError) {
  TempDir dir;
  // A regular file in the middle of the path makes creating the data folder fail.
  touch(dir.path() / "file");
  auto not_a_folder = acquire_instance_lock(dir.path() / "file" / "data");
  ASSERT_FALSE(not_a_folder.has_value());
  EXPECT_EQ(not_a_folder.error().kind_name(), "unlockable");
  ASSERT_TRUE(not_a_folder.error().error.has_value());
  EXPECT_THAT(not_a_folder.error().error->message, HasSubstr("Not a directory"));

  fs::create_directories(dir.path() / "root" / "instance.lock");  // the lock file is a folder
  // A folder cannot be opened for writing, so this fails at the open, before any locking.
  auto cannot_open = acquire_instance_lock(dir.path() / "root");
  ASSERT_FALSE(cannot_open.has_value());
  ASSERT_TRUE(cannot_open.error().error.has_value());
  EXPECT_EQ(cannot_open.error().error->message, "Is a directory (os error 21)");
  EXPECT_EQ(instance_lock_dialog_body(cannot_open.error().error, 0),
            "Tovel locks a file in its data folder so two copies can never write to your notes at once, and this "
            "launch could not take that lock. Check that the folder exists and Tovel can write to it, then try "
            "again.\n\nThe error was: Is a directory (os error 21)");
}

TEST(InstanceLock, LanguageFromPreferenceOrLocales) {
  struct Case {
    // 0 means to follow the locales; any other value is the language index plus one, so 4 selects
    // 3, German.
    std::size_t preference;
    std::vector<std::string> locales;
    std::size_t language;
  };
  // Locales are tried in order and unsupported ones skipped: pt has no translation, so de decides.
  // Only the language part counts, in either case and without region, encoding or modifier. When
  // nothing matches, the result is 0, English.
  const std::vector<Case> cases = {
      {0, {"pt-BR", "de-DE"}, 3},
      {0, {"pt_BR", "de_DE"}, 3},
      {0, {"FR_fr.UTF-8"}, 2},
      {0, {"en_US"}, 0},
      {0, {"es@euro"}, 1},
      {0, {"C", "POSIX"}, 0},
      {0, {}, 0},
      {2, {"de_DE"}, 1},  // an explicit choice ignores the locales
      {3, {}, 2},
      {4, {}, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_ui_language(c.preference, c.locales), c.language) << ::testing::PrintToString(c.locales);
  }
  // LANGUAGE is a colon-separated list and comes before LANG. Encodings such as ".UTF-8" are left
  // in place, since pick_ui_language copes with them.
  const Env env = Env::fixed({{"LANGUAGE", "pt_BR:de_DE"}, {"LANG", "C.UTF-8"}});
  EXPECT_EQ(preferred_locales(env), (std::vector<std::string>{"pt_BR", "de_DE", "C.UTF-8"}));
}

TEST(InstanceLock, DialogTextsPerLanguage) {
  const IoError io = IoError::from_errno(EACCES);
  // Without an error the texts say that another copy is running; with one they say that the lock
  // could not be taken, and the body ends with the system's message.
  EXPECT_EQ(instance_lock_dialog_title(std::nullopt, 3), "Tovel läuft bereits");
  EXPECT_EQ(instance_lock_dialog_title(io, 2), "Tovel n’a pas pu verrouiller son dossier de données");
  // French puts a no-break space before the colon, so an ordinary space would not match.
  EXPECT_THAT(instance_lock_dialog_body(io, 2), ::testing::EndsWith("\n\nL’erreur était\u00a0: " + io.message));
  EXPECT_THAT(instance_lock_dialog_body(io, 1), ::testing::EndsWith("\n\nEl error fue: " + io.message));
  EXPECT_EQ(instance_lock_dialog_body(std::nullopt, 1),
            "Otra copia de Tovel ya está abierta en este dispositivo. Cambia a esa ventana o ciérrala para iniciar "
            "esta.");
}

// Keeps the dismissal callback instead of running it, so the test can look at the state while the
// dialog is still open.
class RecordingPresenter final : public LaunchRefusalPresenter {
 public:
  void hide_main_window() override { hidden = true; }
  void show_warning(std::string t, std::string b, std::function<void()> done) override {
    title = std::move(t);
    body = std::move(b);
    dismissed = std::move(done);
  }
  bool hidden = false;
  std::string title;
  std::string body;
  std::function<void()> dismissed;
};

TEST(InstanceLock, RefusalLogsInEnglishAndExitsOnlyOnceDismissed) {
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedLogger scoped(std::make_shared<log::Logger>(log::Filter::defaults(),
                                                         std::vector<std::shared_ptr<log::Sink>>{sink}));
  RecordingPresenter presenter;
  std::vector<int> exits;
  // The exit function is replaced because the real one would end the test process; the list
  // records each status it is given.
  refuse_launch(presenter, LaunchRefusal{}, {{"de_DE.UTF-8"}, [&](int status) { exits.push_back(status); }});
  EXPECT_TRUE(presenter.hidden);
  EXPECT_EQ(presenter.title, "Tovel läuft bereits");
  // Nothing may exit while the user can still be reading the dialog.
  EXPECT_TRUE(exits.empty());
  ASSERT_TRUE(presenter.dismissed);
  presenter.dismissed();
  EXPECT_EQ(exits, std::vector<int>{1});
  ASSERT_EQ(sink->lines().size(), 1u);
  // The log line is English although the dialog title above is German.
  EXPECT_THAT(sink->lines()[0], HasSubstr("ERROR tovel::kernel::instance_lock: refusing this launch "
                                          "refusal=\"Tovel is already running\" kind=already_running"));
}

// Shows the dialog by writing it to a pipe, then dismisses it at once.
class PipePresenter final : public LaunchRefusalPresenter {
 public:
  explicit PipePresenter(int fd) : fd_(fd) {}
  void hide_main_window() override {}
  // Writes and closes before calling dismissed, because that call ends the process and nothing
  // after it would run. The descriptor is closed here, so one presenter can show one dialog.
  void show_warning(std::string title, std::string body, std::function<void()> dismissed) override {
    const std::string text = title + "\n--\n" + body;
    (void)!::write(fd_, text.data(), text.size());
    ::close(fd_);
    dismissed();
  }

 private:
  int fd_;
};

TEST(InstanceLock, SecondProcessExitsOneWithEnglishStderrAndTheDialogInItsLanguage) {
  TempDir dir;
  LockHolder holder(dir.path());
  int err[2];
  int dialog[2];
  ASSERT_EQ(::pipe(err), 0);
  ASSERT_EQ(::pipe(dialog), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err[0]);
    ::close(dialog[0]);
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[1]);
    ::setenv("LANGUAGE", "pt_BR:de_DE", 1);
    // From here the child acts as a second launch on the locked folder, with the LANGUAGE set in
    // its own environment only.
    auto lock = acquire_instance_lock(dir.path());
    // Status 3 would mean that the child got the lock, 4 that the refusal returned, so a failure
    // shows which step went wrong. _exit also skips the destructors of objects copied by the fork.
    if (lock) ::_exit(3);
    PipePresenter presenter(dialog[1]);
    // Passes no locales or exit function, so the language comes from the environment and the exit
    // is real.
    refuse_launch(presenter, lock.error());
    ::_exit(4);  // not reached: the dismissal ends the process
  }
  ::close(err[1]);
  ::close(dialog[1]);
  // The pipes are read one after the other. Both texts are far smaller than a pipe's buffer, so
  // the child cannot get stuck on the one not yet being read.
  const std::string dialog_text = read_all(dialog[0]);
  const std::string stderr_text = read_all(err[0]);
  ::close(dialog[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(stderr_text, kEnglishRunning);
  EXPECT_EQ(dialog_text,
            "Tovel läuft bereits\n--\nEine andere Instanz von Tovel ist auf diesem Gerät bereits geöffnet. Wechsle "
            "zu deren Fenster oder schließe es, um diese zu starten.");
}

TEST(InstanceLock, RestartMarkerIsWrittenNowAndAFailureIsOnlyLogged) {
  TempDir dir;
  const Env env = Env::fixed({{"TOVEL_DATA", dir.path().string()}});
  const fs::path marker = instance_restart_marker_path(env);
  EXPECT_EQ(marker, dir.path() / "instance.restart");
  { std::ofstream(marker) << "old"; }
  // Gives the marker old content and an old time, so the test shows that writing it again both
  // empties the file and renews its time.
  set_mtime(marker, kStart);
  const auto before = std::chrono::system_clock::now();
  write_restart_marker(env);
  EXPECT_EQ(fs::file_size(marker), 0u);
  // The marker is slightly newer than before, and a marker from the future is not fresh, so the
  // comparison time is moved one second ahead.
  EXPECT_TRUE(restart_marker_is_fresh(marker, before + 1s));

  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedLogger scoped(std::make_shared<log::Logger>(log::Filter::defaults(),
                                                         std::vector<std::shared_ptr<log::Sink>>{sink}));
  // The data folder does not exist, so the marker cannot be written. The call must come back
  // normally and leave one warning.
  write_restart_marker(Env::fixed({{"TOVEL_DATA", (dir.path() / "missing").string()}}));
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_THAT(sink->lines()[0],
              HasSubstr("WARN tovel::kernel::instance_lock: the restart marker was not written; the relaunch may "
                        "find Tovel still running error="));
}

}  // namespace
}  // namespace tovel
