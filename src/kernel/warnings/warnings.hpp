#pragma once
// Dismissals of the network-filesystem and read-storm warnings, kept in the `[warnings]` section of
// "config.toml" so that they hold across restarts:
//
//   [warnings]
//   dismissed_network_roots = ["/mnt/share/notes"]
//   dismissed_read_storm_roots = []
//
// Entries are root paths as text (lossy UTF-8) compared byte for byte: no normalisation at all.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel {

class AppState;
class CommandTable;

inline constexpr std::string_view kWarningsKey = "warnings";
inline constexpr std::string_view kDismissedNetworkRoots = "dismissed_network_roots";
inline constexpr std::string_view kDismissedReadStormRoots = "dismissed_read_storm_roots";
// The longest root text a dismissal stores (the system's longest path).
inline constexpr std::size_t kLongestDismissedRoot = 4096;

// The root's text as stored in the lists: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string root_text(const std::filesystem::path& root);

// One list of the section, by the snapshot read. A missing section or key is an empty list; a section
// that is not a table or a list that is not an array of strings is a Config error.
Result<std::vector<std::string>> read_dismissed_roots(AppState& state, std::string_view list_key);

// Whether the root's text is listed. Never fails: an unreadable configuration answers false.
bool network_warning_dismissed(AppState& state, const std::filesystem::path& root);
bool read_storm_warning_dismissed(AppState& state, const std::filesystem::path& root);

// The commands. `dismiss_network_warning` dismisses the warning of the vault's folder, or of the data
// root when no id is given; `data_root` is the resolved data root.
Result<void> dismiss_network_warning_at(const std::optional<std::string>& vault_id, AppState& state,
                                        const std::filesystem::path& data_root);
Result<void> dismiss_network_warning(std::optional<std::string> vault_id, AppState& state);
Result<void> dismiss_read_storm_warning(std::string root, AppState& state);

// Registers dismiss_network_warning and dismiss_read_storm_warning (both answered in place).
void register_warning_commands(CommandTable& table);

}  // namespace tovel
