#include "features/tasks/agenda.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_map>

#include "components/editor/task.hpp"
#include "components/markdown/task_meta.hpp"
#include "features/tasks/task_list.hpp"

namespace tovel::tasks {

namespace {

using Json = nlohmann::ordered_json;
using derived::AgendaTaskKey;
using derived::IndexedTask;
using markdown::TaskState;

constexpr std::size_t kBucketCount = 6;

// A task in one note (the note's index and the task's seq), for the placement records and child counts.
using TaskKey = std::uint64_t;

TaskKey task_key(std::uint32_t page, std::uint32_t seq) { return (static_cast<std::uint64_t>(page) << 32) | seq; }

struct PlacementRecord {
  AgendaPlacement placement;
  bool open = false;
};

struct ChildCounts {
  std::uint32_t total = 0;
  std::uint32_t settled = 0;
};

struct PlacedRow {
  const AgendaTaskKey* task = nullptr;
  AgendaPlacement placement;
  std::optional<std::uint32_t> folded_under;
  TaskConflict conflict = TaskConflict::None;
  // The row's place in its bucket as two words, compared before the task's seq (`rank_of`).
  std::array<std::uint64_t, 2> rank{};
};

// One bucket while the tasks are placed: its counts, and its first rows kept in a heap whose top
// is the last of them, so the bucket never holds more rows than it shows.
struct BucketFill {
  std::vector<PlacedRow> first;
  std::size_t rows = 0;         // every row placed in the bucket, folded ones too
  std::uint32_t unfolded = 0;
  std::uint32_t conflicts = 0;
};

bool is_open(TaskState state) { return state == TaskState::Todo || state == TaskState::Now; }
bool is_settled(TaskState state) { return state == TaskState::Done || state == TaskState::Cancelled; }

TaskState next_state(TaskState state) {
  switch (state) {
    case TaskState::Todo: return TaskState::Now;
    case TaskState::Now: return TaskState::Done;
    default: return TaskState::Todo;
  }
}

TaskState toggled_state(TaskState state) { return is_open(state) ? TaskState::Done : TaskState::Todo; }

// The order within a bucket: the now class, then rows with a date before those without, dates
// ascending except done and cancelled (newest first), then the note (numbered in rel_path order),
// the group's seq and the task's own seq. The first five are packed into two words once per row,
// so the sort of a bucket of hundreds of thousands of rows compares integers.
std::array<std::uint64_t, 2> rank_of(const PlacedRow& row) {
  const AgendaPlacement& p = row.placement;
  std::uint64_t date_key = 0;
  if (p.sort_date) {
    date_key = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(p.sort_date->year + 32768)) << 16) |
               (static_cast<std::uint64_t>(p.sort_date->month) << 8) | p.sort_date->day;
    if (p.bucket == AgendaBucket::Done || p.bucket == AgendaBucket::Cancelled) date_key = 0xFFFFFFFFU - date_key;
  }
  const std::uint64_t undated = p.sort_date ? 0 : 1;
  return {(static_cast<std::uint64_t>(p.now_class) << 33) | (undated << 32) | date_key,
          (static_cast<std::uint64_t>(row.task->page) << 32) | p.group_seq};
}

bool compare_rows(const PlacedRow& a, const PlacedRow& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  return a.task->seq < b.task->seq;
}

std::string display_content(std::string_view content) {
  const auto meta = markdown::task_meta::read(content);
  if (!meta) return std::string(content);
  std::size_t head = meta->start;
  if (head > 0 && content[head - 1] == ' ') --head;
  return std::string(content.substr(0, head)) + std::string(content.substr(meta->content_end));
}

Json date_json(const std::optional<dates::CivilDate>& date) {
  return date ? Json(dates::format_iso_date(*date)) : Json(nullptr);
}

Json editable_dates_json(TaskState state, TaskConflict conflict) {
  Json out = Json::array({"scheduled", "due"});
  if (conflict != TaskConflict::None) return out;
  if (state == TaskState::Done) out.push_back("done");
  if (state == TaskState::Cancelled) out.push_back("cancelled");
  return out;
}

using ChildMap = std::unordered_map<TaskKey, ChildCounts>;

