/*
 * Puts a secret on the clipboard, remembers its digest and a generation number in a shared slot,
 * and takes the secret off again later. Copying starts a detached thread that sleeps until the due
 * time and then runs the clearing routine; the exit runs the same routine without a due time. The
 * slot's mutex orders copies against checks, and the generation tells a check whether its secret
 * is still the latest.
 */
#include "features/clipboard/secret/expiry.hpp"

#include <sodium.h>

#include <future>
#include <system_error>
#include <thread>

#include "features/clipboard/text.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::clipboard {

namespace {

SecretDigest digest_of(std::string_view text) {
  SecretDigest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest;
}

void wipe(std::string& text) {
  // The whole buffer, not only the characters in use: an earlier, longer value may have left bytes.
  if (text.capacity() > 0) sodium_memzero(text.data(), text.capacity());
  text.clear();
}

// Wipes a text when it goes out of scope, whatever the path.
struct WipeOnExit {
  // A reference, so the string has to be declared before this guard and outlive it.
  std::string& text;
  ~WipeOnExit() { wipe(text); }
};

void log_expiry(ExpiryOutcome outcome, const AppError* error = nullptr) {
  log_secret_clipboard_event("clipboard expiry", expiry_outcome_name(outcome), error);
}

}  // namespace

std::string_view expiry_outcome_name(ExpiryOutcome outcome) {
  switch (outcome) {
    case ExpiryOutcome::Cleared: return "cleared";
    case ExpiryOutcome::Changed: return "changed";
    case ExpiryOutcome::Replaced: return "replaced";
    case ExpiryOutcome::Refused: return "refused";
    case ExpiryOutcome::NothingToDo: return "nothing_to_do";
  }
  return "nothing_to_do";
}

SecretTiming real_secret_timing() {
  // The due time comes from the clock and is handed to this sleep, so both have to run on the same
  // monotonic time.
  return SecretTiming{&system_clock(), [](std::chrono::steady_clock::time_point until) {
                        std::this_thread::sleep_until(until);
                      }};
}

