/*
 * Carries finished log lines to a descriptor, to memory or to one file per UTC day. Each sink
 * guards its state with its own mutex, so lines from several threads do not mix within a sink. The
 * daily sink holds an open file and the time at which it expires; a record at or past that time
 * triggers pruning and then the opening of the next file. File names link the parts: one function
 * writes the day into the name and another reads it back to rank files by age.
 */
#include "kernel/log/log_sinks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

namespace tovel::log {

namespace {

using std::chrono::system_clock;

// Writes all of `data`; the errno of a failure, else 0.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that accepts nothing sets no errno and would repeat forever, so it counts as an I/O
    // error.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<std::int64_t> creation_time_ns(const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
  // The call can succeed on a file system that keeps no creation time; only the returned mask
  // tells.
  if ((stx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return static_cast<std::int64_t>(stx.stx_btime.tv_sec) * 1'000'000'000 + stx.stx_btime.tv_nsec;
}

}  // namespace

// ---- FdSink / MemorySink -----------------------------------------------------

void FdSink::write(std::string_view line, system_clock::time_point) {
  std::lock_guard lock(mutex_);
  write_all(fd_, line);  // nowhere to report a broken standard output
}

void MemorySink::write(std::string_view line, system_clock::time_point) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string MemorySink::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

// ---- files -------------------------------------------------------------------

std::optional<std::chrono::sys_days> log_file_day(std::string_view name) {
  constexpr std::string_view prefix = "tovel.";
  constexpr std::string_view suffix = ".log";
  if (name.size() != prefix.size() + 10 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view d = name.substr(prefix.size(), 10);
  const auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (d[i] < '0' || d[i] > '9') return std::nullopt;
      v = v * 10 + (d[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4);
  const auto m = digits(5, 2);
  const auto day = digits(8, 2);
  if (d[4] != '-' || d[7] != '-' || !y || !m || !day) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // Ten well-formed characters can still be no date: 2025-02-30 passes the digit checks and stops
  // here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

std::string log_file_name(system_clock::time_point when) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(when)};
  return fmt::format("tovel.{:04}-{:02}-{:02}.log", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

void prune_log_files(const std::filesystem::path& dir, std::size_t keep, std::string_view current,
                     const ErrorReport& report) {
  namespace fs = std::filesystem;
  struct Candidate {
    fs::path path;
    std::string name;
    std::optional<std::int64_t> created;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    report("could not list the log folder to remove old log files: " + ec.message());
    return;
  }
  // A failed increment turns the iterator into the end one, so the loop stops and the files found
  // so far are still pruned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    if (name == current || !name.starts_with("tovel") || !name.ends_with("log") || !is_valid_utf8(name)) continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(fs::symlink_status(path, type_ec))) continue;
    candidates.push_back({path, std::move(name), creation_time_ns(path)});
  }
  if (ec) report("could not list the log folder to remove old log files: " + ec.message());
  if (candidates.size() <= keep) return;

  // Creation times are nanoseconds and name dates are days, so the two are not comparable; one
  // file without a creation time puts the whole list on name dates.
  const bool by_creation =
      std::all_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.created.has_value(); });
  const auto key = [&](const Candidate& c) -> std::int64_t {
    if (by_creation) return *c.created;
    const auto day = log_file_day(c.name);
    return day ? day->time_since_epoch().count() : std::numeric_limits<std::int64_t>::min();
  };
  std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    const auto ka = key(a);
    const auto kb = key(b);
    return ka != kb ? ka < kb : a.name < b.name;
  });
  // With 16 candidates and keep at 13, the first 3 of the sorted list go. The early return above
  // guarantees that the subtraction does not wrap.
  const std::size_t remove = candidates.size() - keep;
  for (std::size_t i = 0; i < remove; ++i) {
    std::error_code rm_ec;
    fs::remove(candidates[i].path, rm_ec);
    if (rm_ec) report("could not remove the old log file " + candidates[i].name + ": " + rm_ec.message());
  }
}

std::expected<std::shared_ptr<DailyFileSink>, std::error_code> DailyFileSink::open(std::filesystem::path dir,
                                                                                   system_clock::time_point now,
                                                                                   ErrorReport report) {
  // The constructor is private, which rules out make_shared. If the first file cannot be opened,
  // the sink is dropped here and the caller gets the error.
  std::shared_ptr<DailyFileSink> sink(new DailyFileSink(std::move(dir), std::move(report)));
  if (const std::error_code ec = sink->switch_to(now)) return std::unexpected(ec);
  return sink;
}

DailyFileSink::~DailyFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

// Needs the mutex held, except in open() where nobody else has the sink yet. The new file is
// opened before the old one is closed and the members change only after success, so a failure
// leaves the sink writing where it did. 13 older files plus the one opened here make up
// kLogFilesKept.
std::error_code DailyFileSink::switch_to(system_clock::time_point when) {
  const std::string name = log_file_name(when);
  prune_log_files(dir_, kLogFilesKept - 1, name, report_);
  const std::filesystem::path path = dir_ / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  name_ = name;
  // A time of 18:30 on 14 March gives 00:00 UTC on 15 March.
  next_switch_ = std::chrono::floor<std::chrono::days>(when) + std::chrono::days{1};
  return {};
}

void DailyFileSink::write(std::string_view line, system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  // Only a later time switches files: a record stamped before the current day still goes into the
  // open file.
  if (when >= next_switch_) {
    if (const std::error_code ec = switch_to(when)) {
      report_("Couldn't create writer for logs: " + ec.message());
      // Stay with the previous file; try again a minute later rather than on every record.
      next_switch_ = when + std::chrono::minutes{1};
    }
  }
  if (const int err = write_all(fd_, line)) {
    report_("writing a log record to the file failed: " + std::error_code(err, std::generic_category()).message());
  }
}

std::filesystem::path DailyFileSink::current_path() const {
  std::lock_guard lock(mutex_);
  return dir_ / name_;
}

}  // namespace tovel::log
