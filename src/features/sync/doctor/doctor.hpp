#pragma once
// `tovel doctor`: a read-only report on one vault's sync state and stores, run beside (never
// inside) the program. Every store is opened read-only; nothing is created, migrated or written,
// no lock is taken and the relay is never reached.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "features/sync/doctor/store_checks/check.hpp"
#include "kernel/config/config.hpp"

namespace tovel::doctor {

struct DoctorReport {
  std::string vault_id;
  std::filesystem::path vault_path;
  std::vector<DoctorCheck> checks;
  bool sync_on = false;
};

// Where a run looks; the process's own answers when left empty.
struct DoctorSurroundings {
  std::optional<std::filesystem::path> data_root;
  std::optional<std::filesystem::path> working_dir;
  std::function<std::uint64_t()> now_ms;
};

// The report, or the text of a fatal error (no vault to examine, an unreadable vault list or
// sync.db identity).
std::expected<DoctorReport, std::string> run_doctor(AppState& config, const std::optional<std::string>& vault_path,
                                                    const std::optional<std::string>& password,
                                                    const DoctorSurroundings& around = {});

// The whole text the run prints.
std::string render_doctor_report(const DoctorReport& report);

// The number of finding lines over all checks.
std::size_t finding_count(const DoctorReport& report);

// 1 when a check has a finding, else 0.
int doctor_exit_status(const DoctorReport& report);

}  // namespace tovel::doctor
