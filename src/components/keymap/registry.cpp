/*
 * Holds the command list and the key binding table as constant data, with lookups over both. The
 * binding rows are put together on first use from two sources: row_texts gives each row's command
 * and chords, and kRowRuns gives the remaining properties by 1-based position, so the two must be
 * changed together. Commands and rows are tied only by the id string; a command may have no row
 * and a row may have no command. Each big table is built once in a function-local static and then
 * stays unchanged, so the pointers and spans handed out keep referring to the same entries.
 */
#include "components/keymap/registry.hpp"

#include <array>
#include <string_view>

namespace tovel::keymap {

namespace {

// clang-format off
const std::vector<KeymapCommand>& commands() {
  using enum KeymapSurface;
  using G = KeymapGroup;
  // Each entry gives the id, title, icon name, a list of words, the surfaces, the aliases and the
  // group. The using enum above lets the surfaces stand as bare Slash, Accessory and Palette. An
  // empty surface list, as for "slash.open" or "files.rename", keeps the command in the registry
  // without placing it on a surface. Binding rows and lookups match the id letter for letter, so
  // renaming one here means renaming it in row_texts too; an alias, as "app.search" is for
  // "app.palette", keeps another name working in lookup_command.
  static const std::vector<KeymapCommand> table = {
      {"heading.1", "Heading 1", "h1", {"h1", "heading1", "heading", "title"}, {Slash, Palette}, {}, G::Blocks},
      {"heading.2", "Heading 2", "h2", {"h2", "heading2", "heading", "title"}, {Slash, Palette}, {}, G::Blocks},
      {"heading.3", "Heading 3", "h3", {"h3", "heading3", "heading", "title"}, {Slash, Palette}, {}, G::Blocks},
      {"turn.task", "Turn into task", "list-check", {"task", "todo", "checkbox"}, {Slash, Palette}, {}, G::Blocks},
      {"turn.bullet", "Turn into bullet", "list", {"bullet", "list", "paragraph", "text"}, {Slash, Palette}, {}, G::Blocks},
      {"turn.code", "Turn into code block", "code", {"code", "codeblock", "fence", "snippet"}, {Slash, Palette}, {}, G::Blocks},
      {"turn.quote", "Turn into quote", "blockquote", {"quote", "blockquote", "citation"}, {Slash, Palette}, {}, G::Blocks},
      {"turn.ordered", "Turn into numbered item", "list-numbers", {"numbered", "ordered", "number", "list"}, {Slash, Palette}, {}, G::Blocks},
      {"turn.paragraph", "Turn into paragraph", "pilcrow", {"paragraph", "text", "plain"}, {Slash, Palette}, {}, G::Blocks},
      {"turn.callout", "Turn into callout…", "info-square-rounded", {"callout", "admonition", "note", "tip", "warning"}, {Slash, Palette}, {}, G::Blocks},
      {"turn.maths", "Turn into maths block", "math-function", {"maths", "math", "equation", "latex", "tex", "formula"}, {Slash, Palette}, {}, G::Blocks},
      {"task.todo", "To do", "circle-dashed", {"todo", "task", "state"}, {Slash, Palette}, {}, G::Tasks},
      {"task.now", "Now", "progress", {"now", "task", "state"}, {Slash, Palette}, {}, G::Tasks},
      {"task.done", "Done", "circle-check", {"done", "task", "state"}, {Slash, Palette}, {}, G::Tasks},
      {"task.cancelled", "Cancelled", "circle-x", {"cancel", "cancelled", "task", "state"}, {Slash, Palette}, {}, G::Tasks},
      {"task.scheduled", "Schedule for…", "calendar-clock", {"scheduled", "schedule", "start", "defer", "date", "when"}, {Slash, Accessory, Palette}, {}, G::Tasks},
      {"task.due", "Set a due date…", "calendar-due", {"due", "deadline", "date", "by"}, {Slash, Palette}, {}, G::Tasks},
      {"task.skip", "Skip this occurrence", "calendar-repeat", {"skip", "occurrence", "repeat", "recurring", "next", "miss"}, {Slash, Palette}, {}, G::Tasks},
      {"task.rule", "Repeat…", "repeat", {"repeat", "recur", "recurring", "rule", "every", "weekly", "monthly"}, {Slash, Palette}, {}, G::Tasks},
      {"day.today", "Today", "calendar", {"today", "date", "day", "journal"}, {Slash, Palette}, {}, G::Dates},
      {"day.tomorrow", "Tomorrow", "calendar-plus", {"tomorrow", "date", "day", "journal"}, {Slash, Palette}, {}, G::Dates},
      {"day.yesterday", "Yesterday", "calendar-event", {"yesterday", "date", "day", "journal"}, {Slash, Palette}, {}, G::Dates},
      {"tag.insert", "Tag", "hash", {"tag", "label"}, {Slash, Palette}, {}, G::Insert},
      {"day.pick", "Pick a date…", "calendar-search", {"date", "pick", "calendar", "day"}, {Slash, Palette}, {}, G::Dates},
      {"block.outdent", "Outdent", "indent-decrease", {}, {Accessory, Palette}, {}, G::Structure},
      {"block.indent", "Indent", "indent-increase", {}, {Accessory, Palette}, {}, G::Structure},
      {"block.moveUp", "Move up", "arrow-up", {}, {Accessory, Palette}, {}, G::Structure},
      {"block.moveDown", "Move down", "arrow-down", {}, {Accessory, Palette}, {}, G::Structure},
      {"block.fold", "Fold", "chevron-right", {"fold", "collapse", "hide", "section"}, {Palette}, {}, G::Structure},
      {"block.unfold", "Unfold", "chevron-down", {"unfold", "expand", "show", "section"}, {Palette}, {}, G::Structure},
      {"block.foldAll", "Fold all", "list-tree", {"fold", "collapse", "outline", "sections"}, {Palette}, {}, G::Structure},
      {"block.unfoldAll", "Unfold all", "chevrons-down", {"unfold", "expand", "show", "outline"}, {Palette}, {}, G::Structure},
      {"history.undo", "Undo", "arrow-back-up", {}, {Accessory, Palette}, {}, G::History},
      {"history.redo", "Redo", "arrow-forward-up", {}, {Accessory, Palette}, {}, G::History},
      {"bar.newListItem", "New list item", "list", {}, {Accessory}, {}, G::Blocks},
      {"bar.newTaskItem", "New task item", "list-check", {}, {Accessory}, {}, G::Blocks},
      {"task.cycle", "Cycle task state", "progress-check", {}, {Accessory, Palette}, {}, G::Tasks},
      {"image.add", "Add image", "photo", {"image", "picture", "photo", "img"}, {Slash, Accessory, Palette}, {}, G::Insert},
      {"insert.table", "Insert table", "table", {"table", "grid", "columns", "rows"}, {Slash, Palette}, {}, G::Insert},
      {"insert.divider", "Insert divider", "separator-horizontal", {"divider", "rule", "separator", "line", "hr"}, {Slash, Palette}, {}, G::Insert},
      {"image.pasteToggleOptimize", "Paste image with the other optimisation setting", "photo-cog", {"paste", "image", "optimise", "optimize", "compress", "original", "quality"}, {Palette}, {}, G::Insert},
      {"paste.plainText", "Paste as plain text", "clipboard-text", {"paste", "plain", "text", "unformatted", "raw", "literal"}, {Palette}, {}, G::Insert},
      {"keyboard.dismiss", "Dismiss keyboard", "keyboard-off", {}, {Accessory}, {}, G::Application},
      {"inline.bold", "Bold", "bold", {"bold", "strong"}, {Palette}, {}, G::Formatting},
      {"inline.italic", "Italic", "italic", {"italic", "emphasis"}, {Palette}, {}, G::Formatting},
      {"inline.code", "Inline code", "code", {"code", "monospace"}, {Palette}, {}, G::Formatting},
      {"inline.link", "Insert link", "link", {"link", "url", "hyperlink", "href"}, {Palette}, {}, G::Formatting},
      {"editor.focusFormattingBar", "Move to the formatting bar", "layout-bottombar", {"formatting", "toolbar", "bar", "focus", "keyboard"}, {Palette}, {}, G::Formatting},
      {"slash.open", "Open the command menu", "slash", {"slash", "menu", "commands"}, {}, {}, G::Application},
      {"app.palette", "Search and run a command", "search", {"search", "find", "palette", "command", "switch", "spotlight"}, {}, {"app.search"}, G::Application},
      {"voice.record", "Record a voice note", "microphone", {"voice", "record", "audio", "note"}, {Slash, Palette}, {}, G::Insert},
      {"voice.playPause", "Play or pause the audio", "player-pause", {"voice", "audio", "play", "pause", "listen", "recording"}, {Palette}, {}, G::Insert},
      {"voice.seekBack", "Skip back 10 seconds", "rewind-backward-10", {"voice", "audio", "back", "rewind", "skip", "recording"}, {Palette}, {}, G::Insert},
      {"app.settings", "Open settings", "settings", {"settings", "preferences", "options", "config"}, {Palette}, {}, G::Application},
      {"app.diagnostics", "Show developer diagnostics", "bug", {"developer", "diagnostics", "trace", "debug", "troubleshooting"}, {Palette}, {}, G::Application},
      {"app.toggleSidebar", "Toggle sidebar", "layout-sidebar", {"sidebar", "toggle", "collapse", "expand"}, {Palette}, {}, G::Application},
      {"app.togglePanel", "Toggle page info", "layout-sidebar-right", {"panel", "info", "properties", "structure", "toggle", "page"}, {Palette}, {}, G::Application},
      {"app.tags", "Browse tags", "hash", {"tags", "browse", "labels"}, {Palette}, {}, G::Application},
      {"app.hygiene", "Open vault hygiene", "link-off", {"hygiene", "vault", "orphans", "broken", "links"}, {Palette}, {}, G::Application},
      {"app.journal", "Open the journal", "notebook", {"journal", "daily", "feed", "today"}, {Palette}, {}, G::Application},
      {"app.tasks", "Open tasks", "list-check", {"tasks", "agenda", "todo"}, {Palette}, {}, G::Application},
      {"app.newNote", "New note", "file-plus", {"new", "note", "create", "page"}, {Palette}, {}, G::Application},
      {"app.export", "Export note…", "file-export", {"export", "html", "share", "artifact", "single", "file"}, {Palette}, {}, G::Application},
      {"app.showActivity", "Show activity", "activity", {"activity", "log", "sync", "background", "progress", "status"}, {Palette}, {}, G::Application},
      {"note.moveTo", "Move note to…", "file-arrow-right", {"move", "note", "folder", "file", "relocate"}, {Palette}, {}, G::Application},
      {"editor.find", "Find in note", "search", {"find", "search", "locate", "note", "match"}, {Palette}, {}, G::Application},
      {"editor.replace", "Find and replace in note", "replace", {"replace", "substitute", "find", "rename", "swap"}, {Palette}, {}, G::Application},
      {"editor.toggleFormattingBar", "Show or hide the formatting bar", "layout-bottombar", {"formatting", "toolbar", "bar", "toggle", "bold", "italic"}, {Palette}, {}, G::Application},
      {"tab.new", "New tab", "square-plus", {"tab", "new", "open"}, {Palette}, {}, G::Workspace},
      {"tab.close", "Close tab", "x", {"tab", "close"}, {Palette}, {}, G::Workspace},
      {"tab.closeOthers", "Close other tabs", "x", {"tab", "close", "others", "rest"}, {Palette}, {}, G::Workspace},
      {"tab.closeToRight", "Close tabs to the right", "x", {"tab", "close", "right", "after"}, {Palette}, {}, G::Workspace},
      {"tab.closeAll", "Close all tabs", "x", {"tab", "close", "all", "every"}, {Palette}, {}, G::Workspace},
      {"tab.next", "Next tab", "chevron-right", {"tab", "next", "cycle"}, {Palette}, {}, G::Workspace},
      {"tab.previous", "Previous tab", "chevron-left", {"tab", "previous", "cycle"}, {Palette}, {}, G::Workspace},
      {"tab.moveLeft", "Move tab left", "arrow-bar-left", {"tab", "move", "reorder"}, {Palette}, {}, G::Workspace},
      {"tab.moveRight", "Move tab right", "arrow-bar-right", {"tab", "move", "reorder"}, {Palette}, {}, G::Workspace},
      {"split.right", "Split right", "layout-columns", {"split", "pane", "right", "vertical"}, {Palette}, {}, G::Workspace},
      {"split.down", "Split down", "layout-rows", {"split", "pane", "down", "horizontal"}, {Palette}, {}, G::Workspace},
      {"pane.focusLeft", "Focus pane left", "chevron-left", {"pane", "focus", "left"}, {Palette}, {}, G::Workspace},
      {"pane.focusRight", "Focus pane right", "chevron-right", {"pane", "focus", "right"}, {Palette}, {}, G::Workspace},
      {"pane.focusUp", "Focus pane up", "chevron-up", {"pane", "focus", "up"}, {Palette}, {}, G::Workspace},
      {"pane.focusDown", "Focus pane down", "chevron-down", {"pane", "focus", "down"}, {Palette}, {}, G::Workspace},
      {"pane.moveTab", "Move tab to the next pane", "arrow-move-right", {"pane", "move", "tab", "send"}, {Palette}, {}, G::Workspace},
      {"pane.close", "Close pane", "layout-off", {"pane", "close", "split"}, {Palette}, {}, G::Workspace},
      {"tab.dockLeft", "Dock tab left", "arrow-bar-left", {"dock", "tab", "left", "split", "pane"}, {Palette}, {}, G::Workspace},
      {"tab.dockRight", "Dock tab right", "arrow-bar-right", {"dock", "tab", "right", "split", "pane"}, {Palette}, {}, G::Workspace},
      {"tab.dockUp", "Dock tab up", "arrow-bar-up", {"dock", "tab", "up", "split", "pane"}, {Palette}, {}, G::Workspace},
      {"tab.dockDown", "Dock tab down", "arrow-bar-down", {"dock", "tab", "down", "split", "pane"}, {Palette}, {}, G::Workspace},
      {"pane.moveLeft", "Move pane left", "arrow-move-left", {"pane", "move", "left", "reorder", "dock"}, {Palette}, {}, G::Workspace},
      {"pane.moveRight", "Move pane right", "arrow-move-right", {"pane", "move", "right", "reorder", "dock"}, {Palette}, {}, G::Workspace},
      {"pane.moveUp", "Move pane up", "arrow-move-up", {"pane", "move", "up", "reorder", "dock"}, {Palette}, {}, G::Workspace},
      {"pane.moveDown", "Move pane down", "arrow-move-down", {"pane", "move", "down", "reorder", "dock"}, {Palette}, {}, G::Workspace},
      {"pane.merge", "Merge pane into the next pane", "arrows-join", {"pane", "merge", "join", "combine", "unsplit"}, {Palette}, {}, G::Workspace},
      {"tab.moveToPane", "Move tab to pane…", "arrow-move-right", {"tab", "move", "pane", "send", "choose", "pick"}, {Palette}, {}, G::Workspace},
      {"pane.mergeIntoPane", "Merge pane into…", "arrows-join", {"pane", "merge", "join", "combine", "choose", "pick"}, {Palette}, {}, G::Workspace},
      {"files.rename", "Rename in the file tree", "pencil", {}, {}, {}, G::Workspace},
      {"tasks.next", "Next task in the list", "arrow-down", {}, {}, {}, G::Tasks},
      {"tasks.previous", "Previous task in the list", "arrow-up", {}, {}, {}, G::Tasks},
      {"tasks.extendNext", "Extend the selection to the next task", "chevrons-down", {}, {}, {}, G::Tasks},
      {"tasks.extendPrevious", "Extend the selection to the previous task", "chevrons-up", {}, {}, {}, G::Tasks},
      {"tasks.cycleState", "Cycle task state in the list", "progress-check", {}, {}, {}, G::Tasks},
      {"tasks.toggleSelected", "Select or deselect a task in the list", "circle-check", {}, {}, {}, G::Tasks},
      {"tasks.clearSelection", "Clear the task selection", "circle-x", {}, {}, {}, G::Tasks},
      {"tasks.openRowMenu", "Open a task's menu", "dots", {}, {}, {}, G::Tasks},
  };
  // The first caller builds the table and later callers share it; the language makes that
  // construction happen once even when several threads arrive together.
  return table;
}

// The rows as (command, chords); phase, context, kind and mark come from the runs below.
struct RowText {
  // Empty for the rows at positions 103 to 119, which list keys without a registry command. Code
  // that walks the table has to test it before reading the id, as binding_row does.
  std::optional<std::string_view> command;
  // Separate strings are alternatives: "mod+k" and "mod+p" both belong to "app.palette". A
  // sequence of presses would be one string with white space between the strokes. An empty list is
  // normal and means that the command has a row, and with it a phase and a context, but no chord.
  std::vector<std::string_view> chords;
};
// The order of these rows carries meaning, because a row's place in the list is its position, and
// the position selects its run in kRowRuns and is returned by binding_row. Adding, removing or
// moving a row shifts the position of the rows after it.
const std::vector<RowText>& row_texts() {
  // The same chord may stand in several rows: "mod+z" at 4 and 103, "escape" at 101 and 113,
  // "mod+alt+up" at 79 and 119. Some commands list a physical key next to its character, such as
  // "mod+[comma]" and "mod+,"; these stay distinct strokes, but platform_reading makes them equal.
  // The chords are written in the canonical form that format_stroke gives, with the modifiers in
  // its order and the key names in lower case.
  static const std::vector<RowText> table = {
      {"inline.bold", {"mod+b"}},
      {"inline.italic", {"mod+i"}},
      {"inline.code", {"mod+e"}},
      {"history.undo", {"mod+z"}},
      {"history.redo", {"mod+shift+z", "mod+y"}},
      {"task.cycle", {"mod+enter"}},
      {"slash.open", {"mod+/"}},
      {"app.palette", {"mod+k", "mod+p"}},
      {"heading.1", {}},
      {"heading.2", {}},
      {"heading.3", {}},
      {"turn.task", {}},
      {"turn.bullet", {}},
      {"turn.code", {}},
      {"turn.quote", {}},
      {"turn.ordered", {}},
      {"turn.paragraph", {}},
      {"turn.callout", {}},
      {"turn.maths", {}},
      {"task.todo", {}},
      {"task.now", {}},
      {"task.done", {}},
      {"task.cancelled", {}},
      {"task.scheduled", {}},
      {"task.due", {}},
      {"task.skip", {}},
      {"task.rule", {}},
      {"day.today", {}},
      {"day.tomorrow", {}},
      {"day.yesterday", {}},
      {"day.pick", {}},
      {"tag.insert", {}},
      {"image.add", {}},
      {"insert.table", {}},
      {"insert.divider", {}},
      {"inline.link", {}},
      {"editor.focusFormattingBar", {"mod+alt+[period]", "alt+f10"}},
      {"image.pasteToggleOptimize", {}},
      {"paste.plainText", {"mod+shift+v"}},
      {"block.indent", {"mod+[bracketright]"}},
      {"block.outdent", {"mod+[bracketleft]"}},
      {"block.moveUp", {}},
      {"block.moveDown", {}},
      {"block.fold", {}},
      {"block.unfold", {}},
      {"block.foldAll", {}},
      {"block.unfoldAll", {}},
      {"voice.record", {}},
      {"voice.playPause", {}},
      {"voice.seekBack", {}},
      {"app.toggleSidebar", {"mod+shift+b"}},
      {"app.togglePanel", {"mod+alt+b"}},
      {"app.settings", {"mod+[comma]", "mod+,"}},
      {"app.diagnostics", {}},
      {"app.newNote", {"mod+n"}},
      {"app.tags", {}},
      {"app.hygiene", {}},
      {"app.journal", {"mod+j"}},
      {"app.tasks", {}},
      {"app.export", {}},
      {"note.moveTo", {}},
      {"app.showActivity", {}},
      {"editor.find", {"mod+f"}},
      {"editor.replace", {"mod+h"}},
      {"editor.toggleFormattingBar", {"mod+alt+f"}},
      {"tab.new", {"mod+t"}},
      {"tab.close", {"mod+w"}},
      {"tab.closeOthers", {}},
      {"tab.closeToRight", {}},
      {"tab.closeAll", {}},
      {"tab.next", {"ctrl+pagedown"}},
      {"tab.previous", {"ctrl+pageup"}},
      {"tab.moveLeft", {}},
      {"tab.moveRight", {}},
      {"split.right", {"mod+[backslash]", "mod+backslash"}},
      {"split.down", {"mod+shift+[backslash]", "mod+shift+backslash"}},
      {"pane.focusLeft", {"mod+alt+left"}},
      {"pane.focusRight", {"mod+alt+right"}},
      {"pane.focusUp", {"mod+alt+up"}},
      {"pane.focusDown", {"mod+alt+down"}},
      {"pane.moveTab", {}},
      {"pane.close", {}},
      {"tab.dockLeft", {}},
      {"tab.dockRight", {}},
      {"tab.dockUp", {}},
      {"tab.dockDown", {}},
      {"pane.moveLeft", {}},
      {"pane.moveRight", {}},
      {"pane.moveUp", {}},
      {"pane.moveDown", {}},
      {"pane.merge", {}},
      {"tab.moveToPane", {}},
      {"pane.mergeIntoPane", {}},
      {"files.rename", {"f2"}},
      {"tasks.next", {"j", "down"}},
      {"tasks.previous", {"k", "up"}},
      {"tasks.extendNext", {"shift+down"}},
      {"tasks.extendPrevious", {"shift+up"}},
      {"tasks.cycleState", {"t"}},
      {"tasks.toggleSelected", {"space", "shift+space"}},
      {"tasks.clearSelection", {"escape"}},
      {"tasks.openRowMenu", {"shift+f10"}},
      {std::nullopt, {"mod+b", "mod+i", "mod+e", "mod+u", "mod+z", "mod+shift+z", "mod+y"}},
      {std::nullopt, {"enter", "shift+enter"}},
      {std::nullopt, {"backspace", "shift+backspace"}},
      {std::nullopt, {"delete", "shift+delete"}},
      {std::nullopt, {"tab", "shift+tab"}},
      {std::nullopt, {"alt+up", "alt+down", "ctrl+up", "ctrl+down"}},
      {std::nullopt, {"alt+left", "alt+right"}},
      {std::nullopt, {"up", "down", "left", "right"}},
      {std::nullopt, {"shift+up", "shift+down"}},
      {std::nullopt, {"shift+left", "shift+right"}},
      {std::nullopt, {"escape"}},
      {std::nullopt, {"[", "]", "(", ")"}},
      {std::nullopt, {"mod+a"}},
      {std::nullopt, {"mod+c", "mod+x"}},
      {std::nullopt, {"mod+tab", "alt+tab"}},
      {std::nullopt, {"mod+backspace", "mod+delete"}},
      {std::nullopt, {"mod+alt+up", "mod+alt+down"}},
  };
  // The string views refer to literals, which live as long as the program, so rows() can copy
  // these entries without copying text or tying itself to this table.
  return table;
}
// clang-format on

// Phase, context, kind and mark of the rows, by runs of consecutive positions (order is 0 throughout).
struct RowRun {
  // Both ends are 1-based and inclusive: {9, 39} covers 31 rows, from "heading.1" to
  // "paste.plainText".
  std::size_t first;
  std::size_t last;
  // KeymapPhase::None is an ordinary value and does not mean that the row lacks a command: rows 94
  // to 102 carry commands with it.
  KeymapPhase phase;
  KeymapContext context;
  // In this table the kind is 0 exactly for the rows that name a command, positions 1 to 102, and
  // 1, 2 or 3 for the rest. The rows of kind 3 have the phase None.
  std::uint8_t kind;
  std::uint8_t mark;
};

// The runs follow one another without gaps or overlaps and end at 119, the number of entries in
// row_texts. A row added inside a run moves that run's last and both ends of every later run by
// one. Take a new row after "heading.3": {9, 39} must become {9, 40} and {40, 43} must become {41,
// 44}. If the runs were left alone, "paste.plainText" would move to position 40 and pick up the
// mark 3 of the next run. A row with other properties needs a run of its own, which also changes
// the array's length.
constexpr std::array<RowRun, 24> kRowRuns = {{
    {1, 3, KeymapPhase::Chord, KeymapContext::Editor, 0, 2},
    {4, 5, KeymapPhase::Chord, KeymapContext::Editor, 0, 1},
    {6, 6, KeymapPhase::Chord, KeymapContext::Editor, 0, 3},
    {7, 7, KeymapPhase::Chord, KeymapContext::Editor, 0, 0},
    {8, 8, KeymapPhase::GlobalBubble, KeymapContext::Global, 0, 0},
    {9, 39, KeymapPhase::Chord, KeymapContext::Editor, 0, 0},
    {40, 43, KeymapPhase::Chord, KeymapContext::Editor, 0, 3},
    {44, 47, KeymapPhase::Chord, KeymapContext::Editor, 0, 0},
    {48, 48, KeymapPhase::GlobalBubble, KeymapContext::Workspace, 0, 0},
    {49, 50, KeymapPhase::Chord, KeymapContext::Editor, 0, 0},
    {51, 65, KeymapPhase::GlobalBubble, KeymapContext::Global, 0, 0},
    {66, 93, KeymapPhase::GlobalBubble, KeymapContext::Workspace, 0, 0},
    {94, 94, KeymapPhase::None, KeymapContext::FileTree, 0, 0},
    {95, 102, KeymapPhase::None, KeymapContext::TasksList, 0, 0},
    {103, 103, KeymapPhase::Chord, KeymapContext::Editor, 2, 2},
    {104, 104, KeymapPhase::StructuralKey, KeymapContext::Editor, 1, 2},
    {105, 110, KeymapPhase::StructuralKey, KeymapContext::Editor, 1, 3},
    {111, 111, KeymapPhase::BlockSelect, KeymapContext::Editor, 1, 3},
    {112, 112, KeymapPhase::None, KeymapContext::Editor, 3, 2},
    {113, 113, KeymapPhase::TableAtom, KeymapContext::Editor, 1, 3},
    {114, 114, KeymapPhase::AutoPair, KeymapContext::Editor, 1, 0},
    {115, 115, KeymapPhase::Chord, KeymapContext::Editor, 1, 3},
    {116, 116, KeymapPhase::SelectionMatrix, KeymapContext::Editor, 1, 3},
    {117, 119, KeymapPhase::None, KeymapContext::Editor, 3, 0},
}};

// Joins the two sources into the table that binding_table and binding_row serve. The lambda runs
// once, on the first call, and later calls return the finished vector; since it is constant,
// addresses of its elements stay valid after they are handed out.
const std::vector<KeymapRow>& rows() {
  static const std::vector<KeymapRow> table = [] {
    std::vector<KeymapRow> out;
    // Bound by reference to another function-local static, which this call builds first if nobody
    // has asked for it yet.
    const auto& texts = row_texts();
    out.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The runs count from 1 while the vector counts from 0, so the row at index 0 is looked up
      // as position 1.
      const std::size_t position = i + 1;
      // Every position lies in exactly one run; the tests check the table's shape.
      RowRun run = kRowRuns.back();
      // The search stops at the first run that holds the position, so with overlapping runs the
      // earlier one would win. The value set beforehand remains when no run matches: a row at
      // position 120 would take phase None, context Editor, kind 3 and mark 0 from the last run,
      // without an error.
      for (const RowRun& r : kRowRuns) {
        if (position >= r.first && position <= r.last) {
          run = r;
          break;
        }
      }
      // The values are matched to the fields by position, so this list has to follow the
      // declaration order of KeymapRow. The chord list is copied, because the source table is
      // constant and keeps its own.
      out.push_back({texts[i].command, texts[i].chords, run.phase, run.context, run.kind, run.mark, 0});
    }
    return out;
  }();
  return table;
}

// Read by the numeric value of KeymapGroup, so the entries must stand in the enum's order. Giving
// fewer entries than kGroupCount still compiles and leaves empty names at the end, so a new group
// needs a line here and in the titles below.
constexpr std::array<std::string_view, kGroupCount> kGroupKeys = {
    "formatting", "blocks", "tasks", "dates", "insert", "history", "structure", "application", "workspace"};
// Runs parallel to kGroupKeys: the same index has to mean the same group in both, or a group's key
// would be paired with another group's title.
constexpr std::array<std::string_view, kGroupCount> kGroupTitles = {
    "Formatting", "Blocks", "Tasks", "Dates", "Insert", "History", "Structure", "Application", "Workspace"};
// Ordered as KeymapSurface. The length is written out by hand, so a new surface needs both a name
// and a larger size.
constexpr std::array<std::string_view, 3> kSurfaceNames = {"slash", "accessory", "palette"};
// Ordered as KeymapPhase, including a name for None, so phase_name gives "none" for the rows
// without a phase and needs no special case.
constexpr std::array<std::string_view, 8> kPhaseNames = {"selection-matrix", "chord",        "block-select",
                                                         "table-atom",       "auto-pair",    "structural-key",
                                                         "global-bubble",    "none"};
// Ordered as KeymapContext; the rows above use each of these five contexts except that none is
// special-cased when its name is read.
constexpr std::array<std::string_view, 5> kContextNames = {"global", "workspace", "editor", "file-tree", "tasks-list"};

}  // namespace

