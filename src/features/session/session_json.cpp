/*
 * Converts the workspace session between its structs and JSON text. Reading runs from bytes to a
 * parsed value, then through the session record, the vault map and each vault's record; the first
 * error is handed up and the partly filled result is discarded. Only the layout and the focus path
 * are read leniently, so damage there does not cost the session. Writing first builds a JSON value
 * and then prints it with an explicit stack. Neither direction checks that the focus path fits the
 * layout or tidies the lists; load_workspace_session does that as a separate step.
 */
#include "features/session/session_json.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "features/session/layout_json.hpp"

namespace tovel::session {

namespace {

// The two record names serve only as the expected type in errors about a value that is neither an
// object nor an array.
constexpr std::string_view kSessionRecord = "struct WorkspaceSession";
constexpr std::string_view kVaultRecord = "struct VaultContext";
// 2^64: the first whole double beyond the 64-bit range.
constexpr double kTwoTo64 = 18446744073709551616.0;

// One element that cannot be read fails the list, and with it the whole session. Empty and
// repeated entries pass here.
json::ReadResult<std::vector<std::string>> read_string_list(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto text = json::read_string(element);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// Lenient: anything but an array of whole numbers from 0 up is the empty path. A whole number
// written with a zero fraction (3.0) counts as that integer.
FocusPath read_focus_path(const json::Value& value) {
  // The empty path is also a proper value: it points at the root when the root is a group.
  if (!value.is_array()) return {};
  FocusPath path;
  for (const auto& element : value) {
    // Must come before the signed test, which is true for unsigned numbers as well: from 2^63 up,
    // a value fetched as int64 would not fit.
    if (element.is_number_unsigned()) {
      path.push_back(element.get<std::uint64_t>());
    } else if (element.is_number_integer()) {
      const auto signed_index = element.get<std::int64_t>();
      // One bad element discards the whole path instead of cutting it short: [1, -1] gives the
      // empty path, not [1].
      if (signed_index < 0) return {};
      path.push_back(static_cast<std::uint64_t>(signed_index));
    } else if (element.is_number_float()) {
      const double d = element.get<double>();
      // The range is tested before the cast because converting a double outside the target range
      // is undefined. 2.5 fails the floor test and empties the path.
      if (!(std::isfinite(d) && d >= 0.0 && d < kTwoTo64 && std::floor(d) == d)) return {};
      path.push_back(static_cast<std::uint64_t>(d));
    } else {
      return {};
    }
  }
  return path;
}

json::ReadResult<bool> read_flag(const json::Value& value) { return json::read_bool(value); }

// Both forms start from the struct's defaults, so an optional field left out keeps its default,
// for the layout a group without tabs.
json::ReadResult<VaultContext> read_vault_context(const json::Value& value) {
  VaultContext ctx;
  if (value.is_array()) {
    // layout, focused_group, recent, expanded, now_strip_open; the last two of them are required.
    constexpr std::string_view kExpected = "struct VaultContext with 5 elements";
    // Positions cannot be skipped, so reaching `expanded` at index 3 takes four elements and only
    // `now_strip_open` may be left off.
    if (value.size() < 4 || value.size() > 5) return std::unexpected(json::invalid_length(value.size(), kExpected));
    ctx.layout = read_root_layout(value[0]);
    ctx.focused_group = read_focus_path(value[1]);
    auto recent = read_string_list(value[2]);
    if (!recent) return std::unexpected(std::move(recent.error()));
    auto expanded = read_string_list(value[3]);
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    ctx.recent = std::move(*recent);
    ctx.expanded = std::move(*expanded);
    if (value.size() == 5) {
      auto open = read_flag(value[4]);
      if (!open) return std::unexpected(std::move(open.error()));
      ctx.now_strip_open = *open;
    }
    return ctx;
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, kVaultRecord));
  // An empty list is valid but a missing one is an error, and the list alone cannot tell them
  // apart, hence the two flags.
  bool have_recent = false;
  bool have_expanded = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "layout") {
      ctx.layout = read_root_layout(it.value());
    } else if (key == "focused_group") {
      ctx.focused_group = read_focus_path(it.value());
    } else if (key == "recent" || key == "expanded") {
      auto list = read_string_list(it.value());
      if (!list) return std::unexpected(std::move(list.error()));
      (key == "recent" ? ctx.recent : ctx.expanded) = std::move(*list);
      (key == "recent" ? have_recent : have_expanded) = true;
    } else if (key == "now_strip_open") {
      auto open = read_flag(it.value());
      if (!open) return std::unexpected(std::move(open.error()));
      ctx.now_strip_open = *open;
    }
    // Anything else, `now_strip_collapsed` included, is skipped unread.
  }
  // Tested after the loop because members may come in any order. A value of the wrong type is
  // therefore reported before a missing field, and `recent` before `expanded`.
  if (!have_recent) return std::unexpected(json::missing_field("recent"));
  if (!have_expanded) return std::unexpected(json::missing_field("expanded"));
  return ctx;
}

