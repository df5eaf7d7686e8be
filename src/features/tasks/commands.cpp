/*
 * Turns front end calls into edits and reads of task lines, and binds each call to its name in the
 * command table. An editing command builds an edit context, resolves today's task day where the
 * edit needs one, and hands edit_task_line a callback that rewrites the one block. Once the edit
 * succeeds it asks for history retention and turns the result into JSON. The bulk commands run the
 * same single-line edit per row through run_bulk. The list and agenda commands read the derived
 * index, and the settings commands read or write the tasks settings through AppState.
 */
#include "features/tasks/commands.hpp"

#include <fmt/format.h>

#include <set>

#include "components/dates/task_day.hpp"
#include "features/derived/frame.hpp"
#include "features/derived/task_rows.hpp"
#include "features/files/commands/commands.hpp"
#include "features/session/commands.hpp"
#include "features/session/store.hpp"
#include "features/settings/modules.hpp"
#include "features/tasks/agenda.hpp"
#include "features/tasks/block_edits.hpp"
#include "features/tasks/date_change_rows.hpp"
#include "features/tasks/edit_path.hpp"
#include "features/tasks/rule_preview.hpp"
#include "features/tasks/schedule.hpp"
#include "features/tasks/task_list.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/error/serialized_error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {

namespace tasks {

// One row of a bulk state change.
struct TaskStateChange {
  // Carries the expected page hash next to the path and seq, so a row holds all that run_bulk
  // needs to address it.
  BulkRowAddress address;
  // The state the caller believes the line is in; it travels with the wanted state down to
  // set_block_task_state.
  markdown::TaskState from;
  markdown::TaskState to;
};

// Wraps the vector in a type of its own, so that ArgTraits can be specialised for this argument
// and the command table decodes the whole list in one go.
struct TaskStateChanges {
  std::vector<TaskStateChange> rows;
};

// The same wrapper for date rows; the row type and its decoding live with
// decode_task_date_changes.
struct TaskDateChanges {
  std::vector<TaskDateChangeRow> rows;
};

}  // namespace tasks

// Lets a command take a TaskState parameter directly. The bulk decoder below uses it too, so
// single and bulk calls accept the same tokens and word their errors alike.
template <>
struct ArgTraits<markdown::TaskState> {
  static constexpr std::string_view type_name = "task state";
  // Two failures are kept apart: a value that is not a string is a type error, while a string that
  // from_token turns down is named in the message, as in "unknown variant `later`".
  static std::expected<markdown::TaskState, std::string> decode(const Json& v) {
    if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "one of `todo`, `now`, `done`, `cancelled`"));
    if (auto state = markdown::TaskState::from_token(v.get_ref<const std::string&>())) return *state;
    return std::unexpected("unknown variant `" + v.get<std::string>() +
                           "`, expected one of `todo`, `now`, `done`, `cancelled`");
  }
};

