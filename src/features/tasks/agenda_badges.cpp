/*
 * Turns a task's dates, repeat rule, estimate and conflicting metadata into the badges of an
 * agenda row, and those into JSON. The dates are compared as signed day distances from the
 * caller's today, negative for the past, which decide the badge or day label. The conflict test
 * stands apart: it parses the task's text and returns a verdict of the kind BadgeSource carries
 * into the badge list. The JSON writers then keep just the members that a badge's kind gives
 * meaning to.
 */
#include "features/tasks/agenda_badges.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <variant>

#include "components/markdown/task_meta.hpp"

namespace tovel::tasks {

namespace {

using Json = nlohmann::ordered_json;

// Indexed by ISO weekday minus one, so Monday (1) is at 0 and Sunday (7) at 6.
constexpr std::array<std::string_view, 7> kWeekdays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Clamps the upper side alone, since callers negate past distances before passing them in: a due
// date three days back has d = -3 and arrives as 3.
std::int32_t saturate(std::int64_t days) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(days > kMax ? kMax : days);
}

// Positive when `to` is the later date: from 2024-02-28 to 2024-03-01 gives 2, because 2024 has a
// 29 February.
std::int64_t day_distance(dates::CivilDate from, dates::CivilDate to) {
  return dates::days_from_civil_date(to) - dates::days_from_civil_date(from);
}

// These names are part of the reply. The switch has no default, so a compiler that warns about
// unhandled enumerators can point out a new kind; the empty return is for values outside the enum.
std::string_view day_label_name(DayLabel::Kind kind) {
  switch (kind) {
    case DayLabel::Kind::Today: return "today";
    case DayLabel::Kind::Tomorrow: return "tomorrow";
    case DayLabel::Kind::Weekday: return "weekday";
    case DayLabel::Kind::InDays: return "in_days";
    case DayLabel::Kind::Yesterday: return "yesterday";
    case DayLabel::Kind::DaysAgo: return "days_ago";
  }
  return "";
}

std::string_view badge_name(Badge::Kind kind) {
  switch (kind) {
    case Badge::Kind::Overdue: return "overdue";
    case Badge::Kind::DueToday: return "due_today";
    case Badge::Kind::DueTomorrow: return "due_tomorrow";
    case Badge::Kind::DueDaysAgo: return "due_days_ago";
    case Badge::Kind::DueInDays: return "due_in_days";
    case Badge::Kind::Starts: return "starts";
    case Badge::Kind::Repeats: return "repeats";
    case Badge::Kind::WontRepeat: return "wont_repeat";
    case Badge::Kind::Done: return "done";
    case Badge::Kind::Cancelled: return "cancelled";
    case Badge::Kind::Estimate: return "estimate";
    case Badge::Kind::CompletedAndCancelled: return "completed_and_cancelled";
    case Badge::Kind::CompletionConflict: return "completion_conflict";
    case Badge::Kind::CancellationConflict: return "cancellation_conflict";
  }
  return "";
}

// The members that don't belong to the kind keep their defaults, which the defaulted equality of
// Badge compares too.
Badge with_days(Badge::Kind kind, std::int64_t days) {
  Badge b;
  b.kind = kind;
  b.days = saturate(days);
  return b;
}

Badge with_day(Badge::Kind kind, DayLabel day) {
  Badge b;
  b.kind = kind;
  b.day = day;
  return b;
}

// Whether neighbouring dates of the list differ.
bool neighbours_differ(const std::vector<dates::CivilDate>& list) {
  // Comparing neighbours is enough to tell whether all dates agree: in A, A, B the last pair
  // differs. An empty or one-element list has no pair and gives false.
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i] != list[i - 1]) return true;
  }
  return false;
}

}  // namespace

