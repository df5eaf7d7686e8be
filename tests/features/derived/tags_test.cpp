/*
 * These tests check how tags are counted, looked up, suggested and dated. The index tests write
 * Markdown files into a temporary vault, call rebuild to fill the cache database and then query
 * that connection, so a file written after rebuild would not be seen. The dating tests skip the
 * index: they pass hand-made hits to date_tag_hits, next to a history store on a fake clock and
 * files with set modification times, which makes the expected dates exact. The last test goes
 * through the command harness on a registered vault and compares the JSON replies.
 */
#include "features/derived/tags.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "features/derived/reconcile.hpp"
#include "features/history/capture.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/time/clock.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::derived {
namespace {

using testing::IndexFixture;

// Logged when the store fails as a whole. A failure on a single note has another text, so counting
// this one tells the two cases apart.
constexpr std::string_view kHistoryWarning = "history could not date the tagged notes; the files date them";

// Keeps the order of the input, so comparing the result with a literal list checks the sorting as
// well as the numbers.
std::vector<std::pair<std::string, std::uint32_t>> counts_of(const std::vector<TagCount>& tags) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& tag : tags) out.emplace_back(tag.name, tag.count);
  return out;
}

// Names each hit by path and block position: "b.md#2" is the block with seq 2 in b.md. The order
// is kept, so comparisons check it too.
std::vector<std::string> hit_places(const std::vector<BlockHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.rel_path + "#" + std::to_string(hit.seq));
  return out;
}

// Sets a file's modification time to `ms` milliseconds after the epoch.
void set_mtime_ms(const std::filesystem::path& path, std::int64_t ms) {
  // The two entries are access and modification time, split into seconds and nanoseconds: 1500 ms
  // becomes 1 s and 500'000'000 ns. ms must not be negative, as the remainder would then be a
  // negative nanosecond count.
  const timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
  // A failed ASSERT leaves just this helper; the calling test is marked as failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(TagCounts, EveryUseCountsAndTemplatesNever) {
  IndexFixture fx;
  // Upper and lower case fold into one name, and each use counts rather than each note: two uses
  // here and one in b.md make 3 for "work".
  fx.write("a.md", "- one #work\n- two #Work and #home\n");
  fx.write("b.md", "- three #work\n");
  fx.write("templates/day.md", "- #work #only-in-templates\n");
  // This file and the next folder are near misses of the templates folder. Their tags must be
  // counted, so neither a name that begins with "templates" nor a folder that ends in it is enough
  // to be left out.
  fx.write("templates.md", "- #beside\n");
  fx.write("my templates/x.md", "- #nested\n");
  ASSERT_TRUE(rebuild(fx.conn, fx.root));
  auto tags = count_tag_links(fx.conn);
  ASSERT_TRUE(tags) << tags.error().message();
  EXPECT_EQ(counts_of(*tags), (std::vector<std::pair<std::string, std::uint32_t>>{
                                  {"beside", 1}, {"home", 1}, {"nested", 1}, {"work", 3}}));
  // The rows are read as well, because a tag left out of the counts could still give hits here.
  auto templated = read_tag_rows(fx.conn, "only-in-templates");
  ASSERT_TRUE(templated);
  EXPECT_TRUE(templated->empty());
}

TEST(TagRows, TheArgumentIsLowerCasedButNotTrimmed) {
  IndexFixture fx;
  // The plain line takes seq 1, so the tagged ones are 0 and 2. a.md is expected first although it
  // is written second: hits run by path, then by seq.
  fx.write("b.md", "- first #work\n- plain\n- second #work\n");
  fx.write("a.md", "# Head #work\n");
  fx.write("templates/t.md", "- #work\n");
  ASSERT_TRUE(rebuild(fx.conn, fx.root));
  // "wor" finds nothing because the whole tag name has to match; matching on part of a name
  // belongs to the suggestions.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"work", {"a.md#0", "b.md#0", "b.md#2"}},
      {"WORK", {"a.md#0", "b.md#0", "b.md#2"}},
      {" work ", {}},
      {"wor", {}},
  };
  for (const auto& [tag, places] : cases) {
    auto hits = read_tag_rows(fx.conn, tag);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(hit_places(*hits), places) << "'" << tag << "'";
  }
  auto hits = read_tag_rows(fx.conn, "work");
  ASSERT_TRUE(hits);
  // Entry 1 is b.md#0. Its snippet comes without the bullet mark, as a single run that is not
  // highlighted.
  EXPECT_EQ((*hits)[1].title, "b");
  EXPECT_EQ((*hits)[1].snippet, (std::vector<SnippetRun>{{"first #work", false}}));
}

