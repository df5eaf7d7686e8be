/*
 * Turns an AppError into the reply of a failed command, either as JSON text or as a JSON value.
 * Both forms start from from_app_error, so kind, message, trace id and failure flag agree between
 * them.
 */
#include "kernel/error/command_error.hpp"

#include <algorithm>
#include <array>

namespace tovel {

// -----------------------------------------------------------------------------------------------------
// CommandError

CommandError CommandError::from_app_error(const AppError& error) {
  CommandErrorSpec spec = error.to_spec();
  // Read before spec is moved into the result below.
  bool failure = spec.is_failure();
  std::optional<std::string> trace_id;
  if (const std::string* id = error.trace_id()) trace_id = *id;
  return CommandError{std::string(error.kind_name()), error.message(), std::move(trace_id), failure, std::move(spec)};
}

std::string CommandError::serialize() const {
  std::string out = "{\"kind\":";
  json::write_string(out, kind);
  out += ",\"message\":";
  json::write_string(out, message);
  out += ",\"trace_id\":";
  if (trace_id) {
    json::write_string(out, *trace_id);
  } else {
    // A missing trace id is written as null, so the member is present in both forms.
    out += "null";
  }
  out += failure ? ",\"failure\":true" : ",\"failure\":false";
  out += ",\"spec\":";
  spec.serialize(out);
  out += "}";
  return out;
}

nlohmann::json command_error_to_json(const AppError& error) {
  CommandError ce = CommandError::from_app_error(error);
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = ce.kind;
  // nlohmann::json throws when it dumps a string that isn't valid UTF-8, so free text is converted
  // before it is stored.
  out["message"] = json::to_valid_utf8(ce.message);
  out["trace_id"] = ce.trace_id ? nlohmann::json(json::to_valid_utf8(*ce.trace_id)) : nlohmann::json(nullptr);
  out["failure"] = ce.failure;
  out["spec"] = ce.spec.serialize_value();
  return out;
}

}  // namespace tovel
