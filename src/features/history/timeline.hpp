#pragma once
// The timeline of one note: which records become rows (echoes and superseded
// names fold away), where the history begins, and how rows gather into
// groups (sittings), runs (bursts under a minute) and age bands. The row
// building is pure; the reads below it go through the vault's reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/history/db/decode.hpp"
#include "features/history/db/reads.hpp"
#include "features/history/types.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::history {

class HistoryDb;

using Coord = std::pair<std::uint64_t, std::uint64_t>;  // actor, seq

struct TimelinePosition {
  std::uint64_t shown_at_ms = 0;
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  static TimelinePosition of(const HistoryRecord& record);
};

struct TimelineContext {
  std::optional<Coord> origin;
  std::vector<HistoryRecord> named;  // current record of each named version, newest-minted first
};

struct DeviceSpec {
  enum class Kind : std::uint8_t { ThisDevice, OtherDevice, External, Device } kind = Kind::OtherDevice;
  std::string name;  // Device only
  friend bool operator==(const DeviceSpec&, const DeviceSpec&) = default;
};
DeviceSpec device_spec_for_actor(const HistoryActorLists& actors, std::uint64_t actor);

struct SittingSpec {
  bool lasted = true;  // else spanned
  std::int64_t ms = 0;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  friend bool operator==(const SittingSpec&, const SittingSpec&) = default;
};

struct TimelineRow {
  std::string id;
  std::int64_t minted_at_ms = 0;
  std::string row_class;
  std::optional<std::string> role;
  std::vector<DeviceSpec> devices;
  std::string group;
  std::string run;
  bool viewable = false;
  bool restorable = false;
  std::string content;
  std::optional<std::string> label;
  std::string band;
  std::optional<SittingSpec> sitting;
  // Not part of the reply: the record's coordinate.
  Coord coord{};
};

struct RowFacts {
  std::optional<RevisionKind> kind;  // none for a named version
  std::vector<std::uint64_t> actors;
  std::int64_t time = 0;
  static RowFacts of(const HistoryRecord& record);
};

std::string_view age_band(std::int64_t time, std::uint64_t now);
bool continues_group(const RowFacts& earlier, const RowFacts& later, std::uint64_t now);
std::string format_revision_id(const HistoryPageId& page, std::uint64_t actor, std::uint64_t seq);
std::string page_hex(const HistoryPageId& page);
std::optional<std::string> label_for_revision(const std::vector<HistoryRecord>& named, const HistoryRecord& revision);

// Records oldest first in, rows newest first out. Never fails.
std::vector<TimelineRow> build_history_timeline(const HistoryPageId& page, const std::vector<HistoryRecord>& records,
                                                const TimelineContext& context, const HistoryActorLists& actors,
                                                std::uint64_t now);

// ---- Reads ---------------------------------------------------------------------------------------

// Every statement below covers the alias class of its page.
Result<std::vector<HistoryRecord>> list_page_checkpoints(HistoryDb& db, std::string_view vault_id,
                                                         const HistoryPageId& page);
Result<bool> is_echo_revision(sqlite::Connection& conn, const HistoryRecord& revision,
                              const std::vector<std::uint64_t>& machine_actors);
Result<std::optional<HistoryRecord>> find_origin_revision(sqlite::Connection& conn, const HistoryPageId& page,
                                                          const std::vector<std::uint64_t>& machine_actors);
Result<bool> named_version_is_shown(const std::vector<HistoryRecord>& named, HistoryDb& db, std::string_view vault_id,
                                    const HistoryPageId& page, const HistoryRecord& checkpoint);
Result<TimelineContext> timeline_page_context(HistoryDb& db, std::string_view vault_id, const HistoryPageId& page);
// Records newest first; `position` moves to the oldest record fetched. A
// window whose records all fold away is followed by the next older one.
Result<std::vector<HistoryRecord>> fetch_timeline_window(HistoryDb& db, std::string_view vault_id,
                                                         const HistoryPageId& page,
                                                         const std::vector<HistoryRecord>& named,
                                                         std::optional<TimelinePosition>& position, std::size_t limit);

// The statement text that selects the alias class of ?1.
inline constexpr std::string_view kAliasClassOf1 =
    "(SELECT COALESCE((SELECT canonical FROM history_aliases WHERE alias = ?1), ?1) "
    "UNION SELECT alias FROM history_aliases WHERE canonical = "
    "COALESCE((SELECT canonical FROM history_aliases WHERE alias = ?1), ?1))";

}  // namespace tovel::history
