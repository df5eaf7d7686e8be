#pragma once
// Expiry of quarantined inbox entries: inputs that could not be read are set aside under names ending
// ".unreadable" (a capture's picture folder, a voice record) and removed 30 days after their last
// modification.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace tovel {

// Entries are kept while their age is at most this.
inline constexpr std::chrono::seconds kQuarantineKeep{2'592'000};

// Whether a name (lossy UTF-8 text) marks a quarantined entry: it ends with ".unreadable".
bool is_quarantined_name(std::string_view name);

// Removes every quarantined entry of `folder` older than the keep time, measured from its modification
// time to `now` (read by the caller just before). Never fails: an unlistable folder, an unreadable
// entry or one dated in the future is skipped; a failed removal is logged and tried again next time.
void expire_quarantined_captures(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

}  // namespace tovel
