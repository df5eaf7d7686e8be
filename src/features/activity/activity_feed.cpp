/*
 * Turns the activity registry's entries into a display-ready snapshot and then into ordered JSON.
 * build_activity_snapshot takes the clock once, makes an item of each entry through
 * activity_snapshot_item, and derives head, badge, strip visibility and next change from those
 * items alone. The JSON functions decide nothing more about time or visibility; they nest from the
 * snapshot through items and lines to labels and paste notices. Nothing is cached between calls,
 * so the same contents at the same instant give the same snapshot.
 */
#include "features/activity/activity_feed.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "kernel/error/command_error.hpp"

namespace tovel {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t clamp_u32(std::uint64_t value) { return value > kU32Max ? kU32Max : static_cast<std::uint32_t>(value); }

Json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string_view metadata_kept_cause_name(paste_notice::MetadataKeptCause cause) {
  switch (cause) {
    case paste_notice::MetadataKeptCause::Gif: return "gif";
    case paste_notice::MetadataKeptCause::UnsupportedType: return "unsupported_type";
    case paste_notice::MetadataKeptCause::UnreadablePng: return "unreadable_png";
    case paste_notice::MetadataKeptCause::UnreadableJpeg: return "unreadable_jpeg";
    case paste_notice::MetadataKeptCause::UnreadableWebp: return "unreadable_webp";
  }
  // Reached only by a value outside the listed causes; the switch has no default, which lets a
  // compiler warn when a new cause is not handled.
  return "gif";
}

std::string_view outcome_name(ActivityOutcome outcome) {
  switch (outcome) {
    case ActivityOutcome::Ok: return "ok";
    case ActivityOutcome::Cancelled: return "cancelled";
    case ActivityOutcome::Failed: return "error";
  }
  return "error";
}

// The error in its serialised spec form, kind first and the fields in their declared order.
Json error_spec_json(const AppError& error) {
  const CommandErrorSpec spec = error.to_spec();
  try {
    // The spec is serialised to text and parsed back so that the error is nested as an object, not
    // as a quoted string. If that throws, the kind alone is still reported.
    return Json::parse(spec.serialize());
  } catch (const std::exception&) {
    return Json{{"kind", std::string(spec.kind_name())}};
  }
}

Json failure_json(const ActivityFailure& failure) {
  switch (failure.kind) {
    case ActivityFailure::Kind::None: return nullptr;
    case ActivityFailure::Kind::EndedUnexpectedly: return Json{{"kind", "ended_unexpectedly"}};
    case ActivityFailure::Kind::Error: {
      Json out{{"kind", "error"}};
      // An Error failure without a stored error still has the "error" key, set to null.
      out["error"] = failure.error ? error_spec_json(*failure.error) : Json(nullptr);
      return out;
    }
  }
  return nullptr;
}

Json kind_json(ActivityKind kind) {
  if (kind == ActivityKind::Message) return Json{{"kind", "message"}};
  Json out{{"kind", "task"}};
  // Each kind other than Message is a "task"; the flag is true for Determinate alone.
  out["determinate"] = kind == ActivityKind::Determinate;
  return out;
}

}  // namespace

std::uint64_t activity_elapsed_ms(SteadyInstant from, SteadyInstant to) {
  // Without this test an earlier `to` would give a negative count, which wraps to a huge unsigned
  // number. The cast below drops fractions: 999.9 ms counts as 999, so a task of that age is not
  // yet visible.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string_view activity_source_name(ActivitySource source) {
  switch (source) {
    case ActivitySource::SyncRound: return "sync_round";
    case ActivitySource::AssetTransfer: return "asset_transfer";
    case ActivitySource::Import: return "import";
    case ActivitySource::Export: return "export";
    case ActivitySource::NoteExport: return "note_export";
    case ActivitySource::Paste: return "paste";
    case ActivitySource::Capture: return "capture";
    case ActivitySource::Recovery: return "recovery";
    case ActivitySource::Transcribe: return "transcribe";
    case ActivitySource::Model: return "model";
  }
  return "sync_round";
}

