// `history_content` and `history_diff` through the command harness.
#include <gtest/gtest.h>

#include "features/history/db/mod.hpp"
#include "features/history/timeline.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "records_support.hpp"
#include "support/file_bytes.hpp"

namespace tovel::history {
namespace {

using testing::page_of;
using testing::RecordWriter;

// Drives the two read commands through the app's harness, over history rows that the test writes
// itself. The fixture registers a vault, takes the app's own HistoryDb and points a RecordWriter
// at it, so the commands read exactly the store the test fills. Members are initialised in
// declaration order, and each of the later ones uses those above it, so their order must not
// change. Tests then write revisions, build their ids with id() and compare the JSON replies.
struct ReadFixture {
  tovel::testing::Harness h;
  // The folders are created before the vault is registered. A failure throws, because no assertion
  // can end a test from inside a member initialiser.
  std::string vault = [this] {
    std::filesystem::create_directories(h.root() / "vault" / "notes");
    auto v = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    if (!v) throw std::runtime_error(v.error().message());
    return v->id;
  }();
  std::shared_ptr<HistoryDb> db = h.app().states().get<HistoryDb>();
  RecordWriter w{*db, vault};

  // Page 3 is a retired page aliased to page 1, so its records count as history of notes/a.md.
  // Page 2 belongs to notes/b.md and supplies the revisions that must be refused.
  ReadFixture() {
    w.page(1, "notes/a.md");
    w.page(2, "notes/b.md");
    w.retired_page(3, "notes/old-a.md", 5);
    w.alias(3, 1);
  }
  // The argument order puts the sequence first, unlike format_revision_id: id(2, 3) is sequence 2
  // on page 3 by actor 1.
  std::string id(std::uint64_t seq, std::uint8_t page = 1, std::uint64_t actor = 1) {
    return format_revision_id(page_of(page), actor, seq);
  }
  tovel::testing::Reply content(const std::string& revision, std::string_view path = "notes/a.md") {
    return h.invoke("history_content", {{"vaultId", vault}, {"relPath", path}, {"revisionId", revision}});
  }
  // Tied to notes/a.md; the test that needs notes/b.md invokes the command itself.
  tovel::testing::Reply diff(const std::string& revision, const std::string& anchor, Json versus = Json()) {
    Json args{{"vaultId", vault}, {"relPath", "notes/a.md"}, {"revisionId", revision}, {"anchorId", anchor}};
    if (!versus.is_discarded()) args["versus"] = versus;
    return h.invoke("history_diff", args);
  }
};

// Covers the answers and the refusals of one command in a table. The order of the setup matters:
// every row is written, one read succeeds, and after that a content row is removed behind the open
// reader.
TEST(HistoryContentCommand, AnswersTextOrRefusesPlainly) {
  ReadFixture f;
  f.w.revision({.seq = 1, .ms = 100, .text = "hello\n"});
  f.w.revision({.page = 3, .seq = 2, .ms = 200, .text = "from the alias\n"});
  // Named revisions are addressed with actor 0, as the table's id(3, 1, 0) shows.
  f.w.named({.seq = 3, .minted_ms = 300, .at_ms = 250, .id = 4, .label = "Kept", .text = "named text"});
  f.w.revision({.page = 2, .seq = 4, .ms = 300, .text = "b"});
  f.w.revision({.seq = 5, .ms = 400, .state = "none"});
  f.w.revision({.seq = 6, .ms = 500, .text = "to be dropped"});
  // Although a text is passed, the state is owed, so the command must refuse this revision just
  // like one whose content row has vanished.
  f.w.revision({.seq = 7, .ms = 600, .text = "owed", .state = "owed"});
  // The reader is open before the content row goes, as when retention removes it later.
  ASSERT_TRUE(f.content(f.id(1)).ok);
  // A record still names the content row, so with foreign keys enforced the delete below could be
  // refused.
  f.w.exec("PRAGMA foreign_keys = OFF");
  // The cast is needed because SQLite does not treat a text value and a blob as equal, even when
  // their bytes match.
  f.w.exec("DELETE FROM history_content WHERE bytes = CAST('to be dropped' AS BLOB)");

  const struct {
    std::string id;
    std::optional<std::string> text;
    std::string error;
  } cases[] = {
      {f.id(1), "hello\n", ""},
      {f.id(2, 3), "from the alias\n", ""},
      {f.id(3, 1, 0), "named text", ""},
      {f.id(4, 2), std::nullopt, "io error: revision " + f.id(4, 2) + " does not belong to notes/a.md"},
      {"nonsense", std::nullopt, "io error: no such revision: nonsense"},
      {f.id(99), std::nullopt, "io error: no such revision: " + f.id(99)},
      {f.id(5), std::nullopt,
       "io error: revision " + f.id(5) + " records an adoption whose contents were not retained"},
      {f.id(6), std::nullopt, "io error: revision " + f.id(6) + " is recorded but its stored text is gone"},
      {f.id(7), std::nullopt, "io error: revision " + f.id(7) + " is recorded but its stored text is gone"},
  };
  for (const auto& c : cases) {
    auto reply = f.content(c.id);
    // Success is expected exactly when the case has a text. Asserting this first keeps the lines
    // below from reading a message out of a successful reply.
    ASSERT_EQ(reply.ok, c.text.has_value()) << c.id << " " << reply.value.dump();
    if (c.text) EXPECT_EQ(reply.value, *c.text);
    else EXPECT_EQ(reply.value["message"], c.error);
  }
  auto health = f.h.invoke("history_health", {{"vaultId", f.vault}});
  // None of the refusals above counts as a health problem, not even those for stored text that is
  // gone.
  EXPECT_EQ(health.value["causes"].size(), 0u) << health.value.dump();
}

TEST(HistoryContentCommand, BytesThatAreNotTextAreRefusedAndTallied) {
  ReadFixture f;
  // The byte 0xff cannot occur in UTF-8, so this content has no reading as text.
  f.w.revision({.seq = 1, .ms = 100, .text = "bad \xff bytes", .binary = true});
  auto reply = f.content(f.id(1));
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["message"], "this revision's content is not text");
  auto health = f.h.invoke("history_health", {{"vaultId", f.vault}});
  ASSERT_EQ(health.value["causes"].size(), 1u) << health.value.dump();
  EXPECT_EQ(health.value["causes"][0]["cause"], "encoding-refusal");
  EXPECT_EQ(health.value["causes"][0]["count"], 1);

