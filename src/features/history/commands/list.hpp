#pragma once
// The history panel's read-only questions about one note: whether it has a
// history (`history_page_probe`), its timeline a page at a time behind a
// stable cursor (`history_list`), and where the history begins
// (`history_origin`). Also the revision id parser every history command uses.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/history/coordinates.hpp"
#include "features/history/db/reads.hpp"
#include "features/history/timeline.hpp"
#include "kernel/command/command.hpp"

namespace tovel::history {

// What the history commands read about this device and its account; managed
// state, filled where the account store is wired in. Empty parts read nothing.
struct HistoryReadServices {
  std::shared_ptr<AccountCoordinates> account;
  std::function<std::optional<std::vector<RosterEntry>>()> roster;
};

// The actor lists of a vault for the history commands.
HistoryActorLists history_actors_for(AppHandle& app, std::string_view vault_id);

struct RevisionId {
  HistoryPageId page{};
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const RevisionId&, const RevisionId&) = default;
};
// Io "no such revision: <text>" for anything but three parts: 32 hex digits,
// and two unsigned decimal numbers (an optional "+", no sign otherwise).
Result<RevisionId> parse_revision_id(std::string_view text);
AppError no_such_revision(std::string_view text);
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

Json timeline_row_json(const TimelineRow& row);

Result<Json> history_list(std::string vault_id, std::string rel_path, std::optional<std::string> cursor,
                          std::optional<std::uint32_t> limit, AppHandle& app);
Result<Json> history_origin(std::string vault_id, std::string rel_path, AppHandle& app);
Result<Json> history_page_probe(std::string vault_id, std::string rel_path, AppHandle& app);

}  // namespace tovel::history
