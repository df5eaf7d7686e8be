// The paste hold (the one prepared image waiting for a name), the recent file drops and the main
// window's focus. Ages are measured on the held clock, so tests move time instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/files/paste/prepare.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::paste {

// A held image or a drop older than this is gone.
inline constexpr std::chrono::seconds kHoldLifetime{300};
inline constexpr std::size_t kMaxDrops = 8;

// 32 lower-case hexadecimal digits of 16 bytes from the system's random source.
Result<std::string> make_hold_token();

struct HeldImage {
  std::string token;
  std::string vault_id;
  PreparedImage image;
  std::chrono::steady_clock::time_point held_at;
};

class PasteHold {
 public:
  explicit PasteHold(std::shared_ptr<const Clock> clock = nullptr);
  void use_clock(std::shared_ptr<const Clock> clock);

  // Replaces whatever was held; the new token.
  Result<std::string> hold(std::string vault_id, PreparedImage image);
  // The held image when both token and vault match; otherwise nothing, and the hold stays.
  std::optional<PreparedImage> take(std::string_view token, std::string_view vault_id);
  // Drops the held image when the token matches.
  void release(std::string_view token);
  bool holding();

 private:
  void expire_locked(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point now() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const Clock> clock_;
  std::optional<HeldImage> held_;
};

struct DropRecord {
  std::string token;
  std::vector<std::string> paths;
  std::chrono::steady_clock::time_point at;
};

class Drops {
 public:
  explicit Drops(std::shared_ptr<const Clock> clock = nullptr);
  void use_clock(std::shared_ptr<const Clock> clock);

  // Records a drop under a new token, keeping the newest eight.
  Result<std::string> record(std::vector<std::string> paths);
  // The item at `index` of the drop with that token, while it is still remembered.
  std::optional<std::string> item(std::string_view token, std::size_t index);

 private:
  void expire_locked(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point now() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const Clock> clock_;
  std::deque<DropRecord> records_;
};

// Since when the window labelled "main" has had the focus.
class MainWindowFocus {
 public:
  explicit MainWindowFocus(std::shared_ptr<const Clock> clock = nullptr);
  void focus_changed(bool focused);
  std::optional<std::chrono::steady_clock::time_point> focused_since() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Clock> clock_;
  std::optional<std::chrono::steady_clock::time_point> focused_since_;
};

}  // namespace tovel::paste
