/*
 * Keeps one health record per store in memory, loads it from the JSON file beside the store on
 * first use, and writes the whole record back when it changes enough to matter. The methods that
 * change a record do so under state_mutex_, release it, and then call write, which takes
 * write_mutex_ first and state_mutex_ second. Decoding is all or nothing: one value of the wrong
 * type rejects the whole text, and the store then starts from a default record.
 */
#include "features/history/sidecar.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::history {
namespace {

constexpr std::string_view kTarget = "tovel::features::history::sidecar";
constexpr std::string_view kFileName = "history-health.json";
constexpr auto kWriteThrottle = std::chrono::seconds(5);

// Indexed by the numeric value of HealthCause, so the order must follow the enum. The names are
// also the keys in the file: under a changed name, counting would start afresh while the old tally
// stays under its old key.
constexpr std::array<std::string_view, kHealthCauseCount> kCauseNames = {
    "store-open",          "capture-too-large",  "encoding-refusal", "no-coordinate",
    "connection-poisoned", "ambiguous-identity", "unreadable-record", "publish-refused",
};

// Stops at the maximum, because a wrap to 0 would make the next count 1 and look like a first
// occurrence.
std::uint64_t saturating_increment(std::uint64_t n) {
  return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

// Accepts an array or an object. [3, 1000, 5000] reads as count 3, first 1000, last 5000 and
// inactive; a fourth element, if present, must be a boolean.
std::optional<HealthTally> decode_tally(const json::Value& v) {
  HealthTally tally;
  if (v.is_array()) {
    if (v.size() != 3 && v.size() != 4) return std::nullopt;
    auto count = json::read_u64(v[0]), first = json::read_u64(v[1]), last = json::read_u64(v[2]);
    if (!count || !first || !last) return std::nullopt;
    tally = {*count, *first, *last, false};
    if (v.size() == 4) {
      auto active = json::read_bool(v[3]);
      if (!active) return std::nullopt;
      tally.active = *active;
    }
    return tally;
  }
  if (!v.is_object()) return std::nullopt;
  bool has_count = false, has_first = false, has_last = false;
  for (const auto& item : v.items()) {
    const std::string& key = item.key();
    if (key == "count" || key == "first_at_ms" || key == "last_at_ms") {
      auto n = json::read_u64(item.value());
      if (!n) return std::nullopt;
      if (key == "count") tally.count = *n, has_count = true;
      if (key == "first_at_ms") tally.first_at_ms = *n, has_first = true;
      if (key == "last_at_ms") tally.last_at_ms = *n, has_last = true;
    } else if (key == "active") {
      auto b = json::read_bool(item.value());
      if (!b) return std::nullopt;
      tally.active = *b;
    }
  }
  // The flag may be absent and then stays false; the three numbers may not.
  if (!has_count || !has_first || !has_last) return std::nullopt;
  return tally;
}

// Cause names are not checked against kCauseNames, which is how names from another build survive a
// load and the next write. On failure the record may be partly filled, so callers must drop it.
bool decode_causes(const json::Value& v, HealthRecord& record) {
  if (!v.is_object()) return false;
  for (const auto& item : v.items()) {
    auto tally = decode_tally(item.value());
    if (!tally) return false;
    record.causes.emplace(item.key(), *tally);
  }
  return true;
}

bool decode_actors(const json::Value& v, HealthRecord& record) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    auto actor = json::read_u64(item);
    if (!actor) return false;
    record.machine_actors.push_back(*actor);
  }
  return true;
}

}  // namespace

std::string_view health_cause_name(HealthCause cause) { return kCauseNames[static_cast<std::size_t>(cause)]; }

bool is_health_condition(HealthCause cause) {
  return cause == HealthCause::StoreOpen || cause == HealthCause::NoCoordinate;
}

std::filesystem::path history_health_path(const std::filesystem::path& store_path) {
  return store_path.parent_path() / kFileName;
}

// The version is written as it was read, not raised to this build's default.
std::string encode_history_health(const HealthRecord& record) {
  json::Value causes = json::Value::object();
  for (const auto& [name, tally] : record.causes) {
    json::Value t = json::Value::object();
    t["count"] = tally.count;
    t["first_at_ms"] = tally.first_at_ms;
    t["last_at_ms"] = tally.last_at_ms;
    t["active"] = tally.active;
    causes[name] = std::move(t);
  }
  json::Value doc = json::Value::object();
  doc["version"] = record.version;
  doc["causes"] = std::move(causes);
  doc["machine_actors"] = record.machine_actors;
  // Replace, not throw, on text that is not UTF-8: a cause name read from an
  // older file must not stop the record from being written.
  return doc.dump(2, ' ', false, json::Value::error_handler_t::replace);
}

std::optional<HealthRecord> decode_history_health(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  HealthRecord record;
  if (doc->is_array()) {
    if (doc->size() != 3) return std::nullopt;
    auto version = json::read_u32((*doc)[0]);
    if (!version) return std::nullopt;
    record.version = *version;
    if (!decode_causes((*doc)[1], record) || !decode_actors((*doc)[2], record)) return std::nullopt;
    return record;
  }
  if (!doc->is_object()) return std::nullopt;
  bool has_version = false, has_actors = false;
  for (const auto& item : doc->items()) {
    const std::string& key = item.key();
    if (key == "version") {
      auto version = json::read_u32(item.value());
      if (!version) return std::nullopt;
      record.version = *version;
      has_version = true;
    } else if (key == "causes") {
      if (!decode_causes(item.value(), record)) return std::nullopt;
    } else if (key == "machine_actors") {
      if (!decode_actors(item.value(), record)) return std::nullopt;
      has_actors = true;
    }
  }
  // An object without "causes" is accepted and gives a record with no tallies.
  if (!has_version || !has_actors) return std::nullopt;
  return record;
}

