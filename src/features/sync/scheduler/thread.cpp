/*
 * Runs the sync thread: one loop takes a job under the queue lock, lets the lock go, and carries
 * the job out. A job is either a queued request or one vault's round, and requests go first.
 * During a round the hook gets a callback that serves those waiting requests allowed inside it.
 * After each job the loop checks whether the relay refused this device's key and, if so, ends the
 * session. The thread object lives in the application's managed state, which stops and joins it.
 */
#include "features/sync/scheduler/thread.hpp"

#include <thread>
#include <utility>

#include "components/sync_protocol/seal.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/password_change/pending.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

namespace {

constexpr std::string_view kTarget = "tovel::features::sync::scheduler";

void serve_by_default(AppHandle& app, SyncScheduler& scheduler, SyncRequest request) {
  handle_sync_request(app, scheduler, std::move(request));
}

// The next job of the loop: a request, a vault's round, or the end of the thread.
struct NextJob {
  // One of `request` and `vault` is set, never both; `was_requested` has a meaning only beside
  // `vault`.
  std::optional<SyncRequest> request;
  std::optional<std::string> vault;
  bool was_requested = false;
};

// Steps 1 to 3, 6 and 7 of the loop: waits, under the queue lock, until there is work.
std::optional<NextJob> take_next_job(SyncScheduler& scheduler, const SyncClock& clock,
                                     std::chrono::steady_clock::time_point& timer) {
  // The thread keeps using a poisoned state: its items stay whole between two producers' changes.
  auto guard = scheduler.queue_lock().lock_ignoring_poison();
  // The order of the checks is the priority: stop, then requests, then rounds, then the timer. A
  // wake-up proves nothing by itself, so each pass tests the state again.
  for (;;) {
    if (guard->stopping) return std::nullopt;
    if (!guard->queue.empty()) {
      NextJob job;
      job.request.emplace(std::move(guard->queue.front()));
      guard->queue.pop_front();
      return job;
    }
    if (!guard->pending.empty()) {
      NextJob job;
      job.vault = *guard->pending.begin();
      guard->pending.erase(guard->pending.begin());
      // `erase` returns 1 if somebody asked for this round explicitly and 0 if it came from a
      // re-queue; either way the mark is used up.
      job.was_requested = guard->requested.erase(*job.vault) > 0;
      // Set under the same lock that took the vault out of `pending`, so no other holder of the
      // lock finds it in neither place.
      guard->in_flight = job.vault;
      return job;
    }
    // Idle: the active vault is looked at again 30 s after the last re-queue, never during work.
    const auto elapsed = clock.now() - timer;
    // With the last re-queue 12 s ago the wait below is at most 18 s; an early wake-up computes
    // the rest anew. The timer restarts even without an active vault, otherwise the loop would
    // spin here.
    if (elapsed >= kActiveVaultRequeue) {
      // A not-ready active vault is parked rather than tried again every 30 s.
      if (guard->active_vault) guard->requeue_round(*guard->active_vault);
      timer = clock.now();
      continue;
    }
    clock.wait_for(guard.native(), scheduler.wake(),
                   std::chrono::duration_cast<std::chrono::nanoseconds>(kActiveVaultRequeue - elapsed));
  }
}

// The relay pipeline marks a refusal of this device's key; only this thread reads and clears it.
bool take_key_refusal(SyncScheduler& scheduler) {
  auto client = scheduler.relay_client().lock();
  if (!client) return false;
  // Read and cleared under one hold of the client lock, so one refusal ends the session once. If
  // the lock cannot be had, the flag is left for the check after the next job.
  return std::exchange((*client)->account_write_refused, false);
}

// The caller must keep `hold` alive as long as it uses the returned reference, since `hold` may be
// what owns the clock.
const Clock& managed_clock(AppHandle& app, std::shared_ptr<Clock>& hold) {
  hold = app.states().get<Clock>();
  return hold ? *hold : system_clock();
}

// Whether the cached key is the new password of this device's unfinished change.
bool holds_open_change_key(AccountStore& store, const Key32& key) {
  const auto unknown = [](const AppError& error) {
    log::warn(kTarget, "could not read whether this device holds an open password change's key",
              {{"error", error.message()}});
    return false;
  };
  auto rows = pending_rewraps(store);
  if (!rows) return unknown(rows.error());
  auto kit = recovery_kit(store);
  if (!kit) return unknown(kit.error());
  const bool change_staged = *kit && (*kit)->new_wrapped_seed.has_value();
  if (rows->empty() && !change_staged) return false;
  auto opened = open_pending_rewraps(store, *rows, key);
  if (!opened) return unknown(opened.error());
  return *opened;
}

}  // namespace