// Tags named by `uses` (name → number of notes using it once).
void write_tag_uses(const IndexFixture& fx, const std::vector<std::pair<std::string, int>>& uses) {
  // Note i holds a line for each tag used more than i times. With {"plan", 1} and {"planning", 3},
  // n0.md gets both tags, while n1.md and n2.md get just "planning".
  std::map<int, std::string> notes;
  for (const auto& [name, count] : uses) {
    for (int i = 0; i < count; ++i) notes[i] += "- #" + name + "\n";
  }
  // The files are written after all text is gathered, since write_note truncates: writing inside
  // the loop above would leave a note with its last tag alone.
  for (const auto& [i, text] : notes) fx.write("n" + std::to_string(i) + ".md", text);
}

std::vector<std::string> names_of(const TagSuggestions& suggestions) {
  std::vector<std::string> out;
  for (const auto& hit : suggestions.hits) out.push_back(hit.name);
  return out;
}

TEST(TagSuggestionRanks, PrefixBeforeInnerThenCountThenName) {
  IndexFixture fx;
  // For "pla", "planning" (3) and "plan" (1) start with the query and so precede "myplan" and
  // "replan", although those have 5 uses each; that tie is settled by name. "other" has the
  // highest count but does not contain the query.
  write_tag_uses(fx, {{"plan", 1}, {"planning", 3}, {"myplan", 5}, {"replan", 5}, {"other", 9}});
  ASSERT_TRUE(rebuild(fx.conn, fx.root));
  // The query is trimmed and lower-cased here, unlike the argument of read_tag_rows, where
  // surrounding spaces prevent a match.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"pla", {"planning", "plan", "myplan", "replan"}},
      {"  PLAN ", {"planning", "plan", "myplan", "replan"}},
      {"planning", {"planning"}},
      {"xyz", {}},
  };
  for (const auto& [query, names] : cases) {
    auto found = rank_tag_suggestions(fx.conn, query);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(names_of(*found), names) << "'" << query << "'";
    EXPECT_FALSE(found->truncated);
  }
}

TEST(TagSuggestionRanks, TwentyAnswerTwentyOneAreTruncated) {
  // Each size gets its own fixture, so tags of the first pass cannot add to the second. Exactly 20
  // matches must not be reported as truncated; with 21, one is dropped and the flag is set.
  for (const int tags : {20, 21}) {
    IndexFixture fx;
    std::vector<std::pair<std::string, int>> uses;
    // Starting at 100 keeps the names equally long, so they sort as text in number order. The
    // counts cycle through 1, 2, 3, so the first name with 3 uses is i = 2, "t102", which has to
    // lead the list.
    for (int i = 0; i < tags; ++i) uses.emplace_back("t" + std::to_string(100 + i), i % 3 + 1);
    write_tag_uses(fx, uses);
    ASSERT_TRUE(rebuild(fx.conn, fx.root));
    // The second query is blank once trimmed and then matches every tag, giving the same answer as
    // the shared prefix "t".
    for (const std::string query : {"t", " \t "}) {
      auto found = rank_tag_suggestions(fx.conn, query);
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(found->hits.size(), 20u);
      EXPECT_EQ(found->truncated, tags == 21) << tags;
      // Most used first, ties by name.
      EXPECT_TRUE(std::is_sorted(found->hits.begin(), found->hits.end(), [](const TagCount& a, const TagCount& b) {
        return a.count != b.count ? a.count > b.count : a.name < b.name;
      }));
      EXPECT_EQ(found->hits.front().name, "t102");
    }
  }
}

// A vault folder with a history store of its own, on a clock the test moves.
struct DatingFixture {
  static constexpr std::string_view kVaultId = "0123456789abcdef";
  static constexpr std::int64_t kStartMs = 1772323200000;  // 2026-03-01T00:00:00Z

