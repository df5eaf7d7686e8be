/*
 * Keeps the list of running and finished background activities and lets producers update them
 * through handles. Beginning an activity adds a running entry and returns a handle that finds it
 * again by sequence number; finishing moves the entry to the bounded finished list. Entries change
 * under the registry mutex, while notifiers and the failure log run after it is released. A handle
 * dropped before finish was called ends its activity as failed.
 */
#include "features/activity/activity.hpp"

#include <algorithm>
#include <utility>

#include "kernel/log/log.hpp"

namespace tovel {

namespace {

constexpr std::string_view kTarget = "tovel::features::activity";
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr std::string_view kEndedUnexpectedly = "ended unexpectedly";

}  // namespace

// ---- handle --------------------------------------------------------------------------------------

ActivityHandle& ActivityHandle::operator=(ActivityHandle&& other) noexcept {
  // Self-assignment must not end the activity. Otherwise the old one is ended before its state is
  // replaced; if it was already finished, the ended flag makes that call do nothing.
  if (this != &other) {
    if (state_) end_unexpectedly();
    state_ = std::move(other.state_);
  }
  return *this;
}

ActivityHandle::~ActivityHandle() {
  if (state_) end_unexpectedly();
}

std::uint32_t ActivityHandle::seq() const { return state_ ? state_->seq : 0; }

// Call this with the registry mutex released: the mutex is not recursive, so a notifier that reads
// the registry would deadlock.
void ActivityHandle::announce() const {
  if (state_ && state_->notify) state_->notify();
}

void ActivityHandle::report_progress(std::uint32_t done, std::uint32_t total) {
  if (!state_) return;
  ActivityRegistry& registry = *state_->registry;
  {
    std::lock_guard lock(registry.mutex_);
    // The pair is stored even when no announcement follows, so a reader always finds the latest
    // numbers.
    if (ActivityEntry* entry = registry.running_entry(state_->seq)) entry->progress = ActivityProgress{done, total};
  }
  const SteadyInstant now = registry.now();
  bool due = false;
  {
    // The registry lock is already released here, so the two mutexes are never held together.
    std::lock_guard lock(state_->throttle);
    // A clock that reads earlier than the last announcement counts as "not yet".
    const bool interval_passed = now >= state_->last_notified && now - state_->last_notified >= kProgressInterval;
    // With the last announcement at 0 ms, a report of 5 of 10 at 60 ms is only stored, and one at
    // 100 ms is announced and restarts the interval. Since begin sets the starting instant, an
    // early middle report waits as well. A total of 0 makes every report due.
    due = done == 0 || done >= total || interval_passed;
    if (due) state_->last_notified = now;
  }
  if (due) announce();
}

void ActivityHandle::set_detail(std::string detail) {
  if (!state_) return;
  ActivityRegistry& registry = *state_->registry;
  std::lock_guard lock(registry.mutex_);
  if (ActivityEntry* entry = registry.running_entry(state_->seq)) entry->detail = std::move(detail);
}

void ActivityHandle::set_cancellable(std::string token) {
  if (!state_) return;
  ActivityRegistry& registry = *state_->registry;
  std::lock_guard lock(registry.mutex_);
  if (ActivityEntry* entry = registry.running_entry(state_->seq)) entry->cancellable = std::move(token);
}

ClearCancellable ActivityHandle::clear_cancellable() {
  if (!state_) return ClearCancellable::NotRunning;
  ActivityRegistry& registry = *state_->registry;
  std::lock_guard lock(registry.mutex_);
  ActivityEntry* entry = registry.running_entry(state_->seq);
  if (entry == nullptr) return ClearCancellable::NotRunning;
  if (!entry->cancellable) return ClearCancellable::NoneSet;
  entry->cancellable.reset();
  return ClearCancellable::Cleared;
}

void ActivityHandle::set_label(ActivityLabel label) {
  if (!state_) return;
  ActivityRegistry& registry = *state_->registry;
  {
    std::lock_guard lock(registry.mutex_);
    if (ActivityEntry* entry = registry.running_entry(state_->seq)) entry->label = std::move(label);
  }
  announce();
}

void ActivityHandle::set_determinate() {
  if (!state_) return;
  ActivityRegistry& registry = *state_->registry;
  {
    std::lock_guard lock(registry.mutex_);
    ActivityEntry* entry = registry.running_entry(state_->seq);
    // Only an indeterminate entry changes kind.
    if (entry != nullptr && entry->kind == ActivityKind::Indeterminate) entry->kind = ActivityKind::Determinate;
  }
  announce();
}

void ActivityHandle::finish(ActivityOutcome outcome, bool unexpected, std::optional<ActivityReason> reason) {
  // The exchange lets just the first caller through, so an explicit finish followed by the
  // destructor records one end.
  if (!state_ || state_->ended.exchange(true, std::memory_order_acq_rel)) return;

  ActivityFailure failure;
  // A reason with an error keeps a copy of that error, and a reason without one is stored as
  // EndedUnexpectedly. A failure given no reason keeps kind None and is logged as "unstated".
  if (outcome == ActivityOutcome::Failed && reason) {
    if (reason->error) {
      failure.kind = ActivityFailure::Kind::Error;
      failure.error = reason->error;
    } else {
      failure.kind = ActivityFailure::Kind::EndedUnexpectedly;
    }
  }

  ActivityRegistry& registry = *state_->registry;
  const SteadyInstant now = registry.now();
  {
    std::lock_guard lock(registry.mutex_);
    auto& running = registry.contents_.running;
    auto it = std::find_if(running.begin(), running.end(),
                           [seq = state_->seq](const ActivityEntry& e) { return e.seq == seq; });
    // Pushed out or never there: nothing to end, nothing to announce.
    if (it == running.end()) return;
    // The entry is moved out before the erase, which invalidates the iterator. Removal and
    // push_finished share one lock, so a reader never sees the activity in both lists or in
    // neither.
    ActivityEntry entry = std::move(*it);
    running.erase(it);
    // A finished entry carries no cancel token, so none is shown for work that has ended.
    entry.cancellable.reset();
    entry.end = ActivityEnd{now, outcome, unexpected, std::move(failure)};
    registry.push_finished(std::move(entry));
  }

  if (outcome == ActivityOutcome::Failed) {
    const std::string message = reason ? reason->message : std::string("unstated");
    log::warn(kTarget, "background activity failed",
              {{"seq", state_->seq}, {"unexpected", unexpected}, {"reason", message}});
  }
  announce();
}

void ActivityHandle::fail(const AppError& error) {
  finish(ActivityOutcome::Failed, false, ActivityReason{error.message(), error});
}

void ActivityHandle::end_unexpectedly() {
  finish(ActivityOutcome::Failed, true, ActivityReason{std::string(kEndedUnexpectedly), std::nullopt});
}

// ---- registry ------------------------------------------------------------------------------------

ActivityRegistry::ActivityRegistry(const Clock& clock) : clock_(&clock) {}

ActivityRegistry& ActivityRegistry::global() {
  // Leaked on purpose: a handle dropped on a thread that outlives static destruction still finds it.
  static ActivityRegistry* registry = new ActivityRegistry();
  return *registry;
}

// The pointer is good only while the caller holds the mutex, as a later push or erase on the
// vector can move entries. Null means the activity is no longer running.
ActivityEntry* ActivityRegistry::running_entry(std::uint32_t seq) {
  for (ActivityEntry& entry : contents_.running) {
    if (entry.seq == seq) return &entry;
  }
  return nullptr;
}

// Evicts from the front once the limit is passed: with 200 held, the next push drops the oldest.
void ActivityRegistry::push_finished(ActivityEntry entry) {
  contents_.finished.push_back(std::move(entry));
  while (contents_.finished.size() > kFinishedLimit) contents_.finished.pop_front();
}

ActivityHandle ActivityRegistry::begin(ActivitySource source, ActivityLabel label, ActivityKind kind,
                                       ActivityNotifier notifier) {
  const SteadyInstant now = this->now();
  std::uint32_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    // Pre-increment makes the first number 1, which leaves 0 for seq() on a moved-from handle.
    // Taking the number and appending under one lock keeps running in sequence order.
    seq = ++contents_.last_seq;
    ActivityEntry entry;
    entry.seq = seq;
    entry.source = source;
    entry.kind = kind;
    entry.label = std::move(label);
    entry.started_at = now;
    contents_.running.push_back(std::move(entry));
  }
  auto state = std::make_unique<ActivityHandle::State>();
  state->registry = this;
  state->seq = seq;
  state->notify = std::move(notifier);
  state->last_notified = now;
  ActivityHandle handle(std::move(state));
  // The entry is already in the list and the lock released, so a notifier that reads the registry
  // finds the new activity.
  handle.announce();
  return handle;
}

