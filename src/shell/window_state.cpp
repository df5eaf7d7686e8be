/*
 * Converts window geometries to and from JSON text, and loads and saves that text under the user's
 * configuration folder. Reading is lenient: a bad file gives an empty map and a bad entry is
 * dropped alone, so the other windows keep theirs.
 */
#include "shell/window_state.hpp"

#include "kernel/command/command.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::shell {

std::string encode_window_states(const WindowStates& states) {
  // These keys must match the ones decode_window_states reads. It requires all eight, so a field
  // added to both drops entries saved without it.
  Json root = Json::object();
  for (const auto& [label, g] : states) {
    root[label] = Json{{"width", g.width},         {"height", g.height},       {"x", g.x},
                       {"y", g.y},                 {"maximized", g.maximized}, {"visible", g.visible},
                       {"decorated", g.decorated}, {"fullscreen", g.fullscreen}};
  }
  return root.dump(2);
}

WindowStates decode_window_states(std::string_view text) {
  WindowStates out;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [label, entry] : parsed->items()) {
    if (!entry.is_object()) continue;
    WindowGeometry g;
    bool ok = true;
    auto read_int = [&](const char* key, int& field) {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_number_integer()) {
        ok = false;
        return;
      }
      const auto v = it->get<std::int64_t>();
      // Both limits are included: a width of 100000 is kept, while 100001 drops the whole entry,
      // not just the field.
      if (v < -100000 || v > 100000) {
        ok = false;
        return;
      }
      field = static_cast<int>(v);
    };
    auto read_bool = [&](const char* key, bool& field) {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_boolean()) {
        ok = false;
        return;
      }
      field = it->get<bool>();
    };
    read_int("width", g.width);
    read_int("height", g.height);
    read_int("x", g.x);
    read_int("y", g.y);
    read_bool("maximized", g.maximized);
    read_bool("visible", g.visible);
    read_bool("decorated", g.decorated);
    read_bool("fullscreen", g.fullscreen);
    if (ok && g.width >= 1 && g.height >= 1) out[label] = g;
  }
  return out;
}

std::optional<std::filesystem::path> window_state_path(std::string_view app_id) {
  auto base = platform_config_dir();
  if (!base) return std::nullopt;
  return *base / std::string(app_id) / std::string(kWindowStateFile);
}

WindowStates load_window_states(const std::filesystem::path& file) {
  auto bytes = read_file_if_present(file);
  // The outer check covers a failed read, the inner one an absent file.
  if (!bytes || !*bytes) return {};
  return decode_window_states(**bytes);
}

bool save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  std::error_code ec;
  // The folder error is not looked at; the answer is whether the write succeeded.
  std::filesystem::create_directories(file.parent_path(), ec);
  return write_file_atomically(file, encode_window_states(states), false).has_value();
}

WindowGeometry geometry_to_keep(const WindowGeometry& closing, const std::optional<WindowGeometry>& kept) {
  WindowGeometry out = closing;
  // Only size and place come from `kept`; the flags stay those at closing. Closing maximised at
  // 1920x1080 with 1100x760 kept gives 1100x760, still maximised. With nothing kept, the closing
  // size stands.
  if ((closing.maximized || closing.fullscreen) && kept) {
    out.width = kept->width;
    out.height = kept->height;
    out.x = kept->x;
    out.y = kept->y;
  }
  return out;
}

}  // namespace tovel::shell
