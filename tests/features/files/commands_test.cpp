// The note commands as the front end calls them: JSON arguments in, JSON replies out, through the
// headless application. The desktop trash is the real one, below this program's XDG_DATA_HOME.
#include "features/files/commands/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/time/clock.hpp"
#include "kernel/config/managed_states.hpp"
#include "support.hpp"
#include "support/file_bytes.hpp"

namespace tovel::files {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Harness;
using tovel::testing::Reply;

// 2026-03-03T23:30:00Z.
constexpr std::int64_t k2026_03_03_2330 = 1772580600;

// Runs commands against one registered vault with a fake clock. The history hook is replaced by
// one that notes each capture as "path|kind", so tests can check that a write was recorded and
// under which cause.
class NoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    root = vault->path;
    clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point(std::chrono::seconds(k2026_03_03_2330)));
    // Replaces the application's clock before any command runs, so that times in file names are
    // predictable.
    h.app().states().manage<Clock>(clock);
    // The strings are copied, so nothing refers to the capture after the hook returns. The lock
    // lets a command call it from a thread other than the test's.
    services().capture_history_after_write = [this](const HistoryCapture& c) {
      std::lock_guard lock(mutex);
      captures.push_back(std::string(c.rel_path) + "|" + std::string(c.revision_kind));
    };
  }

  NoteServices& services() { return *h.app().states().get<NoteServices>(); }
  // Empties the list as it returns it, so each check sees just the captures made since the
  // previous one.
  std::vector<std::string> taken_captures() {
    std::lock_guard lock(mutex);
    return std::exchange(captures, {});
  }
  void write(std::string_view rel, std::string_view bytes) {
    fs::create_directories((root / std::string(rel)).parent_path());
    tovel::testing::spit(root / std::string(rel), bytes);
  }
  // A missing file gives nullopt and an empty file gives an empty string, which tests need to tell
  // apart.
  std::optional<std::string> read(std::string_view rel) {
    if (!fs::exists(root / std::string(rel))) return std::nullopt;
    return tovel::testing::slurp(root / std::string(rel));
  }
  // Sets vaultId on its own copy of the arguments. A test that needs a different vault has to use
  // h.invoke, since this would overwrite the id.
  Reply call(std::string_view name, Json args) {
    args["vaultId"] = id;
    return h.invoke(name, std::move(args));
  }
  // The text of a failed command.
  static std::string failure_text(const Reply& reply) {
    // The placeholder matches no expected message, so a command that wrongly succeeds shows up as
    // a text mismatch instead of a JSON exception.
    if (reply.ok || !reply.value.is_object() || !reply.value.contains("message")) return "<not a failure>";
    return reply.value["message"].get<std::string>();
  }

  Harness h;
  std::string id;
  fs::path root;
  std::shared_ptr<FakeClock> clock;
  std::mutex mutex;
  std::vector<std::string> captures;
};

TEST_F(NoteCommands, FileHashOfMissingEmptyAndWrittenFiles) {
  write("empty.md", "");
  write("a.md", "a");
  // A missing file hashes like an empty one, so the hash alone doesn't say whether the file
  // exists.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"missing.md", "cbf29ce484222325"}, {"empty.md", "cbf29ce484222325"}, {"a.md", "af63dc4c8601ec8c"}};
  for (const auto& [path, hash] : cases) {
    Reply r = call("file_hash", {{"relPath", path}});
    ASSERT_TRUE(r.ok) << path << " " << r.value.dump();
    EXPECT_EQ(r.value, hash) << path;
  }
  // A path out of the vault and a folder both fail. The value for a missing file is therefore not
  // a catch-all for whatever can't be read.
  Reply outside = call("file_hash", {{"relPath", "../x.md"}});
  EXPECT_EQ(outside.value["kind"], "InvalidPath") << outside.value.dump();
  fs::create_directories(root / "folder");
  Reply folder = call("file_hash", {{"relPath", "folder"}});
  EXPECT_FALSE(folder.ok) << folder.value.dump();  // present but not readable as a file
}

