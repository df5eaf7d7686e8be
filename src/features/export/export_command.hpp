#pragma once
// `export_note_html`: one prepared job run to its written file, with its
// activity, the round trip for renderings, the size budget and the summary.

#include <array>
#include <set>
#include <string>

#include "features/export/census.hpp"
#include "features/export/registry.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::exports {

inline constexpr std::uint64_t kExportByteLimit = 52'428'800;
inline constexpr std::uint32_t kArtifactDeadlineMs = 10'000;

struct ExportOptions {
  std::array<bool, kCapabilityCount> capabilities{};
  bool fully_expanded = false;
  std::set<std::string> included_assets;
};

// Refuses (ExportOverBudget, size rounded up to whole MiB) a document over 50 MiB.
Result<void> check_export_budget(std::uint64_t bytes);

// The whole export; the reply is the compact summary.
Result<std::string> run_export_note_html(AppHandle& app, ExportJobs& jobs, const std::string& job,
                                         const std::string& dest, const ExportOptions& options);

}  // namespace tovel::exports
