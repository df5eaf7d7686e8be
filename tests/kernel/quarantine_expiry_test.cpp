/*
 * Runs the quarantine sweep over a temporary folder filled with entries of hand-set age and checks
 * which ones go, which stay and what is logged. The fixture stamps modification times relative to
 * kNow, and the sweeps get the same kNow, so no result hangs on the real clock. One case needs a
 * removal that fails; it runs the sweep in a forked child without root rights and sends the
 * captured log back through a pipe.
 */
#include "kernel/store/quarantine_expiry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/log_sinks.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Whole seconds, so an offset of one nanosecond in a case is exact.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));

// Captures at the program's default levels.
struct Captured : testing::LogCapture {
  Captured() : LogCapture(log::Filter::defaults()) {}
};

class QuarantineExpiry : public ::testing::Test {
 protected:
  // Sets the entry's own modification time (a link's, not its target's).
  static void age(const fs::path& path, std::chrono::nanoseconds how_old) {
    // A negative how_old gives a time after kNow. For 2'592'000s + 1ns the result is 1'747'407'999
    // s and 999'999'999 ns, one nanosecond before the 30-day mark.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((kNow - how_old).time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    // A failed ASSERT returns only from age(); the calling test runs on, already marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  fs::path file(const std::string& name, std::chrono::nanoseconds how_old) {
    const fs::path p = dir_ / name;
    // The unnamed stream closes at the end of this statement. A later write would set a fresh
    // modification time over the one age() is about to store.
    std::ofstream(p) << "x";
    age(p, how_old);
    return p;
  }
  testing::TempDir temp_{"tovel-quar"};
  // Initialised from temp_, so it must stay declared after it.
  fs::path dir_ = temp_.path();
};

constexpr auto kDay = 86400s;

TEST_F(QuarantineExpiry, RemovesOnlyQuarantinedEntriesPastThirtyDays) {
  const fs::path old_folder = dir_ / "capture-1.unreadable";
  fs::create_directories(old_folder / "inner");
  std::ofstream(old_folder / "inner" / "pic.png") << "png";
  // Stamped last, because creating "inner" renews the folder's own modification time.
  age(old_folder, 31 * kDay);
  const fs::path young_folder = dir_ / "capture-2.unreadable";
  fs::create_directories(young_folder);
  age(young_folder, 29 * kDay);
  // Thirty days are 2'592'000 s. An entry of exactly that age stays and one nanosecond more
  // removes it, so the comparison is strict and not in whole seconds.
  const fs::path exact = file("voice.json.unreadable", 2'592'000s);
  const fs::path past = file("voice2.json.unreadable", 2'592'001s);
  const fs::path barely = file("voice3.json.unreadable", 2'592'000s + 1ns);
  // The bare suffix counts as a quarantined name. std::filesystem sees no extension in
  // ".unreadable", so a check through extension() would miss it.
  const fs::path bare = file(".unreadable", 40 * kDay);
  const fs::path suffix_after = file("x.unreadable.bak", 40 * kDay);
  const fs::path no_dot = file("xunreadable", 40 * kDay);
  // Dated a day after kNow: a negative age must not count as expired.
  const fs::path future = file("later.unreadable", -kDay);

  Captured log;
  expire_quarantined_captures(dir_, kNow);
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_TRUE(fs::exists(young_folder));
  EXPECT_TRUE(fs::exists(exact));
  EXPECT_FALSE(fs::exists(past));
  EXPECT_FALSE(fs::exists(barely));
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_TRUE(fs::exists(suffix_after));
  EXPECT_TRUE(fs::exists(no_dot));
  EXPECT_TRUE(fs::exists(future));
  const auto lines = log.sink->lines();
  // One line for each removed entry: old_folder, past, barely and bare.
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, HasSubstr("INFO tovel::kernel::quarantine: a quarantined capture expired path=path#"));
  }
  EXPECT_THAT(log.sink->text(), HasSubstr(path_hash_key(old_folder)));
}

TEST_F(QuarantineExpiry, ALinkIsRemovedAsALinkAndItsTargetStays) {
  const fs::path target = dir_ / "kept";
  fs::create_directories(target);
  std::ofstream(target / "note") << "x";
  const fs::path link = dir_ / "pointer.unreadable";
  fs::create_directory_symlink(target, link);
  age(link, 40 * kDay);
  expire_quarantined_captures(dir_, kNow);
  // is_symlink looks at the link itself, while fs::exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target / "note"));
}

TEST_F(QuarantineExpiry, MissingFolderReturnsQuietly) {
  Captured log;
  expire_quarantined_captures(dir_ / "absent", kNow);
  // A regular file where a folder is expected is passed over as quietly as a missing one.
  expire_quarantined_captures(file("plain-file", 0s), kNow);
  EXPECT_TRUE(log.sink->lines().empty());
}

TEST_F(QuarantineExpiry, AFailedRemovalIsLoggedAndTriedAgain) {
  // A read-only folder inside the entry keeps its file; permissions bind only a user other than root,
  // so the sweep runs in a child that drops to "nobody" when the tests run as root.
  const fs::path stuck = dir_ / "stuck.unreadable";
  fs::create_directories(stuck / "sub");
  std::ofstream(stuck / "sub" / "f") << "x";
  ::chmod((stuck / "sub").c_str(), 0555);
  age(stuck, 40 * kDay);
  ::chmod(dir_.c_str(), 0777);
  ::chmod(stuck.c_str(), 0777);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Empties the stdio buffers, so the child inherits no pending output that it could print a
  // second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Entered first: the system temporary folder above it may be closed to other users.
    if (::chdir(dir_.c_str()) != 0) ::_exit(2);
    // The group goes first: once the user id is no longer root, setgid would be refused.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto sink = std::make_shared<log::MemorySink>();
    log::ScopedLogger scoped(std::make_shared<log::Logger>(log::Filter::defaults(),
                                                           std::vector<std::shared_ptr<log::Sink>>{sink}));
    expire_quarantined_captures(".", kNow);
    expire_quarantined_captures(".", kNow);
    // The sink fills in the child's memory only, hence the pipe. _exit then ends the child without
    // running temp_'s destructor, which would delete the folder under the parent.
    const std::string text = sink->text();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads until end of file, which comes only because the parent has closed its own copy of the
  // write end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod((stuck / "sub").c_str(), 0755);
  // Checked after the mode of "sub" is restored: a failed ASSERT returns at once, and the cleanup
  // must still be able to delete the folder.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not drop privileges";
  EXPECT_TRUE(fs::exists(stuck / "sub" / "f"));
  // Two sweeps give two warnings, so the first failure doesn't keep the second sweep from trying
  // the entry again.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_THAT(text, HasSubstr("WARN tovel::kernel::quarantine: a quarantined capture stays past its time error="));
}

}  // namespace
}  // namespace tovel