// One row of a bucket or day group, in the reply's key order; `t` is the whole row of `row.task`.
Json reply_row(const PlacedRow& row, const IndexedTask& t, AgendaBucket bucket,
               std::optional<derived::BlockContext> context, bool starts, const AgendaDay& day,
               const ChildMap& children) {
  const dates::CivilDate today = day.today;
  std::optional<dates::CivilDate> section_day;
  if (bucket == AgendaBucket::Upcoming) section_day = row.placement.day;
  if (bucket == AgendaBucket::Today) section_day = today;
  const BadgeSource source{t.scheduled, t.due, t.done, t.cancelled, t.rule, t.estimate_min, row.conflict};
  const auto counts = children.find(task_key(row.task->page, t.seq));

  Json item = Json::object();
  // Every key is set once, so the fields are appended without looking each key up first.
  Json::object_t& fields = item.get_ref<Json::object_t&>();
  fields.reserve(25);
  fields.emplace_back("rel_path", t.rel_path);
  fields.emplace_back("title", t.title);
  fields.emplace_back("seq", t.seq);
  fields.emplace_back("state", t.state.token());
  fields.emplace_back("next_state", next_state(t.state).token());
  fields.emplace_back("content", t.content);
  fields.emplace_back("display_content", display_content(t.content));
  fields.emplace_back("anchor_id", t.anchor_id ? Json(*t.anchor_id) : Json(nullptr));
  fields.emplace_back("context", context_json(context));
  fields.emplace_back("starts_section", starts);
  fields.emplace_back("page_hash", t.page_hash);
  fields.emplace_back("scheduled", date_json(t.scheduled));
  fields.emplace_back("due", date_json(t.due));
  fields.emplace_back("done", date_json(t.done));
  fields.emplace_back("cancelled", date_json(t.cancelled));
  fields.emplace_back("rule", t.rule ? Json(*t.rule) : Json(nullptr));
  fields.emplace_back("estimate_min", t.estimate_min ? Json(*t.estimate_min) : Json(nullptr));
  fields.emplace_back("badges_spec", badges_json(build_row_badges(source, bucket, section_day, today)));
  fields.emplace_back("badges_unheaded_spec", badges_json(build_row_badges(source, bucket, today, today)));
  // Skipping moves the task from the caller's calendar date, whatever the day start says.
  fields.emplace_back("skippable", editor::next_task_occurrence(t.content, day.local_date, /*keep_count=*/true).has_value());
  fields.emplace_back("toggled_state", toggled_state(t.state).token());
  fields.emplace_back("editable_dates", editable_dates_json(t.state, row.conflict));
  fields.emplace_back("folded_under", row.folded_under ? Json(*row.folded_under) : Json(nullptr));
  fields.emplace_back("child_total", counts == children.end() ? 0U : counts->second.total);
  fields.emplace_back("child_settled", counts == children.end() ? 0U : counts->second.settled);
  return item;
}

}  // namespace

AgendaDay agenda_day(const dates::TaskDayContext& context) {
  AgendaDay out;
  out.local_date = context.date;
  out.today = dates::task_day(context);
  // The day changes next at the day start: later today when it has not come yet, else tomorrow.
  const dates::CivilDate boundary = context.minute_of_day < context.day_start_minutes
                                        ? context.date
                                        : dates::civil_date_from_days(dates::days_from_civil_date(context.date) + 1);
  const std::int32_t offset = std::abs(context.offset_minutes);
  out.next_boundary =
      fmt::format("{}T{:02}:{:02}:00{}{:02}:{:02}", dates::format_iso_date(boundary), context.day_start_minutes / 60,
                  context.day_start_minutes % 60, context.offset_minutes >= 0 ? '+' : '-', offset / 60, offset % 60);
  return out;
}

namespace {

// Placing every task of a vault against one day and one set of settings: the horizon is found once,
// and each due date's warning start once, as a vault's tasks share a few hundred dates.
class Placer {
 public:
  Placer(const TasksConfig& config, dates::CivilDate today)
      : warning_days_(config.warning_days), today_(today), horizon_(dates::add_days(today, config.horizon_days)) {}

