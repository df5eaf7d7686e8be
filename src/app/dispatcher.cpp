#include "app/dispatcher.hpp"

#include <exception>

#include "kernel/log/log.hpp"

namespace tovel::app {

namespace {

// Runs one command and makes sure the front end gets an answer even when the body throws, so a
// fault in one command never leaves a call hanging or takes the thread down.
void run_row(const CommandTable::Row& row, Invocation& inv) {
  try {
    row.runner(inv, row.params);
    return;
  } catch (const std::exception& e) {
    log::error("tovel::app::dispatcher", "command failed unexpectedly; answering with an error",
               {{"command", row.name}, {"error", e.what()}});
  } catch (...) {
    log::error("tovel::app::dispatcher", "command failed unexpectedly; answering with an error", {{"command", row.name}});
  }
  if (!inv.reply.answered()) inv.reply.reject(Json("command " + row.name + " failed unexpectedly; see the log"));
}

}  // namespace

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool Dispatcher::dispatch_command(Invocation invocation) const {
  const CommandTable::Row* row = table_->find(invocation.name);
  if (!row) return false;
  // Whatever a command's error says, it quotes only a short prefix of a long argument.
  if (auto long_texts = long_argument_texts(invocation.payload); !long_texts.empty()) {
    invocation.reply = ReplyHandle([inner = std::move(invocation.reply), long_texts = std::move(long_texts)](
                                       bool resolved, Json value) mutable {
      if (resolved) {
        inner.resolve(std::move(value));
      } else {
        shorten_quoted_arguments(value, long_texts);
        inner.reject(std::move(value));
      }
    });
  }
  if (row->run == CommandRun::InPlace || !invocation.app) {
    run_row(*row, invocation);
    return true;
  }
  // The task keeps the table (and so the row) alive until it has answered.
  TaskRuntime& runtime = invocation.app->runtime();
  ReplyHandle reply = invocation.reply;  // shares the one-shot channel with the task's copy
  auto task = [row, table = table_, inv = std::move(invocation)]() mutable { run_row(*row, inv); };
  const bool queued = row->run == CommandRun::SpawnedBlocking ? runtime.spawn_blocking(std::move(task))
                                                              : runtime.spawn(std::move(task));
  if (!queued && !reply.answered()) {
    log::error("tovel::app::dispatcher", "could not start a command; answering with an error", {{"command", row->name}});
    reply.reject(Json("command " + row->name + " could not start; see the log"));
  }
  return true;
}

}  // namespace tovel::app
