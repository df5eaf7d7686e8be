#pragma once
// The health sidecar: the quiet failures of page history, counted per store so
// that the history panel can say when history is degraded and why. The record
// lives in memory and is mirrored to "history-health.json" beside the store.
// Writing the file never fails its caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/time/clock.hpp"

namespace tovel::history {

// The closed set of causes, in the order the health reply lists them.
enum class HealthCause : std::uint8_t {
  StoreOpen,           // condition: the store's open is latched after a failure
  CaptureTooLarge,     // a capture over the per-capture ceiling was refused
  EncodingRefusal,     // a revision could not be shown as text
  NoCoordinate,        // condition: actor or vault root unreadable, or a record written local-only
  ConnectionPoisoned,  // a connection lock was poisoned and the connection rebuilt (developer-only)
  AmbiguousIdentity,   // a capture could not settle a page identity and minted a fresh page
  UnreadableRecord,    // a relay record or text could not be opened or verified
  PublishRefused,      // the relay refused a published record
};
inline constexpr std::size_t kHealthCauseCount = 8;

std::string_view health_cause_name(HealthCause cause);
// Conditions carry an active flag; the other causes are only counted.
bool is_health_condition(HealthCause cause);

struct HealthTally {
  std::uint64_t count = 0;  // saturating
  std::uint64_t first_at_ms = 0;
  std::uint64_t last_at_ms = 0;
  bool active = false;
  friend bool operator==(const HealthTally&, const HealthTally&) = default;
};

struct HealthRecord {
  std::uint32_t version = 1;
  // Keyed by cause name; names this build does not know are kept and written back.
  std::map<std::string, HealthTally, std::less<>> causes;
  std::vector<std::uint64_t> machine_actors;  // first appearance order, no duplicates
  friend bool operator==(const HealthRecord&, const HealthRecord&) = default;
};

// The file beside a store.
std::filesystem::path history_health_path(const std::filesystem::path& store_path);

// Pretty-printed, two-space indentation, keys version, causes, machine_actors.
std::string encode_history_health(const HealthRecord& record);
// Keys in any order, unknown keys ignored, repeated keys refused; `version` and
// `machine_actors` required; the array form [version, causes, machine_actors] too.
std::optional<HealthRecord> decode_history_health(std::string_view text);
// Nothing for a missing, unreadable or malformed file.
std::optional<HealthRecord> read_history_health(const std::filesystem::path& store_path);

// The sidecar state shared by every vault's store.
class HealthSidecar {
 public:
  explicit HealthSidecar(const Clock& clock) : clock_(&clock) {}

  // Counts one occurrence. The file is written when the count has just become
  // 1 or 5 whole seconds after the record's last write; else it waits in memory.
  void record_cause(const std::filesystem::path& store_path, HealthCause cause);
  // Sets or clears a condition; a change is written at once, no change writes nothing.
  void update_flag(const std::filesystem::path& store_path, HealthCause condition, bool active);
  // Adds this device's actors to the record's list; writes when one was added.
  void register_actors(const std::filesystem::path& store_path, std::span<const std::uint64_t> actors);
  // A copy of the store's record (loaded or started when the run has none yet).
  HealthRecord snapshot(const std::filesystem::path& store_path);
  // Writes the store's record; failures are logged at debug level and swallowed.
  void write(const std::filesystem::path& store_path);

 private:
  struct Entry {
    HealthRecord record;
    std::chrono::steady_clock::time_point last_write;
  };
  // Call with state_mutex_ held.
  Entry& entry(const std::filesystem::path& store_path);
  std::uint64_t now_ms() const { return unix_now_ms(*clock_); }

  const Clock* clock_;
  std::mutex write_mutex_;  // taken before state_mutex_
  std::mutex state_mutex_;
  std::map<std::filesystem::path, Entry> records_;
};

}  // namespace tovel::history