// The span only views the static table: callers may keep it, but cannot change the entries through
// it.
std::span<const KeymapCommand> registry() { return commands(); }
// Index i in this span is position i + 1, the numbering used by kRowRuns and RowRef.
std::span<const KeymapRow> binding_table() { return rows(); }

// Finds a command by its id or by an alias, comparing exact text, so "block.moveup" does not find
// "block.moveUp". The result points into the static table and must not be freed; it is null when
// nothing matches.
const KeymapCommand* lookup_command(std::string_view text) {
  // All ids are tried before any alias, so an id wins even over an equal alias in an earlier
  // entry. A single pass that tested both would make the answer depend on the order of the table.
  for (const KeymapCommand& command : commands())
    if (command.id == text) return &command;
  // Reached only when no id matched: "app.search" gets past the first loop and comes back as the
  // "app.palette" command.
  for (const KeymapCommand& command : commands())
    for (std::string_view alias : command.aliases)
      if (alias == text) return &command;
  return nullptr;
}

// Takes an id and does not look at aliases: "app.search" finds no row here, so such text has to go
// through lookup_command first and the found command's id be passed on. The result carries a
// pointer to the row together with its 1-based position.
std::optional<RowRef> binding_row(std::string_view command_id) {
  const auto& table = rows();
  // Rows without a command are skipped before the id is read. The first match is returned, which
  // is enough because each command has at most one row in this table.
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].command && *table[i].command == command_id) return RowRef{&table[i], i + 1};
  // This is also the answer for some registered commands: "keyboard.dismiss" and "bar.newListItem"
  // have no binding row, so callers must handle a missing row even for a valid id.
  return std::nullopt;
}

