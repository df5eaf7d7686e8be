// The activity feed as the front end draws it: one snapshot of the registry at one instant in which
// the core has already decided what is visible, stale and unseen, which line heads the strip, and
// after how many milliseconds the picture changes by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "features/activity/activity.hpp"

namespace tovel {

// Timing of the feed, in milliseconds of the monotonic clock.
inline constexpr std::uint64_t kActivityShowAfterMs = 1000;  // a running task shows from this age on
inline constexpr std::uint64_t kActivityHideAfterMs = 4000;  // a finished one hides this long after its end
inline constexpr std::uint64_t kActivityStaleAfterMs = 60000;

// The line that describes an item.
struct LineSpec {
  enum class Kind : std::uint8_t { Running, Progress, Done, Cancelled, Message, Failed };
  Kind kind = Kind::Running;
  ActivityLabel label;
  ActivityProgress progress;  // for Progress
  ActivityFailure failure;    // for Failed
};

// One registry entry as the feed shows it.
struct ActivityItem {
  std::uint32_t seq = 0;
  ActivitySource source = ActivitySource::SyncRound;
  ActivityKind kind = ActivityKind::Indeterminate;
  LineSpec line;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> stale_minutes;
  std::optional<ActivityProgress> progress;
  std::optional<std::string> cancellable;
  std::optional<ActivityOutcome> outcome;  // finished entries only
  bool visible = false;
  bool stale = false;
  std::optional<std::uint32_t> show_in_ms;
  std::optional<std::uint32_t> hide_in_ms;
  bool unseen = false;
  // Milliseconds since the entry finished (finished entries only); picks the head, not serialised.
  std::optional<std::uint64_t> since_finished_ms;
};

struct ActivitySnapshot {
  std::optional<ActivityItem> head;
  std::vector<ActivityItem> live;  // running, newest first
  std::vector<ActivityItem> log;   // finished, newest first
  std::uint32_t unseen_errors = 0;
  bool strip_visible = false;
  std::optional<LineSpec> badge_spec;
  std::optional<std::uint32_t> next_change_in_ms;
};

// Whole milliseconds from `from` to `to`; 0 when `to` lies before `from`.
std::uint64_t activity_elapsed_ms(SteadyInstant from, SteadyInstant to);

// One entry as the feed shows it at `now`, with the front end's watermark.
ActivityItem activity_snapshot_item(const ActivityEntry& entry, SteadyInstant now, std::uint32_t seen_through);

// The whole feed: reads the registry's clock once and holds the registry lock while making the items.
ActivitySnapshot build_activity_snapshot(const ActivityRegistry& registry);
// The same from already copied contents at a given instant.
ActivitySnapshot build_activity_snapshot(const ActivityRegistry::Contents& contents, SteadyInstant now);

// JSON forms (keys in the fixed order the front end reads).
std::string_view activity_source_name(ActivitySource source);
nlohmann::ordered_json activity_label_json(const ActivityLabel& label);
nlohmann::ordered_json paste_notice_json(const PasteNotice& notice);
nlohmann::ordered_json line_spec_json(const LineSpec& line);
nlohmann::ordered_json activity_item_json(const ActivityItem& item);
nlohmann::ordered_json activity_snapshot_json(const ActivitySnapshot& snapshot);

}  // namespace tovel