template <>
struct ArgTraits<tasks::TaskStateChanges> {
  static constexpr std::string_view type_name = "value";
  // Decoding stops at the first bad row and returns only its error, so one malformed row refuses
  // the whole call before any note is edited. Fields are checked in the order rel_path, seq,
  // from_state, to_state, expected_page_hash: a row lacking both seq and to_state reports "missing
  // field `seq`". Keys other than these five are ignored.
  static std::expected<tasks::TaskStateChanges, std::string> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
    tasks::TaskStateChanges out;
    out.rows.reserve(v.size());
    for (const Json& item : v) {
      if (!item.is_object()) return std::unexpected(detail::invalid_type(item, "struct TaskStateChange"));
      // Hands back a pointer into the item rather than a copy, hence the double dereference at
      // each use: one for the expected, one for the pointer. The pointer holds only as long as the
      // JSON argument does.
      auto field = [&](std::string_view key) -> std::expected<const Json*, std::string> {
        const auto it = item.find(std::string(key));
        if (it == item.end()) return std::unexpected("missing field `" + std::string(key) + "`");
        return &*it;
      };
      tasks::TaskStateChange row;
      auto rel = field("rel_path");
      if (!rel) return std::unexpected(rel.error());
      auto rel_text = ArgTraits<std::string>::decode(**rel);
      if (!rel_text) return std::unexpected(rel_text.error());
      auto seq = field("seq");
      if (!seq) return std::unexpected(seq.error());
      auto seq_value = ArgTraits<std::uint32_t>::decode(**seq);
      if (!seq_value) return std::unexpected(seq_value.error());
      auto from = field("from_state");
      if (!from) return std::unexpected(from.error());
      auto from_state = ArgTraits<markdown::TaskState>::decode(**from);
      if (!from_state) return std::unexpected(from_state.error());
      auto to = field("to_state");
      if (!to) return std::unexpected(to.error());
      auto to_state = ArgTraits<markdown::TaskState>::decode(**to);
      if (!to_state) return std::unexpected(to_state.error());
      auto hash = field("expected_page_hash");
      if (!hash) return std::unexpected(hash.error());
      auto hash_text = ArgTraits<std::string>::decode(**hash);
      if (!hash_text) return std::unexpected(hash_text.error());
      // The inner braces fill the BulkRowAddress in the order path, seq, hash. The strings are
      // moved only here, after every field of the row has decoded.
      out.rows.push_back({{std::move(*rel_text), *seq_value, std::move(*hash_text)}, *from_state, *to_state});
    }
    return out;
  }
};

template <>
struct ArgTraits<tasks::TaskDateChanges> {
  static constexpr std::string_view type_name = "value";
  // The rows come from a plain function outside the command table; this only wraps them and passes
  // its message on unchanged.
  static std::expected<tasks::TaskDateChanges, std::string> decode(const Json& v) {
    auto rows = tasks::decode_task_date_changes(v);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return tasks::TaskDateChanges{std::move(*rows)};
  }
};