// An error means the settings or the key could not be read; an empty value means no address is
// configured or no key is cached. Callers must tell the two apart.
Result<std::optional<Key32>> cached_account_key_for_config(SessionKeys& keys, AppState& config,
                                                           std::uint64_t now_secs) {
  auto settings = sync_config(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!settings->email) return std::optional<Key32>{};
  return keys.account_key_if_cached(*settings->email, key_lifetime_secs(*settings), now_secs);
}

void end_refused_session(AppHandle& app, SyncScheduler& scheduler) {
  auto ended = [&]() -> Result<KeyRefusal> {
    auto account = app.states().get<AccountStore>();
    auto unlocked = app.states().get<UnlockedKeys>();
    auto session_keys = app.states().get<SessionKeys>();
    auto config = app.states().get<AppState>();
    if (!account || !unlocked || !session_keys || !config) return std::unexpected(sync_state_not_initialised());
    std::shared_ptr<Clock> clock_hold;
    const Clock& clock = managed_clock(app, clock_hold);

    // Without the configured address the keyring's cached key cannot be named, so it stays.
    std::optional<std::string> email;
    // The default stands unless a cached key is found and proves to belong to the open change.
    // That test has to come before the keys are forgotten below, because it needs the cached key.
    KeyRefusal refusal = KeyRefusal::MasterPassword;
    if (auto settings = sync_config(*config); !settings) {
      log::warn(kTarget,
                "could not read the configured address; ending the refused session without deleting the keyring's "
                "cached key",
                {{"error", settings.error().message()}});
    } else if (settings->email) {
      email = settings->email;
      auto cached = session_keys->account_key_if_cached(*email, key_lifetime_secs(*settings), unix_now_secs(clock));
      if (!cached) {
        log::warn(kTarget, "could not read whether this device holds an open password change's key",
                  {{"error", cached.error().message()}});
      } else if (*cached && holds_open_change_key(*account, **cached)) {
        refusal = KeyRefusal::PasswordBeforeChange;
      }
    }

    ClientAccountRelay relay(scheduler.relay_client());
    sign_out(relay, *account, clock);
    if (auto r = end_session_and_forget_keys(relay, *account, *unlocked, *session_keys, email, refusal); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return refusal;
  }();
  if (ended) {
    log::warn(kTarget, "the relay refused this device's key for the account; signed out until the master password is entered",
              {{"refusal", key_refusal_label(*ended)}});
  } else {
    log::error(kTarget, "the relay refused this device's key for the account, and its session could not be ended",
               {{"error", ended.error().message()}});
  }
  // Sent on failure too, so listeners hear of the refusal even when the session could not be
  // ended.
  app.emit("sync://session-ended", Json(nullptr));
}

void serve_waiting_requests(AppHandle& app, SyncScheduler& scheduler, const RequestHandler& handle) {
  // The conditional yields a temporary copy of the handler, and binding it to the reference keeps
  // it alive until the function returns.
  const RequestHandler& serve = handle ? handle : RequestHandler(serve_by_default);
  for (;;) {
    std::optional<SyncRequest> request;
    {
      auto guard = scheduler.queue_lock().lock_ignoring_poison();
      auto& queue = guard->queue;
      // Takes the first request that may run inside a round and leaves the others in their order:
      // of A (not allowed), B and C (both allowed), B and then C are served and A stays. The lock
      // is released before serving, so the search starts over each time because producers may have
      // changed the queue.
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (may_run_inside_round(it->tag)) {
          request.emplace(std::move(*it));
          queue.erase(it);
          break;
        }
      }
    }
    if (!request) return;
    serve(app, scheduler, std::move(*request));
  }
}

