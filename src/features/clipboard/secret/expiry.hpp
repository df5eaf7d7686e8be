// The secret clipboard: a copied secret leaves the clipboard again after the expiry (60 s in the
// application) or at exit, but only while the clipboard still holds exactly that secret. The core
// keeps the secret's SHA-256 digest, never its text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "features/clipboard/secret/live.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::clipboard {

inline constexpr std::string_view kSecretTarget = "tovel::features::clipboard::secret";
inline constexpr std::chrono::nanoseconds kSecretExpiry = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kExitWait{500};

using SecretDigest = std::array<std::uint8_t, 32>;

// The secret that is live, shared with every expiry thread. A plain mutex: a holder that failed
// midway must not disable the secret clipboard.
struct SecretSlot {
  std::mutex mutex;
  std::uint64_t generation = 0;  // one more for every secret copied
  std::optional<SecretDigest> digest;
};

enum class ExpiryOutcome : std::uint8_t { Cleared, Changed, Replaced, Refused, NothingToDo };

std::string_view expiry_outcome_name(ExpiryOutcome outcome);

// How the secret clipboard waits: the clock it reads and a sleep until a point of that clock's
// monotonic time. Tests drive both by hand.
struct SecretTiming {
  const Clock* clock = &system_clock();
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
};
SecretTiming real_secret_timing();

// Starts a detached, named thread; the start error when it cannot.
using ThreadStarter = std::function<std::optional<IoError>(std::string_view name, std::function<void()> body)>;
std::optional<IoError> start_detached_thread(std::string_view name, std::function<void()> body);

class SecretClipboard {
 public:
  SecretClipboard(std::shared_ptr<SecretSlot> slot, std::chrono::nanoseconds expiry, LiveBoard board,
                  SecretTiming timing = real_secret_timing(), ThreadStarter start_thread = &start_detached_thread);

  const std::shared_ptr<SecretSlot>& slot() const { return slot_; }
  std::chrono::nanoseconds expiry() const { return expiry_; }
  LiveBoard& board() { return board_; }
  const SecretTiming& timing() const { return timing_; }
  const ThreadStarter& start_thread() const { return start_thread_; }

 private:
  std::shared_ptr<SecretSlot> slot_;
  std::chrono::nanoseconds expiry_;
  LiveBoard board_;
  SecretTiming timing_;
  ThreadStarter start_thread_;
};

// Emits one secret-clipboard event (route "secret"); `error` only for "refused".
void log_secret_clipboard_event(std::string_view message, std::string_view outcome, const AppError* error = nullptr);

// The one clearing routine: the expiry thread (with the generation check), a failed thread start
// (the same) and the exit (without it). A secret is checked once: afterwards the slot holds no digest.
ExpiryOutcome secret_clipboard_expiry(SecretSlot& slot, LiveBoard& board, bool check_generation,
                                      std::uint64_t generation);

// Puts the secret on CLIPBOARD and arranges its clearing. The argument is wiped before it returns,
// and so is every copy of the text made here.
Result<void> copy_secret_text(SecretClipboard& secret, std::string& text);

// At exit: clears a live secret, waiting at most `kExitWait` on the state's clock. Null: nothing.
void clear_secret_on_exit(SecretClipboard* secret);

}  // namespace tovel::clipboard