std::optional<IoError> start_detached_thread(std::string_view name, std::function<void()> body) {
  // Catches only a failure to start the thread; whatever the body throws arises on the new thread,
  // inside run_guarded.
  try {
    std::thread([name = std::string(name), body = std::move(body)] {
      set_current_thread_name(name);
      run_guarded(name, body);
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return IoError::from_error_code(e.code());
  }
}

SecretClipboard::SecretClipboard(std::shared_ptr<SecretSlot> slot, std::chrono::nanoseconds expiry, LiveBoard board,
                                 SecretTiming timing, ThreadStarter start_thread)
    : slot_(std::move(slot)),
      expiry_(expiry),
      board_(std::move(board)),
      timing_(std::move(timing)),
      start_thread_(std::move(start_thread)) {}

void log_secret_clipboard_event(std::string_view message, std::string_view outcome, const AppError* error) {
  if (error) {
    const std::string text = error->message();
    log::info(kSecretTarget, message, {{"route", "secret"}, {"outcome", outcome}, {"error", text}});
  } else {
    log::info(kSecretTarget, message, {{"route", "secret"}, {"outcome", outcome}});
  }
}

// Works in three steps: note the expected digest under the lock, read the clipboard without it,
// then lock again and decide. Anything may have changed during the read, so the generation is
// compared a second time before acting.
ExpiryOutcome secret_clipboard_expiry(SecretSlot& slot, LiveBoard& board, bool check_generation,
                                      std::uint64_t generation) {
  SecretDigest expected{};
  {
    std::lock_guard lock(slot.mutex);
    if (check_generation && slot.generation != generation) {
      log_expiry(ExpiryOutcome::Replaced);
      return ExpiryOutcome::Replaced;
    }
    // The exit adopts the current generation, so a copy made during its read is still noticed
    // below.
    if (!check_generation) generation = slot.generation;
    if (!slot.digest) return ExpiryOutcome::NothingToDo;
    expected = *slot.digest;
  }

  // The clipboard is read without the lock: a slow owner must not hold up a new copy.
  bool matched = false;
  std::optional<AppError> kept;
  {
    auto read = board.read_text();
    if (!read) {
      kept = std::move(read.error());
    } else if (*read) {
      matched = digest_of(**read) == expected;
      wipe(**read);
    }
  }

  std::unique_lock lock(slot.mutex);
  if (slot.generation != generation) {
    lock.unlock();
    log_expiry(ExpiryOutcome::Replaced);
    return ExpiryOutcome::Replaced;
  }
  // Checked once, whatever the check finds.
  if (!std::exchange(slot.digest, std::nullopt)) return ExpiryOutcome::NothingToDo;
  if (kept) {
    lock.unlock();
    log_expiry(ExpiryOutcome::Refused, &*kept);
    return ExpiryOutcome::Refused;
  }
  if (!matched) {
    lock.unlock();
    log_expiry(ExpiryOutcome::Changed);
    return ExpiryOutcome::Changed;
  }
  // Cleared under the lock, so a newer copy cannot be wiped by this older secret's check.
  auto cleared = board.clear();
  lock.unlock();
  if (!cleared) {
    log_expiry(ExpiryOutcome::Refused, &cleared.error());
    return ExpiryOutcome::Refused;
  }
  log_expiry(ExpiryOutcome::Cleared);
  return ExpiryOutcome::Cleared;
}

Result<void> copy_secret_text(SecretClipboard& secret, std::string& text) {
  std::string normalized = normalize_line_endings(text);
  // Wiped as soon as the normalised copy exists, so the argument is erased even when the write is
  // refused.
  wipe(text);
  WipeOnExit wipe_normalized{normalized};

  const auto& slot = secret.slot();
  std::uint64_t generation = 0;
  {
    // Held from the write until the slot is updated, so an older secret's check cannot clear the
    // new text in between. A refused write changes neither generation nor digest, and an earlier
    // secret keeps its own timer.
    std::lock_guard lock(slot->mutex);
    if (auto written = secret.board().write_secret(normalized); !written) {
      log_secret_clipboard_event("clipboard write", "refused", &written.error());
      return written;
    }
    const SecretDigest digest = digest_of(normalized);
    log_secret_clipboard_event("clipboard write", "written");
    // With a first copy at generation 1 and a second at 2, the first timer wakes holding 1, sees 2
    // and reports Replaced.
    generation = ++slot->generation;
    slot->digest = digest;
  }

  const auto due = secret.timing().clock->steady_now() + secret.expiry();
  // Captures the shared slot and its own copy of the board, not the SecretClipboard, which the
  // detached thread may outlive.
  auto timer = [slot, board = secret.board(), sleep_until = secret.timing().sleep_until, due, generation]() mutable {
    sleep_until(due);
    secret_clipboard_expiry(*slot, board, true, generation);
  };
  if (auto failed = secret.start_thread()("tovel-secret-clipboard", std::move(timer))) {
    // Without a timer nothing would ever clear it: take it off now.
    secret_clipboard_expiry(*slot, secret.board(), true, generation);
    return std::unexpected(AppError::io(std::move(*failed)));
  }
  return {};
}

void clear_secret_on_exit(SecretClipboard* secret) {
  if (!secret) return;
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto sent = std::make_shared<std::promise<ExpiryOutcome>>();
  auto outcome = sent->get_future();
  auto check = [slot = secret->slot(), board = secret->board(), sent]() mutable {
    sent->set_value(secret_clipboard_expiry(*slot, board, false, 0));
  };
  if (secret->start_thread()("tovel-secret-clipboard-exit", std::move(check))) return;

  const Clock& clock = *secret->timing().clock;
  const auto deadline = clock.steady_now() + kExitWait;
  // Must not take the slot's mutex: the exit thread holds it during clear(), which may need
  // serve_pending() here to finish. The answer is tested before the deadline, so one that arrives
  // during the last short wait still counts.
  for (;;) {
    if (outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      try {
        outcome.get();
        return;
      } catch (const std::future_error&) {
        break;  // the thread ended without an answer
      }
    }
    if (clock.steady_now() >= deadline) break;
    // The exit runs on the clipboard's owning thread: let it answer the exit thread's calls.
    secret->board().serve_pending();
    // Returns early when the answer arrives; otherwise the short limit lets the loop go back to
    // serving requests.
    outcome.wait_for(std::chrono::milliseconds(2));
  }
  log_secret_clipboard_event("clipboard expiry", "timed_out");
}

}  // namespace tovel::clipboard