TEST_F(NoteCommands, UnknownVaultFailsEveryCommandAndWritesNothing) {
  // The arguments are otherwise well formed for each command. If one stopped decoding, its error
  // would be about the arguments and would hide the vault check.
  const std::pair<std::string_view, Json> calls[] = {
      {"read_file", {{"relPath", "a.md"}}},
      {"file_hash", {{"relPath", "a.md"}}},
      {"list_markdown", Json::object()},
      {"folder_contents", {{"relPath", "f"}}},
      {"save_document", {{"relPath", "a.md"}, {"contents", Json::array()}, {"expectedHash", "cbf29ce484222325"},
                         {"cause", "edit"}}},
      {"create_file", {{"name", "Plan"}}},
      {"delete_file", {{"relPath", "a.md"}}},
      {"delete_files", {{"relPaths", {"a.md"}}}},
      {"save_conflict_copy", {{"relPath", "a.md"}, {"contents", "x"}}},
      {"rename_file", {{"relPath", "a.md"}, {"newName", "b"}, {"quiesced", true}}},
      {"move_file", {{"relPath", "a.md"}, {"newParent", "x"}}},
      {"undo_move", {{"from", "a.md"}, {"to", "x/a.md"}, {"identity", nullptr}}},
      {"create_folder", {{"parent", ""}, {"name", "x"}}},
      {"create_note_in_folder", {{"parent", ""}}},
      {"rename_folder", {{"relPath", "f"}, {"newName", "g"}}},
      {"move_folder", {{"relPath", "f"}, {"newParent", "g"}}},
      {"delete_folder", {{"relPath", "f"}}},
      {"open_journal_day", {{"date", "2024-05-01"}}},
      {"list_journal_days", Json::object()},
      {"create_journal_template", Json::object()},
  };
  // Gives the delete, rename and move calls a real note that they could damage.
  write("a.md", "");
  for (const auto& [name, args] : calls) {
    Json with_id = args;
    // Set by hand and sent through h.invoke, because call would put the valid id back.
    with_id["vaultId"] = "ffffffffffffffff";
    Reply r = h.invoke(name, with_id);
    EXPECT_EQ(failure_text(r), "vault error: unknown vault: ffffffffffffffff") << name;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename());
  // The folder must hold exactly the one note, which also rules out new journal, template or
  // target folders.
  EXPECT_EQ(names, std::vector<std::string>{"a.md"});
  EXPECT_EQ(read("a.md"), "");
}

TEST_F(NoteCommands, ReadFileNamesTheJournalTemplateModeForDayPagesOnly) {
  struct Case {
    std::optional<std::string_view> tmpl;
    std::string_view path;
    Json mode;
  };
  // The key matches regardless of case and the value exactly: "MODE: document" with trailing space
  // and carriage return is read as document, while "Outliner" gives null. The last two cases have
  // a good template but a path that isn't a day page, once by folder and once because month 13
  // doesn't exist.
  const Case cases[] = {
      {"---\nmode: document\n---\n", "journal/2024-05-01.md", "document"},
      {"---\nmode: outliner\n---\n- a\n", "journal/2024-05-01.md", "outliner"},
      {"---\nmode: Outliner\n---\n", "journal/2024-05-01.md", nullptr},
      {"---\nMODE: document \r\n---\n", "journal/2024-05-01.md", "document"},
      {"---\nmode: board\n---\n", "journal/2024-05-01.md", nullptr},
      {"---\nmode:\n---\n", "journal/2024-05-01.md", nullptr},
      {"# not front matter\nmode: document\n", "journal/2024-05-01.md", nullptr},
      {"---\ntitle: day\n---\n", "journal/2024-05-01.md", nullptr},
      {std::nullopt, "journal/2024-05-01.md", nullptr},
      {"---\nmode: document\n---\n", "notes/a.md", nullptr},
      {"---\nmode: document\n---\n", "journal/2024-13-01.md", nullptr},
  };
  for (const auto& c : cases) {
    // Clears the previous round's template. Otherwise the case without one would still find the
    // old file.
    fs::remove_all(root / "templates");
    if (c.tmpl) write("templates/journal.md", *c.tmpl);
    // The page has a mode of its own, so default_mode can be seen to come from the template: with
    // a document template the reply says document although the page says outliner.
    write(c.path, "---\nmode: outliner\n---\nday text\n");
    Reply r = call("read_file", {{"relPath", c.path}});
    ASSERT_TRUE(r.ok) << c.path << " " << r.value.dump();
    EXPECT_EQ(r.value, (Json{{"source", "---\nmode: outliner\n---\nday text\n"},
                             {"default_mode", c.mode},
                             {"decodable", true},
                             {"writable", true}}))
        << c.path << " with " << c.tmpl.value_or("no template");
  }
}

