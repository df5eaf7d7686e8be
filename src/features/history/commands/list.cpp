/*
 * Turns one note's stored history into JSON: a page of its timeline, its first revision, or
 * whether it has any history. Listing resolves the path to a page, takes a start position from the
 * cursor when there is one, and fetches records newest first below it. The window is then reversed
 * to oldest first and handed to the timeline builder, and its oldest record supplies the next
 * cursor. One time value runs through grouping, building and the cursor, so successive pages are
 * judged against the same moment.
 */
#include "features/history/commands/list.hpp"

#include <algorithm>

#include "features/history/commands/resolve.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/db/reader.hpp"
#include "features/history/db/pages.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::history {
namespace {

constexpr std::size_t kDefaultLimit = 200;
constexpr std::size_t kMaxLimit = 1000;

// T has to be named at each call, because the error argument does not tell which Result is wanted.
template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

Json empty_page() { return Json{{"rows", Json::array()}, {"next_cursor", nullptr}}; }

// Only the Device kind carries a name. OtherDevice leaves the switch for the shared return, which
// also covers a value outside the enum.
Json device_json(const DeviceSpec& d) {
  switch (d.kind) {
    case DeviceSpec::Kind::ThisDevice: return Json{{"kind", "this_device"}};
    case DeviceSpec::Kind::External: return Json{{"kind", "external"}};
    case DeviceSpec::Kind::Device: return Json{{"kind", "device"}, {"name", d.name}};
    case DeviceSpec::Kind::OtherDevice: break;
  }
  return Json{{"kind", "other_device"}};
}

// Gives 0 to 15, with 'c' becoming 99 - 97 + 10 = 12. An empty result keeps a bad character apart
// from a real '0'.
std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

// The sources hold raw pointers into the two state handles, so those handles must stay alive until
// the lists are collected. Without read services, the account and roster keep their defaults and
// only the database is consulted.
HistoryActorLists history_actors_for(AppHandle& app, std::string_view vault_id) {
  HistoryActorSources sources;
  auto db = app.states().get<HistoryDb>();
  sources.db = db.get();
  auto services = app.states().get<HistoryReadServices>();
  if (services) {
    sources.account = services->account.get();
    sources.roster = services->roster;
  }
  return collect_history_actors(sources, vault_id);
}

AppError no_such_revision(std::string_view text) {
  return AppError::io(IoError::with_message(IoErrorKind::Other, "no such revision: " + std::string(text)));
}

// Leading zeros are accepted, while a lone "+", a minus sign, a space or an empty text gives no
// value. A number that does not fit is refused rather than wrapped.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last step has d = 5 and v = 1844674407370955161, equal to the
    // bound, and passes. With a last digit of 6 the bound drops to 1844674407370955160 and the
    // text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Upper and lower case hex, a leading "+" and leading zeros all parse, so different texts can name
// one revision. Compare the parsed ids, not their texts. Each refusal quotes the whole input.
Result<RevisionId> parse_revision_id(std::string_view text) {
  const auto first = text.find(':');
  // With no first colon, second becomes npos as well, so the next test catches zero, one and more
  // than two colons together.
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos) {
    return fail<RevisionId>(no_such_revision(text));
  }
  const std::string_view page = text.substr(0, first);
  if (page.size() != 32) return fail<RevisionId>(no_such_revision(text));
  RevisionId id;
  for (std::size_t i = 0; i < 16; ++i) {
    auto hi = hex_digit(page[2 * i]);
    auto lo = hex_digit(page[2 * i + 1]);
    if (!hi || !lo) return fail<RevisionId>(no_such_revision(text));
    // The first digit is the high half of the byte: "a3" gives 10 << 4 | 3 = 163.
    id.page[i] = static_cast<std::uint8_t>(*hi << 4 | *lo);
  }
  auto actor = parse_decimal_u64(text.substr(first + 1, second - first - 1));
  auto seq = parse_decimal_u64(text.substr(second + 1));
  if (!actor || !seq) return fail<RevisionId>(no_such_revision(text));
  id.actor = *actor;
  id.seq = *seq;
  return id;
}