namespace tasks {

namespace {

// Prefers a clock registered in the app state and falls back to the system clock. The result is a
// reference, so the caller owns `hold` and must keep it alive as long as the clock is used: it is
// what keeps a registered clock from being destroyed meanwhile.
const Clock& clock_of(AppHandle& app, std::shared_ptr<Clock>& hold) {
  hold = app.states().get<Clock>();
  return hold ? *hold : system_clock();
}

// Builds what edit_task_line needs from the app's file services; the second member is left at its
// default. A command that gets an error here returns it before touching a note.
Result<TaskEditContext> edit_context(AppHandle& app) {
  auto files = files::files_context(app);
  if (!files) return std::unexpected(std::move(files.error()));
  return TaskEditContext{std::move(*files), {}};
}

// The service is optional, so an empty callback is skipped. Commands call this only after the edit
// has succeeded; they do not look at whether the text really changed.
void request_retention(const TaskEditContext& ctx, std::string_view vault_id) {
  if (ctx.files.services.schedule_history_retention) ctx.files.services.schedule_history_retention(vault_id);
}

// The reply shape shared by the single-line commands. The advanced_from key is present in every
// reply, null when the edit replaced no text by an advance, so the front end can read it without
// testing for the key.
Json outcome_json(const TaskLineEdit& edit) {
  Json out{{"content", edit.content}, {"content_hash", edit.content_hash}, {"advanced_from", nullptr}};
  if (edit.advanced_from) out["advanced_from"] = *edit.advanced_from;
  return out;
}

// Keeps two kinds of unapplied rows apart: stale ones are only addressed by path and seq, failed
// ones also carry their error as a serialised spec in reason_spec. A bulk call can therefore
// succeed as a whole while some of its rows did not.
Json bulk_json(const BulkTaskOutcome& outcome) {
  Json stale = Json::array();
  for (const auto& [rel_path, seq] : outcome.stale) stale.push_back(Json{{"rel_path", rel_path}, {"seq", seq}});
  Json failed = Json::array();
  for (const FailedRow& row : outcome.failed) {
    failed.push_back(
        Json{{"rel_path", row.rel_path}, {"seq", row.seq}, {"reason_spec", row.error.to_spec().serialize_value()}});
  }
  return Json{{"changed", outcome.changed}, {"stale", std::move(stale)}, {"failed", std::move(failed)}};
}

// Shared by the single and the bulk command, so both follow the same rules. The task day comes in
// as a parameter instead of being read here, which lets a bulk call use one day for all its rows.
Result<TaskLineEdit> apply_task_state_change(const TaskEditContext& ctx, std::string_view vault_id,
                                             std::string_view rel_path, std::uint32_t seq, markdown::TaskState from,
                                             markdown::TaskState to, std::string_view expected_hash,
                                             dates::CivilDate today) {
  // The callback borrows its captures by reference, and the address it builds is a view of
  // rel_path, used for messages; the caller's strings must outlive the edit.
  return edit_task_line(ctx, vault_id, rel_path, seq, expected_hash, [&](markdown::Block block) {
    return set_block_task_state(std::move(block), {rel_path, seq}, from, to, today);
  });
}

// The day is resolved before the edit starts, so a failure to work it out leaves the note
// untouched.
Result<Json> cmd_set_task_state(std::string vault_id, std::string rel_path, std::uint32_t seq,
                                markdown::TaskState from_state, markdown::TaskState to_state,
                                std::string expected_page_hash, std::int32_t utc_offset_minutes, AppHandle& app) {
  auto ctx = edit_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  // Declared in the command's own scope so that the clock outlives the call that reads it.
  std::shared_ptr<Clock> hold;
  auto today = current_task_day(*ctx->files.state, clock_of(app, hold), utc_offset_minutes);
  if (!today) return std::unexpected(std::move(today.error()));
  auto edit = apply_task_state_change(*ctx, vault_id, rel_path, seq, from_state, to_state, expected_page_hash, *today);
  if (!edit) return std::unexpected(std::move(edit.error()));
  request_retention(*ctx, vault_id);
  return outcome_json(*edit);
}

// Runs one state edit per row. An error from run_bulk itself fails the command, while stale and
// failed rows are reported inside a successful reply.
Result<Json> cmd_set_task_states_bulk(std::string vault_id, TaskStateChanges changes, std::int32_t utc_offset_minutes,
                                      AppHandle& app) {
  auto ctx = edit_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  std::shared_ptr<Clock> hold;
  // One date for the whole call, so rows processed across midnight agree.
  auto today = current_task_day(*ctx->files.state, clock_of(app, hold), utc_offset_minutes);
  if (!today) return std::unexpected(std::move(today.error()));
  std::vector<BulkRowAddress> rows;
  rows.reserve(changes.rows.size());
  // Copies the addresses in request order, one per change, so index i means the same row in `rows`
  // and in `changes.rows`. Filtering or sorting either list would apply a change to the wrong
  // line.
  for (const auto& change : changes.rows) rows.push_back(change.address);
  auto outcome = run_bulk(rows, [&](std::size_t i, const std::string& hash) {
    const TaskStateChange& change = changes.rows[i];
    // The hash is the one run_bulk passes in, not the one stored in the row's address: an earlier
    // row may have rewritten the same note and so changed its hash.
    return apply_task_state_change(*ctx, vault_id, change.address.rel_path, change.address.seq, change.from,
                                   change.to, hash, *today);
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  request_retention(*ctx, vault_id);
  return bulk_json(*outcome);
}

// Undoes an advance: the caller sends back the earlier text as `content`, with the state the line
// has now and the one to return to. No task day is needed, since the text is given and not
// computed.
Result<Json> cmd_restore_task_advance(std::string vault_id, std::string rel_path, std::uint32_t seq,
                                      markdown::TaskState from_state, markdown::TaskState to_state, std::string content,
                                      std::string expected_page_hash, AppHandle& app) {
  auto ctx = edit_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto edit = edit_task_line(*ctx, vault_id, rel_path, seq, expected_page_hash, [&](markdown::Block block) {
    return restore_advanced_block(std::move(block), {rel_path, seq}, from_state, to_state, content);
  });
  if (!edit) return std::unexpected(std::move(edit.error()));
  request_retention(*ctx, vault_id);
  // Clears the field so that the reply to a restore has null there and does not offer a further
  // advance to undo.
  edit->advanced_from.reset();
  return outcome_json(*edit);
}

// Only the row read runs inside the index query; grouping and building the JSON work on the
// returned rows after it.
Result<Json> cmd_vault_tasks(std::string vault_id, AppHandle& app) {
  auto rows = derived::query_index<TaskListRows>(
      app, vault_id, [](sqlite::Connection& conn) { return read_task_list_rows(conn); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return task_groups_json(group_task_rows(std::move(*rows)));
}

// Places every task relative to the current task day and returns the finished agenda. AppState is
// fetched by hand here because the settings are needed before the index query opens.
Result<Json> cmd_vault_agenda(std::string vault_id, std::int32_t utc_offset_minutes, AppHandle& app) {
  auto state = app.states().get<AppState>();
  if (!state) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "AppState is not registered")));
  }
  // The settings are read first: a `tasks` section that does not read fails before the vault is looked at.
  auto config = read_task_schedule_config(*state);
  if (!config) return std::unexpected(std::move(config.error()));
  // The rows shown are read whole, and their contexts, once every task is placed, so the reply is
  // put together under the same lock as its keys.
  return derived::query_index<Json>(app, vault_id, [&](sqlite::Connection& conn) -> Result<Json> {
    // The keys come first, as both the placing of tasks and the later reads of full rows start
    // from them.
    auto keys = derived::read_agenda_keys(conn);
    if (!keys) return std::unexpected(std::move(keys.error()));
    std::shared_ptr<Clock> hold;
    const auto now = static_cast<std::int64_t>(unix_now_secs(clock_of(app, hold)));
    // The task day is derived from the current time in seconds, the caller's UTC offset and the
    // configured day start. The reads are bound to this connection, so the reply has to be
    // complete before the callback returns.
    return agenda_reply(*keys, *config, dates::task_day_context(now, utc_offset_minutes, config->day_starts),
                        agenda_reads_of(conn, *keys));
  });
}

// Writes an absent text as an explicit null, so the key it is stored under stays in the reply.
Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The date counterpart of apply_task_state_change, again shared by the single and the bulk
// command. It takes no day, as each date arrives as text from the caller.
Result<TaskLineEdit> apply_task_date_change(const TaskEditContext& ctx, std::string_view vault_id,
                                            std::string_view rel_path, std::uint32_t seq, const TaskDateChange& change,
                                            std::string_view expected_hash) {
  return edit_task_line(ctx, vault_id, rel_path, seq, expected_hash, [&](markdown::Block block) {
    return set_block_task_dates(std::move(block), {rel_path, seq}, change);
  });
}

// Takes all four dates twice, as shown and as wanted, even when only one of them is to change.
Result<Json> cmd_set_task_dates(std::string vault_id, std::string rel_path, std::uint32_t seq,
                                std::optional<std::string> from_scheduled, std::optional<std::string> from_due,
                                std::optional<std::string> from_done, std::optional<std::string> from_cancelled,
                                std::optional<std::string> to_scheduled, std::optional<std::string> to_due,
                                std::optional<std::string> to_done, std::optional<std::string> to_cancelled,
                                std::string expected_page_hash, AppHandle& app) {
  auto ctx = edit_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  // Filled by position in the order scheduled, due, done, cancelled. All members have the same
  // type, so two swapped arguments would still compile and write one date into another's field.
  const TaskDateChange change{
      {std::move(from_scheduled), std::move(from_due), std::move(from_done), std::move(from_cancelled)},
      {std::move(to_scheduled), std::move(to_due), std::move(to_done), std::move(to_cancelled)}};
  auto edit = apply_task_date_change(*ctx, vault_id, rel_path, seq, change, expected_page_hash);
  if (!edit) return std::unexpected(std::move(edit.error()));
  request_retention(*ctx, vault_id);
  // A date change is not an advance, so its reply has null for advanced_from.
  edit->advanced_from.reset();
  return outcome_json(*edit);
}

// Works like the bulk state change, and in addition returns under "prior" the dates that each
// rewritten line had before.
Result<Json> cmd_set_task_dates_bulk(std::string vault_id, TaskDateChanges changes, AppHandle& app) {
  auto ctx = edit_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  std::vector<BulkRowAddress> rows;
  rows.reserve(changes.rows.size());
  for (const auto& row : changes.rows) rows.push_back(row.address);
  // What each rewritten line carried before its row, for the front end's undo; in request order.
  Json prior = Json::array();
  auto outcome = run_bulk(rows, [&](std::size_t i, const std::string& hash) {
    const TaskDateChangeRow& row = changes.rows[i];
    auto edit = apply_task_date_change(*ctx, vault_id, row.address.rel_path, row.address.seq, row.change, hash);
    // A row that failed or left its line unchanged adds nothing, so "prior" can be shorter than
    // the request: with three rows of which the second changes nothing, it holds the first and the
    // third. Each entry therefore carries its own path and seq.
    if (edit && edit->changed) {
      // Without recorded prior dates all four are written as null. The page_hash below is the hash
      // after this row's edit, not the one before it.
      const TaskDates before = edit->prior_dates.value_or(TaskDates{});
      prior.push_back(Json{{"rel_path", row.address.rel_path},
                           {"seq", row.address.seq},
                           {"scheduled", optional_text_json(before.scheduled)},
                           {"due", optional_text_json(before.due)},
                           {"done", optional_text_json(before.done)},
                           {"cancelled", optional_text_json(before.cancelled)},
                           {"page_hash", edit->content_hash}});
    }
    return edit;
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  request_retention(*ctx, vault_id);
  Json out = bulk_json(*outcome);
  out["prior"] = std::move(prior);
  return out;
}

// Writes a rule on a line. Only to_rule is checked up front; from_rule is what the list showed,
// absent when it showed none, and goes to apply_rule_change as it is.
Result<Json> cmd_set_task_rule(std::string vault_id, std::string rel_path, std::uint32_t seq,
                               std::optional<std::string> from_rule, std::string to_rule,
                               std::string expected_page_hash, AppHandle& app) {
  // Refused before the note is read: the text could not stand in the field run.
  if (!is_rule_field_value(to_rule)) {
    return std::unexpected(
        AppError::invalid_path(fmt::format("`{}` is not a rule the metadata run can carry", to_rule)));
  }
  auto ctx = edit_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto edit = edit_task_line(*ctx, vault_id, rel_path, seq, expected_page_hash, [&](markdown::Block block) {
    return apply_rule_change(std::move(block), {rel_path, seq}, from_rule, to_rule);
  });
  if (!edit) return std::unexpected(std::move(edit.error()));
  request_retention(*ctx, vault_id);
  return outcome_json(*edit);
}

// Has no wanted value to check, so it goes straight to the edit; clear_rule_on_block removes all
// rule fields of the line, not just the first.
Result<Json> cmd_clear_task_rule(std::string vault_id, std::string rel_path, std::uint32_t seq,
                                 std::optional<std::string> from_rule, std::string expected_page_hash,
                                 AppHandle& app) {
  auto ctx = edit_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto edit = edit_task_line(*ctx, vault_id, rel_path, seq, expected_page_hash, [&](markdown::Block block) {
    return clear_rule_on_block(std::move(block), {rel_path, seq}, from_rule);
  });
  if (!edit) return std::unexpected(std::move(edit.error()));
  request_retention(*ctx, vault_id);
  return outcome_json(*edit);
}

// Needs the task day because the next occurrence has to lie after today. There is no target state:
// a skip moves the task without completing it.
Result<Json> cmd_skip_task_occurrence(std::string vault_id, std::string rel_path, std::uint32_t seq,
                                      markdown::TaskState from_state, std::string expected_page_hash,
                                      std::int32_t utc_offset_minutes, AppHandle& app) {
  auto ctx = edit_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  std::shared_ptr<Clock> hold;
  auto today = current_task_day(*ctx->files.state, clock_of(app, hold), utc_offset_minutes);
  if (!today) return std::unexpected(std::move(today.error()));
  auto edit = edit_task_line(*ctx, vault_id, rel_path, seq, expected_page_hash, [&](markdown::Block block) {
    return skip_on_block(std::move(block), {rel_path, seq}, from_state, *today);
  });
  if (!edit) return std::unexpected(std::move(edit.error()));
  request_retention(*ctx, vault_id);
  // Keeps advanced_from as the edit set it, unlike the restore commands, which clear it.
  return outcome_json(*edit);
}

// The undo of a skip. It takes a single state, as restore_block_text puts back the text and leaves
// the state alone.
Result<Json> cmd_restore_task_skip(std::string vault_id, std::string rel_path, std::uint32_t seq,
                                   markdown::TaskState from_state, std::string content,
                                   std::string expected_page_hash, AppHandle& app) {
  auto ctx = edit_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto edit = edit_task_line(*ctx, vault_id, rel_path, seq, expected_page_hash, [&](markdown::Block block) {
    return restore_block_text(std::move(block), {rel_path, seq}, from_state, content);
  });
  if (!edit) return std::unexpected(std::move(edit.error()));
  request_retention(*ctx, vault_id);
  edit->advanced_from.reset();
  return outcome_json(*edit);
}

// Works on the given texts alone: no vault, note or edit context is involved, so it can answer for
// a rule that has not been saved. The day goes through current_task_day as in the edits, so both
// count from the same today.
Result<Json> cmd_task_rule_preview(std::string rule, std::optional<std::string> scheduled,
                                   std::optional<std::string> due, std::int32_t utc_offset_minutes, AppHandle& app) {
  auto state = app.states().get<AppState>();
  if (!state) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "AppState is not registered")));
  }
  std::shared_ptr<Clock> hold;
  auto today = current_task_day(*state, clock_of(app, hold), utc_offset_minutes);
  if (!today) return std::unexpected(std::move(today.error()));
  return rule_preview_json(preview_rule(rule, scheduled, due, *today));
}

