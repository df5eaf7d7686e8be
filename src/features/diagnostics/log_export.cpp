/*
 * Plans and checks the whole export before it writes. The plan lists the log folder and picks the
 * files; the destination is then checked, the logs are opened, and the header is made from the
 * plan's dates and the first log's opening bytes. Only after that is the destination opened and
 * given to a writer that gathers texts in a buffer and copies logs by descriptor. The writer
 * empties its buffer before each log, so the order of calls is the order of the bytes in the
 * export.
 */
#include "features/diagnostics/log_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log_sinks.hpp"
#include "kernel/store/migrations.hpp"

namespace tovel::diagnostics {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::size_t kCoversProbeBytes = 64;
constexpr std::size_t kDayLogsKept = 2;

system_clock::time_point modified_or_epoch(const fs::path& path) {
  struct stat st {};
  // A file that disappears after the listing gets the epoch instead of failing the plan, so it
  // loses to any future-dated log modified after 1970.
  if (::stat(path.c_str(), &st) != 0) return {};
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The log file of a folder entry; nothing for anything else (links are not followed).
std::optional<LogFileCandidate> candidate_of(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  std::string name = entry.path().filename().native();
  const auto day = log::log_file_day(name);
  if (!day) return std::nullopt;
  // Relies on the name having passed log_file_day: in "tovel.2026-12-16.log" the date follows the
  // six characters of "tovel." and is ten long. It is copied out before the name is moved in the
  // next step.
  std::string date_text = name.substr(6, 10);
  return LogFileCandidate{std::move(name), std::move(date_text), *day, entry.path(), {}};
}

// ASCII white space as a word separator: space, tab, line feed, form feed, carriage return.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The buffered destination: texts gather in one 8 KiB buffer, a log's bytes go file to file where
// the kernel allows it.
class ExportWriter {
 public:
  explicit ExportWriter(int fd) : fd_(fd) {}

  // Copies into the free part of the buffer and flushes each time it is full, so a text may be
  // longer than the buffer. With 8000 bytes waiting, a 500-byte text adds 192, is flushed, and
  // leaves its last 308 waiting.
  Result<void> put(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
      std::copy_n(bytes.data(), n, buffer_.data() + used_);
      used_ += n;
      bytes.remove_prefix(n);
      if (used_ == buffer_.size()) {
        if (auto r = flush(); !r) return r;
      }
    }
    return {};
  }

  // A write may take fewer bytes than it was offered, so the loop continues after the part already
  // written and repeats an interrupted call. The count goes back to zero only once everything is
  // out.
  Result<void> flush() {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(AppError::io_errno(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    used_ = 0;
    return {};
  }

  // Every byte of `in` from its offset to its end.
  Result<void> copy_from(int in) {
    // Waiting text, such as the marker line, must reach the file before the log does: the kernel
    // copy bypasses the buffer, and the read loop overwrites it from its start.
    if (auto r = flush(); !r) return r;
    while (file_to_file_) {
      // With null offsets the kernel advances the offsets of both descriptors. If a later call is
      // refused, the read loop below therefore continues where the copying stopped, with nothing
      // lost or doubled. Each call asks for up to 1 GiB, and zero means the input has reached its
      // end.
      const ssize_t n = ::copy_file_range(in, nullptr, fd_, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // Not between these two files (other file systems, a pipe, an old kernel): through the buffer.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ETXTBSY) {
        return std::unexpected(AppError::io_errno(errno));
      }
      // Kept for the life of the writer, so the logs that follow go straight to the read loop.
      file_to_file_ = false;
    }
    while (true) {
      const ssize_t n = ::read(in, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(AppError::io_errno(errno));
      }
      if (n == 0) return {};
      // The bytes were read directly into the buffer; setting the count is what makes flush write
      // them, and it is zero again before the next read.
      used_ = static_cast<std::size_t>(n);
      if (auto r = flush(); !r) return r;
    }
  }

 private:
  int fd_;
  std::array<char, 8192> buffer_{};
  std::size_t used_ = 0;
  bool file_to_file_ = true;
};

// At most kCoversProbeBytes from the start of the file, in one read; nothing when it fails.
std::string opening_bytes(int fd) {
  std::array<char, kCoversProbeBytes> head{};
  ssize_t n;
  do {
    // pread leaves the descriptor's offset at zero, so the later copy of the same log still starts
    // with these bytes.
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(head.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Result<SaveDestination> parse_save_destination(std::string_view text) {
  auto local = parse_destination(text);
  if (!local) return std::unexpected(std::move(local.error()));
  return SaveDestination{std::string(text), std::move(*local)};
}

Result<std::vector<LogFileCandidate>> plan_log_export(const fs::path& log_dir, system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::unexpected(AppError::no_logs_to_export());
  if (ec) return std::unexpected(AppError::io(ec));
  // One day past the current UTC date still counts as a normal day log. At 2026-12-16T23:30Z a log
  // dated 2026-12-17 is a day log, while one dated 2026-12-18 competes for the single future
  // place.
  const std::chrono::sys_days tomorrow = std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
  std::vector<LogFileCandidate> day_logs;
  std::optional<LogFileCandidate> future_log;
  // When increment fails it turns the iterator into the end iterator. The loop then stops, and the
  // check after it returns the error instead of a plan made from half a listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto candidate = candidate_of(*it);
    if (!candidate) continue;
    if (candidate->date <= tomorrow) {
      day_logs.push_back(std::move(*candidate));
      continue;
    }
    candidate->modified = modified_or_epoch(candidate->path);
    // The latest modified wins, then the later date; among equals the last listed.
    if (!future_log || std::tie(candidate->modified, candidate->date_text) >=
                           std::tie(future_log->modified, future_log->date_text)) {
      future_log = std::move(*candidate);
    }
  }
  if (ec) return std::unexpected(AppError::io(ec));

  // Dates written year first with fixed width sort as text in calendar order. Logs of the 14th,
  // 15th and 16th become 16, 15, 14, are cut to 16, 15 and reversed to 15, 16. The future log is
  // added afterwards, so it comes last and does not use up one of the two places.
  std::sort(day_logs.begin(), day_logs.end(),
            [](const LogFileCandidate& a, const LogFileCandidate& b) { return a.date_text > b.date_text; });
  if (day_logs.size() > kDayLogsKept) day_logs.resize(kDayLogsKept);
  std::reverse(day_logs.begin(), day_logs.end());
  if (future_log) day_logs.push_back(std::move(*future_log));
  if (day_logs.empty()) return std::unexpected(AppError::no_logs_to_export());
  return day_logs;
}

std::string export_time_text(system_clock::time_point now) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  // Rounding down rather than toward zero keeps the time of day from being negative for a moment
  // before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(ns);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::nanoseconds>(ns - day)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  // The nine-digit padding must come before the trimming, as it holds the leading zeros: 5,000,000
  // ns becomes "005000000" and then ".005". A fraction other than zero has a digit to stop at, so
  // the trimming cannot empty the text.
  if (const auto fraction = time.subseconds().count(); fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.' + digits;
  }
  return out + 'Z';
}

// An opening of "2026-12-16T04:12:20Z INFO ready" gives "2026-12-16T04:12:20Z". An empty opening,
// from an empty log or a failed read, ends in the fallback text, as does a first word that is no
// date and time.
std::string covers_text(std::string_view opening, std::string_view date_text) {
  if (is_valid_utf8(opening)) {
    std::size_t start = 0;
    while (start < opening.size() && is_separator(opening[start])) ++start;
    std::size_t end = start;
    while (end < opening.size() && !is_separator(opening[end])) ++end;
    const std::string_view word = opening.substr(start, end - start);
    if (!word.empty() && is_rfc3339_date_time(word)) return std::string(word);
  }
  return fmt::format("the start of the {} log", date_text);
}

std::string export_header(std::string_view exported, std::string_view dates, std::string_view covers) {
  return fmt::format(
      "Tovel diagnostics log export\nExported {}\n\nWHAT IS IN THIS FILE\nThis is a copy of Tovel's local log for "
      "{}.\nIt covers {} through the export above; nothing before that is in here.\nIt contains the names of notes, "
      "folders and assets you have opened or synced,\nalong with error messages and file paths. It is not intended "
      "to carry the text\nof your notes, but an error message can occasionally include a fragment of one.\n\nPlease "
      "read this file before sharing it, and delete anything you would rather\nnot send.\n",
      exported, dates, covers);
}

Result<void> export_diagnostics(const fs::path& log_dir, system_clock::time_point now,
                                const SaveDestination& destination) {
  auto plan = plan_log_export(log_dir, now);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Comes after the plan, so a missing or empty log folder is reported before the destination is
  // judged. The check takes the local path, while the later open takes the text as given.
  if (auto outside = ensure_destination_outside_log_dir(log_dir, destination.local); !outside) return outside;

  // Every planned log is open before the destination is touched.
  std::vector<UniqueFd> logs;
  std::string dates;
  for (const LogFileCandidate& file : *plan) {
    // An open descriptor keeps its file readable, so a log that is renamed or deleted from here on
    // is still copied.
    UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // When open fails, fstat is not called, so errno still holds the reason from open.
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::unexpected(AppError::io_errno(errno));
    logs.push_back(std::move(fd));
    dates += (dates.empty() ? "" : " and ") + file.date_text;
  }
  // A successful plan has at least one file, which makes both front() calls valid. Two logs give
  // dates such as "2026-12-15 and 2026-12-16".
  const std::string header =
      export_header(export_time_text(now), dates, covers_text(opening_bytes(logs.front().get()), plan->front().date_text));

  auto out = open_destination_for_write(destination.given);
  if (!out) return std::unexpected(std::move(out.error()));
  ExportWriter writer(out->get());
  if (auto r = writer.put(header); !r) return r;
  for (std::size_t i = 0; i < plan->size(); ++i) {
    // The marker brings its own line break, so it starts on a new line even when the log before it
    // does not end with one. Descriptors were added in plan order, so one index serves both lists.
    if (auto r = writer.put(fmt::format("\r\n===== BEGIN {} =====\n", (*plan)[i].name)); !r) return r;
    if (auto r = writer.copy_from(logs[i].get()); !r) return r;
  }
  return writer.flush();
}

}  // namespace tovel::diagnostics
