// The agenda through the headless application: a small vault per case, indexed into its real
// cache.db, the `tasks` settings written through their commands and the clock pinned to an exact
// instant.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "components/dates/civil_date.hpp"
#include "features/vaults/registry.hpp"
#include "features/watch/mod.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/time/clock.hpp"
#include "support/file_bytes.hpp"

namespace tovel::tasks {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Harness;
using tovel::testing::Reply;
using Notes = std::map<std::string, std::string>;

// UTC seconds of a date at hours:minutes UTC.
std::int64_t utc(std::string_view date, int hours, int minutes = 0) {
  const auto d = dates::parse_iso_date(date);
  if (!d) throw std::invalid_argument("bad test date");
  // Whole days since the Unix epoch become seconds, then the time of day is added: 01:30 adds 3600
  // + 1800 = 5400 seconds. The result carries no offset; the cases hand that to the command
  // separately.
  return dates::days_from_civil_date(*d) * 86400 + hours * 3600 + minutes * 60;
}

// The order is part of the contract: the empty vault test compares the reply's buckets with this
// array index by index.
constexpr std::string_view kBuckets[] = {"overdue", "today", "upcoming", "undated", "done", "cancelled"};

// A case calls configure if it needs its own settings, at if it needs another instant, then vault
// to write and register notes, and last agenda to ask the command. The helpers bucket and summary
// only read the reply.
class AgendaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    watch::shutdown_watch(h.app());
    // Tuesday 2026-03-10, noon UTC.
    clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point(std::chrono::seconds(utc("2026-03-10", 12))));
    // Registered under the Clock interface while the fixture keeps the same shared pointer, so a
    // later at() moves the time the application reads without registering anything again.
    h.app().states().manage<Clock>(clock);
  }

  // Each call makes a new numbered folder, so one test can register several vaults without their
  // notes mixing. It returns a value, which rules out the ASSERT macros; a failed registration is
  // recorded and yields an empty id.
  std::string vault(const Notes& notes) {
    const fs::path folder = h.root() / ("vault" + std::to_string(++vaults));
    fs::create_directories(folder);
    for (const auto& [rel, text] : notes) {
      // A note's path may hold folders of its own, as in templates/daily.md, and these must exist
      // before the file can be written.
      fs::create_directories((folder / rel).parent_path());
      tovel::testing::spit(folder / rel, text);
    }
    auto registered = vaults::register_vault_folder(*h.app().states().get<AppState>(), folder, std::nullopt);
    EXPECT_TRUE(registered) << registered.error().message();
    return registered ? registered->id : "";
  }
  // Replaces config.toml by one holding just the `tasks` section (earlier vaults drop out of the registry).
  void configure(int warning, int horizon, std::string_view day_starts) {
    const std::filesystem::path path = h.environment().at("TOVEL_CONFIG");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before the reload below reads it. Keeping it in a named variable would leave the
    // text possibly unflushed at that point.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << "version = 1\n[tasks]\nwarning_days = " << warning << "\nhorizon_days = " << horizon << "\nday_starts = \""
        << day_starts << "\"\n";
    auto reloaded = h.app().states().get<AppState>()->reload_from_disk();
    ASSERT_TRUE(reloaded) << reloaded.error().message();
  }
  void at(std::int64_t utc_seconds) {
    clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(utc_seconds)));
  }
  // The offset is in minutes east of UTC: 60 means +01:00 and -90 means -01:30. A failed command
  // is recorded with its reply, and the reply is still returned.
  Json agenda(const std::string& id, int offset = 0) {
    Reply r = h.invoke("vault_agenda", {{"vaultId", id}, {"utcOffsetMinutes", offset}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  // Looks the bucket up by kind, not by position, and returns a copy. A missing kind is recorded
  // as a failure and gives an empty object.
  Json bucket(const Json& reply, std::string_view kind) {
    for (const Json& b : reply["buckets"]) {
      if (b["kind"] == kind) return b;
    }
    ADD_FAILURE() << "no bucket " << kind;
    return Json::object();
  }
  // Each non-empty bucket as "kind: a b", day groups as "date{a b}", rows by their display text;
  // a folded row is written "^a".
  static std::string summary(const Json& reply) {
    std::string out;
    auto row_text = [](const Json& row) {
      return std::string(row["folded_under"].is_null() ? "" : "^") + row["display_content"].get<std::string>();
    };
    for (const Json& b : reply["buckets"]) {
      // Rows sit either directly in the bucket or inside its day groups, so both must be empty
      // before the bucket is left out.
      if (b["rows"].empty() && b["days"].empty()) continue;
      if (!out.empty()) out += " | ";
      out += b["kind"].get<std::string>() + ":";
      for (const Json& row : b["rows"]) out += " " + row_text(row);
      for (const Json& day : b["days"]) {
        out += " " + day["date"].get<std::string>() + "{";
        // The first row follows the brace directly and later ones take a space, giving for example
        // 2026-03-13{a13 b13}.
        for (std::size_t i = 0; i < day["rows"].size(); ++i) out += (i ? " " : "") + row_text(day["rows"][i]);
        out += "}";
      }
    }
    return out;
  }

  Harness h;
  std::shared_ptr<FakeClock> clock;
  // Numbers the vault folders; it is raised before use, so the first is vault1.
  int vaults = 0;
};

// The day is the local date after the day start has been taken off. At +01:00, 01:30 UTC is 02:30
// local; less four hours that is 22:30 on the 9th. The boundary minute belongs to the new day: at
// -01:30, 07:44 UTC is 06:14 and still the 9th, 07:45 is 06:15 and already the 10th. The clamp
// shows at 09:30 UTC with offset 900: fifteen hours would reach the 11th, fourteen give 23:30 on
// the 10th.
TEST_F(AgendaCommands, TheDayTurnsAtTheConfiguredDayStartAtTheCallersOffset) {
  const struct {
    int offset;
    std::string_view day_starts;
    std::int64_t now;
    std::string_view today;
    std::string_view boundary;
  } cases[] = {
      // 02:30 local at +01:00, before the 04:00 day start.
      {60, "04:00", utc("2026-03-10", 1, 30), "2026-03-09", "2026-03-10T04:00:00+01:00"},
      {60, "04:00", utc("2026-03-10", 4), "2026-03-10", "2026-03-11T04:00:00+01:00"},
      // An offset beyond fourteen hours is taken as fourteen.
      {900, "00:00", utc("2026-03-10", 9, 30), "2026-03-10", "2026-03-11T00:00:00+14:00"},
      {840, "00:00", utc("2026-03-10", 10, 30), "2026-03-11", "2026-03-12T00:00:00+14:00"},
      {900, "00:00", utc("2026-03-10", 10, 30), "2026-03-11", "2026-03-12T00:00:00+14:00"},
      {-330, "00:00", utc("2026-03-10", 3), "2026-03-09", "2026-03-10T00:00:00-05:30"},
      {-90, "06:15", utc("2026-03-10", 7, 44), "2026-03-09", "2026-03-10T06:15:00-01:30"},
      {-90, "06:15", utc("2026-03-10", 7, 45), "2026-03-10", "2026-03-11T06:15:00-01:30"},
      // A day start that is no time of day counts as midnight.
      {0, "25:00", utc("2026-03-10", 0, 1), "2026-03-10", "2026-03-11T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    // The settings must be written before the vault is registered, since configure replaces the
    // whole file and with it the registry entries of earlier vaults.
    configure(7, 14, c.day_starts);
    at(c.now);
    EXPECT_EQ(agenda(vault({}), c.offset)["day"], (Json{{"today", c.today}, {"next_boundary", c.boundary}}))
        << c.offset << " " << c.day_starts << " " << c.now;
  }
}

// Empty buckets are sent rather than left out, so a reader of the reply can rely on all six being
// there.
TEST_F(AgendaCommands, AnEmptyVaultAnswersSixEmptyBucketsInOrder) {
  const Json reply = agenda(vault({}));
  ASSERT_EQ(reply["buckets"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(reply["buckets"][i], (Json{{"kind", kBuckets[i]},
                                         {"rows", Json::array()},
                                         {"days", Json::array()},
                                         {"total", 0},
                                         {"truncated", false},
                                         {"conflict_count", 0}}));
  }
}

// An open task takes its place from the earlier of its scheduled date and its due date less the
// warning. Due 2026-03-20 with a warning of 7 gives 2026-03-13; with a scheduled date of
// 2026-03-10 as well, it belongs to today. A due date already past is overdue, a busy task without
// dates goes to today, and closed or cancelled tasks ignore all this, even with an old due date.
TEST_F(AgendaCommands, TasksArePlacedByTheirDatesWarningAndHorizon) {
  // Today is 2026-03-10.
  const struct {
    // Days before the due date at which a task comes up. The rows with 1000 show a cap of 365: due
    // 2027-03-10 reaches back to today, 2027-03-11 only to tomorrow.
    int warning;
    // Days ahead that the upcoming bucket covers, the last one included: with 14, 2026-03-24 is in
    // and 2026-03-25 falls to undated. A horizon of 0 still reaches tomorrow.
    int horizon;
    std::string_view note;
    std::string_view summary;
  } cases[] = {
      {7, 14, "- [ ] late 📅 2026-03-09\n- [/] busy late 📅 2026-03-09\n", "overdue: late busy late"},
      {7, 14, "- [ ] plan ⏳ 2026-03-10\n- [/] doing\n", "today: doing plan"},
      {7, 14, "- [ ] soon 📅 2026-03-15\n", "today: soon"},
      {7, 14, "- [ ] later 📅 2026-03-20\n", "upcoming: 2026-03-13{later}"},
      {7, 14, "- [ ] far 📅 2026-04-09\n", "undated: far"},
      {7, 14, "- [ ] mixed ⏳ 2026-03-10 📅 2026-03-20\n", "today: mixed"},
      {7, 14, "- [ ] starts ⏳ 2026-03-13 📅 2026-03-30\n", "upcoming: 2026-03-13{starts}"},
      {7, 14, "- [ ] plain\n- [ ] far start ⏳ 2026-03-25\n", "undated: plain far start"},
      {7, 14, "- [ ] edge ⏳ 2026-03-24\n", "upcoming: 2026-03-24{edge}"},
      {0, 0, "- [ ] tomorrow ⏳ 2026-03-11\n- [ ] after ⏳ 2026-03-12\n", "upcoming: 2026-03-11{tomorrow} | undated: after"},
      {1000, 14, "- [ ] a year 📅 2027-03-10\n- [ ] a year and a day 📅 2027-03-11\n",
       "today: a year | upcoming: 2026-03-11{a year and a day}"},
      {7, 14, "- [x] closed ✅ 2026-03-09\n- [-] dropped 📅 2026-03-01\n", "done: closed | cancelled: dropped"},
      // Warnings are worked out once per due date: each date keeps its own, these two share a look-up slot.
      {7, 14, "- [ ] near 📅 2026-03-23\n- [ ] next year 📅 2027-03-10\n- [ ] near again 📅 2026-03-23\n",
       "upcoming: 2026-03-16{near near again} | undated: next year"},
  };
  for (const auto& c : cases) {
    configure(c.warning, c.horizon, "00:00");
    EXPECT_EQ(summary(agenda(vault({{"t.md", std::string(c.note)}}))), c.summary) << c.note;
  }
}

// The parent's due date less the default warning lands before today, so it stands in today and
// takes its undated children along, the finished one too. A child with a date, or one that is
// busy, gets a place of its own. The orphan's parent is closed, so nothing folds it and it stays
// undated.
TEST_F(AgendaCommands, UndatedChildrenFoldUnderTheirOpenParent) {
  const std::string note =
      "- [ ] parent 📅 2026-03-12\n"        // 0
      "  - [ ] child\n"                      // 1
      "    - plain item\n"                   // 2
      "      - [ ] grandchild\n"             // 3
      "  - [x] finished child\n"             // 4
      "  - [ ] dated child 📅 2026-03-30\n"  // 5
      "  - [/] busy child\n"                 // 6
      "- [x] closed parent ✅ 2026-03-01\n"  // 7
      "  - [ ] orphan\n";                    // 8
  const Json reply = agenda(vault({{"t.md", note}}));
  EXPECT_EQ(summary(reply),
            "today: busy child parent ^child ^grandchild ^finished child | upcoming: 2026-03-23{dated child} | "
            "undated: orphan | done: closed parent");
  const Json today = bucket(reply, "today");
  // Only the busy child and the parent count; the three folded rows are shown but not part of the
  // total.
  EXPECT_EQ(today["total"], 2);
  struct Expect {
    int seq;
    // Either null or the seq of the nearest task above. The grandchild names 1, passing over the
    // plain item at seq 2.
    Json folded_under;
    bool starts;
    // Counts direct child tasks wherever they are shown: the parent has 4, the child, the
    // finished, the dated and the busy one, although only two of them fold under it. The
    // grandchild counts for the child alone.
    int child_total;
    int child_settled;
  };
  const Expect rows[] = {{6, nullptr, true, 0, 0}, {0, nullptr, true, 4, 1}, {1, 0, false, 1, 0},
                         {3, 1, false, 0, 0},      {4, 0, false, 0, 0}};
  // The loop below indexes both lists by the same number, so the test must stop here when the
  // lengths differ.
  ASSERT_EQ(today["rows"].size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Json& row = today["rows"][i];
    EXPECT_EQ(row["seq"], rows[i].seq) << i;
    EXPECT_EQ(row["folded_under"], rows[i].folded_under) << i;
    EXPECT_EQ(row["starts_section"], rows[i].starts) << i;
    EXPECT_EQ(row["child_total"], rows[i].child_total) << i;
    EXPECT_EQ(row["child_settled"], rows[i].child_settled) << i;
  }
  const Json done = bucket(reply, "done");
  // The closed parent still counts the orphan as its child, although the orphan is shown in
  // another bucket.
  EXPECT_EQ(done["rows"][0]["child_total"], 1);
  EXPECT_EQ(done["rows"][0]["child_settled"], 0);
}

// The date order runs across notes, so newer from b.md comes before older from a.md. Cancelled
// rows follow the same rule by their cancelled date: 2026-03-02, then 2026-02-01, then the one
// without a date.
TEST_F(AgendaCommands, DoneRowsRunNewestFirstAndUndatedLast) {
  const std::string id = vault({{"a.md", "- [x] undated\n- [x] older ✅ 2026-03-01\n"},
                                {"b.md", "- [x] newer ✅ 2026-03-05\n- [-] gone\n- [-] gone early ❌ 2026-02-01\n"
                                         "- [-] gone late ❌ 2026-03-02\n"}});
  EXPECT_EQ(summary(agenda(id)), "done: newer older undated | cancelled: gone late gone early gone");
}

TEST_F(AgendaCommands, UpcomingRowsShareOneDayGroupPerDate) {
  const std::string id = vault({{"a.md", "- [ ] a13 ⏳ 2026-03-13\n- [ ] a12 ⏳ 2026-03-12\n"},
                                {"b.md", "- [ ] b13 ⏳ 2026-03-13\n- [ ] b11 ⏳ 2026-03-11\n"}});
  const Json reply = agenda(id);
  EXPECT_EQ(summary(reply), "upcoming: 2026-03-11{b11} 2026-03-12{a12} 2026-03-13{a13 b13}");
  // Copied on purpose: bucket returns a temporary, and a reference into it would dangle after this
  // statement.
  const Json days = bucket(reply, "upcoming")["days"];
  EXPECT_EQ(days[0]["label_spec"], (Json{{"kind", "tomorrow"}}));
  EXPECT_EQ(days[1]["label_spec"], (Json{{"kind", "weekday"}, {"weekday", "thu"}}));
  // Sharing a day group does not join the rows of different notes: each of the two starts its own
  // section.
  EXPECT_EQ(days[2]["rows"][0]["starts_section"], true);
  EXPECT_EQ(days[2]["rows"][1]["starts_section"], true);
  // The total runs over all day groups: 1 + 1 + 2.
  EXPECT_EQ(bucket(reply, "upcoming")["total"], 4);
}

TEST_F(AgendaCommands, ABucketKeepsItsFirst500RowsAndCountsOnlyUnfoldedOnes) {
  std::string flat;
  // Numbers from 1000 give every task four digits, and the row at index 499 must then be t1499.
  // The 501st task is the one cut off.
  for (int i = 0; i < 501; ++i) flat += "- [ ] t" + std::to_string(1000 + i) + "\n";
  Json undated = bucket(agenda(vault({{"t.md", flat}})), "undated");
  EXPECT_EQ(undated["rows"].size(), 500u);
  EXPECT_EQ(undated["rows"][499]["content"], "t1499");
  EXPECT_EQ(undated["total"], 501);
  EXPECT_EQ(undated["truncated"], true);

  // The parent and 501 children make 502 rows for 500 places, while the total counts the parent
  // alone. So truncated cannot be worked out by comparing the total with the number of rows shown.
  std::string nested = "- [ ] parent\n";
  for (int i = 0; i < 501; ++i) nested += "  - [ ] c" + std::to_string(i) + "\n";
  undated = bucket(agenda(vault({{"t.md", nested}})), "undated");
  EXPECT_EQ(undated["rows"].size(), 500u);
  EXPECT_EQ(undated["total"], 1);
  EXPECT_EQ(undated["truncated"], true);
}

// Rows placed late in the vault that sort early must displace those kept so far, in both date
// directions, with shared dates ordered by note and then by line.
TEST_F(AgendaCommands, ALongBucketShowsTheRowsAWholeSortPutsFirst) {
  struct Case {
    std::string_view bucket;
    std::string_view box;
    std::string_view marker;
    bool newest_first;
  };
  // Overdue is sorted oldest first and done newest first, so the two cases cover both directions
  // with the same set of dates.
  for (const Case& c : {Case{"overdue", "[ ]", "\xF0\x9F\x93\x85", false}, Case{"done", "[x]", "\xE2\x9C\x85", true}}) {
    SCOPED_TRACE(std::string(c.bucket));
    // The 120 days from here end on 2025-04-30, well before the pinned today, so every open task
    // generated below is overdue.
    const std::int64_t first_day = dates::days_from_civil_date(*dates::parse_iso_date("2025-01-01"));
    // The sort keys of a row beside the text it must show, kept apart from the application so that
    // the expected order is worked out independently.
    struct Expected {
      std::int64_t day;
      std::string note;
      int line;
      std::string content;
    };
    std::vector<Expected> all;
    Notes notes;
    for (const std::string note : {"a.md", "b.md"}) {
      for (int line = 0; line < 300; ++line) {
        // Later lines often fall on earlier days, and 120 days for 600 rows make many ties.
        const std::int64_t day = first_day + (line * 7919 + (note == "b.md" ? 31 : 0)) % 120;
        const std::string content = note.substr(0, 1) + std::to_string(line) + " " + std::string(c.marker) + " " +
                                    dates::format_iso_date(dates::civil_date_from_days(day));
        notes[note] += "- " + std::string(c.box) + " " + content + "\n";
        all.push_back({day, note, line, content});
      }
    }
    // Only the day changes direction with the bucket. Note and line rise in both cases, so
    // reversing a finished ascending sort would give the wrong order for shared dates.
    std::ranges::sort(all, [&](const Expected& a, const Expected& b) {
      if (a.day != b.day) return c.newest_first ? a.day > b.day : a.day < b.day;
      return std::tie(a.note, a.line) < std::tie(b.note, b.line);
    });
    const Json shown = bucket(agenda(vault(notes)), c.bucket);
    ASSERT_EQ(shown["rows"].size(), 500u);
    // Stops at the first misplaced row; one shift would otherwise report every row after it as
    // well.
    for (std::size_t i = 0; i < 500; ++i) ASSERT_EQ(shown["rows"][i]["content"], all[i].content) << "row " << i;
    EXPECT_EQ(shown["total"], 600);
    EXPECT_EQ(shown["truncated"], true);
  }
}

// A note inside the templates folder is left out, but a note merely named templates.md is kept, so
// the test is on the folder and not on the start of the path.
TEST_F(AgendaCommands, TemplatesAndUnknownVaultsStayOut) {
  const std::string id = vault({{"templates/daily.md", "- [ ] template task ⏳ 2026-03-10\n"},
                                {"templates.md", "- [ ] kept ⏳ 2026-03-10\n"}});
  EXPECT_EQ(summary(agenda(id)), "today: kept");
  // An unknown vault is an error, not an empty agenda.
  EXPECT_FALSE(h.invoke("vault_agenda", {{"vaultId", "0123456789abcdef"}, {"utcOffsetMinutes", 0}}).ok);
}

TEST_F(AgendaCommands, RowsCarryTheirBadgesStatesAndEditableDates) {
  const std::string id = vault({{"t.md",
                                 "- [ ] due now 📅 2026-03-10 ⏱ 1h35m ^abc\n"
                                 "- [ ] tomorrow ⏳ 2026-03-11\n"
                                 "- [ ] daily 🔁 every day ⏳ 2026-03-09\n"
                                 "- [ ] once 🔁 every day for 1 time ⏳ 2026-03-08\n"
                                 "- [x] both ✅ 2026-03-01 ❌ 2026-03-02\n"
                                 "- [x] twice ✅ 2026-03-01 ✅ 2026-03-03\n"
                                 "- [x] same ✅ 2026-03-01 ✅ 2026-03-01\n"
                                 "- [-] dropped ❌ 2026-03-08\n"}});
  const Json reply = agenda(id);
  const Json today = bucket(reply, "today")["rows"];
  ASSERT_EQ(today.size(), 3u);
  const Json& due = today[0];
  std::vector<std::string> keys;
  for (const auto& item : due.items()) keys.push_back(item.key());
  // The list fixes both the set of members and their order in the reply, so a new row field has to
  // be added here in its place.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "rel_path", "title", "seq", "state", "next_state", "content", "display_content", "anchor_id",
                      "context", "starts_section", "page_hash", "scheduled", "due", "done", "cancelled", "rule",
                      "estimate_min", "badges_spec", "badges_unheaded_spec", "skippable", "toggled_state",
                      "editable_dates", "folded_under", "child_total", "child_settled"}));
  // The display text drops the metadata run but keeps the anchor, which is also given separately
  // as anchor_id.
  EXPECT_EQ(due["display_content"], "due now ^abc");
  EXPECT_EQ(due["anchor_id"], "abc");
  EXPECT_EQ(due["estimate_min"], 95);
  EXPECT_EQ(due["due"], "2026-03-10");
  EXPECT_EQ(due["scheduled"], nullptr);
  EXPECT_EQ(due["next_state"], "now");
  EXPECT_EQ(due["toggled_state"], "done");
  EXPECT_EQ(due["editable_dates"], (Json{"scheduled", "due"}));
  EXPECT_EQ(due["badges_spec"], Json::parse(R"([{"kind":"due_today"},{"kind":"estimate","hours":1,"minutes":35}])"));
  // There is no rule on this task, so there is no next occurrence to skip to.
  EXPECT_EQ(due["skippable"], false);

  // Today's rows by due date first; the two rules without one follow in note order.
  EXPECT_EQ(today[1]["display_content"], "daily");
  EXPECT_EQ(today[1]["rule"], "every day");
  EXPECT_EQ(today[1]["skippable"], true);
  EXPECT_EQ(today[1]["badges_spec"], Json::parse(R"([{"kind":"starts","day":{"kind":"yesterday"}},{"kind":"repeats"}])"));
  // A skip keeps the count, so the spent bound still lets the task be skipped.
  EXPECT_EQ(today[2]["skippable"], true);
  // Index 0 holds the starts badge for the scheduled date two days ago, which puts the rule's
  // badge at index 1.
  EXPECT_EQ(today[2]["badges_spec"][1], (Json{{"kind", "wont_repeat"}, {"cause", "bound_spent"}}));

  const Json tomorrow = bucket(reply, "upcoming")["days"][0]["rows"][0];
  // Under the heading for tomorrow the starts badge would repeat the heading, so the list is
  // empty. The unheaded list holds the badges for showing the same row without that heading.
  EXPECT_EQ(tomorrow["badges_spec"], Json::array());
  EXPECT_EQ(tomorrow["badges_unheaded_spec"], Json::parse(R"([{"kind":"starts","day":{"kind":"tomorrow"}}])"));

  const Json done = bucket(reply, "done");
  // Of the three done rows, both and twice conflict. The third repeats one and the same date,
  // which is no conflict.
  EXPECT_EQ(done["conflict_count"], 2);
  // All three carry 2026-03-01 first: note order decides.
  EXPECT_EQ(summary(reply).substr(summary(reply).find("done:")), "done: both twice same | cancelled: dropped");
  const Json both = done["rows"][0];
  // A task carrying both a done and a cancelled date offers neither for editing. The row named
  // same has no conflict, so its done date is offered.
  EXPECT_EQ(both["editable_dates"], (Json{"scheduled", "due"}));
  EXPECT_EQ(both["badges_spec"].back(), (Json{{"kind", "completed_and_cancelled"}}));
  EXPECT_EQ(both["next_state"], "todo");
  EXPECT_EQ(both["toggled_state"], "todo");
  EXPECT_EQ(done["rows"][1]["badges_spec"].back(), (Json{{"kind", "completion_conflict"}}));
  EXPECT_EQ(done["rows"][2]["editable_dates"], (Json{"scheduled", "due", "done"}));
  const Json dropped = bucket(reply, "cancelled")["rows"][0];
  EXPECT_EQ(dropped["editable_dates"], (Json{"scheduled", "due", "cancelled"}));
  EXPECT_EQ(dropped["badges_spec"], Json::parse(R"([{"kind":"cancelled","day":{"kind":"days_ago","days":2}}])"));
}

}  // namespace
}  // namespace tovel::tasks