// Reads the same config as the agenda, so the values shown are those the agenda works with. A
// section that cannot be read is returned as an error, not replaced by defaults.
Result<Json> cmd_get_task_schedule(AppState& state) {
  auto config = read_task_schedule_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  return Json{{"warning_days", config->warning_days},
              {"horizon_days", config->horizon_days},
              {"day_starts", config->day_starts}};
}

// The strip flag belongs to the tasks section but not to the schedule config, hence the separate
// read.
Result<bool> cmd_get_journal_strip_shown(AppState& state) {
  auto section = read_tasks_section(state);
  if (!section) return std::unexpected(std::move(section.error()));
  return section->journal_strip;
}

Result<void> cmd_set_journal_strip_shown(bool shown, AppState& state) { return set_journal_strip_shown(state, shown); }
Result<void> cmd_set_warning_days(std::uint32_t days, AppState& state) { return set_warning_days(state, days); }
Result<void> cmd_set_horizon_days(std::uint32_t days, AppState& state) { return set_horizon_days(state, days); }

// A new day start moves when task reminders fall due: the active vault's notifications are planned anew.
void replan_notifications(AppHandle& app, AppState& state) {
  // Planning anew is done only where it can be: without a session store, an active vault or a
  // registered callback this returns quietly. It reports no error, so the caller cannot fail
  // because of it.
  auto store = app.states().get<WorkspaceSessionStore>();
  if (!store) return;
  const session::WorkspaceSession saved = session::read_workspace_session(*store, modules_config_or_default(state));
  if (!saved.active_vault_id) return;
  auto services = app.states().get<files::NoteServices>();
  if (services && services->reconcile_notifications_after_change) {
    services->reconcile_notifications_after_change(*saved.active_vault_id);
  }
}

