// The pure timeline rules: age bands, groups, runs, sitting specs and the row form.
#include <gtest/gtest.h>

#include "features/history/commands/list.hpp"
#include "features/history/timeline.hpp"

namespace tovel::history {
namespace {

constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
// The clock is unsigned and record times are signed, so the tests cast it before they subtract an
// age.
constexpr std::uint64_t kNow = 1'800'000'000'000;
const HistoryPageId kPage{0xab, 1};

// Makes an own revision by actor 7. Its content hash starts with the sequence number as one byte,
// so a test can point a checkpoint at a revision by that number.
HistoryRecord rev(std::uint64_t seq, std::int64_t time, std::string_view kind = "save",
                  std::vector<std::uint64_t> actors = {7}) {
  HistoryRecord r;
  r.actor = 7;
  r.seq = seq;
  r.page = kPage;
  r.minted_at_ms = time;
  r.own = true;
  RevisionBody body;
  body.path = "a.md";
  body.kind = parse_revision_source(kind);
  body.actors = std::move(actors);
  body.content = ContentState{ContentState::Kind::Present, ContentHash{static_cast<std::uint8_t>(seq)}};
  body.text = TextFlag::Text;
  r.body = body;
  return r;
}

// The actor is 0, unlike a revision's, and the two times differ by 1 ms. The content is None; the
// run test overwrites it with a revision's hash.
HistoryRecord named(std::uint64_t seq, std::int64_t at, std::uint8_t id, std::optional<std::string> label) {
  HistoryRecord r;
  r.actor = 0;
  r.seq = seq;
  r.page = kPage;
  r.minted_at_ms = at + 1;
  r.own = true;
  CheckpointBody body;
  body.checkpoint_id = {id};
  body.at_ms = at;
  body.label = std::move(label);
  body.content = ContentState{ContentState::Kind::None, {}};
  r.body = body;
  return r;
}

// The rows come back newest first, so with three records rows[2] is the first one. Actor 7 is this
// device and no other device has a name.
std::vector<TimelineRow> rows_of(const std::vector<HistoryRecord>& records, std::uint64_t now = kNow,
                                 const TimelineContext& ctx = {}) {
  return build_history_timeline(kPage, records, ctx, HistoryActorLists{{7}, {}}, now);
}

TEST(HistoryTimeline, AgeBandsAtTheirBoundaries) {
  // A limit belongs to the older band: 299,999 ms is just_now, 300,000 is last_hour, and exactly
  // 30 days, 2,592,000,000 ms, is older. A time ahead of the clock counts as just_now.
  const struct {
    std::int64_t age;
    std::string_view band;
  } cases[] = {{299'999, "just_now"},       {300'000, "last_hour"},      {86'399'999, "earlier_today"},
               {86'400'000, "last_week"},   {2'591'999'999, "last_month"}, {2'592'000'000, "older"},
               {-5'000, "just_now"}};
  for (const auto& c : cases) {
    EXPECT_EQ(age_band(static_cast<std::int64_t>(kNow) - c.age, kNow), c.band) << c.age;
  }
}

TEST(HistoryTimeline, GroupThresholdsFollowTheLaterRowsAge) {
  const std::int64_t now = static_cast<std::int64_t>(kNow);
  // The later row's age picks a limit, and the gap must stay below it. At one hour old a gap of
  // 299,999 ms continues the group and 300,000 breaks it. At exactly 30 days 36 hours continues,
  // but one millisecond younger it breaks.
  const struct {
    std::int64_t later_age;
    std::int64_t gap;
    bool continues;
  } cases[] = {
      {23 * kHour, 4 * kMin, true},            {25 * kHour, 4 * kMin, true},
      {30 * kDay, 36 * kHour, true},           {30 * kDay - 1, 36 * kHour, false},
      {kHour, 5 * kMin - 1, true},             {kHour, 5 * kMin, false},
      {2 * kDay, kDay, false},                 {40 * kDay, 7 * kDay, false},
  };
  for (const auto& c : cases) {
    // In the 30 * kDay - 1 case the earlier row is about 31.5 days old, past the 30-day line, yet
    // the group breaks, so its own age is not what counts.
    const RowFacts earlier = RowFacts::of(rev(1, now - c.later_age - c.gap));
    const RowFacts later = RowFacts::of(rev(2, now - c.later_age));
    EXPECT_EQ(continues_group(earlier, later, kNow), c.continues) << c.later_age << " " << c.gap;
  }
}

TEST(HistoryTimeline, GroupsBreakOnKindActorsAndNamedVersions) {
  const std::int64_t t = static_cast<std::int64_t>(kNow) - kHour;
  // The rows are one minute apart, well inside the five-minute limit, so a break comes from the
  // kind, the actors or a checkpoint. Two rename rows join but rename and renamed do not: kinds
  // that show as class unknown are still told apart.
  const struct {
    HistoryRecord earlier;
    HistoryRecord later;
    bool continues;
  } cases[] = {
      {rev(1, t), rev(2, t + kMin), true},
      {rev(1, t), rev(2, t + kMin, "mode-change"), false},
      {rev(1, t), rev(2, t + kMin, "save", {7, 8}), false},
      {rev(1, t, "rename"), rev(2, t + kMin, "rename"), true},
      {rev(1, t, "rename"), rev(2, t + kMin, "renamed"), false},
      {rev(1, t), named(2, t + kMin, 1, "n"), false},
      {named(1, t, 1, "n"), rev(2, t + kMin), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(continues_group(RowFacts::of(c.earlier), RowFacts::of(c.later), kNow), c.continues);
  }
}

TEST(HistoryTimeline, RunsAreBurstsUnderAMinuteAndLabelsStandAlone) {
  const std::int64_t t = static_cast<std::int64_t>(kNow) - kHour;
  // 59,999 apart joins; 60,000 apart does not.
  auto rows = rows_of({rev(1, t), rev(2, t + 59'999), rev(3, t + 59'999 + 60'000)});
  ASSERT_EQ(rows.size(), 3u);
  // A run is named by the id of its oldest row, here revision 1 in rows[2].
  EXPECT_EQ(rows[2].run, rows[2].id);
  EXPECT_EQ(rows[1].run, rows[2].id);
  EXPECT_EQ(rows[0].run, rows[0].id);
  EXPECT_EQ(rows[0].group, rows[2].id) << "one group, two runs";

  // A run never lasts a minute from its first row, even with short gaps.
  rows = rows_of({rev(1, t), rev(2, t + 40'000), rev(3, t + 80'000)});
  EXPECT_EQ(rows[1].run, rows[2].id);
  // Revision 3 follows revision 2 by 40,000 ms but revision 1 by 80,000, so measuring from the
  // previous row would wrongly keep it in the run.
  EXPECT_EQ(rows[0].run, rows[0].id);

  // A revision that carries a name is a run of its own, and the next row starts a new one.
  TimelineContext ctx;
  // The checkpoint goes in through the context, not among the records. Its hash {2} and its time
  // are those of revision 2, which is to show the label. With gaps of 10 seconds the three rows
  // would otherwise be one run.
  ctx.named.push_back(named(9, t + 10'000, 3, "Draft"));
  std::get<CheckpointBody>(ctx.named.back().body).content =
      ContentState{ContentState::Kind::Present, ContentHash{2}};
  rows = rows_of({rev(1, t), rev(2, t + 10'000), rev(3, t + 20'000)}, kNow, ctx);
  EXPECT_EQ(rows[1].label, "Draft");
  EXPECT_EQ(rows[1].run, rows[1].id);
  EXPECT_EQ(rows[0].run, rows[0].id);
  EXPECT_EQ(rows[2].run, rows[2].id);
  EXPECT_EQ(rows[0].group, rows[2].id) << "a borrowed name does not break the group";
}

TEST(HistoryTimeline, SittingSpecsLastedOrSpannedAndSingletonsNull) {
  const std::int64_t now = static_cast<std::int64_t>(kNow);
  auto rows = rows_of({rev(1, now - 2 * kHour), rev(2, now - 2 * kHour + 3 * kMin)});
  ASSERT_TRUE(rows[0].sitting && rows[1].sitting);
  // Both rows of the group carry the same spec: here a duration of 180,000 ms, with start and end
  // left at 0. The three-day-old pair below has a start and an end and no duration.
  EXPECT_EQ(*rows[0].sitting, (SittingSpec{true, 3 * kMin, 0, 0}));
  EXPECT_EQ(*rows[1].sitting, *rows[0].sitting);

  const std::int64_t start = now - 3 * kDay;
  rows = rows_of({rev(1, start), rev(2, start + 3 * kHour)});
  EXPECT_EQ(*rows[0].sitting, (SittingSpec{false, 0, start, start + 3 * kHour}));

  rows = rows_of({rev(1, now - kHour)});
  EXPECT_FALSE(rows[0].sitting.has_value());
}

TEST(HistoryTimeline, RowJsonMembersInOrderWithDevicesClassesAndContent) {
  const std::int64_t t = static_cast<std::int64_t>(kNow) - 10 * kMin;
  // The repeated actor 7 must yield one entry. Actor 9 has the name Laptop; 11 has an empty name,
  // so it becomes other_device without a name.
  HistoryRecord projection = rev(2, t + kMin, "projection", {7, 9, 7, 11});
  HistoryRecord external = rev(3, t + 2 * kMin, "external");
  std::get<RevisionBody>(external.body).content = ContentState{ContentState::Kind::Owed, ContentHash{3}};
  HistoryRecord binary = rev(4, t + 3 * kMin, "rename");
  std::get<RevisionBody>(binary.body).text = TextFlag::Binary;
  TimelineContext ctx;
  ctx.origin = Coord{7, 1};
  auto rows = build_history_timeline(kPage, {rev(1, t), projection, external, binary}, ctx,
                                     HistoryActorLists{{7}, {{9, "Laptop"}, {11, ""}}}, kNow);
  ASSERT_EQ(rows.size(), 4u);
  const std::string page = page_hex(kPage);
  // The text comparison fixes the member order too. This record's kind differs from its
  // neighbour's, so it is alone in its group: group, run and id are equal and sitting_spec is
  // null.
  EXPECT_EQ(timeline_row_json(rows[3]).dump(),
            R"({"id":")" + page + R"(:7:1","minted_at_ms":)" + std::to_string(t) +
                R"(,"class":"save","role":"origin","devices_spec":[{"kind":"this_device"}],"group":")" + page +
                R"(:7:1","run":")" + page +
                R"(:7:1","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"last_hour"},"sitting_spec":null})");
  EXPECT_EQ(timeline_row_json(rows[2])["devices_spec"],
            Json::parse(R"([{"kind":"this_device"},{"kind":"device","name":"Laptop"},{"kind":"other_device"}])"));
  EXPECT_EQ(rows[2].row_class, "projection");
  EXPECT_EQ(rows[2].role, "foreign");
  // An external change names no device, although its actor is 7.
  EXPECT_EQ(timeline_row_json(rows[1])["devices_spec"], Json::parse(R"([{"kind":"external"}])"));
  EXPECT_EQ(rows[1].content, "missing");
  EXPECT_FALSE(rows[1].restorable);
  EXPECT_EQ(rows[0].row_class, "unknown");
  EXPECT_FALSE(rows[0].role.has_value());
  EXPECT_EQ(rows[0].content, "not-text");
  EXPECT_TRUE(rows[0].restorable);
  EXPECT_FALSE(rows[0].viewable);
}

TEST(HistoryTimeline, NamedVersionRowKeyAndDevice) {
  const std::int64_t t = static_cast<std::int64_t>(kNow) - kMin;
  auto rows = rows_of({named(4, t, 0x2c, "Final")});
  ASSERT_EQ(rows.size(), 1u);
  const Json j = timeline_row_json(rows[0]);
  EXPECT_EQ(j["class"], "checkpoint");
  EXPECT_EQ(j["role"], "authored");
  EXPECT_EQ(j["label"], "Final");
  EXPECT_EQ(j["content"], "tombstone");
  // The key is the page and the checkpoint id in the same hex form, with no actor or sequence
  // part.
  EXPECT_EQ(j["group"], page_hex(kPage) + ":" + page_hex(HistoryPageId{0x2c}));
  EXPECT_EQ(j["devices_spec"], Json::parse(R"([{"kind":"this_device"}])")) << "own, zero actor";
}

TEST(HistoryRevisionId, ParsesAndRefuses) {
  const std::string page(32, 'a');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
  auto ok = parse_revision_id(upper + ":+12:+3");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->page[0], 0xab);
  EXPECT_EQ(ok->actor, 12u);
  EXPECT_EQ(ok->seq, 3u);
  EXPECT_TRUE(parse_revision_id(page + ":18446744073709551615:1").has_value());
  // The page needs exactly 32 hex digits, so 31, 33 and a g are refused. 18446744073709551616 is
  // one more than the largest 64-bit value accepted above, and a plus sign needs digits after it.
  for (const std::string& bad : {page + ":-1:2", page + "::2", page + ":1:", page + ":1:2:3", page.substr(1) + ":1:2",
                                page + "a:1:2", page + ":18446744073709551616:1", page + ":+:1", page + ":1",
                                std::string(31, 'a') + "g:1:2"}) {
    auto r = parse_revision_id(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "io error: no such revision: " + bad);
  }
}

}  // namespace
}  // namespace tovel::history
