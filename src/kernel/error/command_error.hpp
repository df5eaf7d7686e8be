// CommandError, the value a failed command answers with, and its JSON forms. The serialised form of
// an AppError itself, CommandErrorSpec, is in kernel/error/serialized_error.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"
#include "kernel/error/serialized_error.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel {

// The value of a failed command.
struct CommandError {
  std::string kind;
  std::string message;
  std::optional<std::string> trace_id;
  bool failure = false;
  CommandErrorSpec spec;

  static CommandError from_app_error(const AppError& error);
  // As text, members in declaration order and the spec in the direct form (the "config://error" payload).
  std::string serialize() const;
};

// The command failure reply: "failure", "kind", "message", "spec" (value form), "trace_id", keys in
// ascending order.
nlohmann::json command_error_to_json(const AppError& error);

}  // namespace tovel