  tovel::testing::TempDir temp{"tovel-tag-dating"};
  std::filesystem::path root = temp.path() / "vault";
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(kStartMs))};
  // Declared last and so destroyed first, while the clock it was given a pointer to and the folder
  // it works in still exist.
  std::unique_ptr<history::HistoryDb> db;

  DatingFixture() {
    std::filesystem::create_directories(root);
    history::HistoryDbOptions options;
    options.clock = &clock;
    db = std::make_unique<history::HistoryDb>(temp.path() / "data", std::make_shared<ExhaustionState>(), options);
  }
  // Writes the note and sets its modification time.
  void write(std::string_view rel, std::string_view bytes, std::int64_t mtime_ms) const {
    // The order matters: writing stamps the file with the present time, which would overwrite a
    // time set earlier.
    testing::write_note(root, rel, bytes);
    set_mtime_ms(root / std::string(rel), mtime_ms);
  }
  // Records a revision of `bytes` at `at_ms`.
  void capture(std::string_view rel, std::string_view bytes, history::RevisionKindTag kind, std::int64_t at_ms,
               std::vector<std::uint64_t> actors = {}) {
    // at_ms reaches the revision through the clock. The call records history and leaves the note's
    // file alone, so tests pair it with write.
    clock.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(at_ms)));
    history::capture_history(*db, nullptr, nullptr,
                             history::CaptureRequest{kVaultId, rel, history::RevisionKind{kind, {}}, {}, actors, bytes});
  }
  std::filesystem::path store_path() const { return *history::history_db_path(temp.path() / "data", kVaultId); }
  // Another device's revision of the bytes the page holds now, written as a sync pull would leave it.
  void insert_peer_revision(std::string_view rel, std::uint64_t actor, std::int64_t at_ms,
                            std::string revision_kind) const {
    // Opened without the create flag, so an earlier capture must have made the store file. The
    // page needs a live row and a current mark too, as the new record points at the one and copies
    // its content from the other.
    auto conn = sqlite::Connection::open(store_path(), sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn);
    auto page = history::live_page_at(*conn, rel);
    ASSERT_TRUE(page && *page);
    auto mark = history::query_history_page_mark(*conn, **page);
    ASSERT_TRUE(mark && *mark);
    history::HistoryRecordRow row;
    row.actor = actor;
    row.seq = at_ms;
    row.kind = "revision";
    row.page = **page;
    // minted_at_ms is the peer's own time for the revision, and own = false marks the record as
    // not made on this device.
    row.minted_at_ms = at_ms;
    row.own = false;
    row.path = std::string(rel);
    row.revision_kind = std::move(revision_kind);
    const std::uint64_t actors[] = {actor};
    row.actors = history::encode_actor_list(actors);
    row.provenance = history::Provenance{};
    row.content = (*mark)->content;
    row.content_state = "present";
    auto inserted = history::insert_history_record(*conn, row);
    ASSERT_TRUE(inserted) << inserted.error().message();
  }
  std::vector<TagNote> date(std::vector<BlockHit> hits) { return date_tag_hits(db.get(), kVaultId, root, std::move(hits)); }
};

// Path and seq are what the dating tests tell hits apart by; the other fields are fixed filler.
BlockHit hit_at(std::string rel_path, std::int32_t seq) {
  return BlockHit{std::move(rel_path), "t", seq, "paragraph", {{"#t", false}}};
}

// Returns the date of the first entry with this path. A missing entry is reported as a failure,
// because the empty result alone would look like a note that is present but has no date.
std::optional<std::int64_t> date_of(const std::vector<TagNote>& notes, std::string_view rel_path) {
  for (const auto& note : notes) {
    if (note.hit.rel_path == rel_path) return note.changed_at_ms;
  }
  ADD_FAILURE() << "no entry for " << rel_path;
  return std::nullopt;
}

