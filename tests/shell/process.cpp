/*
 * Starts a program as a child with three pipes and moves its input and output in one poll loop, so
 * neither side can block on a full pipe while the other waits. The exit status is collected after
 * both output pipes have closed or the poll has given up.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace tovel::testing {

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input,
                       const std::map<std::string, std::string>& env) {
  signal(SIGPIPE, SIG_IGN);  // the program may stop reading early
  int in[2], out[2], err[2];
  // Close-on-exec drops the spare pipe ends in the child; dup2's copies stay open. A failed pipe
  // gives the default result, status -1.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop the child's ends, or reading would not reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  ProgramRun run;
  std::size_t written = 0;
  bool in_open = true;
  if (input.empty()) {
    close(in[1]);
    in_open = false;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (in_open) fds.push_back({in[1], POLLOUT, 0});
    // Stops after 30 s without activity, or on an error.
    if (poll(fds.data(), fds.size(), 30000) <= 0) break;
    for (auto& f : fds) {
      if (!f.revents) continue;
      if (f.fd == in[1]) {
        const ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n <= 0 || written == input.size()) {
          close(in[1]);
          in_open = false;
        }
        continue;
      }
      char buf[4096];
      const ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        (f.fd == out[0] ? out_open : err_open) = false;
      } else {
        (f.fd == out[0] ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (in_open) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal shows as 128 plus its number, so SIGKILL gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace tovel::testing
