/*
 * Decodes the JSON list of a bulk date change into typed rows, all or nothing. Each item is
 * checked for shape, repeated keys and required keys before its values are read, and the first
 * problem ends the decoding with its message. One table maps the eight date keys to their places
 * in the row and also decides which keys are known.
 */
#include "features/tasks/date_change_rows.hpp"

#include <algorithm>
#include <array>

namespace tovel::tasks {

namespace {

using Row = std::expected<TaskDateChangeRow, std::string>;

constexpr std::array<std::string_view, 3> kRequired = {"rel_path", "seq", "expected_page_hash"};

// Pairs a JSON key with a TaskDates member; `to` picks the wanted side instead of the shown one.
struct DateKey {
  std::string_view key;
  std::optional<std::string> TaskDates::* member;
  bool to;
};

constexpr std::array<DateKey, 8> kDateKeys = {{
    {"from_scheduled", &TaskDates::scheduled, false},
    {"from_due", &TaskDates::due, false},
    {"from_done", &TaskDates::done, false},
    {"from_cancelled", &TaskDates::cancelled, false},
    {"to_scheduled", &TaskDates::scheduled, true},
    {"to_due", &TaskDates::due, true},
    {"to_done", &TaskDates::done, true},
    {"to_cancelled", &TaskDates::cancelled, true},
}};

bool is_known_key(std::string_view key) {
  if (std::ranges::find(kRequired, key) != kRequired.end()) return true;
  return std::ranges::any_of(kDateKeys, [&](const DateKey& date) { return date.key == key; });
}

// Unknown keys are skipped, even when repeated; only known ones count as duplicates.
Row decode_row(const json::Value& item) {
  if (!item.is_object()) return std::unexpected(json::invalid_type(item, "struct TaskDateChange").message);
  // An object built in the process may carry a key twice; the first would win silently.
  std::vector<std::string_view> seen;
  for (const auto& [key, value] : item.items()) {
    if (!is_known_key(key)) continue;
    if (std::ranges::find(seen, std::string_view(key)) != seen.end()) {
      return std::unexpected(json::duplicate_field(key).message);
    }
    seen.push_back(key);
  }
  // Checked before any value is read, so a missing key is reported ahead of a wrongly typed one.
  for (const std::string_view key : kRequired) {
    if (!item.contains(key)) return std::unexpected(json::missing_field(key).message);
  }
  TaskDateChangeRow row;
  auto rel_path = json::read_string(item.at("rel_path"));
  if (!rel_path) return std::unexpected(rel_path.error().message);
  auto seq = json::read_u32(item.at("seq"));
  if (!seq) return std::unexpected(seq.error().message);
  auto hash = json::read_string(item.at("expected_page_hash"));
  if (!hash) return std::unexpected(hash.error().message);
  row.address = BulkRowAddress{std::move(*rel_path), *seq, std::move(*hash)};
  // An item with "to_due" as its only date key sets change.to.due and leaves the other seven dates
  // absent. The text is not checked for being a date here.
  for (const DateKey& date : kDateKeys) {
    const auto it = item.find(date.key);
    if (it == item.end() || it->is_null()) continue;  // absent counts as null
    auto text = json::read_string(*it);
    if (!text) return std::unexpected(text.error().message);
    (date.to ? row.change.to : row.change.from).*date.member = std::move(*text);
  }
  return row;
}

}  // namespace

// Rows keep the order of the input; an empty array gives an empty list, not an error.
std::expected<std::vector<TaskDateChangeRow>, std::string> decode_task_date_changes(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence").message);
  std::vector<TaskDateChangeRow> rows;
  rows.reserve(value.size());
  for (const json::Value& item : value) {
    auto row = decode_row(item);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace tovel::tasks