// This and the four functions below use the enum value directly as an array index with no range
// check, so the argument must be a declared enumerator. The views they return refer to literals
// and do not expire.
std::string_view surface_name(KeymapSurface surface) { return kSurfaceNames[static_cast<std::size_t>(surface)]; }
std::string_view group_key(KeymapGroup group) { return kGroupKeys[static_cast<std::size_t>(group)]; }
std::string_view group_title(KeymapGroup group) { return kGroupTitles[static_cast<std::size_t>(group)]; }
std::string_view phase_name(KeymapPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }
std::string_view context_name(KeymapContext context) { return kContextNames[static_cast<std::size_t>(context)]; }

// Tells whether two contexts can apply at the same time, and gives the same answer whichever way
// round they are passed. Two bindings with the same chord compete only if this holds as well:
// "escape" is listed for TasksList and for Editor, which do not overlap, while "mod+alt+up" is
// listed for Workspace and Editor, which do.
bool contexts_overlap(KeymapContext a, KeymapContext b) {
  // Global and Workspace overlap with every context, including each other; the narrower ones
  // overlap only with themselves and with these two.
  const auto broad = [](KeymapContext c) { return c == KeymapContext::Global || c == KeymapContext::Workspace; };
  return a == b || broad(a) || broad(b);
}

}  // namespace tovel::keymap
