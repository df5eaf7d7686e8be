#pragma once
// Named versions: `history_set_label` names a recorded moment of a note,
// renames it or clears the name. A name is never stored on the revision: each
// change appends one checkpoint record that points at the moment, so names
// travel like every other history record and the newest record decides.

#include <optional>
#include <string>
#include <string_view>

#include "features/history/capture.hpp"
#include "features/history/commands/read.hpp"
#include "kernel/command/command.hpp"

namespace tovel::history {

inline constexpr std::size_t kMaxVersionNameChars = 64;

// Trims Unicode white space at both ends; refuses an empty name and one over 64 characters.
Result<std::string> apply_label_rule(std::string_view label);

struct LabelWritten {};
using LabelOutcome = std::variant<LabelWritten, NoPageAtPath, NotInClass, NoSuchRecord>;

// Finds the moment's current name (or mints a new id) and appends the checkpoint record,
// in one transaction on the writer connection.
Result<LabelOutcome> resolve_checkpoint_for_label(HistoryDb& db, AccountCoordinates* account, std::string_view vault_id,
                                                  std::string_view rel_path, const RevisionId& id,
                                                  const CapturePlane& plane, std::int64_t now_ms,
                                                  const std::optional<std::string>& label);

Result<Json> history_set_label(std::string vault_id, std::string rel_path, std::string revision_id,
                               std::optional<std::string> label, AppHandle& app);

}  // namespace tovel::history
