// The window-state plug-in's file: each window's size, position, maximised, visible, decorated and
// full-screen state in ".window-state.json" of the shell's per-application configuration folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tovel::shell {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

using WindowStates = std::map<std::string, WindowGeometry>;  // by window label

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

std::string encode_window_states(const WindowStates& states);
// A file that does not read gives no states (a window then opens with its defaults); an entry with
// a missing or mistyped field, or a size below 1, is skipped.
WindowStates decode_window_states(std::string_view text);

// What to keep of a closing window: a maximised or full-screen window keeps the size and place it
// had before, so leaving that state after the next start gives back a window of its own size and
// not one as large as the screen.
WindowGeometry geometry_to_keep(const WindowGeometry& closing, const std::optional<WindowGeometry>& kept);

std::optional<std::filesystem::path> window_state_path(std::string_view app_id);
WindowStates load_window_states(const std::filesystem::path& file);
bool save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace tovel::shell