Json paste_notice_json(const PasteNotice& notice) {
  return std::visit(
      [](const auto& n) -> Json {
        using T = std::decay_t<decltype(n)>;
        Json out;
        if constexpr (std::is_same_v<T, paste_notice::Resized>) {
          out["kind"] = "resized";
          out["from_width"] = n.from_width;
          out["from_height"] = n.from_height;
          out["to_width"] = n.to_width;
          out["to_height"] = n.to_height;
          out["saved_bytes"] = optional_number(n.saved_bytes);
        } else if constexpr (std::is_same_v<T, paste_notice::MetadataRemoved>) {
          out["kind"] = "metadata_removed";
        } else if constexpr (std::is_same_v<T, paste_notice::MetadataKept>) {
          out["kind"] = "metadata_kept";
          out["cause"] = metadata_kept_cause_name(n.cause);
        } else if constexpr (std::is_same_v<T, paste_notice::Reused>) {
          out["kind"] = "reused";
          out["path"] = n.path;
        } else {
          // The last branch asserts its type, so a new alternative of the notice stops the build
          // here instead of being written as "converted".
          static_assert(std::is_same_v<T, paste_notice::Converted>);
          out["kind"] = "converted";
          out["saved_bytes"] = optional_number(n.saved_bytes);
        }
        return out;
      },
      notice);
}

Json activity_label_json(const ActivityLabel& label) {
  namespace L = activity_label;
  return std::visit(
      [](const auto& l) -> Json {
        using T = std::decay_t<decltype(l)>;
        Json out;
        if constexpr (std::is_same_v<T, L::Syncing>) {
          out["kind"] = "syncing";
          out["vault"] = l.vault;
        } else if constexpr (std::is_same_v<T, L::SyncingAssets>) {
          out["kind"] = "syncing_assets";
        } else if constexpr (std::is_same_v<T, L::Exporting>) {
          out["kind"] = "exporting";
          out["name"] = l.name;
        } else if constexpr (std::is_same_v<T, L::Importing>) {
          out["kind"] = "importing";
          out["name"] = l.name;
        } else if constexpr (std::is_same_v<T, L::ImportingVault>) {
          out["kind"] = "importing_vault";
        } else if constexpr (std::is_same_v<T, L::FilesNotImported>) {
          out["kind"] = "files_not_imported";
          out["count"] = l.count;
        } else if constexpr (std::is_same_v<T, L::UnsavedChangesFound>) {
          out["kind"] = "unsaved_changes_found";
          out["note"] = l.note;
        } else if constexpr (std::is_same_v<T, L::Paste>) {
          out["kind"] = "paste";
          out["notice"] = paste_notice_json(l.notice);
        } else if constexpr (std::is_same_v<T, L::Capture>) {
          out["kind"] = "capture";
          out["filed"] = l.filed;
          out["skipped"] = l.skipped;
        } else if constexpr (std::is_same_v<T, L::Transcribing>) {
          out["kind"] = "transcribing";
          out["name"] = l.name;
        } else if constexpr (std::is_same_v<T, L::Listening>) {
          out["kind"] = "listening";
          out["name"] = l.name;
        } else if constexpr (std::is_same_v<T, L::DownloadingModel>) {
          out["kind"] = "downloading_model";
          out["name"] = l.name;
          out["bytes"] = optional_number(l.bytes);
        } else {
          static_assert(std::is_same_v<T, L::DownloadingDetector>);
          out["kind"] = "downloading_detector";
          out["bytes"] = l.bytes;
        }
        return out;
      },
      label);
}

Json line_spec_json(const LineSpec& line) {
  Json out;
  switch (line.kind) {
    case LineSpec::Kind::Running: out["kind"] = "running"; break;
    case LineSpec::Kind::Progress: out["kind"] = "progress"; break;
    case LineSpec::Kind::Done: out["kind"] = "done"; break;
    case LineSpec::Kind::Cancelled: out["kind"] = "cancelled"; break;
    case LineSpec::Kind::Message: out["kind"] = "message"; break;
    case LineSpec::Kind::Failed: out["kind"] = "failed"; break;
  }
  out["label"] = activity_label_json(line.label);
  // Only these two kinds have extra members. A Done line carries no numbers, though the item's own
  // progress may still hold them.
  if (line.kind == LineSpec::Kind::Progress) {
    out["done"] = line.progress.done;
    out["total"] = line.progress.total;
  } else if (line.kind == LineSpec::Kind::Failed) {
    out["reason"] = failure_json(line.failure);
  }
  return out;
}

