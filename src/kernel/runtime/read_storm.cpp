/*
 * Compares a walk's read count with an allowance based on its expected work, and keeps the latest
 * offender's root in one mutex-guarded slot shared by the process.
 */
#include "kernel/runtime/read_storm.hpp"

#include <limits>

#include "kernel/log/log.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::kernel::read_storm";
constexpr std::uint64_t kMinimumAllowance = 200;

PoisonMutex<std::optional<fs::path>>& last_root() {
  static PoisonMutex<std::optional<fs::path>> value;
  return value;
}

}  // namespace

ReadStormGuard::~ReadStormGuard() { note_read_storm(*this); }

std::optional<std::uint64_t> read_storm_threshold(std::uint64_t expected) {
  // Checked by division first, because a wrapped product would give a far too small allowance.
  if (expected > std::numeric_limits<std::uint64_t>::max() / 3) return std::nullopt;
  const std::uint64_t triple = expected * 3;
  // 50 expected files give 150, raised to 200; 100 give 300.
  return triple <= kMinimumAllowance ? kMinimumAllowance : triple;
}

void note_read_storm(ReadStormGuard& guard) {
  if (guard.noted_) return;
  // Set before the check, so the destructor does nothing after an explicit call.
  guard.noted_ = true;
  const std::uint64_t reads = guard.reads;
  const auto threshold = read_storm_threshold(guard.expected);
  if (!threshold || reads <= *threshold) return;
  log::warn(kTarget, "vault reads past what this operation's work accounts for",
            {{"seam", guard.seam}, {"reads", reads}, {"expected", guard.expected}});
  auto held = last_root().lock();
  // With a poisoned lock the warning is already logged; only the root goes unrecorded.
  if (!held) return;
  **held = guard.root;
}

std::optional<fs::path> last_read_storm_root() {
  auto held = last_root().lock();
  if (!held) return std::nullopt;
  return **held;
}

}  // namespace tovel