TEST_F(NoteCommands, ReadFileOfTextMissingAndInvalidFiles) {
  write("notes/list.txt", "caf\xc3\xa9\n");
  Reply text = call("read_file", {{"relPath", "notes/list.txt"}});
  ASSERT_TRUE(text.ok) << text.value.dump();
  EXPECT_EQ(text.value["source"], "caf\xc3\xa9\n");

  // Reading a missing note is an error, unlike file_hash, which answers with a hash for it.
  Reply missing = call("read_file", {{"relPath", "notes/none.md"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["kind"], "NotFound") << missing.value.dump();

  // Bytes that are not UTF-8 are shown, not refused: the reply says they cannot be edited.
  write("bad.md", "ok \xff\xfe");
  Reply bad = call("read_file", {{"relPath", "bad.md"}});
  ASSERT_TRUE(bad.ok) << bad.value.dump();
  // Each of the two bad bytes becomes one U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(bad.value["source"], "ok \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(bad.value["decodable"], false);
  // Decodable and writable are separate facts: the file's permissions are fine, it is the text
  // that can't be edited.
  EXPECT_EQ(bad.value["writable"], true);
}

// An immutable file (the flag needs root to set, as the tests run) reads as not writable.
TEST_F(NoteCommands, ReadFileReportsAnImmutableNoteAsNotWritable) {
  write("locked.md", "kept\n");
  const std::string file = (root / "locked.md").string();
  // Skips on a failed chattr instead of checking for root, which also covers file systems without
  // the flag.
  if (std::system(("chattr +i '" + file + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "chattr +i needs root";
  Reply locked = call("read_file", {{"relPath", "locked.md"}});
  // Cleared before the first assertion. A failed ASSERT returns at once, and the file left
  // immutable couldn't be deleted during clean-up.
  std::system(("chattr -i '" + file + "'").c_str());
  ASSERT_TRUE(locked.ok) << locked.value.dump();
  EXPECT_EQ(locked.value["source"], "kept\n");
  EXPECT_EQ(locked.value["writable"], false);
  EXPECT_EQ(locked.value["decodable"], true);
}

TEST_F(NoteCommands, ListMarkdownForTheTreeHidesDaysAndHiddenSpecialFolders) {
  // assets and Assets differ just in case: the first is a special folder, the second an ordinary
  // one. The note under .hidden is missing even from the full list.
  for (const char* path : {"journal/2024-05-01.md", "journal/ideas.md", "assets/clip.md", "templates/journal.md",
                           "Assets/x.md", "b.md", ".hidden/h.md"}) {
    write(path, "x");
  }
  auto paths = [&](Json args) {
    Reply r = call("list_markdown", std::move(args));
    // ASSERT can't be used here, since it returns without a value and this lambda returns a list.
    EXPECT_TRUE(r.ok) << r.value.dump();
    std::vector<std::string> out;
    for (const auto& e : r.value) {
      EXPECT_EQ(e["name"], fs::path(e["rel_path"].get<std::string>()).stem().string());
      out.push_back(e["rel_path"]);
    }
    return out;
  };
  // The order is by bytes, which puts the upper-case Assets before assets.
  const std::vector<std::string> all = {"Assets/x.md", "assets/clip.md", "b.md", "journal/2024-05-01.md",
                                        "journal/ideas.md", "templates/journal.md"};
  EXPECT_EQ(paths(Json::object()), all);
  // Null, false and a missing treeOnly mean the same: the full list.
  EXPECT_EQ(paths({{"treeOnly", nullptr}}), all);
  EXPECT_EQ(paths({{"treeOnly", false}}), all);
  // The tree drops the day page but keeps journal/ideas.md, so the journal folder is filtered by
  // note, while assets and templates go as a whole.
  EXPECT_EQ(paths({{"treeOnly", true}}), (std::vector<std::string>{"Assets/x.md", "b.md", "journal/ideas.md"}));

  // Shows one special folder by its id. The day page and assets stay hidden, so the setting
  // applies to that folder alone.
  ASSERT_TRUE(h.invoke("set_files_folder_shown", {{"id", "templates"}, {"shown", true}}).ok);
  EXPECT_EQ(paths({{"treeOnly", true}}),
            (std::vector<std::string>{"Assets/x.md", "b.md", "journal/ideas.md", "templates/journal.md"}));
}

TEST_F(NoteCommands, FolderContentsCountsNotesAndOtherFiles) {
  for (const char* path : {"f/x.md", "f/img.png", "f/.h.md", "f/sub/y.md", "f/.git/z.md"}) write(path, "x");
  Reply r = call("folder_contents", {{"relPath", "f"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Hidden entries count nowhere: f/.h.md and f/.git/z.md aren't among the notes, and the single
  // other file is img.png. Notes in subfolders are included, sorted by full path.
  EXPECT_EQ(r.value, (Json{{"notes", {"f/sub/y.md", "f/x.md"}}, {"other_files", 1}}));

  // An empty path and "." both name the top of the vault. A path that doesn't exist gets the same
  // text as one that names a file.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"", "invalid path: the top of the vault is not a folder Tovel can move or delete"},
      {".", "invalid path: the top of the vault is not a folder Tovel can move or delete"},
      {"f/.git", "invalid path: f/.git is a hidden folder, which the file tree doesn't show"},
      {"f/x.md", "invalid path: f/x.md is not a folder"},
      {"none", "invalid path: none is not a folder"},
  };
  for (const auto& [path, text] : refusals) {
    EXPECT_EQ(failure_text(call("folder_contents", {{"relPath", path}})), text) << path;
  }
}

TEST_F(NoteCommands, SaveDocumentComparesTheBaselineAndRecordsTheCause) {
  write("notes/a.md", "one");
  const std::string one = "1a08aa1921ca5caf";  // FNV-1a 64 of "one"
  ASSERT_EQ(call("file_hash", {{"relPath", "notes/a.md"}}).value, one);
  // Contents travel as an array of byte values, not as a string: "two" is sent as [116, 119, 111].
  auto bytes = [](std::string_view s) { return Json(std::vector<std::uint8_t>(s.begin(), s.end())); };

  // The baseline has two extra leading zeros and is still accepted, so it is compared as a number
  // and not as text.
  Reply saved = call("save_document", {{"relPath", "notes/a.md"}, {"contents", bytes("two")},
                                       {"expectedHash", "00" + one}, {"cause", "edit"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // The reply is the hash of what was written, ready to serve as the baseline of the next save.
  EXPECT_EQ(saved.value, call("file_hash", {{"relPath", "notes/a.md"}}).value);
  EXPECT_EQ(read("notes/a.md"), "two");
  EXPECT_EQ(taken_captures(), std::vector<std::string>{"notes/a.md|save"});

  const std::string two = saved.value;
  // Saving identical bytes still succeeds and still reaches history. The cause decides the kind
  // recorded: edit gives "save", mode-change keeps its own name.
  Reply same = call("save_document", {{"relPath", "notes/a.md"}, {"contents", bytes("two")},
                                      {"expectedHash", two}, {"cause", "mode-change"}});
  ASSERT_TRUE(same.ok) << same.value.dump();
  EXPECT_EQ(same.value, two);
  EXPECT_EQ(taken_captures(), std::vector<std::string>{"notes/a.md|mode-change"});

  struct stat before {};
  ASSERT_EQ(::stat((root / "notes/a.md").c_str(), &before), 0);
  // The file holds "two" by now, so the hash of "one" is out of date and the save must not
  // overwrite it.
  Reply stale = call("save_document", {{"relPath", "notes/a.md"}, {"contents", bytes("three")},
                                       {"expectedHash", one}, {"cause", "edit"}});
  EXPECT_EQ(failure_text(stale), "file changed on disk since it was opened: notes/a.md");
  for (const char* baseline : {"", "-1", "xyz"}) {
    Reply refused = call("save_document", {{"relPath", "notes/a.md"}, {"contents", bytes("three")},
                                           {"expectedHash", baseline}, {"cause", "edit"}});
    EXPECT_EQ(failure_text(refused), "invalid path: notes/a.md: the save's baseline isn't a content hash") << baseline;
  }
  // An unknown cause fails while the arguments are decoded, even though the baseline is right.
  Reply other = call("save_document", {{"relPath", "notes/a.md"}, {"contents", bytes("three")},
                                       {"expectedHash", two}, {"cause", "other"}});
  EXPECT_FALSE(other.ok);
  EXPECT_NE(other.value.dump().find("invalid args `cause`"), std::string::npos) << other.value.dump();

  struct stat after {};
  // A write in place would change the modification time and a replacement by rename would change
  // the inode. Checking both proves that the refused saves didn't touch the file, not even to
  // write the same bytes back.
  ASSERT_EQ(::stat((root / "notes/a.md").c_str(), &after), 0);
  EXPECT_EQ(read("notes/a.md"), "two");
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(taken_captures().empty());
}

TEST_F(NoteCommands, CreateFileMakesTitledNotesAtTheTop) {
  // Spaces around the name are trimmed before it becomes both the file name and the heading.
  Reply plan = call("create_file", {{"name", "  Plan  "}});
  ASSERT_TRUE(plan.ok) << plan.value.dump();
  EXPECT_EQ(plan.value, (Json{{"rel_path", "Plan.md"}, {"name", "Plan"}}));
  ASSERT_TRUE(read("Plan.md"));
  EXPECT_TRUE(read("Plan.md")->starts_with("# Plan\n")) << *read("Plan.md");
  EXPECT_EQ(taken_captures(), std::vector<std::string>{"Plan.md|created"});

  // The mode for new files is a setting of the application. With outliner, front matter is written
  // ahead of the heading.
  ASSERT_TRUE(h.invoke("set_new_file_mode", {{"mode", "outliner"}}).ok);
  // A name that already ends in .md isn't given a second extension, and the heading drops it.
  Reply outline = call("create_file", {{"name", "Outline.md"}});
  ASSERT_TRUE(outline.ok) << outline.value.dump();
  EXPECT_EQ(outline.value["rel_path"], "Outline.md");
  EXPECT_TRUE(read("Outline.md")->starts_with("---\nmode: outliner\n---\n# Outline\n")) << *read("Outline.md");
  EXPECT_FALSE(fs::exists(root / "Outline.md.md"));
  EXPECT_EQ(taken_captures(), std::vector<std::string>{"Outline.md|created"});

  // Puts known text in the existing note, so an attempt to create it again would be seen to
  // overwrite it.
  write("Plan.md", "kept");
  // A line break at the end is refused instead of being trimmed like the spaces above, so "Plan\n"
  // doesn't turn into Plan. The name of nothing but spaces is empty once trimmed.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"a/b", "a name may not contain a path separator or a line break"},
      {"a\\b", "a name may not contain a path separator or a line break"},
      {"Plan\n", "a name may not contain a path separator or a line break"},
      {"   ", "the name is empty"},
      {"Plan", "a note named Plan already exists here"},
  };
  for (const auto& [name, text] : refusals) {
    EXPECT_EQ(failure_text(call("create_file", {{"name", name}})), text) << name;
  }
  EXPECT_EQ(read("Plan.md"), "kept");
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_TRUE(taken_captures().empty());
}

// Refuses the sync lifecycle as an unusable sync store would.
struct RefusingLifecycle {
  AppError error;
  Result<std::unique_ptr<InAppLifecycle>> operator()(std::string_view, const fs::path&) const {
    return std::unexpected(error);
  }
};

TEST_F(NoteCommands, DeleteFilesSendsNotesToTheTrashAndReportsEachFailure) {
  write("a.md", "a");
  write("c.md", "c");
  // The missing note stands between two good ones, which shows that a failure doesn't stop the
  // rest.
  Reply r = call("delete_files", {{"relPaths", {"a.md", "missing.md", "c.md"}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The reply lists failures only, so one entry means that the other two were deleted.
  ASSERT_EQ(r.value.size(), 1u) << r.value.dump();
  EXPECT_EQ(r.value[0]["rel_path"], "missing.md");
  EXPECT_EQ(r.value[0]["reason_spec"]["kind"], "NotFound") << r.value.dump();
  EXPECT_FALSE(fs::exists(root / "a.md"));
  EXPECT_FALSE(fs::exists(root / "c.md"));
  for (const char* name : {"a.md", "c.md"}) {
    bool found = false;
    for (const auto& e : fs::directory_iterator(testing::trash_files_dir())) {
      // The trash may rename an entry when its name is taken, so the search goes by the start of
      // the name and by the contents, which equal the stem ("a" for a.md).
      if (e.path().filename().string().starts_with(fs::path(name).stem().string()) &&
          tovel::testing::slurp(e.path()) == fs::path(name).stem().string()) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << name << " is not in the trash";
  }
}

// A failed path comes back in the reply only shortened, as an error reply quotes it: a huge path
// never makes a reply as large as itself.
TEST_F(NoteCommands, DeleteFilesQuotesHugePathsShortened) {
  write("a.md", "a");
  const std::string huge = std::string(10 * 1024 * 1024, 'x') + ".md";
  const std::string deep_dir = std::string(300, 'd') + "/a.md";  // a component no file can have
  // The length 1 is needed: without it the string would end at the zero byte and add nothing.
  const std::string with_nul = std::string(250, 'n') + std::string("\0", 1) + ".md";
  struct Case {
    std::string path;
    std::string reason_kind;
  };
  const Case cases[] = {{huge, "InvalidPath"}, {deep_dir, "InvalidPath"}, {with_nul, "InvalidPath"}};
  Json paths = Json::array({"a.md"});
  for (const auto& c : cases) paths.push_back(c.path);
  Reply r = call("delete_files", {{"relPaths", paths}});
  ASSERT_TRUE(r.ok) << r.value.dump().substr(0, 500);
  // Four paths were sent and three are reported, so the good one in front was deleted in spite of
  // the others.
  ASSERT_EQ(r.value.size(), std::size(cases));
  EXPECT_LT(r.value.dump().size(), 8u * 1024) << "the reply stays small";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Json& entry = r.value[i];
    const std::string& quoted = entry["rel_path"].get_ref<const std::string&>();
    // All three paths are longer than the quoting limit, so each comes back cut to that many bytes
    // with an ellipsis after it.
    EXPECT_EQ(quoted, std::string(cases[i].path.substr(0, kQuotedArgumentBytes)) + "\u2026") << i;
    EXPECT_EQ(entry["reason_spec"]["kind"], cases[i].reason_kind) << entry.dump();
    for (const auto& [key, value] : entry["reason_spec"].items()) {
      if (value.is_string()) {
        // The extra 3 bytes are the ellipsis in UTF-8.
        EXPECT_LE(value.get_ref<const std::string&>().size(), kLongestErrorText + 3) << key;
      }
    }
  }
  EXPECT_FALSE(fs::exists(root / "a.md"));
}

TEST_F(NoteCommands, DeleteFileMovesOneNoteOrRefusesWithAnUnusableSyncStore) {
  write("one.md", "one");
  Reply deleted = call("delete_file", {{"relPath", "one.md"}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_FALSE(fs::exists(root / "one.md"));

  write("kept.md", "kept");
  const AppError refusals[] = {AppError::move_sync_data_incompatible(), AppError::move_sync_data_corrupt(),
                               AppError::move_sync_data_unreadable()};
  for (const AppError& refusal : refusals) {
    // Replaces the step that a delete begins with. Its error must stop the delete before the note
    // goes to the trash.
    services().begin_in_app_lifecycle = RefusingLifecycle{refusal};
    Reply single = call("delete_file", {{"relPath", "kept.md"}});
    EXPECT_EQ(failure_text(single), refusal.message());
    // The bulk command fails as a whole here, with the store's own message. It doesn't return a
    // list with one entry per note, because the refusal isn't about a particular note.
    Reply bulk = call("delete_files", {{"relPaths", {"kept.md"}}});
    EXPECT_EQ(failure_text(bulk), refusal.message());
    EXPECT_EQ(read("kept.md"), "kept");
  }
}

TEST_F(NoteCommands, SaveConflictCopyNamesTheCopyByTheDeviceLocalMinute) {
  write("Plan.md", "on disk");
  // No device offset is set yet, so the name uses UTC: the clock's 23:30 appears as 2330.
  Reply utc = call("save_conflict_copy", {{"relPath", "Plan.md"}, {"contents", "mine"}});
  ASSERT_TRUE(utc.ok) << utc.value.dump();
  EXPECT_EQ(utc.value, (Json{{"rel_path", "Plan (conflict 2026-03-03 2330).md"}, {"name", "Plan (conflict 2026-03-03 2330)"}}));

  // The offset is in minutes. Adding 120 turns 23:30 on 3 March into 01:30 on 4 March, so the date
  // in the name moves as well as the time.
  h.app().states().get<DeviceOffset>()->set(120);
  // The clock stands still, so the second copy falls in the same minute and gets -1 instead of
  // replacing the first.
  for (std::string_view expected : {"Plan (conflict 2026-03-04 0130).md", "Plan (conflict 2026-03-04 0130)-1.md"}) {
    Reply r = call("save_conflict_copy", {{"relPath", "Plan.md"}, {"contents", "mine\r\n"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["rel_path"], expected);
    // The line ending is kept as sent, with no conversion to a bare newline.
    EXPECT_EQ(read(expected), "mine\r\n");
  }
  EXPECT_EQ(read("Plan.md"), "on disk");
  EXPECT_EQ(taken_captures(), (std::vector<std::string>{"Plan (conflict 2026-03-03 2330).md|created",
                                                         "Plan (conflict 2026-03-04 0130).md|created",
                                                         "Plan (conflict 2026-03-04 0130)-1.md|created"}));

  clock->advance(std::chrono::minutes(1));
  write("notes/Plan.md", "x");
  // The note's folder is gone when the copy is asked for. The command must report that and must
  // not bring the folder back.
  fs::remove_all(root / "notes");
  Reply gone = call("save_conflict_copy", {{"relPath", "notes/Plan.md"}, {"contents", "mine"}});
  EXPECT_EQ(failure_text(gone), "the folder notes has been moved or deleted");
  EXPECT_FALSE(fs::exists(root / "notes"));
}

// Runs once the application's cache database carries the derived index; until then the commands'
// reindex step has nothing to write (the core tests check it against a pages-only index).
TEST_F(NoteCommands, CreatedNotesAndConflictCopiesAreIndexedWhenTheCommandAnswers) {
  auto cache = h.app().states().get<CacheDb>();
  ASSERT_TRUE(cache);
  if (cache->index() == nullptr) GTEST_SKIP() << "the application has no derived index yet";
  ASSERT_TRUE(call("create_file", {{"name", "Plan"}}).ok);
  Reply copy = call("save_conflict_copy", {{"relPath", "Plan.md"}, {"contents", "mine"}});
  ASSERT_TRUE(copy.ok) << copy.value.dump();
  // Taken after both commands have finished, and needed before connection, which requires the
  // guard. It is held while the statements run.
  auto guard = cache->lock();
  ASSERT_TRUE(guard);
  auto conn = cache->connection(*guard, id);
  ASSERT_TRUE(conn) << conn.error().message();
  for (const std::string& path : {std::string("Plan.md"), copy.value["rel_path"].get<std::string>()}) {
    auto stmt = (*conn)->prepare("SELECT count(*) FROM pages WHERE rel_path = ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::string_view(path)));
    ASSERT_TRUE(stmt->step());
    // A count of exactly 1 rules out a page that was missed and one that was entered twice.
    EXPECT_EQ(stmt->column_int(0), 1) << path;
  }
}

TEST_F(NoteCommands, DeviceOffsetStartsUnknown) {
  auto offset = h.app().states().get<DeviceOffset>();
  ASSERT_TRUE(offset);
  // Unknown is kept apart from an offset of 0, which would be a real setting.
  EXPECT_EQ(offset->current(), std::nullopt);
  offset->set(-330);
  EXPECT_EQ(offset->current(), -330);
}

}  // namespace
}  // namespace tovel::files

namespace tovel::files {
namespace {

TEST_F(NoteCommands, RenameMoveAndUndoAnswerAsTheFrontEndReadsThem) {
  // The note has front matter but no heading, so there is room for a title to be added by the
  // rename.
  write("Fresh.md", "---\nmode: outliner\n---\n");
  // With quiesced true the rename also writes the new name into the note as a heading. The reply
  // then carries the new content and its hash, so the caller can go on without reading the file
  // again.
  Reply titled = call("rename_file", {{"relPath", "Fresh.md"}, {"newName", " Plan "}, {"quiesced", true}});
  ASSERT_TRUE(titled.ok) << titled.value.dump();
  EXPECT_EQ(titled.value["entry"], (Json{{"rel_path", "Plan.md"}, {"name", "Plan"}}));
  ASSERT_TRUE(titled.value["titled"].is_object()) << titled.value.dump();
  EXPECT_EQ(titled.value["titled"]["content"], read("Plan.md"));
  EXPECT_NE(read("Plan.md")->find("# Plan"), std::string::npos);
  EXPECT_EQ(titled.value["titled"]["content_hash"], call("file_hash", {{"relPath", "Plan.md"}}).value);
  EXPECT_EQ(taken_captures(), std::vector<std::string>{"Plan.md|save"});

  write("b.md", "---\nmode: outliner\n---\n");
  // The same kind of note with quiesced false is renamed and nothing more: titled is null and the
  // bytes stay as they were.
  Reply plain = call("rename_file", {{"relPath", "b.md"}, {"newName", "c"}, {"quiesced", false}});
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_EQ(plain.value, (Json{{"entry", {{"rel_path", "c.md"}, {"name", "c"}}}, {"titled", nullptr}}));
  EXPECT_EQ(read("c.md"), "---\nmode: outliner\n---\n");

  fs::create_directories(root / "notes");
  Reply moved = call("move_file", {{"relPath", "Plan.md"}, {"newParent", "notes"}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value["entry"], (Json{{"rel_path", "notes/Plan.md"}, {"name", "Plan"}}));
  // The titling save kept the bytes it found in history first, so the note has a history page.
  ASSERT_TRUE(moved.value["identity"].is_string()) << moved.value.dump();
  EXPECT_EQ(moved.value["identity"].get<std::string>().size(), 32u);
  // The names follow the original move: "from" is the place to return to and "to" is where the
  // note is now. The identity ties the undo to the note that was moved.
  Reply back = call("undo_move", {{"from", "Plan.md"}, {"to", "notes/Plan.md"}, {"identity", moved.value["identity"]}});
  ASSERT_TRUE(back.ok) << back.value.dump();
  EXPECT_EQ(back.value, (Json{{"rel_path", "Plan.md"}, {"name", "Plan"}}));
  EXPECT_TRUE(fs::exists(root / "Plan.md"));

  // Each row carries its command name under cmd, next to the arguments.
  const std::pair<Json, std::string_view> refusals[] = {
      {{{"cmd", "rename_file"}, {"relPath", "c.md"}, {"newName", "c"}, {"quiesced", true}}, "it's already there"},
      {{{"cmd", "rename_file"}, {"relPath", "c.md"}, {"newName", "Plan"}, {"quiesced", true}},
       "a note named Plan already exists here"},
      {{{"cmd", "move_file"}, {"relPath", "c.md"}, {"newParent", "journal"}}, "nothing can be moved into this folder"},
      {{{"cmd", "move_file"}, {"relPath", "c.md"}, {"newParent", ".."}},
       "nothing can be moved into a hidden folder, which the file tree doesn't show"},
      {{{"cmd", "undo_move"}, {"from", "notes/c.md"}, {"to", "c.md"}, {"identity", "00000000000000000000000000000000"}},
       "this note has moved or been replaced since, so it wasn't moved back"},
  };
  for (const auto& [args, text] : refusals) {
    Json a = args;
    const std::string name = a["cmd"];
    // The name is taken out again so that the command receives just its own arguments. The table
    // is const, hence the copy.
    a.erase("cmd");
    EXPECT_EQ(failure_text(call(name, a)), text) << a.dump();
  }
  EXPECT_EQ(read("c.md"), "---\nmode: outliner\n---\n");
  EXPECT_NE(read("Plan.md")->find("# Plan"), std::string::npos);
}

TEST_F(NoteCommands, FolderCommandsAnswerPathsAndTheNotesThatMoved) {
  EXPECT_EQ(call("create_folder", {{"parent", ""}, {"name", "  projects  "}}).value, "projects");
  // A slash at the end of the parent is accepted and doesn't double up in the result.
  EXPECT_EQ(call("create_folder", {{"parent", "projects/"}, {"name", "old"}}).value, "projects/old");
  Reply first = call("create_note_in_folder", {{"parent", "projects/old"}});
  // The second note finds Untitled.md taken and becomes "Untitled 2", with a space, unlike the -1
  // of conflict copies.
  Reply second = call("create_note_in_folder", {{"parent", "projects/old"}});
  ASSERT_TRUE(first.ok && second.ok) << first.value.dump() << second.value.dump();
  EXPECT_EQ(first.value, (Json{{"rel_path", "projects/old/Untitled.md"}, {"name", "Untitled"}}));
  EXPECT_EQ(second.value, (Json{{"rel_path", "projects/old/Untitled 2.md"}, {"name", "Untitled 2"}}));
  // Notes made this way start empty, without the heading that create_file writes.
  EXPECT_EQ(read("projects/old/Untitled.md"), "");

  Reply renamed = call("rename_folder", {{"relPath", "projects/old"}, {"newName", "new"}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  // Each note below the folder is reported with its old and new path. "Untitled 2.md" comes first
  // because a space sorts before a dot.
  EXPECT_EQ(renamed.value,
            (Json{{"rel_path", "projects/new"},
                  {"notes",
                   {{{"from", "projects/old/Untitled 2.md"}, {"to", "projects/new/Untitled 2.md"}},
                    {{"from", "projects/old/Untitled.md"}, {"to", "projects/new/Untitled.md"}}}}}));
  // A parent of "/" means the top of the vault, so the folder ends up as plain "new".
  Reply moved = call("move_folder", {{"relPath", "projects/new"}, {"newParent", "/"}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value["rel_path"], "new");
  EXPECT_TRUE(fs::exists(root / "new/Untitled 2.md"));

  write("templates/journal.md", "t");
  fs::create_directories(root / "assets/img");
  fs::create_directories(root / "a/b");
  // Everything tried under assets is refused, for the folder itself and for assets/img inside it.
  // Moving a into a/b would put a folder inside itself.
  const std::pair<Json, std::string_view> refusals[] = {
      {{{"cmd", "rename_folder"}, {"relPath", "new"}, {"newName", "   "}}, "the name is empty"},
      {{{"cmd", "move_folder"}, {"relPath", "a"}, {"newParent", "a/b"}}, "a folder can't be moved into itself"},
      {{{"cmd", "move_folder"}, {"relPath", "assets"}, {"newParent", "a"}}, "this folder stays where it is"},
      {{{"cmd", "rename_folder"}, {"relPath", "assets/img"}, {"newName", "pics"}}, "this folder stays where it is"},
      {{{"cmd", "delete_folder"}, {"relPath", "assets/img"}}, "this folder can't be deleted from the file tree"},
      {{{"cmd", "delete_folder"}, {"relPath", "assets"}}, "this folder can't be deleted from the file tree"},
  };
  for (const auto& [args, text] : refusals) {
    Json a = args;
    const std::string name = a["cmd"];
    a.erase("cmd");
    EXPECT_EQ(failure_text(call(name, a)), text) << a.dump();
  }
  // templates is a special folder too, but it may be deleted, unlike assets. The reply lists the
  // notes that went with it.
  Reply deleted = call("delete_folder", {{"relPath", "templates"}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, Json::array({"templates/journal.md"}));
  EXPECT_FALSE(fs::exists(root / "templates"));
  EXPECT_TRUE(fs::is_directory(root / "assets/img"));
}

TEST_F(NoteCommands, JournalDaysOpenOnceAndListNewestFirst) {
  Reply opened = call("open_journal_day", {{"date", "2024-05-01"}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value, "journal/2024-05-01.md");
  ASSERT_TRUE(read("journal/2024-05-01.md"));
  // Replaces the page's text, so the second open can be seen to return the existing page without
  // writing it again.
  write("journal/2024-05-01.md", "my day");
  EXPECT_EQ(call("open_journal_day", {{"date", "2024-05-01"}}).value, "journal/2024-05-01.md");
  EXPECT_EQ(read("journal/2024-05-01.md"), "my day");
  // The first date lacks its leading zeros, and the next two are well formed but not in the
  // calendar.
  for (std::string_view date : {"2024-5-1", "2024-02-30", "2024-13-01", ""}) {
    EXPECT_EQ(failure_text(call("open_journal_day", {{"date", date}})),
              "invalid path: not a valid journal date (expected YYYY-MM-DD): " + std::string(date));
  }

  // Page history remembers deleted day pages: one whose date has a page again, and one without.
  services().deleted_notes = [](std::string_view) {
    DeletedNote gone{"journal/2024-04-01.md", 10, {}, 3};
    gone.page_id.fill(0xab);
    DeletedNote back{"journal/2024-05-02.md", 20, {}, 1};
    return Result<std::vector<DeletedNote>>(std::vector<DeletedNote>{gone, back});
  };
  // The path is returned but no page is created, unlike the first open of 2024-05-01. The
  // difference is that history remembers this day's page as deleted.
  EXPECT_EQ(call("open_journal_day", {{"date", "2024-04-01"}}).value, "journal/2024-04-01.md");
  EXPECT_FALSE(fs::exists(root / "journal/2024-04-01.md"));

  // The first of these gives 2024-05-02 a page again, so it must leave the deleted list. The other
  // two are in the journal folder, but their paths don't have the form of a day page.
  for (const char* path : {"journal/2024-05-02.md", "journal/ideas.md", "journal/2024/05-01.md"}) write(path, "x");
  Reply days = call("list_journal_days", Json::object());
  ASSERT_TRUE(days.ok) << days.value.dump();
  std::string page_id;
  // The id is 16 bytes of 0xab and is sent as 32 hex digits.
  for (int i = 0; i < 16; ++i) page_id += "ab";
  EXPECT_EQ(days.value, (Json{{"days", {"2024-05-02", "2024-05-01"}},
                              {"deleted", {{{"date", "2024-04-01"}, {"page_id", page_id}, {"revisions", 3}}}}}));
}

TEST_F(NoteCommands, JournalTemplateIsCreatedOnce) {
  const Json entry = {{"rel_path", "templates/journal.md"}, {"name", "journal"}};
  Reply made = call("create_journal_template", Json::object());
  ASSERT_TRUE(made.ok) << made.value.dump();
  EXPECT_EQ(made.value, entry);
  EXPECT_EQ(read("templates/journal.md"), "---\nmode: outliner\n---\n");
  write("templates/journal.md", "- edited\n");
  // The second call answers exactly like the first but leaves the edited template alone, so a
  // caller may ask for it without checking whether it exists.
  EXPECT_EQ(call("create_journal_template", Json::object()).value, entry);
  EXPECT_EQ(read("templates/journal.md"), "- edited\n");
}

}  // namespace
}  // namespace tovel::files