  auto diff = f.diff(f.id(1), f.id(1));
  // The diff command answers successfully with its own kind, where the content command fails with
  // a message.
  EXPECT_EQ(diff.value, Json::parse(R"({"kind":"unreadable"})"));
  health = f.h.invoke("history_health", {{"vaultId", f.vault}});
  EXPECT_EQ(health.value["causes"][0]["count"], 1) << "the diff does not tally";
}

// One timeline serves a series of checks. Sequences 1 and 2 differ just by the final newline, so a
// line comparison finds them equal; sequence 3 lives on the alias page, sequence 4 is empty and
// sequence 5 kept no contents.
TEST(HistoryDiffCommand, PredecessorOriginIdenticalAndEchoes) {
  ReadFixture f;
  f.w.revision({.seq = 1, .ms = 100, .text = "one\ntwo\n"});
  f.w.revision({.seq = 2, .ms = 200, .text = "one\ntwo"});
  f.w.revision({.actor = 2, .seq = 1, .ms = 200, .text = "one\ntwo", .actors = {2}});  // echo of seq 2
  f.w.revision({.page = 3, .seq = 3, .ms = 300, .text = "one\nthree\n"});
  f.w.revision({.seq = 4, .ms = 400, .text = ""});
  f.w.revision({.seq = 5, .ms = 500, .state = "none"});

  // Revision and anchor are the same id when a single revision is viewed. This one is the oldest,
  // so there is no predecessor and its whole text shows as added.
  const Json origin = f.diff(f.id(1), f.id(1)).value;
  ASSERT_TRUE(origin.is_object()) << origin.dump();
  EXPECT_EQ(origin["kind"], "origin");
  EXPECT_EQ(origin["hunks"], Json::parse(R"([{"kind":"added","lines":[
      {"old_line":null,"new_line":1,"runs":[{"text":"one","emphasis":false}]},
      {"old_line":null,"new_line":2,"runs":[{"text":"two","emphasis":false}]}]}])"));

  auto identical = f.diff(f.id(2), f.id(2));
  EXPECT_EQ(identical.value["kind"], "identical") << identical.value.dump();
  // An identical result still carries its lines, so the text can be shown.
  EXPECT_EQ(identical.value["hunks"][0]["lines"].size(), 2u);

  // The alias page's record is found; its predecessor skips the echo at 200 for the older
  // revision (same lines either way), so compare the changed line.
  auto changed = f.diff(f.id(3, 3), f.id(3, 3), "predecessor");
  ASSERT_TRUE(changed.ok) << changed.value.dump();
  EXPECT_EQ(changed.value["kind"], "changed");
  // The first hunk is the shared line `one`; the second begins with the old line `two`, which
  // `three` replaces.
  EXPECT_EQ(changed.value["hunks"][1]["lines"][0]["runs"][0]["text"], "two");

  // The empty revision's origin view has no hunk; a tombstone is "missing".
  auto empty = f.diff(f.id(4), f.id(4), nullptr);
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value["kind"], "changed") << "its predecessor had lines";
  EXPECT_EQ(f.diff(f.id(5), f.id(5)).value, Json::parse(R"({"kind":"missing"})"));

  // An anchor newer than the revision is refused; the newer side with an older anchor is fine.
  auto swapped = f.diff(f.id(1), f.id(2));
  ASSERT_FALSE(swapped.ok);
  EXPECT_EQ(swapped.value["message"],
            "io error: anchor " + f.id(2) + " is newer than the revision it anchors: " + f.id(1));
  // The base here lies at or before sequence 2. Sequences 1 and 2 hold the same lines, so against
  // `three` the kind is changed whichever is used.
  auto spanning = f.diff(f.id(3, 3), f.id(2));
  ASSERT_TRUE(spanning.ok);
  EXPECT_EQ(spanning.value["kind"], "changed");

  auto sideways = f.diff(f.id(2), f.id(2), "sideways");
  ASSERT_FALSE(sideways.ok);
  // The reply is searched as a whole, since the text of interest is a fragment of a longer
  // message.
  EXPECT_NE(sideways.value.dump().find("unknown variant `sideways`"), std::string::npos) << sideways.value.dump();
  // No revision of page 2 is written in this test, yet the answer is about ownership and not about
  // a missing revision. The page inside the id is therefore checked before the record is looked
  // up.
  auto foreign = f.diff(f.id(2), f.id(4, 2));
  EXPECT_EQ(foreign.value["message"], "io error: revision " + f.id(4, 2) + " does not belong to notes/a.md");
}

