/*
 * Turns a finished DoctorReport into the text the user reads and into the process exit status. The
 * closing summary counts single problem lines, while the exit status looks only at the kind of
 * each outcome. Neither changes the report, so they can be called in either order.
 */
#include <fmt/core.h>

#include "features/sync/doctor/doctor.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::doctor {

namespace {

// Sits deeper than the check names, which start after 13 characters: two spaces plus a tag padded
// to 11.
constexpr std::string_view kDetailIndent = "               ";

// A trailing slash leaves the last component empty, so "/notes/work/" is first cut to
// "/notes/work" and gives "work". The root has no name to cut back to, and the whole path is shown
// instead.
std::string vault_title(const std::filesystem::path& path) {
  std::filesystem::path trimmed = path;
  if (!trimmed.has_filename() && trimmed.has_parent_path() && trimmed != trimmed.root_path()) {
    trimmed = trimmed.parent_path();
  }
  const std::string last = trimmed.filename().native();
  return utf8_lossy(last.empty() ? path.native() : last);
}

}  // namespace

// Counts lines, not checks: one check with three problem lines adds 3.
std::size_t finding_count(const DoctorReport& report) {
  std::size_t total = 0;
  for (const auto& check : report.checks) {
    if (check.outcome.kind == CheckOutcome::Kind::Finding) total += check.outcome.lines.size();
  }
  return total;
}

// Skipped checks and notes leave the status at 0; one Finding is enough for 1.
int doctor_exit_status(const DoctorReport& report) {
  for (const auto& check : report.checks) {
    if (check.outcome.kind == CheckOutcome::Kind::Finding) return 1;
  }
  return 0;
}

std::string render_doctor_report(const DoctorReport& report) {
  std::string out = fmt::format("tovel doctor: vault {} ({})\n  {}\n\n", vault_title(report.vault_path),
                                report.vault_id, utf8_lossy(report.vault_path.native()));
  if (!report.sync_on) out += "  sync isn't turned on for this vault, so the sync.db checks don't apply.\n\n";
  for (const auto& check : report.checks) {
    switch (check.outcome.kind) {
      case CheckOutcome::Kind::Ok:
        out += fmt::format("  {:<11}{}\n", "[ok]", check.name);
        break;
      case CheckOutcome::Kind::Finding:
        out += fmt::format("  {:<11}{}\n", "[FINDING]", check.name);
        for (const auto& line : check.outcome.lines) out += fmt::format("{}- {}\n", kDetailIndent, line);
        break;
      case CheckOutcome::Kind::Skipped:
        out += fmt::format("  {:<11}{}: {}\n", "[skipped]", check.name, check.outcome.reason);
        break;
    }
    // Notes follow the outcome whatever its kind, so an Ok check can still carry information.
    for (const auto& note : check.notes) out += fmt::format("{}· {}\n", kDetailIndent, note);
  }
  out += "\n";
  out += report.sync_on ? "This check is read-only: sync.db was opened read-only, and nothing (no file, database row "
                          "or relay state) was changed.\n"
                        : "This check is read-only: nothing (no file, database row or relay state) was changed.\n";
  out += "\n";
  const std::size_t findings = finding_count(report);
  out += findings == 0 ? std::string("No problems found.\n") : fmt::format("{} finding(s). See above.\n", findings);
  return out;
}

}  // namespace tovel::doctor