TEST(TagDating, HistoryOrTheFileDatesEachNote) {
  DatingFixture fx;
  using Kind = history::RevisionKindTag;
  const std::int64_t t0 = DatingFixture::kStartMs;
  // Saved in the program: history dates it, whatever the file says.
  fx.capture("saved.md", "- saved #t\n", Kind::Save, t0 + 5'000);
  fx.write("saved.md", "- saved #t\n", t0 + 90'000);
  // Never seen by history: its file dates it.
  fx.write("fresh.md", "- fresh #t\n", t0 + 7'000);
  // Recorded from an outside edit a while after the file changed: the file's earlier time.
  fx.capture("outside.md", "- outside #t\n", Kind::External, t0 + 60'000);
  fx.write("outside.md", "- outside #t\n", t0 + 20'000);
  // Adopted before the file's time: the history time, the earlier one.
  fx.capture("adopted.md", "- adopted #t\n", Kind::Adopted, t0 + 30'000);
  fx.write("adopted.md", "- adopted #t\n", t0 + 80'000);
  // Larger than history keeps: its file, always.
  fx.capture("big.md", "- big #t\n", Kind::Save, t0 + 40'000);
  fx.write("big.md", "- big #t\n", t0 + 3'000);
  // One byte past the limit is the smallest size that counts as too large. The save recorded at 40
  // s must then be ignored in favour of the file's 3 s.
  std::filesystem::resize_file(fx.root / "big.md", kHistoryDatedFileLimit + 1);
  // Resizing changes the modification time, so it has to be set again.
  set_mtime_ms(fx.root / "big.md", t0 + 3'000);

  // gone.md has neither a file nor a revision; it must stay in the answer without a date instead
  // of being dropped.
  const auto notes = fx.date({hit_at("adopted.md", 0), hit_at("big.md", 0), hit_at("fresh.md", 0),
                              hit_at("outside.md", 0), hit_at("saved.md", 0), hit_at("gone.md", 0)});
  const std::pair<std::string, std::optional<std::int64_t>> expected[] = {
      {"saved.md", t0 + 5'000},   {"fresh.md", t0 + 7'000}, {"outside.md", t0 + 20'000},
      {"adopted.md", t0 + 30'000}, {"big.md", t0 + 3'000},   {"gone.md", std::nullopt},
  };
  for (const auto& [rel, when] : expected) EXPECT_EQ(date_of(notes, rel), when) << rel;
  // Newest first, the undated last.
  std::vector<std::string> order;
  // In seconds after t0 the dates are 30, 20, 7, 5 and 3, then none. The hits went in by another
  // order, so this one comes from the dating.
  for (const auto& note : notes) order.push_back(note.hit.rel_path);
  EXPECT_EQ(order, (std::vector<std::string>{"adopted.md", "outside.md", "fresh.md", "saved.md", "big.md", "gone.md"}));
}

TEST(TagDating, AProjectionIsDatedByThePeersOwnRevision) {
  using Kind = history::RevisionKindTag;
  const std::int64_t t0 = DatingFixture::kStartMs;
  constexpr std::uint64_t kPeer = 77;
  // The peer's revision is at 10 s and the projection at 50 s. With nothing between them the note
  // gets the peer's 10 s. A different local text at 20 s lies between the two, and then the
  // projection's 50 s stands. The file's 55 s is used in neither case.
  for (const bool content_between : {false, true}) {
    DatingFixture fx;
    if (content_between) fx.capture("p.md", "- older local text #t\n", Kind::Save, t0 + 20'000);
    fx.capture("p.md", "- the peer's text #t\n", Kind::Projection, t0 + 50'000, {kPeer});
    // Must follow the projection, since the record takes over the content the page holds at this
    // moment.
    fx.insert_peer_revision("p.md", kPeer, t0 + 10'000, "save");
    fx.write("p.md", "- the peer's text #t\n", t0 + 55'000);
    const auto notes = fx.date({hit_at("p.md", 0)});
    EXPECT_EQ(date_of(notes, "p.md"), content_between ? t0 + 50'000 : t0 + 10'000) << content_between;
  }
}

TEST(TagDating, AnUnusableStoreLeavesEveryNoteToItsFileWithOneWarning) {
  DatingFixture fx;
  const std::int64_t t0 = DatingFixture::kStartMs;
  fx.write("a.md", "- a #t\n", t0 + 1'000);
  fx.write("b.md", "- b #t\n", t0 + 2'000);
  // A folder where the store file should be: it exists and cannot be opened.
  std::filesystem::create_directories(fx.store_path());
  tovel::testing::LogCapture logs;
  // a.md is hit twice: both entries are kept, giving three in all, yet the failed store is
  // reported once and not per hit or per note.
  const auto notes = fx.date({hit_at("a.md", 0), hit_at("a.md", 3), hit_at("b.md", 1)});
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(date_of(notes, "a.md"), t0 + 1'000);
  EXPECT_EQ(date_of(notes, "b.md"), t0 + 2'000);
  EXPECT_EQ(logs.count(kHistoryWarning), 1u);
  EXPECT_EQ(logs.count("vault_id"), 1u);
}

TEST(TagDating, ANoteHistoryCannotReadFallsBackAloneWithItsOwnWarning) {
  DatingFixture fx;
  const std::int64_t t0 = DatingFixture::kStartMs;
  // Besides dating good.md, this capture creates the store file that the plain read-write open
  // below relies on.
  fx.capture("good.md", "- good #t\n", history::RevisionKindTag::Save, t0 + 9'000);
  fx.write("good.md", "- good #t\n", t0 + 1'000);
  fx.write("bad.md", "- bad #t\n", t0 + 2'000);
  {
    // A page row whose id is not 16 bytes cannot be read back.
    auto conn = sqlite::Connection::open(fx.store_path(), sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("INSERT INTO history_pages (id, path) VALUES (x'0102', 'bad.md')"));
  }
  tovel::testing::LogCapture logs;
  const auto notes = fx.date({hit_at("bad.md", 0), hit_at("good.md", 0)});
  // The history time of 9 s still wins over the file's 1 s, which shows that the unreadable row of
  // bad.md does not cost other notes their history.
  EXPECT_EQ(date_of(notes, "good.md"), t0 + 9'000);
  EXPECT_EQ(date_of(notes, "bad.md"), t0 + 2'000);
  EXPECT_EQ(logs.count("history could not date a note; its file dates it"), 1u);
  EXPECT_EQ(logs.count(kHistoryWarning), 0u);
}

TEST(TagDating, NoStoreYetIsNoHistoryAndNoWarning) {
  DatingFixture fx;
  fx.write("a.md", "- a #t\n", DatingFixture::kStartMs);
  tovel::testing::LogCapture logs;
  const auto notes = fx.date({hit_at("a.md", 0)});
  EXPECT_EQ(date_of(notes, "a.md"), DatingFixture::kStartMs);
  EXPECT_EQ(logs.count(kHistoryWarning), 0u);
  // Dating must not create the store as a side effect. An absent file is a normal state, in
  // contrast to one that exists and cannot be opened.
  EXPECT_FALSE(std::filesystem::exists(fx.store_path()));
}

// Runs the commands as a caller would, against a vault registered anew for each test. id and root
// come from the registration's answer, so notes are written where the registry says the vault is.
class TagCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    root = vault->path;
  }
  // Adds the vault id, so args has to be a JSON object, if only an empty one. An error reply is
  // recorded as a failure, and its value is still returned.
  Json ok(std::string_view command, Json args) {
    args["vaultId"] = id;
    auto reply = h.invoke(command, std::move(args));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value;
  }
  tovel::testing::Harness h;
  std::string id;
  std::filesystem::path root;
};

TEST_F(TagCommands, ListSuggestAndDatedNotesAnswerInTheirForms) {
  testing::write_note(root, "a.md", "- first #work\n- between\n- second #work\n");
  testing::write_note(root, "b.md", "- third #Work #home\n");
  testing::write_note(root, "templates/t.md", "- #draft\n");
  // b.md is made 100 s newer than a.md, so its hit leads the dated list although a.md comes first
  // by path.
  set_mtime_ms(root / "a.md", 1'700'000'000'000);
  set_mtime_ms(root / "b.md", 1'700'000'100'000);
  // Comparing the dumped text pins the key names, their order and the compact form, not just the
  // values. No rebuild is called before this: the command has to answer for the files just
  // written.
  EXPECT_EQ(ok("list_tags", Json::object()).dump(), R"([{"name":"home","count":1},{"name":"work","count":3}])");
  EXPECT_EQ(ok("suggest_tags", Json{{"query", "WO"}}).dump(),
            R"({"hits":[{"name":"work","count":3}],"truncated":false})");
  const Json notes = ok("tag_notes", Json{{"tag", "WORK"}});
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].dump(),
            R"({"hit":{"rel_path":"b.md","title":"b","seq":0,"block_type":"bullet","snippet":[{"text":"third #Work #home","highlight":false}]},"changed_at_ms":1700000100000})");
  // Both hits of a.md carry the same date, and within that tie they stay in seq order, 0 before 2.
  EXPECT_EQ(notes[1]["hit"]["seq"], 0);
  EXPECT_EQ(notes[2]["hit"]["seq"], 2);
  EXPECT_EQ(notes[2]["changed_at_ms"], 1'700'000'000'000);
  EXPECT_EQ(ok("tag_notes", Json{{"tag", " work "}}), Json::array());
  // The tag exists in the templates folder alone, so the answer is an empty array rather than an
  // error.
  EXPECT_EQ(ok("tag_notes", Json{{"tag", "draft"}}), Json::array());
}

}  // namespace
}  // namespace tovel::derived