void run_sync_thread(AppHandle& app, SyncScheduler& scheduler, const SyncClock& clock, const SyncThreadHooks& hooks) {
  const RequestHandler serve = hooks.handle_request ? hooks.handle_request : RequestHandler(serve_by_default);
  // Counting starts here, so the first idle re-queue of the active vault comes 30 s after the
  // thread starts.
  auto timer = clock.now();
  for (;;) {
    auto job = take_next_job(scheduler, clock, timer);
    if (!job) break;
    if (job->request) {
      run_guarded("a sync request", [&] { serve(app, scheduler, std::move(*job->request)); });
    } else {
      // Without a round hook or a managed `SyncState` the vault is used up with no round, yet
      // `in_flight` is still cleared below.
      if (hooks.run_rounds && app.states().has<SyncState>()) {
        std::uint8_t round_changed = 0;
        const std::function<void()> serve_waiting = [&] { serve_waiting_requests(app, scheduler, serve); };
        run_guarded("a sync round", [&] {
          hooks.run_rounds(app, scheduler, *job->vault, job->was_requested, round_changed, serve_waiting);
        });
      }
      auto guard = scheduler.queue_lock().lock_ignoring_poison();
      if (guard->in_flight == job->vault) guard->in_flight.reset();
    }
    // Comes after requests as well as rounds, and with the queue lock already released.
    if (take_key_refusal(scheduler)) run_guarded("ending a refused session", [&] { end_refused_session(app, scheduler); });
  }
  // What is still queued is dropped: each dropped sender closes its command's channel.
  std::deque<SyncRequest> left;
  {
    auto guard = scheduler.queue_lock().lock_ignoring_poison();
    // `left` is declared outside the locked block, so the requests are destroyed after the lock is
    // released.
    left.swap(guard->queue);
  }
}

namespace {

// Owns the thread for the life of the application's managed state.
class SyncThread {
 public:
  SyncThread(std::shared_ptr<SyncScheduler> scheduler, std::thread thread)
      : scheduler_(std::move(scheduler)), thread_(std::move(thread)) {}
  ~SyncThread() { stop_and_join(); }

  // May be called more than once: `join_mutex_` makes callers take turns, and a later one finds
  // the thread no longer joinable. It must not run on the sync thread, which cannot join itself.
  void stop_and_join() {
    std::lock_guard lock(join_mutex_);
    scheduler_->stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<SyncScheduler> scheduler_;
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace

void start_sync_thread(AppHandle& app, std::shared_ptr<SyncScheduler> scheduler, const SyncClock& clock,
                       SyncThreadHooks hooks) {
  std::thread thread;
  try {
    // The thread shares ownership of the scheduler but holds `app` and `clock` by reference, so
    // both must outlive the join.
    thread = std::thread([&app, scheduler, &clock, hooks = std::move(hooks)] {
      set_current_thread_name("tovel-sync");
      run_sync_thread(app, *scheduler, clock, hooks);
    });
  } catch (const std::system_error& e) {
    log::error(kTarget, "the sync thread could not start", {{"error", e.what()}});
    // Nothing is put into the managed state here, so a later `stop_sync_thread` has no thread to
    // join.
    return;
  }
  app.states().manage(std::make_shared<SyncThread>(std::move(scheduler), std::move(thread)));
}

void stop_sync_thread(AppHandle& app) {
  if (auto thread = app.states().get<SyncThread>()) thread->stop_and_join();
}

}  // namespace tovel::sync
