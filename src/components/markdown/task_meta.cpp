/*
 * Finds and edits the fields that end a task's text, such as a due date or an estimate.
 * task_meta::read sets a block anchor aside and takes the earliest position from which fields,
 * parted by single spaces, reach exactly to the end. The set and remove functions build on that
 * reading and return a TextEdit, which apply_text_edit carries out. No edit can mean that nothing
 * would change or that the value was refused. Offsets found in the content are used on the full
 * text, so the content must be its beginning.
 */
#include "components/markdown/task_meta.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "components/markdown/inline.hpp"

namespace tovel::markdown {

namespace {

struct ReadingMarker {
  std::string_view bytes;
  TaskFieldKind kind;
};

// Tried in this order.
constexpr std::array<ReadingMarker, 7> kReadingMarkers{{
    {"\xF0\x9F\x94\x81", TaskFieldKind::Rule},       // U+1F501
    {"\xE2\x8F\xB3", TaskFieldKind::Scheduled},      // U+23F3
    {"\xF0\x9F\x9B\xAB", TaskFieldKind::Scheduled},  // U+1F6EB
    {"\xF0\x9F\x93\x85", TaskFieldKind::Due},        // U+1F4C5
    {"\xE2\x9C\x85", TaskFieldKind::Done},           // U+2705
    {"\xE2\x9D\x8C", TaskFieldKind::Cancelled},      // U+274C
    {"\xE2\x8F\xB1", TaskFieldKind::Estimate},       // U+23F1
}};

constexpr std::string_view kVariationSelector = "\xEF\xB8\x8F";  // U+FE0F

const ReadingMarker* marker_at(std::string_view text, std::size_t pos) {
  const std::string_view rest = text.substr(pos);
  for (const auto& m : kReadingMarkers) {
    if (rest.starts_with(m.bytes)) return &m;
  }
  return nullptr;
}

std::optional<TaskField> read_field(std::string_view content, std::size_t i) {
  const std::size_t n = content.size();
  if (i >= n) return std::nullopt;
  // The bracket form exists for due and scheduled only. In "[due:: D]" at i = 0, sep is 3, so
  // value_start is 6 and moves to 7 past the space. The value range leaves out key and brackets,
  // so replacing the value keeps this form.
  if (content[i] == '[') {
    const std::size_t close = content.find(']', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = content.substr(i + 1, close - i - 1);
    const std::size_t sep = inner.find("::");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view key = inner.substr(0, sep);
    TaskFieldKind kind;
    if (key == "due") {
      kind = TaskFieldKind::Due;
    } else if (key == "scheduled") {
      kind = TaskFieldKind::Scheduled;
    } else {
      return std::nullopt;
    }
    std::size_t value_start = i + 1 + sep + 2;
    if (value_start < close && content[value_start] == ' ') ++value_start;
    const auto date = dates::parse_iso_date(content.substr(value_start, close - value_start));
    if (!date) return std::nullopt;
    return TaskField{*date, i, close + 1, value_start, close, kind};
  }
  const ReadingMarker* m = marker_at(content, i);
  if (m == nullptr) return std::nullopt;
  std::size_t p = i + m->bytes.size();
  // The variation selector may follow the marker; it is stepped over so that the space after it is
  // found.
  if (content.substr(p).starts_with(kVariationSelector)) p += kVariationSelector.size();
  // Exactly one space belongs here: a second one would make the value empty or have it start with
  // a space, and parse_task_field_value refuses both.
  if (p >= n || content[p] != ' ') return std::nullopt;
  const std::size_t value_start = p + 1;
  const std::size_t value_end = task_field_value_end(content, value_start, m->kind);
  auto value = parse_task_field_value(content.substr(value_start, value_end - value_start), m->kind);
  if (!value) return std::nullopt;
  return TaskField{std::move(*value), i, value_end, value_start, value_end, m->kind};
}

// All or nothing: one piece that is no field, a double space or a space at the very end makes the
// whole run fail. This is what keeps a bracket in the middle of a sentence from counting as a
// field.
std::optional<std::vector<TaskField>> read_run(std::string_view content, std::size_t j) {
  std::vector<TaskField> fields;
  std::size_t at = j;
  while (true) {
    auto field = read_field(content, at);
    if (!field) return std::nullopt;
    const std::size_t end = field->field_end;
    fields.push_back(std::move(*field));
    if (end == content.size()) return fields;
    if (content[end] != ' ') return std::nullopt;
    at = end + 1;
  }
}

std::string format_date(dates::CivilDate date) { return dates::format_iso_date(date); }

}  // namespace

// With several fields of one kind, the leftmost is the one that the set and remove functions work
// on.
const TaskField* TaskMeta::first(TaskFieldKind kind) const {
  for (const auto& f : fields) {
    if (f.kind == kind) return &f;
  }
  return nullptr;
}

namespace task_meta {

std::optional<TaskMeta> read(std::string_view text) {
  const std::string_view content = split_block_anchor(text).first;
  const std::size_t n = content.size();
  for (std::size_t j = 0; j < n; ++j) {
    // A field starts at the beginning of the text or after a space, not inside a word.
    if (j > 0 && content[j - 1] != ' ') continue;
    // Only a field start can begin a run; skip the rest cheaply.
    if (content[j] != '[' && marker_at(content, j) == nullptr) continue;
    // Trying positions from the left makes the first success the longest run. In "Pay [due:: D]
    // now" the field itself reads well, but "now" does not, so there is no run.
    if (auto fields = read_run(content, j)) return TaskMeta{std::move(*fields), j, n};
  }
  return std::nullopt;
}

}  // namespace task_meta

// The marker used for writing. Two markers are read as Scheduled, but only U+23F3 is written.
std::string_view task_field_marker(TaskFieldKind kind) {
  switch (kind) {
    case TaskFieldKind::Rule: return "\xF0\x9F\x94\x81";
    case TaskFieldKind::Scheduled: return "\xE2\x8F\xB3";
    case TaskFieldKind::Due: return "\xF0\x9F\x93\x85";
    case TaskFieldKind::Done: return "\xE2\x9C\x85";
    case TaskFieldKind::Cancelled: return "\xE2\x9D\x8C";
    case TaskFieldKind::Estimate: return "\xE2\x8F\xB1";
  }
  return "";
}

// Any "[" counts here, whether or not a complete field follows it.
bool is_task_field_start(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  return text[pos] == '[' || marker_at(text, pos) != nullptr;
}

std::size_t task_field_value_end(std::string_view text, std::size_t from, TaskFieldKind kind) {
  if (from >= text.size()) return text.size();
  if (kind != TaskFieldKind::Rule) {
    const std::size_t sp = text.find(' ', from);
    return sp == std::string_view::npos ? text.size() : sp;
  }
  // A rule may hold spaces, so it ends only at a space with a field start behind it: "every week
  // [due:: D]" ends at 10. A field start right at from gives an empty value, which is refused
  // later.
  if (is_task_field_start(text, from)) return from;
  for (std::size_t sp = text.find(' ', from); sp != std::string_view::npos; sp = text.find(' ', sp + 1)) {
    if (is_task_field_start(text, sp + 1)) return sp;
  }
  return text.size();
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<TaskFieldValue> parse_task_field_value(std::string_view value, TaskFieldKind kind) {
  if (value.empty() || value.front() == ' ' || value.back() == ' ') return std::nullopt;
  switch (kind) {
    case TaskFieldKind::Rule:
      return TaskFieldValue{std::string(value)};
    case TaskFieldKind::Scheduled:
    case TaskFieldKind::Due:
    case TaskFieldKind::Done:
    case TaskFieldKind::Cancelled:
      if (auto d = dates::parse_iso_date(value)) return TaskFieldValue{*d};
      return std::nullopt;
    // Estimates are kept in minutes: "90m" gives 90, "2h" gives 120, and "1h30m" gives 60 + 30 =
    // 90. "1h30" is refused because the minutes need their "m".
    case TaskFieldKind::Estimate: {
      auto minutes_part = [](std::string_view s) -> std::optional<std::uint32_t> {
        if (!s.ends_with('m')) return std::nullopt;
        return parse_decimal_u32(s.substr(0, s.size() - 1));
      };
      const std::size_t h = value.find('h');
      if (h == std::string_view::npos) {
        if (auto m = minutes_part(value)) return TaskFieldValue{*m};
        return std::nullopt;
      }
      const auto hours = parse_decimal_u32(value.substr(0, h));
      if (!hours) return std::nullopt;
      // Hours can fill 32 bits by themselves, so the product is formed in 64 bits and checked
      // against the limit at the end.
      std::uint64_t total = std::uint64_t{*hours} * 60;
      const std::string_view rest = value.substr(h + 1);
      if (!rest.empty()) {
        const auto m = minutes_part(rest);
        if (!m) return std::nullopt;
        total += *m;
      }
      if (total > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return TaskFieldValue{static_cast<std::uint32_t>(total)};
    }
  }
  return std::nullopt;
}

std::optional<TextEdit> remove_task_field(std::string_view text, TaskFieldKind kind) {
  const auto meta = task_meta::read(text);
  if (!meta) return std::nullopt;
  const TaskField* f = meta->first(kind);
  if (f == nullptr) return std::nullopt;
  TextEdit edit{"", f->field_start, f->field_end};
  // One neighbouring space goes with the field, so no double or trailing space is left to break
  // the run for the next read. It is the space before it, or the one after it when the field opens
  // the text; a lone field has neither.
  if (f->field_start != 0) {
    edit.start -= 1;
  } else if (f->field_end != meta->content_end) {
    edit.end += 1;
  }
  return edit;
}

std::optional<TextEdit> set_task_date_field(std::string_view text, TaskFieldKind kind, dates::CivilDate date) {
  switch (kind) {
    case TaskFieldKind::Scheduled:
    case TaskFieldKind::Due:
    case TaskFieldKind::Done:
    case TaskFieldKind::Cancelled:
      if (!dates::validate_civil_date(date)) return std::nullopt;
      return set_task_field_text(text, kind, format_date(date));
    case TaskFieldKind::Rule:
    case TaskFieldKind::Estimate:
      break;
  }
  return std::nullopt;
}

// The value is written as given, so it must already suit the kind; the date and rule setters check
// theirs first.
std::optional<TextEdit> set_task_field_text(std::string_view text, TaskFieldKind kind, std::string_view value) {
  const auto meta = task_meta::read(text);
  const std::string marker(task_field_marker(kind));
  if (!meta) {
    // The first field goes to the end of the content, ahead of a block anchor, with a space before
    // it unless the content is empty.
    const std::size_t end = split_block_anchor(text).first.size();
    std::string rep = end > 0 ? " " : "";
    rep += marker;
    rep += ' ';
    rep += value;
    return TextEdit{std::move(rep), end, end};
  }
  if (const TaskField* f = meta->first(kind)) {
    // Only the value is replaced, so the field keeps its marker or bracket form; an equal value
    // gives no edit.
    if (text.substr(f->value_start, f->value_end - f->value_start) == value) return std::nullopt;
    return TextEdit{std::string(value), f->value_start, f->value_end};
  }
  std::string field = marker + " " + std::string(value);
  for (const auto& f : meta->fields) {
    // A new field goes before the first one whose kind has a higher number, so the numeric order
    // of TaskFieldKind sets the order of fields. If there is none, it goes after the last.
    if (static_cast<std::uint8_t>(f.kind) > static_cast<std::uint8_t>(kind)) {
      return TextEdit{field + " ", f.field_start, f.field_start};
    }
  }
  return TextEdit{" " + field, meta->content_end, meta->content_end};
}

std::optional<TextEdit> set_task_rule_field(std::string_view text, std::string_view rule) {
  if (!parse_task_field_value(rule, TaskFieldKind::Rule)) return std::nullopt;
  // A rule with a field start inside, such as " [", would be cut short there when read back, so it
  // is refused.
  if (task_field_value_end(rule, 0, TaskFieldKind::Rule) != rule.size()) return std::nullopt;
  return set_task_field_text(text, TaskFieldKind::Rule, rule);
}

std::string apply_text_edit(std::string_view text, const TextEdit& edit) {
  const std::size_t start = std::min(edit.start, text.size());
  // start is limited to the text first, so clamp gets a valid range. An end before start turns the
  // edit into an insertion at start.
  const std::size_t end = std::clamp(edit.end, start, text.size());
  std::string out(text.substr(0, start));
  out += edit.replacement;
  out += text.substr(end);
  return out;
}

}  // namespace tovel::markdown