Result<void> cmd_set_day_starts(std::string day_starts, AppState& state, AppHandle& app) {
  // The setting is stored first. If that fails, the error goes back and the notifications stay as
  // planned; replanning before the store would still work from the old day start.
  if (auto r = set_day_starts(state, day_starts); !r) return r;
  replan_notifications(app, state);
  return {};
}

}  // namespace

}  // namespace tasks

// Binds each name to its function. The argument names stand in the order of the function's
// parameters: "warningDays" feeds `days`. Swapping two of the same type, such as "fromDue" and
// "toDue", would compile and mix up their values. These names are camelCase, while the keys inside
// a bulk row are snake_case.
void register_task_commands(CommandTable& table) {
  using namespace tasks;
  constexpr auto kInPlace = CommandRun::InPlace;
  // Used for the commands that read or edit a vault, and for the rule preview; the settings
  // commands run in place.
  constexpr auto kBlocking = CommandRun::SpawnedBlocking;
  table.add("set_task_state", kBlocking,
            {"vaultId", "relPath", "seq", "fromState", "toState", "expectedPageHash", "utcOffsetMinutes", "app"},
            &cmd_set_task_state);
  table.add("restore_task_advance", kBlocking,
            {"vaultId", "relPath", "seq", "fromState", "toState", "content", "expectedPageHash", "app"},
            &cmd_restore_task_advance);
  table.add("set_task_states_bulk", kBlocking, {"vaultId", "changes", "utcOffsetMinutes", "app"},
            &cmd_set_task_states_bulk);
  table.add("set_task_dates", kBlocking,
            {"vaultId", "relPath", "seq", "fromScheduled", "fromDue", "fromDone", "fromCancelled", "toScheduled",
             "toDue", "toDone", "toCancelled", "expectedPageHash", "app"},
            &cmd_set_task_dates);
  table.add("set_task_dates_bulk", kBlocking, {"vaultId", "changes", "app"}, &cmd_set_task_dates_bulk);
  table.add("set_task_rule", kBlocking, {"vaultId", "relPath", "seq", "fromRule", "toRule", "expectedPageHash", "app"},
            &cmd_set_task_rule);
  table.add("clear_task_rule", kBlocking, {"vaultId", "relPath", "seq", "fromRule", "expectedPageHash", "app"},
            &cmd_clear_task_rule);
  table.add("skip_task_occurrence", kBlocking,
            {"vaultId", "relPath", "seq", "fromState", "expectedPageHash", "utcOffsetMinutes", "app"},
            &cmd_skip_task_occurrence);
  table.add("restore_task_skip", kBlocking,
            {"vaultId", "relPath", "seq", "fromState", "content", "expectedPageHash", "app"}, &cmd_restore_task_skip);
  table.add("task_rule_preview", kBlocking, {"rule", "scheduled", "due", "utcOffsetMinutes", "app"},
            &cmd_task_rule_preview);
  table.add("vault_tasks", kBlocking, {"vaultId", "app"}, &cmd_vault_tasks);
  table.add("vault_agenda", kBlocking, {"vaultId", "utcOffsetMinutes", "app"}, &cmd_vault_agenda);
  table.add("get_task_schedule", kInPlace, {"state"}, &cmd_get_task_schedule);
  table.add("get_journal_strip_shown", kInPlace, {"state"}, &cmd_get_journal_strip_shown);
  table.add("set_journal_strip_shown", kInPlace, {"shown", "state"}, &cmd_set_journal_strip_shown);
  table.add("set_warning_days", kInPlace, {"warningDays", "state"}, &cmd_set_warning_days);
  table.add("set_horizon_days", kInPlace, {"horizonDays", "state"}, &cmd_set_horizon_days);
  table.add("set_day_starts", kInPlace, {"dayStarts", "state", "app"}, &cmd_set_day_starts);
}

}  // namespace tovel