// The ranges leave no gap: 0, 1, 2 to 6, 7 and up, -1, and the rest, which is -2 and below.
// Weekday names stop at 6 because a date 7 days ahead falls on today's weekday again and would be
// ambiguous. With today a Wednesday, 6 days ahead is labelled as Tuesday and 7 as InDays with days
// = 7.
DayLabel day_label(dates::CivilDate date, dates::CivilDate today) {
  const std::int64_t d = day_distance(today, date);
  DayLabel out;
  if (d == 0) {
    out.kind = DayLabel::Kind::Today;
  } else if (d == 1) {
    out.kind = DayLabel::Kind::Tomorrow;
  } else if (d >= 2 && d <= 6) {
    out.kind = DayLabel::Kind::Weekday;
    const auto valid = dates::validate_civil_date(date);
    // An invalid date leaves weekday 0, outside the ISO range, which day_label_json writes as an
    // empty string.
    out.weekday = valid ? dates::iso_weekday(*valid) : 0;
  } else if (d >= 7) {
    out.kind = DayLabel::Kind::InDays;
    out.days = saturate(d);
  } else if (d == -1) {
    out.kind = DayLabel::Kind::Yesterday;
  } else {
    out.kind = DayLabel::Kind::DaysAgo;
    out.days = saturate(-d);
  }
  return out;
}

std::string_view agenda_bucket_name(AgendaBucket bucket) {
  switch (bucket) {
    case AgendaBucket::Overdue: return "overdue";
    case AgendaBucket::Today: return "today";
    case AgendaBucket::Upcoming: return "upcoming";
    case AgendaBucket::Undated: return "undated";
    case AgendaBucket::Done: return "done";
    case AgendaBucket::Cancelled: return "cancelled";
  }
  return "";
}

TaskConflict detect_task_conflict(std::string_view task_text) {
  // A conflict takes two done or cancelled fields; most lines have fewer markers than that, and the
  // agenda asks about every task of the vault.
  std::size_t markers = 0;
  // This count looks at the raw text, so a marker in the task's prose counts as well. That can
  // only cause a needless parse; the verdict comes from the parsed fields below.
  for (const auto kind : {markdown::TaskFieldKind::Done, markdown::TaskFieldKind::Cancelled}) {
    const std::string_view marker = markdown::task_field_marker(kind);
    for (auto at = task_text.find(marker); at != std::string_view::npos; at = task_text.find(marker, at + 1)) ++markers;
  }
  if (markers < 2) return TaskConflict::None;
  const auto meta = markdown::task_meta::read(task_text);
  if (!meta) return TaskConflict::None;
  auto dates_of = [&](markdown::TaskFieldKind kind) {
    std::vector<dates::CivilDate> out;
    for (const auto& field : meta->fields) {
      if (field.kind != kind) continue;
      // A field whose value isn't a date is left out, so it can't cause a conflict.
      if (const auto* date = std::get_if<dates::CivilDate>(&field.value)) out.push_back(*date);
    }
    return out;
  };
  const auto done = dates_of(markdown::TaskFieldKind::Done);
  const auto cancelled = dates_of(markdown::TaskFieldKind::Cancelled);
  // Having both kinds wins over dates that differ within one kind: two different done dates plus a
  // cancelled date give CompletedAndCancelled. Repeated equal dates are no conflict.
  if (!cancelled.empty() && !done.empty()) return TaskConflict::CompletedAndCancelled;
  if (neighbours_differ(done)) return TaskConflict::CompletionConflict;
  if (neighbours_differ(cancelled)) return TaskConflict::CancellationConflict;
  return TaskConflict::None;
}

