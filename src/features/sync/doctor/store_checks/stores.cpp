/*
 * Gives the store checks their file access: an existence test, a read-only open with a limited
 * wait for locks, and the search for damaged copies set aside beside a store. add_quarantine_lines
 * turns that search into findings.
 */
#include "features/sync/doctor/store_checks/stores.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "kernel/store/quarantine.hpp"

namespace tovel::doctor {

namespace fs = std::filesystem;

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A read-only open doesn't create a missing file. If the timeout can't be set, the whole open
// counts as failed.
Result<sqlite::Connection> open_store_file_read_only(const fs::path& path) {
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadOnly);
  if (!conn) return conn;
  if (auto r = conn->set_busy_timeout(kDoctorStoreBusyTimeoutMs); !r) return std::unexpected(std::move(r.error()));
  return conn;
}

Result<std::vector<QuarantinedSibling>> quarantined_siblings(const fs::path& store_path) {
  // For a store "a.db" the prefix starts "a.db.", so the store itself and side files such as
  // "a.db-wal" don't match.
  const std::string prefix = store_path.filename().native() + "." + std::string(kQuarantineCorrupt) + "-";
  std::error_code ec;
  fs::directory_iterator it(store_path.parent_path(), ec);
  std::vector<QuarantinedSibling> out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    const std::uint64_t size = ::stat(it->path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.push_back({std::move(name), size});
  }
  // An error opening or advancing the iterator ends the loop, and the partial list is dropped.
  if (ec) return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  // Directory order is unspecified; sorting keeps reports comparable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

void add_quarantine_lines(CheckLines& lines, const fs::path& store, std::string_view summary) {
  // A folder that does not exist holds nothing set aside.
  std::error_code ec;
  if (!fs::is_directory(store.parent_path(), ec)) return;
  auto siblings = quarantined_siblings(store);
  if (!siblings) {
    lines.note("quarantine siblings unreadable: " + siblings.error().message());
    return;
  }
  if (siblings->empty()) return;
  std::uint64_t total = 0;
  for (const auto& s : *siblings) total += s.size;
  // The summary is checked only at run time and needs two placeholders, count before bytes. Files
  // of 100 and 50 bytes give 2 and 150, and three finding lines in all.
  lines.finding(fmt::format(fmt::runtime(summary), siblings->size(), total));
  for (const auto& s : *siblings) lines.finding(fmt::format("  {} ({} bytes)", s.name, s.size));
}

}  // namespace tovel::doctor
