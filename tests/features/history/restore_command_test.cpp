// The restore commands through the command harness, over history captured by real saves.
#include <gtest/gtest.h>

#include "features/files/save.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "features/history/commands/restore.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/file_bytes.hpp"

namespace tovel::history {
namespace {

// Drives the commands against a vault on disk and checks the outcome from three sides: the reply,
// the note's bytes, and the rows in the vault's history.db. The members depend on their
// declaration order, because root is built from h and the initializer of vault uses both.
struct RestoreFixture {
  tovel::testing::Harness h;
  std::filesystem::path root = h.root() / "vault";
  std::string vault = [this] {
    std::filesystem::create_directories(root / "notes");
    auto v = vaults::register_vault_folder(*h.app().states().get<AppState>(), root, std::nullopt);
    if (!v) throw std::runtime_error(v.error().message());
    return v->id;
  }();

  // Saves `text` over whatever the note holds (creating it first when missing).
  void save(const std::string& rel, const std::string& text) {
    const auto path = root / rel;
    // A missing note is created empty first, so that there are bytes to hash for expectedHash. The
    // first save of a new note therefore leaves two revisions, the empty one and the saved one.
    if (!std::filesystem::exists(path)) tovel::testing::spit(path, "");
    // Read immediately before the call, so expectedHash matches the disk even when a test has
    // changed the note behind the application's back.
    const std::string current = tovel::testing::slurp(path);
    auto reply = h.invoke("save_document", {{"vaultId", vault},
                                            {"relPath", rel},
                                            {"contents", Json(std::vector<std::uint8_t>(text.begin(), text.end()))},
                                            {"expectedHash", files::hash_hex(fnv1a64(current))},
                                            {"cause", "edit"}});
    if (!reply.ok) throw std::runtime_error(reply.value.dump());
  }
  // The revision ids of a note, newest first.
  std::vector<std::string> ids(const std::string& rel) {
    auto list = h.invoke("history_list", {{"vaultId", vault}, {"relPath", rel}});
    std::vector<std::string> out;
    for (const auto& row : list.value["rows"]) out.push_back(row["id"]);
    return out;
  }
  tovel::testing::Reply call(std::string_view command, Json args) {
    args["vaultId"] = vault;
    return h.invoke(command, args);
  }
  std::string disk(const std::string& rel) { return tovel::testing::slurp(root / rel); }
  std::int64_t records() {
    // A connection of its own, opened on the file, sees what the commands have committed and not
    // what they merely answered.
    auto conn = sqlite::Connection::open(h.root() / "data" / vault / "history.db", sqlite::kOpenReadOnly);
    auto stmt = conn->prepare("SELECT COUNT(*) FROM history_records");
    (void)stmt->step();
    return stmt->column_int(0);
  }
  std::string newest(std::string_view columns) {
    auto conn = sqlite::Connection::open(h.root() / "data" / vault / "history.db", sqlite::kOpenReadOnly);
    // Just the first result column is returned, so a caller that wants several values joins them
    // into one expression with ||. Rows minted in the same millisecond are ordered by seq.
    auto stmt = conn->prepare("SELECT " + std::string(columns) +
                              " FROM history_records WHERE kind = 'revision' ORDER BY minted_at_ms DESC, seq DESC LIMIT 1");
    (void)stmt->step();
    return stmt->column_text(0);
  }
  void exec(std::string_view sql) {
    auto conn = sqlite::Connection::open(h.root() / "data" / vault / "history.db", sqlite::kOpenReadWrite);
    if (auto r = conn->exec(sql); !r) throw std::runtime_error(r.error().message());
  }
};

TEST(HistoryRestoreCommand, RestoresOverTheRecordedNoteWithItsSource) {
  RestoreFixture f;
  f.save("notes/Plan.md", "v2");
  f.save("notes/Plan.md", "v3");
  const auto ids = f.ids("notes/Plan.md");
  // v3, v2 and the empty note the first save found on disk.
  ASSERT_EQ(ids.size(), 3u);
  // ids is newest first, so ids[1] is v2 and ids[0] is v3, the text on disk. The restore has to
  // find the disk matching the recorded v3 before it may overwrite it.
  auto reply = f.call("history_restore", {{"relPath", "notes/Plan.md"}, {"revisionId", ids[1]}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, Json({{"content", "v2"}, {"content_hash", files::hash_hex(fnv1a64("v2"))}}));
  EXPECT_EQ(f.disk("notes/Plan.md"), "v2");
  // A revision id ends in its seq after the last colon. Comparing that with source_seq shows that
  // the new row points at the very revision that was asked for.
  const std::string seq = ids[1].substr(ids[1].rfind(':') + 1);
  // The final 1 is SQL's true for source_actor = actor: the restore was recorded by the same actor
  // as its source.
  EXPECT_EQ(f.newest("revision_kind || '|' || provenance || '|' || source_seq || '|' || (source_actor = actor)"),
            "restore|restore|" + seq + "|1");
}

// Runs the same restore against four states of the note that must each be refused. The record
// count is taken once at the start and compared at the end, so a row added by any of the refusals
// would show up there.
TEST(HistoryRestoreCommand, RefusalsLeaveNoteAndHistoryAsTheyWere) {
  RestoreFixture f;
  f.save("notes/Plan.md", "v2");
  f.save("notes/Plan.md", "v3");
  const auto old_id = f.ids("notes/Plan.md")[1];
  auto restore = [&] { return f.call("history_restore", {{"relPath", "notes/Plan.md"}, {"revisionId", old_id}}); };
  const auto records = f.records();

  // The bytes are small enough to be captured but match no recorded revision, so this refusal is
  // about a stale view of the note.
  tovel::testing::spit(f.root / "notes/Plan.md", "edited outside");
  auto stale = restore();
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value["message"], "file changed on disk since it was opened: notes/Plan.md");
  EXPECT_EQ(f.disk("notes/Plan.md"), "edited outside");

  // Over the capture ceiling history can hold no copy of the note: refused, not overwritten.
  const std::string big(4'194'305, 'x');
  // The text is 4 * 1024 * 1024 + 1 bytes long, one more than 4 MiB. Its size is checked
  // afterwards because a restore would have shrunk the file to the two bytes of "v2".
  tovel::testing::spit(f.root / "notes/Plan.md", big);
  auto unrecorded = restore();
  ASSERT_FALSE(unrecorded.ok);
  EXPECT_EQ(unrecorded.value["message"], "history holds no copy of the note as it is now: notes/Plan.md");
  EXPECT_EQ(std::filesystem::file_size(f.root / "notes/Plan.md"), big.size());

  // A note that is gone is answered with the same message as one that was changed.
  std::filesystem::remove(f.root / "notes/Plan.md");
  auto missing = restore();
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["message"], "file changed on disk since it was opened: notes/Plan.md");
  EXPECT_FALSE(std::filesystem::exists(f.root / "notes/Plan.md")) << "a restore never creates the note";