// The limit of 255 and the narrowing cast belong together. The number is not compared with
// kSessionVersion, so any version in range is accepted and kept.
json::ReadResult<std::uint8_t> read_version(const json::Value& value) {
  auto version = json::read_unsigned(value, 255, "u8");
  if (!version) return std::unexpected(std::move(version.error()));
  return static_cast<std::uint8_t>(*version);
}

// Null is a successful read of "no active vault". Whether the id names an entry of the vault map
// is not checked.
json::ReadResult<std::optional<std::string>> read_active_vault(const json::Value& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto id = json::read_string(value);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

// A single unreadable vault fails the whole map. The empty id is let through here and erased by
// load_workspace_session.
json::ReadResult<std::map<std::string, VaultContext>> read_vaults(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, VaultContext> vaults;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto ctx = read_vault_context(it.value());
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    vaults.insert_or_assign(it.key(), std::move(*ctx));
  }
  return vaults;
}

// 3.0 prints as "3" and gets ".0" added, while 100000.0 prints as "1e+05" and is left alone
// because of its exponent.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Roomy enough: the shortest form of a double needs at most 24 characters, as in
  // -2.2250738585072014e-308.
  char buffer[64];
  // Does not depend on the locale, so the decimal sign is a point everywhere, as JSON demands.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
  out += text;
  // A whole value keeps a fraction so that it reads back as a double ("1.0", not "1").
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_newline(std::string& out, int indent, int level) {
  // Compact output has no line breaks at all, so callers need not test for it themselves.
  if (indent <= 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// Containers are walked with an explicit stack: a value may be nested as deep as its reader allowed.
struct Frame {
  // Pointer and iterator lead into the value being printed, which must stay unchanged until the
  // text is complete.
  const json::Value* value;
  json::Value::const_iterator next;
  bool first = true;
};

// Integers and doubles keep their stored kind: a version of 3 prints as "3", a ratio of 3.0 as
// "3.0".
void write_scalar(std::string& out, const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null: out += "null"; break;
    case json::Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case json::Value::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case json::Value::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case json::Value::value_t::number_float: append_double(out, value.get<double>()); break;
    case json::Value::value_t::string: json::write_string(out, value.get_ref<const std::string&>()); break;
    // Objects and arrays do not arrive here, since the only caller sends just unstructured values.
    default: out += "null"; break;
  }
}

}  // namespace