// In time order the texts are P, Q, the echo P and Q2. Taking the nearest older record would show
// P as the removed line; the expected Q proves that the echo at 250 was passed over.
TEST(HistoryDiffCommand, APredecessorThatIsAnEchoIsSkipped) {
  ReadFixture f;
  f.w.revision({.seq = 1, .ms = 50, .text = "P\n"});
  f.w.revision({.seq = 2, .ms = 100, .text = "Q\n"});
  // A projection writing back what actor 1 already saved: an echo.
  f.w.revision({.actor = 3, .seq = 1, .ms = 250, .text = "P\n", .kind = "projection", .actors = {1}});
  f.w.revision({.seq = 3, .ms = 300, .text = "Q2\n"});
  auto reply = f.diff(f.id(3), f.id(3));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Here the removed and added lines form a pair, so their differing runs are emphasised, unlike
  // lines that were purely added.
  EXPECT_EQ(reply.value["hunks"], Json::parse(R"([
      {"kind":"removed","lines":[{"old_line":1,"new_line":null,"runs":[{"text":"Q","emphasis":true}]}]},
      {"kind":"added","lines":[{"old_line":null,"new_line":1,"runs":[{"text":"Q2","emphasis":true}]}]}])"));
}

// Having no predecessor, the empty revision is an origin with an empty hunk list. An empty
// revision that follows one with lines is changed instead, as the test of predecessors shows.
TEST(HistoryDiffCommand, AnEmptyOriginHasNoHunk) {
  ReadFixture f;
  f.w.revision({.page = 2, .seq = 1, .ms = 100, .text = ""});
  const std::string id = f.id(1, 2);
  auto reply = f.h.invoke("history_diff", {{"vaultId", f.vault}, {"relPath", "notes/b.md"}, {"revisionId", id},
                                           {"anchorId", id}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, Json::parse(R"({"kind":"origin","hunks":[]})"));
}

TEST(HistoryDiffCommand, VersusCurrentComparesWithTheNoteOnDisk) {
  ReadFixture f;
  f.w.revision({.seq = 1, .ms = 100, .text = "a\nb\n"});
  const auto note = f.h.root() / "vault" / "notes" / "a.md";
  // The note lacks the final newline that the revision has, which must not count as a difference.
  tovel::testing::spit(note, "a\nb");
  auto same = f.diff(f.id(1), f.id(1), "current");
  ASSERT_TRUE(same.ok) << same.value.dump();
  EXPECT_EQ(same.value["kind"], "identical");

  // A note that is gone compares as one without lines: both lines of the revision appear as
  // removed, and the reply is neither an error nor the kind `missing`. The revision is the old
  // side, the disk the new one.
  std::filesystem::remove(note);
  auto gone = f.diff(f.id(1), f.id(1), "current");
  ASSERT_TRUE(gone.ok) << gone.value.dump();
  EXPECT_EQ(gone.value, Json::parse(R"({"kind":"changed","hunks":[{"kind":"removed","lines":[
      {"old_line":1,"new_line":null,"runs":[{"text":"a","emphasis":false}]},
      {"old_line":2,"new_line":null,"runs":[{"text":"b","emphasis":false}]}]}]})"));

  // A note on disk that is not UTF-8 gets the same answer as a stored revision that is not text.
  tovel::testing::spit(note, "a\n\xff\n");
  EXPECT_EQ(f.diff(f.id(1), f.id(1), "current").value, Json::parse(R"({"kind":"unreadable"})"));
}

}  // namespace
}  // namespace tovel::history
