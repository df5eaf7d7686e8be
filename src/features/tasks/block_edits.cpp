/*
 * Applies one change from a task list to a single block: its state, rule, dates, or a skip to the
 * next occurrence. The edits take the block by value and first compare it with what the list
 * showed, so a list that has fallen behind gets an error instead of overwriting newer text. They
 * then rewrite the metadata through the markdown and editor helpers and return the new block,
 * leaving its storage to the caller. When a repeating task moves on, the result also holds its
 * former text, which the restore functions can put back.
 */
#include "features/tasks/block_edits.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <variant>

#include "components/dates/occurrence.hpp"
#include "components/dates/recurrence.hpp"
#include "components/editor/task.hpp"
#include "components/markdown/inline.hpp"
#include "components/markdown/task_meta.hpp"

namespace tovel::tasks {

namespace md = markdown;

namespace {

using Kind = md::TaskFieldKind;

// A line may carry the same field more than once, and readers here take the first, so removing
// just one could bring the next one into effect.
void remove_every(std::string& text, Kind kind) {
  // Each removal takes bytes away, so the loop ends.
  while (auto edit = md::remove_task_field(text, kind)) text = md::apply_text_edit(text, *edit);
}

// When the helper offers no edit, the text stays as it is.
void set_date(std::string& text, Kind kind, dates::CivilDate date) {
  if (auto edit = md::set_task_date_field(text, kind, date)) text = md::apply_text_edit(text, *edit);
}

std::string_view kind_word(Kind kind) {
  switch (kind) {
    case Kind::Scheduled: return "Scheduled";
    case Kind::Due: return "Due";
    case Kind::Done: return "Done";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Rule: return "Rule";
    case Kind::Estimate: return "Estimate";
  }
  return "";
}

constexpr std::array<Kind, 4> kDateKinds = {Kind::Scheduled, Kind::Due, Kind::Done, Kind::Cancelled};

// Lets one loop handle the four dates of TaskDates. The default also catches Rule and Estimate, so
// pass only kinds from kDateKinds.
std::optional<std::string> TaskDates::* member_of(Kind kind) {
  switch (kind) {
    case Kind::Scheduled: return &TaskDates::scheduled;
    case Kind::Due: return &TaskDates::due;
    case Kind::Done: return &TaskDates::done;
    default: return &TaskDates::cancelled;
  }
}

// Scheduled and due dates fit any state, while a done or cancelled date needs its own state: a
// task in Now may get a due date but not a done date.
bool state_allows(md::TaskState state, Kind kind) {
  if (kind == Kind::Scheduled || kind == Kind::Due) return true;
  if (kind == Kind::Done) return state == md::TaskState::Done;
  return kind == Kind::Cancelled && state == md::TaskState::Cancelled;
}

AppError rule_not_shown(TaskLineAddress at) {
  return AppError::task_list_stale(
      fmt::format("the task at line {} of {} no longer carries the rule this list showed", at.seq, at.rel_path));
}

// A missing field, a value that isn't a date and an impossible date all give nullopt, so callers
// can fall back to another field.
std::optional<dates::CivilDate> first_date(const md::TaskMeta& meta, Kind kind) {
  const md::TaskField* field = meta.first(kind);
  if (field == nullptr) return std::nullopt;
  const auto* date = std::get_if<dates::CivilDate>(&field->value);
  if (date == nullptr) return std::nullopt;
  return dates::validate_civil_date(*date);
}

}  // namespace

// Parsing alone is not enough. The value's end, as found in running text, must also be the end of
// the string, or the stored rule would be cut short when read back.
bool is_rule_field_value(std::string_view rule) {
  return md::parse_task_field_value(rule, Kind::Rule).has_value() &&
         md::task_field_value_end(rule, 0, Kind::Rule) == rule.size();
}

// Returns the exact bytes from the line, not a normalised form, so comparing with it also notices
// a change in spelling.
std::optional<std::string> read_task_rule_text(std::string_view task_text) {
  const auto meta = md::task_meta::read(task_text);
  if (!meta) return std::nullopt;
  const md::TaskField* field = meta->first(Kind::Rule);
  if (field == nullptr) return std::nullopt;
  return std::string(task_text.substr(field->value_start, field->value_end - field->value_start));
}

Result<EditedBlock> apply_rule_change(md::Block block, TaskLineAddress at, const std::optional<std::string>& from_rule,
                                      std::string_view to_rule) {
  // An empty from_rule means the list showed no rule, and it matches only a block without one.
  // Adding a first rule therefore takes this same path.
  if (read_task_rule_text(block.text) != from_rule) return std::unexpected(rule_not_shown(at));
  std::string value(to_rule);
  // Text that doesn't parse as a recurrence is kept as given and left to the field check below.
  if (auto rule = dates::parse_recurrence_rule(to_rule)) {
    std::optional<dates::CivilDate> anchor;
    if (const auto meta = md::task_meta::read(block.text)) {
      // The scheduled date takes precedence: a task scheduled on the 15th and due on the 20th
      // anchors its rule to the 15th. Rules counted from completion (when_done) are not anchored.
      anchor = first_date(*meta, Kind::Scheduled);
      if (!anchor) anchor = first_date(*meta, Kind::Due);
    }
    // A bare "every month" is stored with the task's day, so the rule keeps meaning the same day.
    if (anchor && !rule->when_done) rule->cadence = dates::anchor_cadence(rule->cadence, *anchor);
    // The stored text can differ from to_rule after this. A later edit must send the stored form
    // as from_rule, or it is refused as stale.
    value = dates::rule_to_text(*rule);
  }
  // Checked after the rewriting above, so that the test covers the very text that goes into the
  // line.
  if (!is_rule_field_value(value)) {
    return std::unexpected(AppError::invalid_path(fmt::format("`{}` is not a rule the metadata run can carry", value)));
  }
  if (auto edit = md::set_task_rule_field(block.text, value)) block.text = md::apply_text_edit(block.text, *edit);
  return EditedBlock{std::move(block), std::nullopt, std::nullopt};
}

Result<EditedBlock> clear_rule_on_block(md::Block block, TaskLineAddress at,
                                        const std::optional<std::string>& from_rule) {
  if (read_task_rule_text(block.text) != from_rule) return std::unexpected(rule_not_shown(at));
  std::string text = block.text.str();
  remove_every(text, Kind::Rule);
  block.text = text;
  return EditedBlock{std::move(block), std::nullopt, std::nullopt};
}

// Moves a repeating task on without completing it; the state stays and no done date is set. If
// there is no next occurrence, the block comes back unchanged with advanced_from empty, which is
// still a success.
Result<EditedBlock> skip_on_block(md::Block block, TaskLineAddress at, md::TaskState from, dates::CivilDate today) {
  if (block.task_state != from) return std::unexpected(not_the_listed_task(at.seq, at.rel_path));
  EditedBlock out;
  if (auto advance = editor::next_task_occurrence(block.text, today, /*keep_count=*/true)) {
    // Must be taken before the rewrite, as it is the text an undo needs. The block anchor is split
    // off here and put back by restore_advanced_block.
    out.advanced_from = std::string(md::split_block_anchor(block.text).first);
    std::string text = block.text.str();
    editor::rewrite_task_fields(text, *advance);
    block.text = text;
  }
  out.block = std::move(block);
  return out;
}

Result<EditedBlock> restore_block_text(md::Block block, TaskLineAddress at, md::TaskState from,
                                       std::string_view content) {
  // The same text swap as undoing a completion's advance, with the state left as it is.
  return restore_advanced_block(std::move(block), at, from, from, content);
}

std::optional<std::string> read_task_date_field(std::string_view task_text, Kind kind) {
  const auto meta = md::task_meta::read(task_text);
  if (!meta) return std::nullopt;
  const md::TaskField* field = meta->first(kind);
  if (field == nullptr) return std::nullopt;
  const auto* date = std::get_if<dates::CivilDate>(&field->value);
  if (date == nullptr || !dates::validate_civil_date(*date)) return std::nullopt;
  // Formatting the parsed date gives one spelling per day, so the string comparison in
  // set_block_task_dates compares days.
  return dates::format_iso_date(*date);
}

Result<EditedBlock> set_block_task_state(md::Block block, TaskLineAddress at, md::TaskState from, md::TaskState to,
                                         dates::CivilDate today) {
  if (block.task_state != from) return std::unexpected(not_the_listed_task(at.seq, at.rel_path));
  EditedBlock out;
  block.task_state = to;
  // Setting the state a task already has succeeds without touching the text, so completing a done
  // task again keeps its first done date.
  if (to == from) {
    out.block = std::move(block);
    return out;
  }
  std::string text = block.text.str();
  std::optional<editor::TaskAdvance> advance;
  if (to == md::TaskState::Done) {
    // Worked out from the text before the done date is written and cancelled dates are removed, so
    // both the advance and the saved text reflect the task as it was listed.
    advance = editor::next_task_occurrence(text, today, /*keep_count=*/false);
    if (advance) out.advanced_from = std::string(md::split_block_anchor(text).first);
  }
  switch (to) {
    case md::TaskState::Done:
      // The opposite date has to go, or the line would hold both a done and a cancelled date,
      // which detect_task_conflict reports as a conflict.
      remove_every(text, Kind::Cancelled);
      set_date(text, Kind::Done, today);
      break;
    case md::TaskState::Cancelled:
      remove_every(text, Kind::Done);
      set_date(text, Kind::Cancelled, today);
      break;
    case md::TaskState::Todo:
    case md::TaskState::Now:
      remove_every(text, Kind::Done);
      remove_every(text, Kind::Cancelled);
      break;
  }
  if (advance) {
    editor::rewrite_task_fields(text, *advance);
    block.task_state = md::TaskState::Todo;
  }
  block.text = text;
  out.block = std::move(block);
  return out;
}

Result<EditedBlock> restore_advanced_block(md::Block block, TaskLineAddress at, md::TaskState from, md::TaskState to,
                                           std::string_view content) {
  if (block.task_state != from) return std::unexpected(not_the_listed_task(at.seq, at.rel_path));
  // The advanced text never carries the line's block anchor; dropping it would break the links to the task.
  const auto anchor = md::split_block_anchor(block.text).second;
  std::string text(content);
  // Appended only if the content has no anchor of its own, so the line never ends up with two.
  if (anchor && !md::split_block_anchor(text).second) text += *anchor;
  block.task_state = to;
  block.text = std::move(text);
  return EditedBlock{std::move(block), std::nullopt, std::nullopt};
}

Result<EditedBlock> set_block_task_dates(md::Block block, TaskLineAddress at, const TaskDateChange& change) {
  TaskDates current;
  // All four dates must match what the list showed, even those the change leaves alone.
  for (const Kind kind : kDateKinds) current.*member_of(kind) = read_task_date_field(block.text, kind);
  if (current != change.from) {
    return std::unexpected(AppError::task_list_stale(fmt::format(
        "the task at line {} of {} no longer carries the dates this list showed", at.seq, at.rel_path)));
  }
  const md::TaskState state = block.task_state.value_or(md::TaskState::Todo);
  // Only dates that change are tested against the state, so a leftover done date on an open task
  // doesn't block moving its due date. This runs before any editing.
  for (const Kind kind : kDateKinds) {
    if (change.to.*member_of(kind) == change.from.*member_of(kind)) continue;
    if (!state_allows(state, kind)) {
      return std::unexpected(AppError::invalid_path(fmt::format(
          "the task at line {} of {} is not in the state a {} date belongs to", at.seq, at.rel_path, kind_word(kind))));
    }
  }
  std::string text = block.text.str();
  for (const Kind kind : kDateKinds) {
    const std::optional<std::string>& to = change.to.*member_of(kind);
    if (!to) {
      remove_every(text, kind);
      continue;
    }
    const auto date = dates::parse_iso_date(*to);
    // Returning here drops the working copy, so a half-applied change never reaches the caller.
    if (!date) return std::unexpected(AppError::invalid_path(fmt::format("`{}` is not a `YYYY-MM-DD` date", *to)));
    set_date(text, kind, *date);
  }
  block.text = text;
  // Hands back the dates from before the edit, which can serve as the target of a change that
  // reverses this one.
  return EditedBlock{std::move(block), std::nullopt, std::move(current)};
}

}  // namespace tovel::tasks
