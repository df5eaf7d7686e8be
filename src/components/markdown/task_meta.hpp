#pragma once
// Task metadata: the run of date, rule and estimate fields at the end of a task line, and
// the text edits that add, change or remove one field and leave every other byte alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "components/dates/civil_date.hpp"

namespace tovel::markdown {

// In canonical order: the order new fields are written in.
enum class TaskFieldKind : std::uint8_t { Rule = 0, Scheduled = 1, Due = 2, Done = 3, Cancelled = 4, Estimate = 5 };

// A date, a number of minutes (estimates) or the rule's text as written.
using TaskFieldValue = std::variant<dates::CivilDate, std::uint32_t, std::string>;

struct TaskField {
  TaskFieldValue value;
  std::size_t field_start = 0;  // the marker or "["
  std::size_t field_end = 0;    // after the value or "]"
  std::size_t value_start = 0;
  std::size_t value_end = 0;
  TaskFieldKind kind = TaskFieldKind::Rule;
  bool operator==(const TaskField&) const = default;
};

struct TaskMeta {
  std::vector<TaskField> fields;  // in text order
  std::size_t start = 0;          // where the field run begins
  std::size_t content_end = 0;    // the end of the text without its block anchor

  // The first field of a kind, if any: every consumer reads that one.
  const TaskField* first(TaskFieldKind kind) const;
};

struct TextEdit {
  std::string replacement;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TextEdit&) const = default;
};

namespace task_meta {
// The field run at the end of a task text; none when the line has no valid run.
std::optional<TaskMeta> read(std::string_view text);
}  // namespace task_meta

// The marker written for a kind ("🔁", "⏳", "📅", "✅", "❌", "⏱").
std::string_view task_field_marker(TaskFieldKind kind);

std::optional<TextEdit> remove_task_field(std::string_view text, TaskFieldKind kind);
// Only for Scheduled, Due, Done and Cancelled; none when nothing would change.
std::optional<TextEdit> set_task_date_field(std::string_view text, TaskFieldKind kind, dates::CivilDate date);
std::optional<TextEdit> set_task_field_text(std::string_view text, TaskFieldKind kind, std::string_view value);
// None when the rule is not a field value that reads back whole, or nothing would change.
std::optional<TextEdit> set_task_rule_field(std::string_view text, std::string_view rule);
std::string apply_text_edit(std::string_view text, const TextEdit& edit);

// Whether text at pos starts "[" or one of the reading markers.
bool is_task_field_start(std::string_view text, std::size_t pos);
std::size_t task_field_value_end(std::string_view text, std::size_t from, TaskFieldKind kind);
std::optional<TaskFieldValue> parse_task_field_value(std::string_view value, TaskFieldKind kind);
// ASCII digits only; none for an empty text, any other byte or a value beyond 32 bits.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace tovel::markdown