json::ReadResult<WorkspaceSession> read_session_value(const json::Value& value) {
  WorkspaceSession session;
  if (value.is_array()) {
    constexpr std::string_view kExpected = "struct WorkspaceSession with 3 elements";
    // Fields may be left off from the end: [3] is a session of version 3 with no active vault and
    // no vaults.
    if (value.empty() || value.size() > 3) return std::unexpected(json::invalid_length(value.size(), kExpected));
    auto version = read_version(value[0]);
    if (!version) return std::unexpected(std::move(version.error()));
    session.version = *version;
    if (value.size() >= 2) {
      auto active = read_active_vault(value[1]);
      if (!active) return std::unexpected(std::move(active.error()));
      session.active_vault_id = std::move(*active);
    }
    if (value.size() == 3) {
      auto vaults = read_vaults(value[2]);
      if (!vaults) return std::unexpected(std::move(vaults.error()));
      session.vaults = std::move(*vaults);
    }
    return session;
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, kSessionRecord));
  // Needed because the struct's default is the current version: without the flag, a record lacking
  // `version` would pass as a current one.
  bool have_version = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "version") {
      auto version = read_version(it.value());
      if (!version) return std::unexpected(std::move(version.error()));
      session.version = *version;
      have_version = true;
    } else if (key == "active_vault_id") {
      auto active = read_active_vault(it.value());
      if (!active) return std::unexpected(std::move(active.error()));
      session.active_vault_id = std::move(*active);
    } else if (key == "vaults") {
      auto vaults = read_vaults(it.value());
      if (!vaults) return std::unexpected(std::move(vaults.error()));
      session.vaults = std::move(*vaults);
    }
  }
  if (!have_version) return std::unexpected(json::missing_field("version"));
  return session;
}

// Bad text and a bad record come back through the same result type. The parsed value dies with
// this call, which is fine as the session owns its strings.
json::ReadResult<WorkspaceSession> read_session_bytes(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_session_value(*value);
}

// Writes the session as it stands, without repairs.
json::Value session_to_json(const WorkspaceSession& session) {
  json::Value out = json::Value::object();
  out["version"] = session.version;
  out["active_vault_id"] = session.active_vault_id ? json::Value(*session.active_vault_id) : json::Value(nullptr);
  json::Value vaults = json::Value::object();
  for (const auto& [id, ctx] : session.vaults) {
    json::Value v = json::Value::object();
    v["layout"] = serialize_pane_layout(ctx.layout);
    json::Value focus = json::Value::array();
    // Stored as unsigned numbers, so read_focus_path gets back the full 64-bit range without
    // passing through a double.
    for (std::uint64_t index : ctx.focused_group) focus.push_back(index);
    v["focused_group"] = std::move(focus);
    v["recent"] = ctx.recent;
    v["expanded"] = ctx.expanded;
    v["now_strip_open"] = ctx.now_strip_open;
    v["now_strip_collapsed"] = ctx.now_strip_collapsed;
    vaults[id] = std::move(v);
  }
  out["vaults"] = std::move(vaults);
  return out;
}

// For {"a":[1]} and indent 2, the stack holds the object at level 1 and the array at level 2: "a"
// is indented by 2, the 1 by 4, the closing bracket by 2 and the brace by 0.
std::string write_json_text(const json::Value& value, int indent) {
  std::string out;
  const std::string_view colon = indent > 0 ? ": " : ":";
  std::vector<Frame> stack;
  // Writes scalars and empty containers out at once. A container with content gets its opening
  // bracket and a frame, and the loop below does the rest.
  auto open = [&](const json::Value& v) {
    if (!v.is_structured()) {
      write_scalar(out, v);
      return;
    }
    // Without this case an indented empty container would be split over two lines by the newline
    // before its closing bracket.
    if (v.empty()) {
      out += v.is_object() ? "{}" : "[]";
      return;
    }
    out.push_back(v.is_object() ? '{' : '[');
    stack.push_back(Frame{&v, v.begin()});
  };
  open(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const int level = static_cast<int>(stack.size());
    if (top.next == top.value->end()) {
      const char close = top.value->is_object() ? '}' : ']';
      stack.pop_back();
      // `level` was taken before the pop, so one less lines the bracket up with the line that
      // opened the container.
      append_newline(out, indent, level - 1);
      out.push_back(close);
      continue;
    }
    // The comma goes before every entry but the first, so none trails after the last.
    if (!top.first) out.push_back(',');
    top.first = false;
    append_newline(out, indent, level);
    // Advanced before the entry is written, because a push in open() may move the frames. The copy
    // stays valid, as it points into the value and not into the stack.
    const auto it = top.next++;
    if (top.value->is_object()) {
      json::write_string(out, it.key());
      out += colon;
    }
    open(*it);  // may grow the stack: `top` is not used after this
  }
  return out;
}

std::string session_file_text(const WorkspaceSession& session) { return write_json_text(session_to_json(session), 2); }

}  // namespace tovel::session
