/*
 * Keeps short-lived paste state in memory, each class guarding its own with a mutex. `PasteHold`
 * has one slot and `Drops` a short queue; both hand out random tokens and need them back to find
 * an entry. No timer runs: old entries are removed when a method next looks, so each public method
 * that uses them expires first under the lock.
 */
#include "features/files/paste/hold.hpp"

#include <array>

#include "kernel/runtime/random.hpp"

namespace tovel::paste {

namespace {

std::shared_ptr<const Clock> or_system(std::shared_ptr<const Clock> clock) {
  if (clock) return clock;
  // The system clock is not owned here, so the deleter does nothing.
  return std::shared_ptr<const Clock>(&system_clock(), [](const Clock*) {});
}

}  // namespace

Result<std::string> make_hold_token() {
  std::array<std::uint8_t, 16> raw{};
  if (auto r = system_random().fill(raw); !r) return std::unexpected(std::move(r.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (std::uint8_t b : raw) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xF]);
  }
  return token;
}

PasteHold::PasteHold(std::shared_ptr<const Clock> clock) : clock_(or_system(std::move(clock))) {}

void PasteHold::use_clock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = or_system(std::move(clock));
}

// Reads `clock_` without locking; callers already hold `mutex_`, which cannot be locked twice by
// one thread.
std::chrono::steady_clock::time_point PasteHold::now() const { return clock_->steady_now(); }

void PasteHold::expire_locked(std::chrono::steady_clock::time_point now) {
  // An image aged exactly 300 seconds is still held; only a greater age removes it.
  if (held_ && now - held_->held_at > kHoldLifetime) held_.reset();
}

Result<std::string> PasteHold::hold(std::string vault_id, PreparedImage image) {
  // Made before the slot is touched, so a failure leaves the earlier image held.
  auto token = make_hold_token();
  if (!token) return token;
  std::lock_guard lock(mutex_);
  const auto at = now();
  expire_locked(at);
  held_ = HeldImage{*token, std::move(vault_id), std::move(image), at};
  return token;
}

std::optional<PreparedImage> PasteHold::take(std::string_view token, std::string_view vault_id) {
  std::lock_guard lock(mutex_);
  expire_locked(now());
  if (!held_ || held_->token != token || held_->vault_id != vault_id) return std::nullopt;
  // Moved out before the reset, which destroys the held entry.
  PreparedImage image = std::move(held_->image);
  held_.reset();
  return image;
}

void PasteHold::release(std::string_view token) {
  std::lock_guard lock(mutex_);
  expire_locked(now());
  if (held_ && held_->token == token) held_.reset();
}

bool PasteHold::holding() {
  std::lock_guard lock(mutex_);
  expire_locked(now());
  return held_.has_value();
}

Drops::Drops(std::shared_ptr<const Clock> clock) : clock_(or_system(std::move(clock))) {}

void Drops::use_clock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = or_system(std::move(clock));
}

std::chrono::steady_clock::time_point Drops::now() const { return clock_->steady_now(); }

void Drops::expire_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(records_, [&](const DropRecord& r) { return now - r.at > kHoldLifetime; });
}

// A ninth drop pushes out the oldest, even if it has not expired.
Result<std::string> Drops::record(std::vector<std::string> paths) {
  auto token = make_hold_token();
  if (!token) return token;
  std::lock_guard lock(mutex_);
  const auto at = now();
  expire_locked(at);
  records_.push_back(DropRecord{*token, std::move(paths), at});
  while (records_.size() > kMaxDrops) records_.pop_front();
  return token;
}

// Returns a copy, which stays valid after the lock is released and the record is dropped. The
// record itself stays for further lookups.
std::optional<std::string> Drops::item(std::string_view token, std::size_t index) {
  std::lock_guard lock(mutex_);
  expire_locked(now());
  for (const auto& record : records_) {
    if (record.token != token) continue;
    if (index >= record.paths.size()) return std::nullopt;
    return record.paths[index];
  }
  return std::nullopt;
}

MainWindowFocus::MainWindowFocus(std::shared_ptr<const Clock> clock) : clock_(or_system(std::move(clock))) {}

// Each report of gained focus restarts the time; losing focus clears it.
void MainWindowFocus::focus_changed(bool focused) {
  std::lock_guard lock(mutex_);
  if (focused) {
    focused_since_ = clock_->steady_now();
  } else {
    focused_since_.reset();
  }
}

std::optional<std::chrono::steady_clock::time_point> MainWindowFocus::focused_since() const {
  std::lock_guard lock(mutex_);
  return focused_since_;
}

}  // namespace tovel::paste
