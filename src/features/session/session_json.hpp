// The session's JSON: the strict reader shared by the file and the `session` argument, and the value
// the writers and the front end's reply are made from.
#pragma once

#include <string>
#include <string_view>

#include "features/session/session.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::session {

// A session record, as an object or as the positional array of its fields. Unknown keys are skipped;
// a missing `version`, `recent` or `expanded`, a value of the wrong type or a version beyond 255 fails.
// Layouts are read leniently (a value that is no layout is the empty group), `focused_group` too (a
// value that is no list of whole numbers is the empty path), and `now_strip_collapsed` comes back true.
json::ReadResult<WorkspaceSession> read_session_value(const json::Value& value);
// The file's bytes: one JSON value with nothing but white space after it, repeated keys refused.
json::ReadResult<WorkspaceSession> read_session_bytes(std::string_view bytes);

// The session as one JSON object: members in their fixed order, vault ids in byte order.
json::Value session_to_json(const WorkspaceSession& session);

// JSON text of a value: compact, or with `indent` spaces per level and one member or element per
// line. Doubles take the shortest form that reads back, with ".0" on whole values; those that are not
// finite are written as null.
std::string write_json_text(const json::Value& value, int indent);

// The file's text: two spaces per level, one member or element per line, no final newline.
std::string session_file_text(const WorkspaceSession& session);

}  // namespace tovel::session
