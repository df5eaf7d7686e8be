// The one door through which the front end's named commands reach the core.
#pragma once

#include <memory>

#include "kernel/command/command.hpp"

namespace tovel::app {

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<const CommandTable> table) : table_(std::move(table)) {}

  // True when the name is a command of the table (whatever then happens to the call); false when it is
  // not, in which case the invocation was dropped unanswered and the shell answers
  // `not_found_text(name)` itself.
  bool dispatch_command(Invocation invocation) const;

  const CommandTable& table() const { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
};

std::string not_found_text(std::string_view name);

// Every command the core answers, each feature's registered from its own folder.
std::shared_ptr<const CommandTable> build_command_table();

// The commands whose bodies belong to the dispatcher itself.
void register_dispatcher_commands(CommandTable& table);

}  // namespace tovel::app
