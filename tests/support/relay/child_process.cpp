/*
 * Spawns a child with three pipes and keeps the parent's ends. A background thread drains standard
 * error into a text guarded by a mutex, while standard output is read on the caller's thread into
 * a buffer that hands out lines. The status from waitpid is kept at the first successful reap, and
 * wait, kill_now, standard_error and the destructor go through exited, so they agree on whether
 * the child is gone. The destructor closes the child's input first, which lets a program that
 * reads to the end finish by itself.
 */
#include "support/relay/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace tovel::test_relay {

namespace {

// Resetting the descriptor to -1 makes a second call do nothing, so close_stdin can run before the
// destructor calls it again.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::optional<std::map<std::string, std::string>> env) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child. A child holding the write end of its
  // own input pipe would not see the end of input when close_stdin runs. The copies dup2 makes on
  // 0, 1 and 2 lack the flag and so survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make pipes for a child");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (env) {
    // The strings are complete before pointers to them are taken, because growing the vector could
    // move them and leave envp dangling.
    for (const auto& [k, v] : *env) env_text.push_back(k + "=" + v);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Gives a descriptor that poll can wait on with a deadline, which waitpid does not offer.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    throw std::runtime_error("cannot watch " + argv[0]);
  }
  // Reading all the time keeps the child from blocking on a full error pipe while a test waits for
  // its output. The lock is taken after read returns, so a quiet child does not hold up
  // standard_error.
  err_reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(err_mutex_);
      err_text_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

ChildProcess::~ChildProcess() {
  close_stdin();
  if (!wait(std::chrono::seconds(10))) kill_now();
  // The reader uses err_, so it is joined before that descriptor is closed.
  if (err_reader_.joinable()) err_reader_.join();
  close_fd(out_);
  close_fd(err_);
  close_fd(pidfd_);
}

bool ChildProcess::write_stdin(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_stdin() { close_fd(in_); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even with a limit of 0. If one read brings "a\nb\nc", two calls return "a" and "b" without
    // polling and "c" waits for its newline.
    if (auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::exited() {
  // A child can be reaped once only, so later calls must answer from the stored status.
  if (status_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return status_.has_value();
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Checking first means a limit of 0 still reports a child that has already ended.
  while (!exited()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The process descriptor becomes readable when the child ends.
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
  }
  return status_;
}

void ChildProcess::kill_now() {
  // After the reap the system may give the pid to another process, so no signal is sent then.
  if (exited()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
}

std::string ChildProcess::standard_error() {
  // Once the child has ended its pipe is closed, so the reader finishes with all it wrote.
  if (exited() && err_reader_.joinable()) err_reader_.join();
  std::lock_guard lock(err_mutex_);
  return err_text_;
}

}  // namespace tovel::test_relay