  AgendaPlacement place(const AgendaTaskKey& task) {
    AgendaPlacement p;
    p.group_seq = task.seq;
    if (task.state == TaskState::Done) {
      p.bucket = AgendaBucket::Done;
      p.sort_date = task.done;
      return p;
    }
    if (task.state == TaskState::Cancelled) {
      p.bucket = AgendaBucket::Cancelled;
      p.sort_date = task.cancelled;
      return p;
    }
    if (task.due && *task.due < today_) {
      p.bucket = AgendaBucket::Overdue;
      p.sort_date = task.due;
      return p;
    }
    std::optional<dates::CivilDate> start = task.scheduled;
    if (task.due) {
      const auto warning = warning_of(*task.due);
      if (warning && (!start || *warning < *start)) start = warning;
    }
    if (task.state == TaskState::Now) {
      p.bucket = AgendaBucket::Today;
      p.sort_date = task.due;
      return p;
    }
    if (!start) return p;  // undated
    if (*start <= today_) {
      p.bucket = AgendaBucket::Today;
      p.now_class = 1;
      p.sort_date = task.due;
      return p;
    }
    // A horizon past the last date of the calendar takes in every start.
    if (!horizon_ || *start <= *horizon_) {
      p.bucket = AgendaBucket::Upcoming;
      p.day = start;
      p.sort_date = start;
    }
    return p;
  }

 private:
  struct Slot {
    bool filled = false;
    dates::CivilDate due;
    std::optional<dates::CivilDate> warning;
  };

  std::optional<dates::CivilDate> warning_of(dates::CivilDate due) {
    // Month and day take 9 bits between them; the year moves a date to other slots.
    const std::size_t at = (static_cast<std::size_t>(static_cast<std::uint16_t>(due.year)) * 13 + due.month * 32U + due.day) %
                           slots_.size();
    Slot& slot = slots_[at];
    if (!slot.filled || slot.due != due) {
      slot = Slot{true, due, dates::add_days(due, -static_cast<std::int64_t>(warning_days_))};
    }
    return slot.warning;
  }

  std::uint32_t warning_days_;
  dates::CivilDate today_;
  std::optional<dates::CivilDate> horizon_;
  std::array<Slot, 512> slots_{};
};

}  // namespace

AgendaPlacement place_task(const AgendaTaskKey& task, const TasksConfig& config, dates::CivilDate today) {
  return Placer(config, today).place(task);
}

AgendaReads agenda_reads_of(sqlite::Connection& conn, const derived::AgendaKeys& keys) {
  AgendaReads reads;
  reads.contents = [&conn, &keys](std::span<const AgendaTaskKey* const> tasks) {
    return derived::read_task_contents(conn, keys, tasks);
  };
  reads.shown = [&conn, &keys](std::span<const AgendaTaskKey* const> shown) {
    return derived::read_agenda_shown(conn, keys, shown);
  };
  return reads;
}