  // The newest revision is a peer's whose bytes are owed: history cannot vouch for the note.
  tovel::testing::spit(f.root / "notes/Plan.md", "v3");
  // The disk is back at the recorded v3, so the refusal can come from this row alone. It copies an
  // existing revision's page and path under actor 0xFF, and minting it 100000 ms later makes it
  // the newest. The owed state comes with a one-byte blob and no content.
  f.exec("INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, path, revision_kind,"
         " actors, provenance, content_state, blob, blob_len, blob_sha, blob_nonce) SELECT plane, X'00000000000000FF',"
         " 1, kind, page, minted_at_ms + 100000, 0, 2, path, 'save', actors, 'observed', 'owed', X'00', 1,"
         " zeroblob(32), zeroblob(24) FROM history_records WHERE kind = 'revision' LIMIT 1");
  auto owed = restore();
  ASSERT_FALSE(owed.ok);
  EXPECT_EQ(owed.value["message"], "history holds no copy of the note as it is now: notes/Plan.md");
  EXPECT_EQ(f.disk("notes/Plan.md"), "v3");
  // The extra one is the row inserted by f.exec; the four refused restores added none.
  EXPECT_EQ(f.records(), records + 1) << "only the peer's row was added";
}

TEST(HistoryRestoreCommand, BytesThatAreNotTextAreRestoredWithNullContent) {
  RestoreFixture f;
  // The bytes 0xff and 0xfe never occur in UTF-8. The explicit length 5 counts "bin" and those two
  // bytes.
  f.save("notes/Plan.md", std::string("bin\xff\xfe", 5));
  f.save("notes/Plan.md", "text");
  auto reply = f.call("history_restore", {{"relPath", "notes/Plan.md"}, {"revisionId", f.ids("notes/Plan.md")[1]}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // The reply cannot carry these bytes as a JSON string, so content is null while the file still
  // gets them unchanged.
  EXPECT_EQ(reply.value["content"], nullptr);
  EXPECT_EQ(f.disk("notes/Plan.md"), std::string("bin\xff\xfe", 5));

  // The restore has just become the newest revision, so index 0 now names the binary content.
  // Copying to a new note needs text and is refused, although restoring in place was not.
  auto copy = f.call("history_copy_to_note", {{"relPath", "notes/Plan.md"}, {"revisionId", f.ids("notes/Plan.md")[0]}});
  ASSERT_FALSE(copy.ok);
  EXPECT_EQ(copy.value["message"], "this revision's content is not text");
}

TEST(HistoryRestoreCommand, DeletedNotesComeBackAtFreePathsOnly) {
  RestoreFixture f;
  f.save("notes/Plan.md", "plan");
  // The first 32 characters of a revision id are the page id in hex, 16 bytes.
  const std::string page = f.ids("notes/Plan.md")[0].substr(0, 32);
  auto taken = f.call("history_restore_deleted", {{"pageId", page}, {"relPath", "notes/Plan.md"}});
  ASSERT_FALSE(taken.ok);
  EXPECT_EQ(taken.value["message"], "a note named Plan already exists here");

  // The page is still live at notes/Plan.md here; what decides is whether the target path is free.
  // The reply is the bare content hash, not an object.
  auto freed = f.call("history_restore_deleted", {{"pageId", page}, {"relPath", "notes/Back.md"}});
  ASSERT_TRUE(freed.ok) << freed.value.dump();
  EXPECT_EQ(freed.value, files::hash_hex(fnv1a64("plan")));
  EXPECT_EQ(f.disk("notes/Back.md"), "plan");

  tovel::testing::spit(f.root / "b.md", "occupied");
  // Each entry takes a different way out: a.md is free and gets restored, b.md is occupied, and
  // the third names a page that does not exist. One bad entry does not undo or stop the others,
  // and the call as a whole still succeeds.
  auto all = f.call("history_restore_all", {{"pages", Json::parse(R"([
      {"page_id":")" + page + R"(","rel_path":"a.md"},
      {"page_id":")" + page + R"(","rel_path":"b.md"},
      {"page_id":"ffffffffffffffffffffffffffffffff","rel_path":"c.md"}])")}});
  ASSERT_TRUE(all.ok) << all.value.dump();
  EXPECT_EQ(all.value["restored"], 1);
  EXPECT_EQ(all.value["occupied"], Json::parse(R"(["b.md"])"));
  ASSERT_EQ(all.value["failed"].size(), 1u);
  EXPECT_EQ(all.value["failed"][0]["rel_path"], "c.md");
  EXPECT_EQ(all.value["failed"][0]["reason_spec"]["kind"], "Io");
  EXPECT_EQ(all.value["failed"][0]["reason_spec"].dump().find("no such revision: ffffffffffffffffffffffffffffffff") !=
                std::string::npos,
            true)
      << all.value.dump();
  EXPECT_EQ(f.disk("a.md"), "plan");
  EXPECT_EQ(f.disk("b.md"), "occupied");
  // An empty request is a success with zero counts and empty lists, not an error.
  EXPECT_EQ(f.call("history_restore_all", {{"pages", Json::array()}}).value,
            Json::parse(R"({"restored":0,"occupied":[],"failed":[]})"));
}

TEST(HistoryRestoreCommand, CopiesTakeTheNextFreeCopyName) {
  RestoreFixture f;
  f.save("notes/Plan.md", "plan");
  const std::string id = f.ids("notes/Plan.md")[0];
  const struct {
    std::string rel_path;
    std::string name;
  } expected[] = {{"notes/Plan copy.md", "Plan copy"}, {"notes/Plan copy-1.md", "Plan copy-1"},
                  {"notes/Plan copy-2.md", "Plan copy-2"}};
  // The same revision is copied three times, and each copy occupies the name that the next one
  // would have taken. The numbering starts at the second copy: "Plan copy", then "Plan copy-1",
  // then "Plan copy-2".
  for (const auto& e : expected) {
    auto reply = f.call("history_copy_to_note", {{"relPath", "notes/Plan.md"}, {"revisionId", id}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, Json({{"rel_path", e.rel_path}, {"name", e.name}}));
    EXPECT_EQ(f.disk(e.rel_path), "plan");
  }
  // The folder part keeps its trailing slash, and just a lowercase ".md" is cut off. "Plan.MD"
  // therefore stays whole, while "a/b/.md" leaves an empty name.
  EXPECT_EQ(split_copy_base("Plan.MD"), (std::pair<std::string, std::string>{"", "Plan.MD"}));
  EXPECT_EQ(split_copy_base("a/b/.md"), (std::pair<std::string, std::string>{"a/b/", ""}));

  f.save("Plan.MD", "upper");
  auto upper = f.call("history_copy_to_note", {{"relPath", "Plan.MD"}, {"revisionId", f.ids("Plan.MD")[0]}});
  ASSERT_TRUE(upper.ok) << upper.value.dump();
  // Follows from the split above: the base is "Plan.MD", and the copy's own " copy.md" is put
  // after it.
  EXPECT_EQ(upper.value["rel_path"], "Plan.MD copy.md");

  // The revision itself is still in history, so the missing folder is the sole obstacle. The
  // command reports that and does not create the folder again.
  std::filesystem::remove_all(f.root / "notes");
  auto gone = f.call("history_copy_to_note", {{"relPath", "notes/Plan.md"}, {"revisionId", id}});
  ASSERT_FALSE(gone.ok);
  EXPECT_EQ(gone.value["kind"], "ParentFolderGone") << gone.value.dump();
  EXPECT_FALSE(std::filesystem::exists(f.root / "notes"));
}

}  // namespace
}  // namespace tovel::history
