#pragma once
// The outputs of the log: a file descriptor (standard output), memory (tests,
// benchmarks) and the daily log files.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kernel/log/log.hpp"

namespace tovel::log {

// Writes each line with one write(2) where the kernel allows it; no buffering.
class FdSink final : public Sink {
 public:
  FdSink(int fd, bool colour) : fd_(fd), colour_(colour) {}
  bool wants_colour() const override { return colour_; }
  void write(std::string_view line, std::chrono::system_clock::time_point when) override;

 private:
  std::mutex mutex_;
  int fd_;
  bool colour_;
};

// Keeps every line; thread-safe.
class MemorySink final : public Sink {
 public:
  explicit MemorySink(bool colour = false) : colour_(colour) {}
  bool wants_colour() const override { return colour_; }
  void write(std::string_view line, std::chrono::system_clock::time_point when) override;
  std::vector<std::string> lines() const;  // each with its trailing "\n"
  std::string text() const;                // all lines joined

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  bool colour_;
};

// "tovel.2025-03-14.log" for any time on that UTC day.
std::string log_file_name(std::chrono::system_clock::time_point when);

// The day a log file's name carries: exactly "tovel.", a valid date written YYYY-MM-DD and ".log".
std::optional<std::chrono::sys_days> log_file_day(std::string_view name);

// Removes the oldest log files of `dir` until at most `keep` remain besides the
// file named `current`. Candidates are regular files (never folders or links)
// with a UTF-8 name that starts with "tovel" and ends with "log", ordered by
// creation time when the file system records it for all of them, else by the
// date in the name (names without one count as oldest). Trouble is reported
// through `report` and otherwise ignored.
void prune_log_files(const std::filesystem::path& dir, std::size_t keep, std::string_view current,
                     const ErrorReport& report);

// How many log files remain, the current one included.
inline constexpr std::size_t kLogFilesKept = 14;

// Appends to the file of the record's UTC day in one folder. Before each write
// it checks whether the record's time has passed the start of the next UTC day;
// then it opens that day's file and prunes old files. When the new file cannot
// be opened, records go on into the previous one.
class DailyFileSink final : public Sink {
 public:
  // Prunes the folder and opens the file of `now`'s day.
  static std::expected<std::shared_ptr<DailyFileSink>, std::error_code> open(std::filesystem::path dir,
                                                                             std::chrono::system_clock::time_point now,
                                                                             ErrorReport report = report_to_stderr);
  ~DailyFileSink() override;
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  void write(std::string_view line, std::chrono::system_clock::time_point when) override;

  // The file now written to.
  std::filesystem::path current_path() const;

 private:
  DailyFileSink(std::filesystem::path dir, ErrorReport report) : dir_(std::move(dir)), report_(std::move(report)) {}
  std::error_code switch_to(std::chrono::system_clock::time_point when);

  mutable std::mutex mutex_;
  std::filesystem::path dir_;
  ErrorReport report_;
  std::string name_;
  int fd_ = -1;
  std::chrono::system_clock::time_point next_switch_;
};

}  // namespace tovel::log