std::uint32_t ActivityRegistry::push_entry(ActivitySource source, ActivityLabel label,
                                           const ActivityNotifier& notifier) {
  const SteadyInstant now = this->now();
  std::uint32_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    seq = ++contents_.last_seq;
    ActivityEntry entry;
    entry.seq = seq;
    entry.source = source;
    entry.kind = ActivityKind::Message;
    entry.label = std::move(label);
    entry.started_at = now;
    // The end is set at creation with the start instant, so the message goes straight to the
    // finished list without ever being in running.
    entry.end = ActivityEnd{now, ActivityOutcome::Ok, false, ActivityFailure{}};
    push_finished(std::move(entry));
  }
  if (notifier) notifier();
  return seq;
}

bool ActivityRegistry::mark_seen(std::uint32_t seen_through) {
  std::lock_guard lock(mutex_);
  // The watermark never falls: at 5, marking 3 or 5 returns false, and marking 7 raises it and
  // returns true. No notifier is called here, so the result is how a caller learns of the change.
  if (seen_through <= contents_.seen_through) return false;
  contents_.seen_through = seen_through;
  return true;
}

// Handles from before the reset should be gone by then: numbering restarts at 1, so an old handle
// could match a new entry with the same number.
void ActivityRegistry::reset_for_tests() {
  std::lock_guard lock(mutex_);
  contents_ = Contents{};
}

ActivityHandle activity_begin(ActivitySource source, ActivityLabel label, ActivityKind kind,
                              ActivityNotifier notifier) {
  return ActivityRegistry::global().begin(source, std::move(label), kind, std::move(notifier));
}

std::uint32_t push_activity_entry(ActivitySource source, ActivityLabel label, const ActivityNotifier& notifier) {
  return ActivityRegistry::global().push_entry(source, std::move(label), notifier);
}

bool mark_activity_seen(std::uint32_t seen_through) { return ActivityRegistry::global().mark_seen(seen_through); }

}  // namespace tovel