// Absent optional values are written as explicit nulls, so a row has the same keys whatever it
// holds.
Json timeline_row_json(const TimelineRow& row) {
  Json j = Json::object();
  j["id"] = row.id;
  j["minted_at_ms"] = row.minted_at_ms;
  j["class"] = row.row_class;
  j["role"] = row.role ? Json(*row.role) : Json(nullptr);
  Json devices = Json::array();
  for (const auto& d : row.devices) devices.push_back(device_json(d));
  j["devices_spec"] = std::move(devices);
  j["group"] = row.group;
  j["run"] = row.run;
  j["viewable"] = row.viewable;
  j["restorable"] = row.restorable;
  j["content"] = row.content;
  j["label"] = row.label ? Json(*row.label) : Json(nullptr);
  j["band_spec"] = Json{{"kind", row.band}};
  // A sitting takes one of two shapes: a length in ms, or a from and to pair. The kind tells the
  // reader which keys to expect.
  if (!row.sitting) {
    j["sitting_spec"] = nullptr;
  } else if (row.sitting->lasted) {
    j["sitting_spec"] = Json{{"kind", "lasted"}, {"ms", row.sitting->ms}};
  } else {
    j["sitting_spec"] = Json{{"kind", "spanned"}, {"from_ms", row.sitting->from_ms}, {"to_ms", row.sitting->to_ms}};
  }
  return j;
}

// A cursor reads as page:actor:seq:shown@now, for example 32 hex digits followed by
// ":7:42:1000@5000". Malformed cursors are errors, while a path without a page or a window without
// records gives an empty page.
Result<Json> history_list(std::string vault_id, std::string rel_path, std::optional<std::string> cursor,
                          std::optional<std::uint32_t> limit, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  auto db = app.states().get<HistoryDb>();
  const HistoryActorLists actors = history_actors_for(app, vault_id);
  std::uint64_t now = unix_now_ms(db->clock());
  auto found = db->page_by_path(vault_id, rel_path);
  if (!found) return fail<Json>(std::move(found.error()));
  if (found->kind != HistoryDb::PageLookupKind::Page) return empty_page();
  const HistoryPageId page = found->page;

  std::optional<TimelinePosition> position;
  if (cursor) {
    const std::string_view text = *cursor;
    const auto at = text.find('@');
    if (at == std::string_view::npos) return fail<Json>(no_such_revision(text));
    const std::string_view head = text.substr(0, at);
    // Splits at the last colon, so the shown time comes off and the three-part id is left for
    // parse_revision_id.
    const auto colon = head.rfind(':');
    if (colon == std::string_view::npos) return fail<Json>(no_such_revision(text));
    auto id = parse_revision_id(head.substr(0, colon));
    if (!id) return fail<Json>(std::move(id.error()));
    auto shown = parse_decimal_u64(head.substr(colon + 1));
    auto pinned_now = parse_decimal_u64(text.substr(at + 1));
    if (!shown || !pinned_now) return fail<Json>(no_such_revision(text));
    // Grouping depends on the current time. Reusing the time stored in the cursor keeps a later
    // page from grouping by a different moment than the page before it.
    now = *pinned_now;
    // The path may by now lead to another page than when the cursor was made. The cursor still
    // holds if its page is among the ids for this path; otherwise the reply is empty, not an
    // error.
    if (id->page != page) {
      auto class_ids = history_ids_for_path(*db, vault_id, rel_path);
      if (!class_ids) return fail<Json>(std::move(class_ids.error()));
      if (std::find(class_ids->begin(), class_ids->end(), id->page) == class_ids->end()) return empty_page();
    }
    position = TimelinePosition{*shown, id->actor, id->seq};
  }
  // A missing limit means 200, 0 is raised to 1 and 5000 is cut to 1000. At least one record is
  // thus asked for, and window->back() below is reached only after the empty check.
  const std::size_t wanted = !limit ? kDefaultLimit : std::clamp<std::size_t>(*limit, 1, kMaxLimit);

  auto context = timeline_page_context(*db, vault_id, page);
  if (!context) return fail<Json>(std::move(context.error()));
  auto window = fetch_timeline_window(*db, vault_id, page, context->named, position, wanted);
  if (!window) return fail<Json>(std::move(window.error()));
  if (window->empty()) return empty_page();

  // A page never ends inside a group: the rest of the last one follows, and
  // one record more tells whether older rows exist. The records below are
  // read in growing batches and walked one by one, which answers what one
  // record per step would, without a statement per record.
  bool more = false;
  std::optional<TimelinePosition> below = TimelinePosition::of(window->back());
  for (std::size_t batch = 16; !more; batch = std::min<std::size_t>(batch * 4, 4096)) {
    auto next = fetch_timeline_window(*db, vault_id, page, context->named, below, batch);
    if (!next) return fail<Json>(std::move(next.error()));
    if (next->empty()) break;
    for (auto& record : *next) {
      // The first record that does not continue the group is left out of the window. It only
      // proves that older rows exist, which is what makes a cursor necessary.
      if (!continues_group(RowFacts::of(record), RowFacts::of(window->back()), now)) {
        more = true;
        break;
      }
      window->push_back(std::move(record));
    }
  }
  std::reverse(window->begin(), window->end());
  Json next_cursor = nullptr;
  if (more) {
    // After the reversal the front is the oldest record. The cursor must carry its shown time as
    // well as actor and seq, because all three form the position the next call starts below.
    const HistoryRecord& oldest = window->front();
    next_cursor = format_revision_id(page, oldest.actor, oldest.seq) + ":" +
                  std::to_string(oldest.shown_at_ms()) + "@" + std::to_string(now);
  }
  Json rows = Json::array();
  for (const auto& row : build_history_timeline(page, *window, *context, actors, now)) {
    rows.push_back(timeline_row_json(row));
  }
  return Json{{"rows", std::move(rows)}, {"next_cursor", std::move(next_cursor)}};
}