// The order of the pushes is the display order: due, start, repeat, completion or cancellation,
// estimate, conflict.
std::vector<Badge> build_row_badges(const BadgeSource& row, AgendaBucket bucket,
                                    std::optional<dates::CivilDate> section_day, dates::CivilDate today) {
  std::vector<Badge> out;
  if (row.due) {
    const std::int64_t d = day_distance(today, *row.due);
    // The bucket is asked before the distance. A row elsewhere with a past due date, such as a
    // done task due three days ago, gets DueDaysAgo with days = 3 instead of Overdue.
    if (bucket == AgendaBucket::Overdue) {
      out.push_back(with_days(Badge::Kind::Overdue, -d));
    } else if (d == 1) {
      out.push_back(Badge{.kind = Badge::Kind::DueTomorrow});
    } else if (d == 0) {
      out.push_back(Badge{.kind = Badge::Kind::DueToday});
    } else if (d < 0) {
      out.push_back(with_days(Badge::Kind::DueDaysAgo, -d));
    } else {
      out.push_back(with_days(Badge::Kind::DueInDays, d));
    }
  }
  // A start day equal to the due day adds nothing to the due badge. Without a due date the
  // optionals differ, so the start is still considered.
  if (row.scheduled && row.scheduled != row.due) {
    const std::int64_t ahead = day_distance(today, *row.scheduled);
    // Only today and tomorrow count as told by the section. A task scheduled three days ahead
    // keeps its Starts badge even under its own day, and an empty section_day never matches.
    const bool shown_by_section = row.scheduled == section_day && (ahead == 0 || ahead == 1);
    if (!shown_by_section) out.push_back(with_day(Badge::Kind::Starts, day_label(*row.scheduled, today)));
  }
  if (row.rule) {
    // Only whether a next occurrence exists matters here; its dates are not used. On refusal the
    // error becomes the badge's cause.
    const auto next = dates::next_occurrence(*row.rule, row.scheduled, row.due, today, /*keep_count=*/false);
    if (next) {
      out.push_back(Badge{.kind = Badge::Kind::Repeats});
    } else {
      out.push_back(Badge{.kind = Badge::Kind::WontRepeat, .cause = next.error()});
    }
  }
  if (bucket == AgendaBucket::Done && row.done) {
    out.push_back(with_day(Badge::Kind::Done, day_label(*row.done, today)));
  } else if (bucket == AgendaBucket::Cancelled && row.cancelled) {
    out.push_back(with_day(Badge::Kind::Cancelled, day_label(*row.cancelled, today)));
  }
  if (row.estimate_min) {
    // 90 minutes become 1 hour and 30 minutes; 45 become 0 and 45.
    out.push_back(Badge{.kind = Badge::Kind::Estimate, .hours = *row.estimate_min / 60, .minutes = *row.estimate_min % 60});
  }
  switch (row.conflict) {
    case TaskConflict::None: break;
    case TaskConflict::CompletedAndCancelled: out.push_back(Badge{.kind = Badge::Kind::CompletedAndCancelled}); break;
    case TaskConflict::CompletionConflict: out.push_back(Badge{.kind = Badge::Kind::CompletionConflict}); break;
    case TaskConflict::CancellationConflict: out.push_back(Badge{.kind = Badge::Kind::CancellationConflict}); break;
  }
  return out;
}

Json day_label_json(const DayLabel& label) {
  Json out = Json::object();
  out["kind"] = day_label_name(label.kind);
  if (label.kind == DayLabel::Kind::Weekday) {
    // The range check keeps weekday 0 from indexing before the start of the array.
    out["weekday"] = label.weekday >= 1 && label.weekday <= 7 ? kWeekdays[label.weekday - 1] : "";
  } else if (label.kind == DayLabel::Kind::InDays || label.kind == DayLabel::Kind::DaysAgo) {
    out["days"] = label.days;
  }
  return out;
}

Json badge_json(const Badge& badge) {
  Json out = Json::object();
  out["kind"] = badge_name(badge.kind);
  switch (badge.kind) {
    case Badge::Kind::Overdue:
    case Badge::Kind::DueDaysAgo:
    case Badge::Kind::DueInDays: out["days"] = badge.days; break;
    case Badge::Kind::Starts:
    case Badge::Kind::Done:
    case Badge::Kind::Cancelled: out["day"] = day_label_json(badge.day); break;
    case Badge::Kind::WontRepeat: out["cause"] = dates::occurrence_refusal_name(badge.cause); break;
    case Badge::Kind::Estimate:
      out["hours"] = badge.hours;
      out["minutes"] = badge.minutes;
      break;
    // The remaining kinds say everything by their name and carry no further key.
    default: break;
  }
  return out;
}

Json badges_json(const std::vector<Badge>& badges) {
  Json out = Json::array();
  for (const Badge& badge : badges) out.push_back(badge_json(badge));
  return out;
}

}  // namespace tovel::tasks
