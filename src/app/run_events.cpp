#include "app/run_events.hpp"

#include "features/clipboard/secret/expiry.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "features/voice/engine/models_commands.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "features/watch/mod.hpp"
#include "kernel/log/log.hpp"

namespace tovel::app {

namespace {

void on_exit_requested(ExitRequested& request, MainWindowControl* main_window) {
  if (request.code && *request.code == kRestartExitCode) return;  // a relaunch after an update
  if (!main_window || !main_window->exists()) return;
  // Quitting always goes through the window's own closing path, where unsaved work is dealt with.
  request.veto();
  if (auto error = main_window->request_close()) {
    log::warn("tovel::app", "failed to route an exit through the window close", {{"error", *error}});
  }
}

void on_exit(AppHandle& app) {
  // The watcher's threads stop first: its batches and episode monitors use the other states.
  watch::shutdown_watch(app);
  // The sync thread finishes the request in hand and drops what is still queued.
  sync::stop_sync_thread(app);
  // A resumed transcription that is still running keeps its row, without the mark that would fail it
  // at the next activation.
  voice::mark_transcriber_shutting_down(app);
  // A model download that outlives the window announces nothing into the states going away.
  voice::silence_voice_engine(app);
  // A copied secret must not outlive the program; this returns within about half a second.
  clipboard::clear_secret_on_exit(app.states().get<clipboard::SecretClipboard>().get());
}

}  // namespace

void handle_run_event(AppHandle& app, RunEvent event, MainWindowControl* main_window) {
  if (auto* request = std::get_if<ExitRequested*>(&event)) {
    if (*request) on_exit_requested(**request, main_window);
  } else if (std::holds_alternative<Exiting>(event)) {
    on_exit(app);
  }
}

}  // namespace tovel::app
