#pragma once
// A child program with pipes on its standard streams, for tests that drive a program line by
// line: standard output is read a line at a time under a deadline, standard error is collected in
// the background, and the child is waited for (killed only after a deadline).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovel::test_relay {

class ChildProcess {
 public:
  // Starts `argv` with the environment given (none: this process's own). Throws when it cannot.
  ChildProcess(const std::vector<std::string>& argv, std::optional<std::map<std::string, std::string>> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool write_stdin(std::string_view bytes);
  void close_stdin();
  // The next line of standard output without its "\n"; none at its end or when `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // The exit status (as waitpid gives it) once the child has ended; none when `limit` passes first.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Whether the child has ended, without waiting.
  bool exited();
  void kill_now();
  // What the child wrote to standard error so far; all of it once it has ended.
  std::string standard_error();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int pidfd_ = -1;
  std::string out_buffer_;
  std::optional<int> status_;
  std::mutex err_mutex_;
  std::string err_text_;
  std::thread err_reader_;
};

}  // namespace tovel::test_relay