Json activity_item_json(const ActivityItem& item) {
  Json out;
  out["seq"] = item.seq;
  out["source"] = activity_source_name(item.source);
  out["kind"] = kind_json(item.kind);
  out["lineSpec"] = line_spec_json(item.line);
  out["detail"] = optional_value(item.detail);
  out["staleMinutes"] = optional_value(item.stale_minutes);
  if (item.progress) {
    Json progress;
    progress["done"] = item.progress->done;
    progress["total"] = item.progress->total;
    out["progress"] = std::move(progress);
  } else {
    out["progress"] = nullptr;
  }
  out["cancellable"] = optional_value(item.cancellable);
  out["outcome"] = item.outcome ? Json(outcome_name(*item.outcome)) : Json(nullptr);
  out["visible"] = item.visible;
  out["stale"] = item.stale;
  out["showInMs"] = optional_value(item.show_in_ms);
  out["hideInMs"] = optional_value(item.hide_in_ms);
  out["unseen"] = item.unseen;
  return out;
}

Json activity_snapshot_json(const ActivitySnapshot& snapshot) {
  Json out;
  out["head"] = snapshot.head ? activity_item_json(*snapshot.head) : Json(nullptr);
  Json live = Json::array();
  for (const auto& item : snapshot.live) live.push_back(activity_item_json(item));
  out["live"] = std::move(live);
  Json log = Json::array();
  for (const auto& item : snapshot.log) log.push_back(activity_item_json(item));
  out["log"] = std::move(log);
  out["unseenErrors"] = snapshot.unseen_errors;
  out["stripVisible"] = snapshot.strip_visible;
  out["badgeSpec"] = snapshot.badge_spec ? line_spec_json(*snapshot.badge_spec) : Json(nullptr);
  out["nextChangeInMs"] = optional_value(snapshot.next_change_in_ms);
  return out;
}

ActivityItem activity_snapshot_item(const ActivityEntry& entry, SteadyInstant now, std::uint32_t seen_through) {
  ActivityItem item;
  item.seq = entry.seq;
  item.source = entry.source;
  item.kind = entry.kind;
  item.line.label = entry.label;
  item.detail = entry.detail;
  item.progress = entry.progress;

  if (!entry.end) {
    const std::uint64_t age = activity_elapsed_ms(entry.started_at, now);
    // Progress with a total of 0 has no fraction to draw, so the line is a plain Running one; 3 of
    // 10 makes a Progress line.
    if (entry.progress && entry.progress->total != 0) {
      item.line.kind = LineSpec::Kind::Progress;
      item.line.progress = *entry.progress;
    } else {
      item.line.kind = LineSpec::Kind::Running;
    }
    item.cancellable = entry.cancellable;
    item.visible = age >= kActivityShowAfterMs;
    // At age 400 the item is hidden and show_in_ms is 600; at exactly 1000 it is visible and the
    // delay is absent. The test keeps the unsigned subtraction from wrapping, and the result fits
    // 32 bits.
    if (age < kActivityShowAfterMs) item.show_in_ms = static_cast<std::uint32_t>(kActivityShowAfterMs - age);
    item.stale = age >= kActivityStaleAfterMs;
    // Whole minutes, from 1 up: an age of 150000 ms gives 2.
    if (item.stale) item.stale_minutes = clamp_u32(age / kActivityStaleAfterMs);
    // Returning here leaves outcome, since_finished_ms, hide_in_ms and unseen at their defaults
    // for a running entry.
    return item;
  }

  const ActivityEnd& end = *entry.end;
  const std::uint64_t since = activity_elapsed_ms(end.finished_at, now);
  // An end recorded before its start reads as a short run.
  const std::uint64_t ran = activity_elapsed_ms(entry.started_at, end.finished_at);
  const bool message = entry.kind == ActivityKind::Message;
  item.since_finished_ms = since;
  item.outcome = end.outcome;
  // A short task stays hidden after it ends too: a run of 300 ms is not shown, while one of 1500
  // ms is, until 4000 ms after its end. Messages are excused from the minimum run.
  item.visible = (ran >= kActivityShowAfterMs || message) && since < kActivityHideAfterMs;
  // Set for a short hidden run as well, since this looks only at the time since the end. Finished
  // 2500 ms ago gives 1500.
  if (since < kActivityHideAfterMs) item.hide_in_ms = static_cast<std::uint32_t>(kActivityHideAfterMs - since);
  switch (end.outcome) {
    case ActivityOutcome::Ok: item.line.kind = message ? LineSpec::Kind::Message : LineSpec::Kind::Done; break;
    case ActivityOutcome::Cancelled: item.line.kind = LineSpec::Kind::Cancelled; break;
    case ActivityOutcome::Failed:
      item.line.kind = LineSpec::Kind::Failed;
      item.line.failure = end.failure;
      break;
  }
  // A watermark of 7 leaves entry 8 unseen and entry 7 seen, and only if the end is marked
  // unexpected; the outcome itself is not tested.
  item.unseen = entry.seq > seen_through && end.unexpected;
  return item;
}

