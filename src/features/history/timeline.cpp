/*
 * Turns one page's records, oldest first, into display rows, newest first. The first pass builds
 * each row and compares it with the one before to decide whether it continues that row's group and
 * run. A second pass gives each group of two or more rows its time span, and the rows are reversed
 * last. Both passes rely on the input order, and one `now` serves every row so that bands and
 * thresholds agree.
 */
#include "features/history/timeline.hpp"

#include <algorithm>

namespace tovel::history {
namespace {

constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kFiveMinutes = 300'000;
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kWeek = 604'800'000;
constexpr std::uint64_t kThirtyDays = 2'592'000'000;

// later − earlier, 0 when negative.
std::uint64_t gap(std::int64_t earlier, std::int64_t later) {
  // Subtracting as unsigned gives the right distance even where the signed difference would
  // overflow: from -5 to 10 it is 15.
  return later > earlier ? static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier) : 0;
}
// A time in the future has age 0. A negative time adds its magnitude to `now`; adding 1 before
// negating keeps the lowest int64 value from overflowing. For -5 this gives now + 4 + 1.
std::uint64_t age_of(std::int64_t time, std::uint64_t now) {
  if (time < 0) return now + static_cast<std::uint64_t>(-(time + 1)) + 1;
  return now > static_cast<std::uint64_t>(time) ? now - static_cast<std::uint64_t>(time) : 0;
}

// Missing content and content without a comparable digest both become nullopt, and two of those
// count as equal.
bool same_digest(const ContentState* a, const ContentState* b) {
  const auto da = a ? a->comparable() : std::nullopt;
  const auto db = b ? b->comparable() : std::nullopt;
  return da == db;
}

// build_history_timeline compares these strings to set viewable and restorable, so a changed label
// must be changed there too.
std::string_view content_label(const ContentState& c, TextFlag text) {
  switch (c.kind) {
    case ContentState::Kind::Present: return text == TextFlag::Text ? "stored" : "not-text";
    case ContentState::Kind::None: return "tombstone";
    case ContentState::Kind::Damaged: return "damaged";
    case ContentState::Kind::Owed:
    case ContentState::Kind::PresentNotHeld: break;
  }
  return "missing";
}

std::string hex_of(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace

TimelinePosition TimelinePosition::of(const HistoryRecord& record) {
  return {sqlite::from_stored(record.shown_at_ms()), record.actor, record.seq};
}

// A record that is no revision keeps an empty kind, which continues_group takes as a break.
RowFacts RowFacts::of(const HistoryRecord& record) {
  RowFacts facts;
  facts.time = record.shown_at_ms();
  if (const auto* r = record.revision()) {
    facts.kind = r->kind;
    facts.actors = r->actors;
  }
  return facts;
}

// This device's actors are checked first, so one that also has a known label still reads as
// ThisDevice. An empty label ends the search and gives OtherDevice.
DeviceSpec device_spec_for_actor(const HistoryActorLists& actors, std::uint64_t actor) {
  if (std::find(actors.machine.begin(), actors.machine.end(), actor) != actors.machine.end()) {
    return {DeviceSpec::Kind::ThisDevice, {}};
  }
  for (const auto& [id, label] : actors.known) {
    if (id != actor) continue;
    if (!label.empty()) return {DeviceSpec::Kind::Device, label};
    break;
  }
  return {DeviceSpec::Kind::OtherDevice, {}};
}

// Bands measure elapsed time, not calendar days, and each upper bound is exclusive: an age of
// exactly 300,000 ms is already "last_hour".
std::string_view age_band(std::int64_t time, std::uint64_t now) {
  const std::uint64_t age = age_of(time, now);
  if (age < kFiveMinutes) return "just_now";
  if (age < kHour) return "last_hour";
  if (age < kDay) return "earlier_today";
  if (age < kWeek) return "last_week";
  if (age < kThirtyDays) return "last_month";
  return "older";
}

// The allowed gap grows with the later record's age, so groups can merge as time passes. Two saves
// 10 minutes apart are separate while the later is 2 hours old (limit 5 minutes), but together
// once it is 2 days old (limit 1 day). The actor lists must match in order as well as content.
bool continues_group(const RowFacts& earlier, const RowFacts& later, std::uint64_t now) {
  if (!earlier.kind || !later.kind) return false;
  const std::uint64_t age = age_of(later.time, now);
  const std::uint64_t threshold = age < kDay ? kFiveMinutes : age < kThirtyDays ? kDay : kWeek;
  if (gap(earlier.time, later.time) >= threshold) return false;
  // RevisionKind compares the label text of kinds this build does not know.
  return *earlier.kind == *later.kind && earlier.actors == later.actors;
}

std::string page_hex(const HistoryPageId& page) { return hex_of(page); }

std::string format_revision_id(const HistoryPageId& page, std::uint64_t actor, std::uint64_t seq) {
  return hex_of(page) + ":" + std::to_string(actor) + ":" + std::to_string(seq);
}

// A name applies when both its time and its content digest match the revision. The first match
// wins, so the order of `named` decides between several.
std::optional<std::string> label_for_revision(const std::vector<HistoryRecord>& named, const HistoryRecord& revision) {
  for (const auto& k : named) {
    const auto* body = k.checkpoint();
    if (!body || !body->label) continue;
    if (body->at_ms != revision.shown_at_ms()) continue;
    if (!same_digest(&body->content, revision.content())) continue;
    return body->label;
  }
  return std::nullopt;
}

std::vector<TimelineRow> build_history_timeline(const HistoryPageId& page, const std::vector<HistoryRecord>& records,
                                                const TimelineContext& context, const HistoryActorLists& actors,
                                                std::uint64_t now) {
  std::vector<TimelineRow> rows;
  rows.reserve(records.size());
  std::vector<RowFacts> facts;
  facts.reserve(records.size());
  // Holds, for each row, the time at which its run began. It grows in step with rows and facts, so
  // index i - 1 is valid in all three.
  std::vector<std::int64_t> run_start_time;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const HistoryRecord& rec = records[i];
    TimelineRow row;
    row.coord = {rec.actor, rec.seq};
    row.id = format_revision_id(page, rec.actor, rec.seq);
    row.minted_at_ms = rec.shown_at_ms();
    // A named version is keyed by its checkpoint id, so its key doesn't depend on which of its
    // records is shown.
    const std::string key = rec.checkpoint() ? hex_of(page) + ":" + hex_of(rec.checkpoint()->checkpoint_id) : row.id;
    facts.push_back(RowFacts::of(rec));
    // A group carries the key of its oldest row. A named version starts its own group, and so does
    // the revision after it.
    row.group = i > 0 && continues_group(facts[i - 1], facts[i], now) ? rows[i - 1].group : key;

    if (const auto* k = rec.checkpoint()) {
      row.label = k->label;
      row.row_class = "checkpoint";
      row.role = "authored";
      row.content = content_label(k->content, k->text);
      row.devices.push_back(rec.own && rec.actor == 0 ? DeviceSpec{DeviceSpec::Kind::ThisDevice, {}}
                                                      : device_spec_for_actor(actors, rec.actor));
    } else if (const auto* r = rec.revision()) {
      row.label = label_for_revision(context.named, rec);
      // A kind this build doesn't know gets no role here, though the origin check below can still
      // give it one.
      if (r->kind.tag == RevisionKindTag::Other) {
        row.row_class = "unknown";
      } else {
        row.row_class = std::string(r->kind.label());
        const bool foreign = r->kind.tag == RevisionKindTag::Projection || r->kind.tag == RevisionKindTag::External;
        row.role = foreign ? "foreign" : "authored";
      }
      row.content = content_label(r->content, r->text);
      if (r->kind.tag == RevisionKindTag::External) {
        row.devices.push_back({DeviceSpec::Kind::External, {}});
      } else {
        for (auto a : r->actors) {
          auto spec = device_spec_for_actor(actors, a);
          // Different actors can map to equal specs; two unknown ones give a single OtherDevice
          // entry.
          if (std::find(row.devices.begin(), row.devices.end(), spec) == row.devices.end()) row.devices.push_back(spec);
        }
      }
    }
    // Placed after the branches because it overrides the role they set.
    if (context.origin && *context.origin == row.coord) row.role = "origin";
    row.viewable = row.content == "stored";
    row.restorable = row.viewable || row.content == "not-text";
    row.band = std::string(age_band(row.minted_at_ms, now));

    bool joins_run = false;
    if (i > 0) {
      // A run is limited from its start as well as from row to row. With unlabelled rows of one
      // group at 0, 40 and 80 seconds, the second joins the first, but the third starts a new run:
      // it is 40 seconds from its neighbour and 80 from the start.
      const TimelineRow& prev = rows[i - 1];
      joins_run = prev.group == row.group && !prev.label && !row.label &&
                  gap(prev.minted_at_ms, row.minted_at_ms) < kMinute &&
                  gap(run_start_time[i - 1], row.minted_at_ms) < kMinute;
    }
    row.run = joins_run ? rows[i - 1].run : key;
    run_start_time.push_back(joins_run ? run_start_time[i - 1] : row.minted_at_ms);
    rows.push_back(std::move(row));
  }
  // Sitting specs over each maximal stretch of one group.
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i + 1;
    while (j < rows.size() && rows[j].group == rows[i].group) ++j;
    if (j - i >= 2) {
      std::int64_t first = rows[i].minted_at_ms;
      std::int64_t last = first;
      // Times may step backwards within a group, since gap treats that as 0, so the ends are
      // searched for rather than taken from the first and last rows.
      for (std::size_t k = i; k < j; ++k) {
        first = std::min(first, rows[k].minted_at_ms);
        last = std::max(last, rows[k].minted_at_ms);
      }
      SittingSpec spec;
      // The earliest row's age picks the form. A group from 120 to 118 minutes ago gets a duration
      // of 120,000 ms; one that began a day or more ago gets its two end times.
      if (age_of(first, now) < kDay) {
        spec.lasted = true;
        spec.ms = last - first;
      } else {
        spec.lasted = false;
        spec.from_ms = first;
        spec.to_ms = last;
      }
      for (std::size_t k = i; k < j; ++k) rows[k].sitting = spec;
    }
    i = j;
  }
  // Has to wait until here, because the steps above treat row i - 1 as the older neighbour.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

}  // namespace tovel::history
