/*
 * Supplies the text of the starter note and writes it into a vault that holds no notes.
 * seed_welcome_note lists the notes first and creates the file only when that list is empty. The
 * listing and the creation are separate steps, so the creation itself must detect a file that
 * turned up between them. No state is kept here: the answer depends on what is on disk at the time
 * of the call.
 */
#include "features/vaults/welcome.hpp"

#include <cerrno>

#include "features/files/listing.hpp"
#include "kernel/fs/note_paths.hpp"

namespace tovel::vaults {

namespace {

// The note a new vault starts with; 41 lines, each ending in a line feed.
constexpr std::string_view kWelcomeText = R"WELCOME(# Welcome to Tovel

Tovel is a local-first outliner. Your notes are plain Markdown files in this folder. Open them in any editor. Nothing is locked in.

## Try the basics

- Every line is a block. Press Enter to start a new one.
- Press Tab to indent a block, Shift+Tab to outdent.
  - An indented block is a child. This is how you build an outline.
  - Hover a line with children and click its arrow to fold them away. On the iPhone, tap the arrow at the line's right edge.
- Press ⌥↑ or ⌥↓ on a Mac, or Alt+↑ or Alt+↓ on Windows and Linux, to move a line and everything nested under it.
- Click a bullet to select its line, then press Shift+↓ to add the next one. On the iPhone, tap a bullet, then hold the line to drag it.
- Toggle tasks by clicking the checkbox:
- [ ] Something to do
  - [ ] Indent a task under another to make it a step
- [x] Something done
- Open Tasks from the sidebar to see every task in one list. On the iPhone, hold a task there to set its dates or make it repeat.
- Link between notes with [[wiki links]]. Click one to follow it, and it creates the note if it doesn't exist yet.
- Drop a #tag anywhere, then open the tag browser from the sidebar.
- Each note is a Document or an Outliner, chosen from the note's menu. An Outliner starts with a bullet, and Enter on an empty bullet adds another.

## Write faster

- Wrap words in `~~` to strike them through, `==` to highlight them, `` ` `` for code and `$` for maths.
- Type `[^1]` for a footnote, and start a line with `[^1]:` for its text.
- Type `:` and a word to add an emoji.
- End a task with ⏱ and a time to say how long it will take. Type `:stopwatch` to get the ⏱.
- [ ] A task that takes an hour and a half ⏱ 1h30m
- Start a line with ```` ``` ```` and a language, such as ```` ```python ````, for a code block with highlighting, or ```` ```mermaid ```` for a diagram.
- To link to one line of a note, type `[[`, the note's name, then `#^`, and choose the line.
- On a line of its own, type `![[` and a note's name to show that note inside this one. Holding ⌥ on a Mac, or Alt on Windows and Linux, as you drag a note in from the sidebar does the same.
- Hold ⌘ on a Mac, or Ctrl on Windows and Linux, as you click a link to a note to open it in a new tab.
- In a table, Tab moves to the next cell, and Tab in the last cell adds a row.

## Find your way around

- Press ⌘K on a Mac, or Ctrl+K on Windows and Linux, to search every note and run commands. On the iPhone, pull down on the bar at the top, or tap ⋯ above the keyboard.
- The panel on the right lists backlinks: every note that points here. On the iPhone, open ⋯ ▸ Page info.
- The gear at the bottom of the sidebar opens settings, including light and dark mode. On the iPhone, open the menu at the top-left first.

You can delete this note whenever you like.
)WELCOME";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and
// callers need no copy.
std::string_view welcome_note_text() { return kWelcomeText; }

Result<bool> seed_welcome_note(const std::filesystem::path& root) {
  // Only notes count here, so a folder that already holds other kinds of file, such as images,
  // still gets the welcome note.
  auto notes = files::list_vault_notes(root);
  // A failed listing is passed on and not taken as an empty vault, so nothing is written into a
  // folder whose contents are unknown.
  if (!notes) return std::unexpected(std::move(notes.error()));
  if (!notes->empty()) return false;
  // Created exclusively: a "Welcome.md" that appeared since the listing (or a link of that name)
  // is never replaced.
  auto created = create_new_file(root / std::string(kWelcomeNoteName), kWelcomeText);
  if (!created) {
    // This is a reference into `created`, so it must not be read once the error has been moved out
    // below.
    const AppError& error = created.error();
    // Losing the race to another writer is a normal outcome and gives the same false as a vault
    // with notes. Other failures, such as a full disk, reach the caller as errors.
    if (const IoError* io = error.find_io_error(); io && io->kind == IoErrorKind::AlreadyExists) return false;
    return std::unexpected(std::move(created.error()));
  }
  return true;
}

}  // namespace tovel::vaults
