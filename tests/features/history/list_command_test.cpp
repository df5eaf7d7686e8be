// `history_list`, `history_origin` and `history_page_probe` through the command harness,
// over records written straight into the vault's store.
#include <gtest/gtest.h>

#include "features/history/db/mod.hpp"
#include "features/history/timeline.hpp"
#include "harness/harness.hpp"
#include "kernel/time/clock.hpp"
#include "records_support.hpp"

namespace tovel::history {
namespace {

using testing::Named;
using testing::page_of;
using testing::RecordWriter;
using testing::Rev;

// Records are written directly into a vault's store at chosen instants, and the read commands must
// turn them into rows, pages of rows, an origin and a probe answer. The tests cover how echoes,
// projections and names fold together, and how a cursor carries both a position and a pinned time
// from one page to the next. They also fix where a page may end: neither an instant nor a group is
// split, even when that exceeds the limit. Expected ids are rebuilt from page, actor and sequence,
// so the order of the rows is checked exactly.
constexpr std::string_view kVault = "0123456789abcdef";
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kDay = 86'400'000;

struct ListFixture {
  tovel::testing::Harness h;
  std::shared_ptr<HistoryDb> db = h.app().states().get<HistoryDb>();
  RecordWriter w{*db, kVault};
  const std::int64_t now = static_cast<std::int64_t>(unix_now_ms());

  tovel::testing::Reply list(Json extra = Json::object(), std::string_view path = "notes/a.md") {
    Json args{{"vaultId", kVault}, {"relPath", path}};
    // `update()` needs an object, so the null that an empty `{}` argument produces is skipped and
    // the plain two-argument request is sent.
    if (extra.is_object()) args.update(extra);
    return h.invoke("history_list", args);
  }
  std::string id(std::uint8_t page, std::uint64_t actor, std::uint64_t seq) {
    return format_revision_id(page_of(page), actor, seq);
  }
};

std::vector<std::string> ids_of(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["id"]);
  return out;
}

TEST(HistoryListCommand, EchoesFoldNamesLabelAndTheOriginLeads) {
  ListFixture f;
  f.w.page(1, "notes/a.md");
  // Starting two hours back leaves room for all the offsets below, the largest of which is 52
  // minutes, so every record lies in the past.
  const std::int64_t t = f.now - 2 * 3'600'000;
  f.w.revision({.actor = 1, .seq = 1, .ms = t, .text = "one"});
  f.w.revision({.actor = 2, .seq = 1, .ms = t, .text = "one", .actors = {2}});  // echo: same plane, instant, content
  // This projection writes "one" for actor 1, which is the text actor 1 had already saved, so it
  // adds no row. The next one brings in new text from actor 2 and keeps its own row with the role
  // `foreign`.
  f.w.revision({.actor = 3, .seq = 1, .ms = t + 10 * kMin, .text = "one", .kind = "projection", .actors = {1}});
  f.w.revision({.actor = 3, .seq = 2, .ms = t + 15 * kMin, .text = "merged", .kind = "projection", .actors = {2}});
  f.w.revision({.actor = 1, .seq = 2, .ms = t + 20 * kMin, .text = "two"});
  // This name points at the instant of the save just above, so it becomes that row's label and the
  // class stays `save`. The next name has no revision at its instant, so it gets a row of its own
  // with class `checkpoint`.
  f.w.named({.seq = 1, .minted_ms = t + 21 * kMin, .at_ms = t + 20 * kMin, .id = 5, .label = "Two", .text = "two"});
  f.w.named({.seq = 2, .minted_ms = t + 31 * kMin, .at_ms = t + 30 * kMin, .id = 6, .label = "Gone", .text = "gone"});
  // Two records share id 7, and the one minted later wins, giving one row labelled "B". Id 8 is
  // named and then cleared by a record without a label, so it gives no row.
  f.w.named({.seq = 3, .minted_ms = t + 41 * kMin, .at_ms = t + 40 * kMin, .id = 7, .label = "A"});
  f.w.named({.seq = 4, .minted_ms = t + 42 * kMin, .at_ms = t + 40 * kMin, .id = 7, .label = "B"});
  f.w.named({.seq = 5, .minted_ms = t + 51 * kMin, .at_ms = t + 50 * kMin, .id = 8, .label = "X"});
  f.w.named({.seq = 6, .minted_ms = t + 52 * kMin, .at_ms = t + 50 * kMin, .id = 8});
  // A row whose actor is seven bytes is skipped; the rest still list. (The store's open check
  // would set such a store aside, so the reader is opened first, as for a row that arrives later.)
  ASSERT_TRUE(f.h.invoke("history_page_probe", {{"vaultId", kVault}, {"relPath", "notes/a.md"}}).ok);
  // The table's CHECK constraints would reject a seven-byte actor, so they are switched off on
  // this connection to let the malformed row in.
  f.w.exec("PRAGMA ignore_check_constraints = ON");
  f.w.exec("INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, path, revision_kind,"
           " actors, provenance, content_state) VALUES (zeroblob(16), zeroblob(7), 9, 'revision', X'" +
           page_hex(page_of(1)) + "', " + std::to_string(t + 5 * kMin) +
           ", 1, 2, 'notes/a.md', 'save', X'0100', 'observed', 'none')");
  // This confirms that the malformed row really was stored. Without it, the list below could pass
  // simply because the insert had failed.
  ASSERT_EQ(f.w.count("SELECT COUNT(*) FROM history_records WHERE length(actor) = 7"), 1);

  auto reply = f.list();
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const Json& rows = reply.value["rows"];
  ASSERT_EQ(rows.size(), 5u) << reply.value.dump();
  const std::string hex = page_hex(page_of(1));
  // Newest first, the rows are the name "B", the name "Gone", the save "two", the merged
  // projection and the first save. Named records carry actor 0 here, which is why the first two
  // ids have 0 in the middle.
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{f.id(1, 0, 4), f.id(1, 0, 2), f.id(1, 1, 2), f.id(1, 3, 2),
                                                     f.id(1, 1, 1)}));
  EXPECT_EQ(reply.value["next_cursor"], nullptr);
  EXPECT_EQ(rows[0]["label"], "B");
  EXPECT_EQ(rows[0]["class"], "checkpoint");
  // A named version without a revision forms its own group, made of the page and the checkpoint id
  // joined by a colon.
  EXPECT_EQ(rows[0]["group"], hex + ":" + page_hex(page_of(7)));
  EXPECT_EQ(rows[1]["label"], "Gone");
  EXPECT_EQ(rows[1]["class"], "checkpoint");
  EXPECT_EQ(rows[2]["label"], "Two");
  EXPECT_EQ(rows[2]["class"], "save");
  EXPECT_EQ(rows[3]["class"], "projection");
  EXPECT_EQ(rows[3]["role"], "foreign");
  EXPECT_EQ(rows[3]["devices_spec"], Json::parse(R"([{"kind":"other_device"}])"));
  EXPECT_EQ(rows[4]["role"], "origin");

  auto origin = f.h.invoke("history_origin", {{"vaultId", kVault}, {"relPath", "notes/a.md"}});
  ASSERT_TRUE(origin.ok) << origin.value.dump();
  // `history_origin` must return the very same row as the end of the full list, including the
  // fields that depend on its position.
  EXPECT_EQ(origin.value, rows[4]);

  // A named version shown before the oldest revision becomes the origin.
  f.w.named({.seq = 7, .minted_ms = t - kMin, .at_ms = t - 2 * kMin, .id = 9, .label = "Start"});
  origin = f.h.invoke("history_origin", {{"vaultId", kVault}, {"relPath", "notes/a.md"}});
  ASSERT_TRUE(origin.ok);
  // The new name is placed two minutes before the first save, so it takes over as origin although
  // it was recorded last.
  EXPECT_EQ(origin.value["id"], f.id(1, 0, 7));
  EXPECT_EQ(origin.value["role"], "origin");
  EXPECT_EQ(origin.value["sitting_spec"], nullptr);
}

