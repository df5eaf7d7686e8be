// The paste and drop commands of the front end, the managed states they share, and the window-event
// handler the shell calls for completed drops and focus changes.
#pragma once

#include <string>
#include <vector>

#include "features/files/paste/hold.hpp"
#include "kernel/command/command.hpp"

TOVEL_MANAGED_STATE(tovel::paste::PasteHold);
TOVEL_MANAGED_STATE(tovel::paste::Drops);
TOVEL_MANAGED_STATE(tovel::paste::MainWindowFocus);

namespace tovel::paste {

// A window event as the shell reports it; only completed drops and focus changes matter here.
struct WindowEvent {
  enum class Kind : std::uint8_t { Drop, Focus, Other };
  Kind kind = Kind::Other;
  std::string label;               // the window's label
  std::vector<std::string> items;  // Drop: file paths, or the text of a non-file item
  double x = 0;                    // Drop: position in the window
  double y = 0;
  bool focused = false;            // Focus: gained (true) or lost
};

// Runs on the event loop's thread: a drop goes to the blocking pool, a focus change of "main" is noted.
void on_window_event(AppHandle& app, const WindowEvent& event);

// Classifies, logs, records and announces one drop ("editor-file-drop").
void handle_os_file_drop(AppHandle& app, const std::string& label, std::vector<std::string> items, double x, double y);

// paste_image, hold_clipboard_image, commit_paste_hold, release_paste_hold, pasted_asset_name,
// get_images_config, set_images_config and hold_dropped_image.
void register_paste_commands(CommandTable& table);

}  // namespace tovel::paste