// Replies null when the vault has no reader connection, the path has no live page or no origin is
// found. Otherwise the one record goes through the same builder as the list, so its row has the
// same form.
Result<Json> history_origin(std::string vault_id, std::string rel_path, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  auto db = app.states().get<HistoryDb>();
  const HistoryActorLists actors = history_actors_for(app, vault_id);
  const auto machine = db->health_snapshot(vault_id).machine_actors;
  HistoryPageId page{};
  std::optional<HistoryRecord> origin;
  {
    // The hold ends with this block, before timeline_page_context is called on the database. Page
    // and origin are therefore copied out to the outer variables.
    auto hold = hold_history_reader(*db, vault_id);
    if (!hold) return fail<Json>(std::move(hold.error()));
    if (!hold->conn()) return Json(nullptr);
    auto live = live_page_at(*hold->conn(), rel_path);
    if (!live) return fail<Json>(std::move(live.error()));
    if (!*live) return Json(nullptr);
    page = **live;
    auto found = find_origin_revision(*hold->conn(), page, machine);
    if (!found) return fail<Json>(std::move(found.error()));
    origin = std::move(*found);
  }
  if (!origin) return Json(nullptr);
  auto context = timeline_page_context(*db, vault_id, page);
  if (!context) return fail<Json>(std::move(context.error()));
  const HistoryRecord* record = &*origin;
  // When the context names an origin that is also among its named records, that copy is shown
  // instead. The pointer refers into context or origin, so both must outlive the build call.
  if (context->origin) {
    for (const auto& n : context->named) {
      if (Coord{n.actor, n.seq} == *context->origin) {
        record = &n;
        break;
      }
    }
  }
  auto rows = build_history_timeline(page, {*record}, *context, actors, unix_now_ms(db->clock()));
  return timeline_row_json(rows.front());
}

// Any lookup result other than a page counts as no history; only a failed lookup is an error.
Result<Json> history_page_probe(std::string vault_id, std::string rel_path, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  auto db = app.states().get<HistoryDb>();
  auto found = db->page_by_path(vault_id, rel_path);
  if (!found) return fail<Json>(std::move(found.error()));
  if (found->kind == HistoryDb::PageLookupKind::Page) return Json{{"has_history", true}, {"disabled_spec", nullptr}};
  return Json{{"has_history", false}, {"disabled_spec", Json{{"kind", "no_saved_versions"}}}};
}

}  // namespace tovel::history