// The outer test covers a failed read and the inner one an absent file. Callers can't tell these
// from malformed text, so in each case entry starts a default record, and the next successful
// write replaces whatever is there.
std::optional<HealthRecord> read_history_health(const std::filesystem::path& store_path) {
  auto bytes = read_file_if_present(history_health_path(store_path));
  if (!bytes || !*bytes) return std::nullopt;
  return decode_history_health(**bytes);
}

// The file is read at most once per path, while the lock is held. last_write starts at the load
// time, so the throttle also runs from there. The reference stays valid when other stores are
// added, since std::map doesn't move its elements.
HealthSidecar::Entry& HealthSidecar::entry(const std::filesystem::path& store_path) {
  auto it = records_.find(store_path);
  if (it != records_.end()) return it->second;
  Entry fresh{read_history_health(store_path).value_or(HealthRecord{}), clock_->steady_now()};
  return records_.emplace(store_path, std::move(fresh)).first->second;
}

// The throttle belongs to the store, not to the cause, so a write for one cause also delays the
// others. If a tally of 7 is loaded at time t, a call at t+4 s leaves 8 in memory and a call at
// t+5 s writes 9.
void HealthSidecar::record_cause(const std::filesystem::path& store_path, HealthCause cause) {
  bool write_now = false;
  {
    std::lock_guard lock(state_mutex_);
    Entry& e = entry(store_path);
    HealthTally& tally = e.record.causes[std::string(health_cause_name(cause))];
    tally.count = saturating_increment(tally.count);
    const std::uint64_t now = now_ms();
    // Zero stands for "not seen yet", so later occurrences keep the first time.
    if (tally.first_at_ms == 0) tally.first_at_ms = now;
    tally.last_at_ms = now;
    write_now = tally.count == 1 || clock_->steady_now() - e.last_write >= kWriteThrottle;
  }
  // Must come after the lock's scope ends: write locks state_mutex_ itself, and std::mutex can't
  // be locked twice by one thread.
  if (write_now) write(store_path);
}

// Counts activations, not calls: from a fresh record, true, true, false, true gives count 2 and
// three writes. Clearing keeps the count and both times.
void HealthSidecar::update_flag(const std::filesystem::path& store_path, HealthCause condition, bool active) {
  {
    std::lock_guard lock(state_mutex_);
    Entry& e = entry(store_path);
    const std::string name(health_cause_name(condition));
    auto it = e.record.causes.find(name);
    const bool current = it != e.record.causes.end() && it->second.active;
    // A missing tally counts as inactive, so clearing a condition that was never raised returns
    // before operator[] could create an empty entry.
    if (current == active) return;
    HealthTally& tally = e.record.causes[name];
    if (active) {
      tally.count = saturating_increment(tally.count);
      const std::uint64_t now = now_ms();
      if (tally.first_at_ms == 0) tally.first_at_ms = now;
      tally.last_at_ms = now;
    }
    tally.active = active;
  }
  write(store_path);
}

// The list is searched again after each addition, so repeats inside `actors` are caught too. With
// [4] on record, [7, 4, 7] gives [4, 7] and a single write.
void HealthSidecar::register_actors(const std::filesystem::path& store_path, std::span<const std::uint64_t> actors) {
  bool added = false;
  {
    std::lock_guard lock(state_mutex_);
    auto& list = entry(store_path).record.machine_actors;
    for (std::uint64_t actor : actors) {
      if (std::find(list.begin(), list.end(), actor) == list.end()) {
        list.push_back(actor);
        added = true;
      }
    }
  }
  if (added) write(store_path);
}

HealthRecord HealthSidecar::snapshot(const std::filesystem::path& store_path) {
  std::lock_guard lock(state_mutex_);
  return entry(store_path).record;
}

// write_mutex_ is held through the file write so that copies reach the disk in the order they were
// taken; otherwise an older copy could replace a newer one. state_mutex_ covers just the copying,
// so counting doesn't wait for the disk.
void HealthSidecar::write(const std::filesystem::path& store_path) {
  std::lock_guard write_lock(write_mutex_);
  HealthRecord copy;
  {
    std::lock_guard lock(state_mutex_);
    Entry& e = entry(store_path);
    // Set before the attempt, so a failed write also starts the five-second wait and repeated
    // causes don't retry at once.
    e.last_write = clock_->steady_now();
    copy = e.record;
  }
  if (auto made = create_private_dir(store_path.parent_path()); !made) {
    log::debug(kTarget, "history health sidecar could not be written", {{"error", made.error().message()}});
    return;
  }
  std::string bytes;
  try {
    bytes = encode_history_health(copy);
  } catch (const std::exception& e) {
    log::debug(kTarget, "history health sidecar could not be encoded", {{"error", e.what()}});
    return;
  }
  if (auto written = write_file_atomically(history_health_path(store_path), bytes, false); !written) {
    log::debug(kTarget, "history health sidecar could not be written", {{"error", written.error().message()}});
  }
}

}  // namespace tovel::history
