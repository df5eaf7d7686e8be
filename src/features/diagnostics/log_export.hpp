// The recent log as one file a user can send with a problem report: a header that says plainly what
// the file holds, then the newest daily log files, each after a marker line. The export only reads
// the log folder and only writes the destination; the log writer goes on meanwhile, so the newest
// file is copied up to what it holds when its copy reaches its end.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::diagnostics {

// One file of the log folder that may be exported.
struct LogFileCandidate {
  std::string name;       // "tovel.2026-12-16.log"
  std::string date_text;  // "2026-12-16"
  std::chrono::sys_days date;
  std::filesystem::path path;
  // Read only for a file dated after tomorrow; the epoch when it cannot be read.
  std::chrono::system_clock::time_point modified{};
};

// A save dialog's answer: as given (it is opened in that form) and as a local path (for the checks).
struct SaveDestination {
  std::string given;
  std::filesystem::path local;
};

// A plain path, or a "file" URL naming a local path; any other URL is InvalidPath.
Result<SaveDestination> parse_save_destination(std::string_view text);

// The files to copy, in order: the two newest day logs (dated at most tomorrow, UTC), oldest first,
// then the most recently modified log dated after tomorrow (a clock set back leaves such files).
// NoLogsToExport when the folder is missing or holds no log file; Io when it cannot be listed.
Result<std::vector<LogFileCandidate>> plan_log_export(const std::filesystem::path& log_dir,
                                                      std::chrono::system_clock::time_point now);

// `now` in UTC as "2026-12-16T04:12:20.5Z": the fraction with up to nine digits and no trailing
// zeros, none at all on a whole second.
std::string export_time_text(std::chrono::system_clock::time_point now);

// Where the export says the log starts: the first word of the first file's opening bytes when it
// is a date and time, copied as written, else "the start of the <date> log".
std::string covers_text(std::string_view opening_bytes, std::string_view date_text);

// The explanatory header.
std::string export_header(std::string_view exported, std::string_view dates, std::string_view covers);

// Writes the export of `log_dir` to `destination`. Nothing is written (and the destination is not
// opened) until every planned log is open; a destination inside the log folder, or a link to one of
// its files, is refused (ExportDestinationInLogDir). Holds at most three logs open and never loads
// one into memory.
Result<void> export_diagnostics(const std::filesystem::path& log_dir, std::chrono::system_clock::time_point now,
                                const SaveDestination& destination);

}  // namespace tovel::diagnostics
