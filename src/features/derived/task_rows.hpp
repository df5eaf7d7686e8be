#pragma once
// The task blocks of a vault as the task list and the agenda read them from
// cache.db: every task block of every indexed note outside "templates/", with
// its state read. The agenda places every task by its key alone (state, dates,
// the task it is nested under, read from one index) and reads whole, with rule,
// estimate and text, only the rows it shows. The context a row stands in is
// looked up in the outline of just the notes of the rows a reply shows (a large
// vault holds far more tasks than a reply lists), read once those rows are known.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "components/dates/civil_date.hpp"
#include "components/markdown/model.hpp"
#include "features/derived/context.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

struct IndexedTask {
  std::string rel_path;
  std::string title;
  std::string page_hash;
  std::uint32_t seq = 0;
  std::int64_t depth = 0;
  markdown::TaskState state;
  std::string content;
  std::optional<std::string> anchor_id;
  // Read by the agenda only; a stored date that does not parse is absent.
  std::optional<dates::CivilDate> scheduled;
  std::optional<dates::CivilDate> due;
  std::optional<dates::CivilDate> done;
  std::optional<dates::CivilDate> cancelled;
  std::optional<std::string> rule;
  std::optional<std::uint32_t> estimate_min;  // only a stored value within 0..4294967295
  std::optional<std::uint32_t> enclosing_task;  // the seq of the nearest task block this one is nested in
};

struct TaskRows {
  std::vector<IndexedTask> rows;
  ContextOutline outline;  // of the notes of the rows shown (`read_row_outline`)
};

// The rows of the task list (no dates, no enclosing task). The first error fails the call.
Result<TaskRows> read_task_rows(sqlite::Connection& conn);

struct TaskStateCount {
  markdown::TaskState state;
  std::uint64_t count = 0;
};

// How many task rows of each state the task list holds (no row of a state: no entry).
Result<std::vector<TaskStateCount>> count_task_states(sqlite::Connection& conn);

// The first `limit` task list rows of one state, in (rel_path, seq) order.
Result<std::vector<IndexedTask>> read_task_rows_in_state(sqlite::Connection& conn, markdown::TaskState state,
                                                         std::size_t limit);

// What the agenda places a task by, read for every task of the vault; the texts are read only for
// the rows it shows (`read_agenda_shown`).
struct AgendaTaskKey {
  std::uint32_t page = 0;  // index into `AgendaKeys::pages`
  std::uint32_t seq = 0;
  std::int64_t depth = 0;
  markdown::TaskState state;
  // Two or more done or cancelled markers in the text: the task may be in conflict, which only its
  // text tells. Fewer never are.
  bool close_marks = false;
  std::optional<dates::CivilDate> scheduled;
  std::optional<dates::CivilDate> due;
  std::optional<dates::CivilDate> done;
  std::optional<dates::CivilDate> cancelled;
  std::optional<std::uint32_t> enclosing_task;
};

struct AgendaKeys {
  // The rel_paths of the notes outside "templates/", in rel_path order, so a lower index sorts first.
  std::vector<std::string> pages;
  std::vector<std::int64_t> page_ids;  // the id of each of those pages
  // Every task of those notes, each note's tasks together in seq order. Kept in blocks: a vault's
  // hundreds of thousands of keys are not copied over each time a growing array runs out of room.
  std::deque<AgendaTaskKey> rows;
};

// How the keys of a large vault are read: in `parts` ranges of page ids side by side once it
// lists `from_pages` notes or more (one part: one statement on the caller's connection).
struct KeyReadSplit {
  std::size_t parts = 1;
  std::size_t from_pages = 0;
  static KeyReadSplit for_this_machine();
};

Result<AgendaKeys> read_agenda_keys(sqlite::Connection& conn);
Result<AgendaKeys> read_agenda_keys(sqlite::Connection& conn, const KeyReadSplit& split);

// The texts of the given tasks (rows of `keys`), in their order; one statement for them all.
Result<std::vector<std::string>> read_task_contents(sqlite::Connection& conn, const AgendaKeys& keys,
                                                    std::span<const AgendaTaskKey* const> tasks);

// The whole rows of the given keys, in their order, with every task column and the enclosing task.
Result<std::vector<IndexedTask>> read_agenda_tasks(sqlite::Connection& conn, const AgendaKeys& keys,
                                                   std::span<const AgendaTaskKey* const> shown);

struct AgendaShown {
  std::vector<IndexedTask> rows;  // the whole rows of the keys shown, in their order
  ContextOutline outline;         // what `read_agenda_outline` gives for those rows
};

// The whole rows of the shown keys and the outline their contexts are found in, read together:
// a note with a nested row shown is walked once, up to its last row shown; of the other notes,
// only the headings before their rows shown and the rows themselves are read.
Result<AgendaShown> read_agenda_shown(sqlite::Connection& conn, const AgendaKeys& keys,
                                      std::span<const AgendaTaskKey* const> shown);

// The outline of the notes holding the shown rows, one statement for up to 500 notes.
Result<ContextOutline> read_row_outline(sqlite::Connection& conn, std::span<const IndexedTask* const> shown);

// The outline the contexts of the shown rows (rows of `keys`) are found in: of their notes, only
// the entries a context walk from them can reach, one statement for up to 500 notes.
Result<ContextOutline> read_agenda_outline(sqlite::Connection& conn, const AgendaKeys& keys,
                                           std::span<const IndexedTask* const> shown);

// The context the task stands in, its chain without the note's title.
std::optional<BlockContext> task_context(const ContextOutline& outline, const IndexedTask& task);

// The seq of the nearest task the block is nested in: list items that are no task are walked
// through, a heading or the top of the note ends the walk.
std::optional<std::uint32_t> enclosing_task_seq(const ContextOutline& outline, std::string_view rel_path,
                                                std::uint32_t seq, std::int64_t depth);

}  // namespace tovel::derived