TEST(HistoryListCommand, PagesFollowTheCursorAndTheLastPageHasNone) {
  ListFixture f;
  f.w.page(1, "notes/a.md");
  f.w.page(2, "old.md");
  // The second page loses its live path and is marked as retired before it is made an alias of the
  // first, so `old.md` no longer names a note of its own.
  f.w.exec("UPDATE history_pages SET path = NULL, retired_path = 'old.md', retired_at_ms = 1 WHERE path = 'old.md'");
  f.w.alias(2, 1);
  // Four saves two days apart, one of them recorded on the alias page.
  for (int i = 0; i < 4; ++i) {
    // The saves fall 8, 6, 4 and 2 days before now with sequence numbers 1 to 4. The second of
    // them goes to page 2, the alias.
    f.w.revision({.page = static_cast<std::uint8_t>(i == 1 ? 2 : 1), .seq = i + 1, .ms = f.now - (4 - i) * 2 * kDay,
                  .text = "v" + std::to_string(i)});
  }
  auto first = f.list({{"limit", 2}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(ids_of(first.value["rows"]), (std::vector<std::string>{f.id(1, 1, 4), f.id(1, 1, 3)}));
  ASSERT_TRUE(first.value["next_cursor"].is_string());
  const std::string cursor = first.value["next_cursor"];
  // A cursor is the last row's id, a colon, that row's instant, an `@` and the time taken as now.
  // The last row here is sequence 3, saved four days ago. The part after `@` comes from the
  // command's own clock, so it is copied from the cursor itself.
  EXPECT_EQ(cursor, f.id(1, 1, 3) + ":" + std::to_string(f.now - 4 * kDay) + "@" +
                        cursor.substr(cursor.find('@') + 1));

  auto second = f.list({{"limit", 2}, {"cursor", cursor}});
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(ids_of(second.value["rows"]), (std::vector<std::string>{f.id(1, 1, 2), f.id(1, 1, 1)}))
      << "the alias page's record is listed under the listed page";
  EXPECT_EQ(second.value["next_cursor"], nullptr) << "exactly `limit` rows, nothing older";

  // The alias page's cursor is accepted; another note's answers an empty page.
  const std::string tail = cursor.substr(32);
  // The page takes the first 32 characters of the cursor, two for each of its 16 bytes, so
  // swapping them changes the page and keeps actor, sequence, instant and pinned time.
  auto alias = f.list({{"limit", 2}, {"cursor", page_hex(page_of(2)) + tail}});
  ASSERT_TRUE(alias.ok);
  EXPECT_EQ(alias.value["rows"].size(), 2u);
  auto other = f.list({{"limit", 2}, {"cursor", page_hex(page_of(3)) + tail}});
  ASSERT_TRUE(other.ok);
  EXPECT_EQ(other.value, Json::parse(R"({"rows":[],"next_cursor":null})"));

  // "@+5" pins now at 5: every row is younger than that "now", so just_now.
  auto pinned = f.list({{"cursor", cursor.substr(0, cursor.find('@')) + "@+5"}});
  ASSERT_TRUE(pinned.ok) << pinned.value.dump();
  EXPECT_EQ(pinned.value["rows"][0]["band_spec"]["kind"], "just_now");
  // Without a cursor the real time applies and the newest save is two days old. The different band
  // shows that the earlier answer came from the pinned time.
  EXPECT_EQ(f.list().value["rows"][0]["band_spec"]["kind"], "last_week");

  const std::string head = cursor.substr(0, cursor.find('@'));
  // These are a negative time, an empty time, no time at all, an instant that is not a number, and
  // a text without the colon fields. Each is refused with the whole cursor quoted in the message.
  for (const std::string& bad : {head + "@-5", head + "@", head, f.id(1, 1, 3) + ":x@5", std::string("nocolon@5")}) {
    auto refused = f.list({{"cursor", bad}});
    ASSERT_FALSE(refused.ok) << bad;
    EXPECT_EQ(refused.value["message"], "io error: no such revision: " + bad);
  }
  // Here the instant and the time are well formed and the id is not, so the message quotes just
  // the id part, `abc:1`.
  auto bad_id = f.list({{"cursor", "abc:1:5@5"}});
  EXPECT_EQ(bad_id.value["message"], "io error: no such revision: abc:1");

  // A limit of zero is raised to one row, so the reply still makes progress and offers a cursor to
  // the older saves.
  auto one = f.list({{"limit", 0}});
  EXPECT_EQ(one.value["rows"].size(), 1u);
  EXPECT_TRUE(one.value["next_cursor"].is_string());
}

TEST(HistoryListCommand, LimitIsCappedAndAPageNeverEndsInsideAGroup) {
  ListFixture f;
  f.w.page(1, "notes/a.md");
  // One transaction around the 1,001 inserts spares a commit for each row.
  f.w.exec("BEGIN");
  // 1,001 saves eight days apart: each its own group.
  for (int i = 0; i < 1001; ++i) f.w.revision({.seq = i + 1, .ms = f.now - (1001 - i) * 8 * kDay, .text = std::to_string(i)});
  f.w.exec("COMMIT");
  // Asking for 1000 or 5000 gives 1000 rows either way. One save is left over, so a cursor must be
  // present in both cases.
  for (int limit : {1000, 5000}) {
    auto reply = f.list({{"limit", limit}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value["rows"].size(), 1000u) << limit;
    EXPECT_TRUE(reply.value["next_cursor"].is_string()) << limit;
  }

  f.w.page(2, "notes/b.md");
  // Five saves a minute apart form one group. A limit of 1 therefore returns all five, and with
  // nothing older there is no cursor.
  for (int i = 0; i < 5; ++i) f.w.revision({.page = 2, .seq = 2000 + i, .ms = f.now - 3'600'000 + i * kMin, .text = "b" + std::to_string(i)});
  auto group = f.list({{"limit", 1}}, "notes/b.md");
  ASSERT_TRUE(group.ok);
  EXPECT_EQ(group.value["rows"].size(), 5u);
  EXPECT_EQ(group.value["next_cursor"], nullptr);
  // The first and last saves are four minutes apart, which is 240,000 ms.
  EXPECT_EQ(group.value["rows"][0]["sitting_spec"], Json::parse(R"({"kind":"lasted","ms":240000})"));
}

TEST(HistoryListCommand, InstantsNeverStraddleWindowsAndFoldedWindowsAreSkipped) {
  ListFixture f;
  f.w.page(1, "notes/a.md");
  const std::int64_t t = f.now - 10 * kDay;
  f.w.revision({.actor = 1, .seq = 1, .ms = t - 3 * kDay, .text = "x"});
  // Three saves of one instant by three devices, distinct texts: all three rows, one window.
  for (std::uint64_t a = 1; a <= 3; ++a) {
    // The sequence numbers run from 11 to 13, one per actor, all at the same instant. The limit of
    // 1 must still return the three together, highest actor first.
    f.w.revision({.actor = a, .seq = static_cast<std::int64_t>(10 + a), .ms = t, .text = "y" + std::to_string(a),
                  .actors = {a}});
  }
  // The newest record is a projection writing back what actor 1 saved: folded away, so the
  // first window holds nothing and the next older one is read.
  f.w.revision({.actor = 4, .seq = 1, .ms = t + 3 * kDay, .text = "x", .kind = "projection", .actors = {1}});
  auto reply = f.list({{"limit", 1}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(ids_of(reply.value["rows"]), (std::vector<std::string>{f.id(1, 3, 13), f.id(1, 2, 12), f.id(1, 1, 11)}));
  EXPECT_TRUE(reply.value["next_cursor"].is_string());
  // Continuing from the cursor reaches the single older save, so the window was neither repeated
  // nor cut short.
  auto rest = f.list({{"limit", 1}, {"cursor", reply.value["next_cursor"]}});
  EXPECT_EQ(ids_of(rest.value["rows"]), (std::vector<std::string>{f.id(1, 1, 1)}));
  EXPECT_EQ(rest.value["next_cursor"], nullptr);
}

TEST(HistoryListCommand, OriginProbeAndRefusals) {
  ListFixture f;
  f.w.page(1, "notes/a.md");
  f.w.page(2, "notes/only-names.md");
  // This page has a named version and no revision. A name can be the origin when it precedes an
  // existing revision, as tested above, but on its own it gives none, so the answer is null.
  f.w.named({.page = 2, .seq = 1, .minted_ms = f.now, .at_ms = f.now, .id = 3, .label = "Name"});
  auto origin = f.h.invoke("history_origin", {{"vaultId", kVault}, {"relPath", "notes/only-names.md"}});
  ASSERT_TRUE(origin.ok);
  EXPECT_EQ(origin.value, nullptr);

  const struct {
    std::string_view path;
    // `notes/a.md` has a page but no records in this test and still reports history, so the probe
    // goes by the page. A path without a page gets the reason `no_saved_versions`.
    std::string_view reply;
  } probes[] = {{"notes/a.md", R"({"has_history":true,"disabled_spec":null})"},
                {"notes/none.md", R"({"has_history":false,"disabled_spec":{"kind":"no_saved_versions"}})"}};
  for (const auto& p : probes) {
    auto reply = f.h.invoke("history_page_probe", {{"vaultId", kVault}, {"relPath", p.path}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, Json::parse(p.reply)) << p.path;
  }
  // An unknown path inside a known vault is an empty list, not an error. An invalid vault id,
  // checked next, is refused by all three commands.
  EXPECT_EQ(f.list({}, "notes/none.md").value, Json::parse(R"({"rows":[],"next_cursor":null})"));

  for (std::string_view command : {"history_list", "history_origin", "history_page_probe"}) {
    auto reply = f.h.invoke(command, {{"vaultId", "a/b"}, {"relPath", "notes/a.md"}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["message"], "vault error: unknown vault: a/b") << command;
  }
}

TEST(HistoryListCommand, AVaultWithoutAStoreAnswersEmpty) {
  tovel::testing::Harness h;
  // Just the folder exists, without a store in it. The reads must answer as if history were empty
  // and leave `history.db` uncreated, as the last check confirms.
  std::filesystem::create_directories(h.root() / "data" / std::string(kVault));
  auto list = h.invoke("history_list", {{"vaultId", kVault}, {"relPath", "a.md"}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_EQ(list.value, Json::parse(R"({"rows":[],"next_cursor":null})"));
  EXPECT_EQ(h.invoke("history_origin", {{"vaultId", kVault}, {"relPath", "a.md"}}).value, nullptr);
  EXPECT_FALSE(std::filesystem::exists(h.root() / "data" / std::string(kVault) / "history.db"));
}

}  // namespace
}  // namespace tovel::history
