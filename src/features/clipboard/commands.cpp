/*
 * Connects the front end's clipboard commands to the clipboard functions. Each handler fetches its
 * shared state from the application and passes the text on; only the secret copy uses
 * SecretClipboard, the others use SystemClipboard.
 */
#include "features/clipboard/commands.hpp"

#include <cstdlib>

#include "features/clipboard/primary/primary.hpp"
#include "features/clipboard/secret/expiry.hpp"
#include "features/clipboard/text.hpp"

namespace tovel::clipboard {

namespace {

// Registered at start-up; a missing one is a programming error.
template <class State>
State& state_of(AppHandle& app) {
  auto state = app.states().get<State>();
  if (!state) std::abort();
  return *state;
}

Result<void> copy_text_command(std::string text, AppHandle& app) {
  return copy_text(state_of<SystemClipboard>(app), text);
}

Result<std::string> read_clipboard_text_command(AppHandle& app) {
  return read_clipboard_text(state_of<SystemClipboard>(app));
}

// Returns nothing because set_primary_selection only logs a refusal, so the front end cannot tell
// whether PRIMARY was taken.
void set_primary_selection_command(std::string text, AppHandle& app) {
  set_primary_selection(state_of<SystemClipboard>(app), text);
}

Result<void> copy_secret_text_command(std::string text, AppHandle& app) {
  // Passes its own parameter by reference, so the wipe in copy_secret_text erases this copy of the
  // secret.
  return copy_secret_text(state_of<SecretClipboard>(app), text);
}

}  // namespace

void register_clipboard_commands(CommandTable& table) {
  // The names stand in the order of the handler's parameters; keep the two in step.
  table.add("copy_text", CommandRun::SpawnedBlocking, {"text", "app"}, &copy_text_command);
  table.add("read_clipboard_text", CommandRun::SpawnedBlocking, {"app"}, &read_clipboard_text_command);
  table.add("set_primary_selection", CommandRun::SpawnedBlocking, {"text", "app"}, &set_primary_selection_command);
  table.add("copy_secret_text", CommandRun::SpawnedBlocking, {"text", "app"}, &copy_secret_text_command);
}

}  // namespace tovel::clipboard