ActivitySnapshot build_activity_snapshot(const ActivityRegistry::Contents& contents, SteadyInstant now) {
  ActivitySnapshot snapshot;
  snapshot.live.reserve(contents.running.size());
  // Both lists are walked from the back, which makes their last element the first in the snapshot.
  for (auto it = contents.running.rbegin(); it != contents.running.rend(); ++it)
    snapshot.live.push_back(activity_snapshot_item(*it, now, contents.seen_through));
  snapshot.log.reserve(contents.finished.size());
  for (auto it = contents.finished.rbegin(); it != contents.finished.rend(); ++it)
    snapshot.log.push_back(activity_snapshot_item(*it, now, contents.seen_through));

  // The most recently finished visible item heads the strip; a tie goes to the later sequence number.
  const ActivityItem* head = nullptr;
  for (const ActivityItem& item : snapshot.log) {
    if (!item.visible) continue;
    // The dereferences rely on each entry in contents.finished having an end, as
    // activity_snapshot_item sets since_finished_ms only then. With items 5 and 6 both finished
    // 200 ms ago, 6 wins.
    if (head == nullptr || *item.since_finished_ms < *head->since_finished_ms ||
        (*item.since_finished_ms == *head->since_finished_ms && item.seq > head->seq))
      head = &item;
  }
  // Running tasks get the head only when no finished item is visible, so a fresh result stays in
  // front of ongoing work for up to 4000 ms.
  if (head == nullptr) {
    for (const ActivityItem& item : snapshot.live) {
      if (item.visible && (head == nullptr || item.seq > head->seq)) head = &item;
    }
  }
  if (head != nullptr) snapshot.head = *head;

  for (const ActivityItem& item : snapshot.log) {
    if (!item.unseen) continue;
    ++snapshot.unseen_errors;
    // The log is newest first, so the badge takes the line of the first unseen item met and later
    // rounds only raise the count.
    if (!snapshot.badge_spec) snapshot.badge_spec = item.line;
  }
  // An unseen item keeps the strip up after its own line has hidden; with nothing else visible,
  // head is then absent and the badge line remains.
  snapshot.strip_visible = snapshot.head.has_value() || snapshot.unseen_errors > 0;

  // Keeps the smallest delay: 600 and 1500 give 600. With no pending show or hide the value stays
  // absent.
  auto consider = [&](const std::optional<std::uint32_t>& delay) {
    if (delay && (!snapshot.next_change_in_ms || *delay < *snapshot.next_change_in_ms))
      snapshot.next_change_in_ms = delay;
  };
  for (const ActivityItem& item : snapshot.live) consider(item.show_in_ms);
  for (const ActivityItem& item : snapshot.log) consider(item.hide_in_ms);
  return snapshot;
}

ActivitySnapshot build_activity_snapshot(const ActivityRegistry& registry) {
  // The clock is read before the contents, so an entry that starts or ends in between can lie
  // after `now`; activity_elapsed_ms then counts 0 and the item reads as brand new.
  const SteadyInstant now = registry.now();
  return registry.read([&](const ActivityRegistry::Contents& contents) { return build_activity_snapshot(contents, now); });
}

}  // namespace tovel