Result<Json> agenda_reply(const derived::AgendaKeys& keys, const TasksConfig& config,
                          const dates::TaskDayContext& context, const AgendaReads& reads) {
  const auto& rows = keys.rows;
  const AgendaDay day = agenda_day(context);
  const dates::CivilDate today = day.today;

  // Only a task with two or more done or cancelled markers can be in conflict: just their texts are read.
  std::vector<TaskConflict> conflicts(rows.size(), TaskConflict::None);
  {
    std::vector<const AgendaTaskKey*> marked;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].close_marks) continue;
      marked.push_back(&rows[i]);
      at.push_back(i);
    }
    if (!marked.empty()) {
      auto texts = reads.contents(marked);
      if (!texts) return std::unexpected(std::move(texts.error()));
      for (std::size_t k = 0; k < at.size(); ++k) conflicts[at[k]] = detect_task_conflict((*texts)[k]);
    }
  }

  ChildMap children;
  for (const AgendaTaskKey& task : rows) {
    if (!task.enclosing_task) continue;
    ChildCounts& counts = children[task_key(task.page, *task.enclosing_task)];
    ++counts.total;
    if (is_settled(task.state)) ++counts.settled;
  }

  Placer placer(config, today);
  std::unordered_map<TaskKey, PlacementRecord> records;
  records.reserve(children.size());
  std::array<BucketFill, kBucketCount> buckets;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AgendaTaskKey& task = rows[i];
    PlacedRow placed{&task, {}, std::nullopt, conflicts[i]};
    const PlacementRecord* parent = nullptr;
    if (task.enclosing_task) {
      const auto it = records.find(task_key(task.page, *task.enclosing_task));
      if (it != records.end()) parent = &it->second;
    }
    if (parent != nullptr && parent->open && task.state != TaskState::Now && !task.scheduled && !task.due) {
      placed.placement = parent->placement;
      placed.folded_under = task.enclosing_task;
    } else {
      placed.placement = placer.place(task);
    }
    // Only a task some row is nested in is ever looked up.
    if (children.contains(task_key(task.page, task.seq))) {
      records[task_key(task.page, task.seq)] = PlacementRecord{placed.placement, is_open(task.state)};
    }
    placed.rank = rank_of(placed);
    BucketFill& fill = buckets[static_cast<std::size_t>(placed.placement.bucket)];
    ++fill.rows;
    if (!placed.folded_under) ++fill.unfolded;
    if (placed.conflict != TaskConflict::None) ++fill.conflicts;
    // No two rows compare equal (a note and seq name one task), so the rows kept are those a whole
    // sort would put first.
    if (fill.first.size() < kMaxRowsPerBucket) {
      fill.first.push_back(placed);
      std::ranges::push_heap(fill.first, compare_rows);
    } else if (compare_rows(placed, fill.first.front())) {
      std::ranges::pop_heap(fill.first, compare_rows);
      fill.first.back() = placed;
      std::ranges::push_heap(fill.first, compare_rows);
    }
  }

  // Only the rows shown are read whole, and only their notes' outline for the contexts.
  std::vector<const AgendaTaskKey*> shown_keys;
  for (BucketFill& fill : buckets) {
    std::ranges::sort_heap(fill.first, compare_rows);
    for (const PlacedRow& row : fill.first) shown_keys.push_back(row.task);
  }
  auto shown = reads.shown(shown_keys);
  if (!shown) return std::unexpected(std::move(shown.error()));
  const std::vector<IndexedTask>& shown_rows = shown->rows;
  const derived::ContextOutline& outline = shown->outline;

  Json bucket_list = Json::array();
  std::size_t next_shown = 0;  // the whole rows come bucket after bucket, in the order shown
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    const BucketFill& fill = buckets[b];
    const std::vector<PlacedRow>& placed = fill.first;
    const auto bucket = static_cast<AgendaBucket>(b);
    const std::uint32_t total = fill.unfolded;
    const std::uint32_t conflicts = fill.conflicts;
    const std::size_t kept = placed.size();

    Json bucket_rows = Json::array();
    Json days = Json::array();
    // The last unfolded row of the list being filled: the bucket's rows or the current day group's.
    struct Shown {
      const IndexedTask* task = nullptr;
      std::optional<derived::BlockContext> context;
    };
    Shown last_of_rows;
    Shown last_of_day;
    std::optional<dates::CivilDate> current_day;
    for (std::size_t i = 0; i < kept; ++i) {
      const PlacedRow& row = placed[i];
      const IndexedTask& t = shown_rows[next_shown++];
      const bool in_day = bucket == AgendaBucket::Upcoming && row.placement.day.has_value();
      if (in_day && current_day != row.placement.day) {
        current_day = row.placement.day;
        last_of_day = Shown{};
        Json group = Json::object();
        Json::object_t& fields = group.get_ref<Json::object_t&>();
        fields.reserve(3);
        fields.emplace_back("date", dates::format_iso_date(*current_day));
        fields.emplace_back("label_spec", day_label_json(day_label(*current_day, today)));
        fields.emplace_back("rows", Json::array());
        days.push_back(std::move(group));
      }
      auto task_context = derived::task_context(outline, t);
      Shown& previous = in_day ? last_of_day : last_of_rows;
      bool starts = false;
      if (!row.folded_under) {
        starts = previous.task == nullptr || previous.task->rel_path != t.rel_path ||
                 !same_context(previous.context, task_context);
        previous = Shown{&t, task_context};  // a copy: the row's item takes the context
      }

      Json item = reply_row(row, t, bucket, std::move(task_context), starts, day, children);
      if (in_day) {
        days.back()["rows"].push_back(std::move(item));
      } else {
        bucket_rows.push_back(std::move(item));
      }
    }

    // Room for every field first: growing an object copies its fields, the rows among them.
    Json out = Json::object();
    Json::object_t& fields = out.get_ref<Json::object_t&>();
    fields.reserve(6);
    fields.emplace_back("kind", agenda_bucket_name(bucket));
    fields.emplace_back("rows", std::move(bucket_rows));
    fields.emplace_back("days", std::move(days));
    fields.emplace_back("total", total);
    fields.emplace_back("truncated", kept < fill.rows);
    fields.emplace_back("conflict_count", conflicts);
    bucket_list.push_back(std::move(out));
  }

  Json day_json = Json::object();
  day_json["today"] = dates::format_iso_date(today);
  day_json["next_boundary"] = day.next_boundary;
  Json out = Json::object();
  out["day"] = std::move(day_json);
  out["buckets"] = std::move(bucket_list);
  return out;
}

}  // namespace tovel::tasks
