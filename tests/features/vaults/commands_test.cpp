// The explorer and storage commands, invoked by name as the front end sends them.
#include "features/vaults/storage.hpp"
#include "support.hpp"

namespace tovel::testing {
namespace {

namespace fs = std::filesystem;

// call() expects the command to be accepted and refuse() expects a refusal; both still return the
// body, so a test can go on to compare a result or an error.
class CommandsTest : public VaultTest {
 protected:
  Json call(std::string_view name, Json args) {
    auto reply = h.invoke(name, std::move(args));
    EXPECT_TRUE(reply.ok) << name << ": " << reply.value.dump();
    return reply.value;
  }
  Json refuse(std::string_view name, Json args) {
    auto reply = h.invoke(name, std::move(args));
    EXPECT_FALSE(reply.ok) << name << ": " << reply.value.dump();
    return reply.value;
  }
  fs::path state_dir() const { return data_root() / id; }
};

TEST_F(CommandsTest, ListFoldersAnswersTheTreeAndThePickers) {
  make_dir("assets/img");
  make_file("journal/2024-01-05.md");
  make_dir("Projects");
  make_file(".git/objects/x.md");
  // Capitals sort first, so "Projects" precedes "assets", and ".git" is absent. "assets" and
  // "journal" are both fixed, yet of the two just "journal" can be deleted.
  const Json all = Json::parse(R"([
    {"rel_path": "Projects", "fixed": false, "deletable": true},
    {"rel_path": "assets", "fixed": true, "deletable": false},
    {"rel_path": "assets/img", "fixed": true, "deletable": false},
    {"rel_path": "journal", "fixed": true, "deletable": true}])");
  EXPECT_EQ(call("list_folders", {{"vaultId", id}, {"treeOnly", false}}), all);
  // With treeOnly, "assets" is left out with its subfolder, and so is "journal" while it holds
  // nothing but a day page.
  EXPECT_EQ(call("list_folders", {{"vaultId", id}, {"treeOnly", true}}),
            Json::parse(R"([{"rel_path": "Projects", "fixed": false, "deletable": true}])"));

  // Shown "assets", and a journal note that is not a day page, bring them into the tree.
  ASSERT_TRUE(state().write_config([](toml::Document& doc) -> Result<void> {
    (void)doc.set({"appearance", "files_shown_folders"}, toml::Value(toml::Value::Array{toml::Value("assets")}));
    return {};
  }));
  make_file("journal/ideas.md");
  EXPECT_EQ(call("list_folders", {{"vaultId", id}, {"treeOnly", true}}), all);

  EXPECT_FALSE(h.invoke("list_folders", {{"vaultId", id}}).ok);  // "treeOnly" is required
  EXPECT_EQ(refuse("list_folders", {{"vaultId", "0000000000000000"}, {"treeOnly", true}})["message"],
            "vault error: unknown vault: 0000000000000000");
}

TEST_F(CommandsTest, StorageSummaryCountsNotesAttachmentsHistoryAndAppData) {
  const Json empty = call("storage_summary", {{"vaultId", id}});
  EXPECT_EQ(empty, Json::parse(R"({"notes_count": 0, "notes_bytes": 0, "attachments_count": 0,
      "attachments_bytes": 0, "app_data_bytes": 0, "history_bytes": 0, "total_bytes": 0, "partial": false})"));

  // "a.md" is the one note, 5 bytes. "Note.MD", "assets/x.md" and the picture count as
  // attachments: 3 + 2 + 7 = 12 bytes in 3 files.
  make_file("a.md", "12345");
  make_file("Note.MD", "123");
  make_file("assets/x.md", "12");
  make_file("assets/pic.png", "1234567");
  // The hidden folder and the scratch file add nothing to either count.
  make_file(".hidden/secret.md", "ignored");
  make_file(".tovel-write-abc123", "scratch");
  // The write-ahead log counts with its database: 100 + 50 = 150 bytes of history.
  write_file(state_dir() / "history.db", std::string(100, 'h'));
  write_file(state_dir() / "history.db-wal", std::string(50, 'w'));
  write_file(state_dir() / "renditions" / "thumb.webp", std::string(30, 'c'));
  // The same file name in a subfolder is app data, not history: 30 + 7 = 37.
  write_file(state_dir() / "recovery" / "history.db", std::string(7, 'r'));
  // The total adds the four groups: 5 + 12 + 37 + 150 = 204.
  const Json summary = call("storage_summary", {{"vaultId", id}});
  EXPECT_EQ(summary, Json::parse(R"({"notes_count": 1, "notes_bytes": 5, "attachments_count": 3,
      "attachments_bytes": 12, "app_data_bytes": 37, "history_bytes": 150, "total_bytes": 204, "partial": false})"));
}

TEST_F(CommandsTest, InventoryClassifiesEveryCountableFile) {
  make_file("Note.MD", "x");
  make_file("a.md", "x");
  make_file("assets/Pic.PNG", "x");
  make_file("assets/doc.md", "x");
  make_file("archive.tar.gz", "x");
  make_file("assets/clip.mp4", "x");
  const Json inventory = call("storage_inventory", {{"vaultId", id}});
  ASSERT_EQ(inventory["vault_id"], id);
  std::map<std::string, Json> rows;
  // Keyed by path, so the checks below do not depend on the order of the rows.
  for (const auto& row : inventory["rows"]) rows[row["rel_path"].get<std::string>()] = row;
  ASSERT_EQ(rows.size(), 6u);
  // An upper-case ".MD" makes a document, while ".PNG" is still an image: the note test respects
  // case and the image test does not.
  EXPECT_EQ(rows["Note.MD"]["kind"], "document");
  EXPECT_EQ(rows["a.md"]["kind"], "note");
  EXPECT_EQ(rows["a.md"]["deletable"], false);
  EXPECT_EQ(rows["assets/Pic.PNG"]["kind"], "image");
  // A Markdown file under "assets" is a document too, and unlike a note it can be deleted from
  // here.
  EXPECT_EQ(rows["assets/doc.md"]["kind"], "document");
  EXPECT_EQ(rows["assets/doc.md"]["deletable"], true);
  EXPECT_EQ(rows["archive.tar.gz"]["kind"], "other");
  EXPECT_EQ(rows["assets/clip.mp4"]["kind"], "video");
  const Json& pic = rows["assets/Pic.PNG"];
  EXPECT_EQ(pic["standing"], "sync-off");
  EXPECT_EQ(pic["delete_scope"], "local-only");
  EXPECT_EQ(pic["lifecycle"], nullptr);
  EXPECT_EQ(pic["on_disk"], true);
  EXPECT_TRUE(pic["modified_ms"].is_number_unsigned());
  std::vector<std::string> keys;
  for (const auto& [key, value] : pic.items()) keys.push_back(key);
  // The list is not alphabetical, so it also pins the order in which the reply writes its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"rel_path", "name", "kind", "size_bytes", "modified_ms", "on_disk",
                                            "standing", "openable", "last_synced_from", "lifecycle", "restorable",
                                            "deletable", "delete_scope"}));
}

TEST_F(CommandsTest, SyncStandingFollowsTheSyncView) {
  vaults::StorageSyncView view;
  view.enabled = true;
  // False gives Synced for "a.md" and true gives Syncing for "b.md"; "c.md" has no entry and comes
  // out NotSynced.
  view.registry = std::map<std::string, bool, std::less<>>{{"a.md", false}, {"b.md", true}};
  // An asset that is loaded and held counts as Syncing here, while a missing one needs attention.
  vaults::AssetStatus loaded{.path = "assets/p.png", .state = "loaded", .held = true};
  vaults::AssetStatus missing{.path = "assets/q.png", .state = "missing"};
  struct Case {
    std::string_view path;
    // Null when there is no status for the asset; the path then decides, so the new picture is
    // NotSynced and the video StaysHere.
    const vaults::AssetStatus* status;
    vaults::SyncStanding standing;
  } cases[] = {
      {"a.md", nullptr, vaults::SyncStanding::Synced},          {"b.md", nullptr, vaults::SyncStanding::Syncing},
      {"c.md", nullptr, vaults::SyncStanding::NotSynced},       {"assets/new.png", nullptr, vaults::SyncStanding::NotSynced},
      {"assets/v.mp4", nullptr, vaults::SyncStanding::StaysHere}, {"assets/p.png", &loaded, vaults::SyncStanding::Syncing},
      {"assets/q.png", &missing, vaults::SyncStanding::NeedsAttention},
  };
  for (const auto& c : cases) EXPECT_EQ(vaults::sync_standing_of(c.path, c.status, &view), c.standing) << c.path;
  // A null view stands for sync being off: "a.md", Synced under the view above, now answers
  // SyncOff.
  EXPECT_EQ(vaults::sync_standing_of("a.md", nullptr, nullptr), vaults::SyncStanding::SyncOff);
}

TEST_F(CommandsTest, MentionsFindPercentEncodedNamesAndRecordingsOfTranscripts) {
  // The name has a space, so it can appear as "my%20photo.png" in a link or plainly in text; both
  // notes must be found.
  make_file("assets/my photo.png");
  make_file("link.md", "![](assets/my%20photo.png)");
  make_file("bare.md", "see my photo.png here");
  make_file("other.md", "nothing");
  // Neither the recording nor its transcript is created on disk: mentions are matched by name.
  make_file("voice.md", "![[memo.m4a]]");
  make_file("text.md", "memo.txt");
  const Json photo = call("storage_mentions", {{"vaultId", id}, {"relPath", "assets/my photo.png"}});
  EXPECT_EQ(photo, Json::parse(R"([{"rel_path": "bare.md", "name": "bare"}, {"rel_path": "link.md", "name": "link"}])"));
  // "memo.vtt" is found through "memo.m4a", since a note that embeds the recording counts as using
  // its transcript. "memo.txt" shares the stem but does not count.
  const Json transcript = call("storage_mentions", {{"vaultId", id}, {"relPath", "assets/memo.vtt"}});
  EXPECT_EQ(transcript, Json::parse(R"([{"rel_path": "voice.md", "name": "voice"}])"));
  // A note as the target gives an empty list, not an error, whereas a path that climbs out of the
  // vault is refused below.
  EXPECT_EQ(call("storage_mentions", {{"vaultId", id}, {"relPath", "bare.md"}}), Json::array());
  EXPECT_FALSE(h.invoke("storage_mentions", {{"vaultId", id}, {"relPath", "../x.png"}}).ok);
}

TEST_F(CommandsTest, UnmentionedAndCleanUp) {
  const Json nothing = call("storage_clean_unused", {{"vaultId", id}, {"assets", Json::array()}});
  EXPECT_EQ(nothing, Json::parse(R"({"deleted": 0, "deleted_everywhere": 0, "deleted_here": 0, "now_used": 0,
      "failures": [], "bytes_freed": 0})"));

  make_file("assets/used.png", "1234");
  make_file("assets/unused.png", "123456");
  make_file("assets/later.png", "12");
  make_file("n.md", "![](assets/used.png)");
  const Json report = call("storage_unmentioned", {{"vaultId", id}});
  // "later.png" and "unused.png" make 2 + 6 = 8 bytes; "used.png" is mentioned by "n.md" and stays
  // out. The rows are local-only, so `everywhere` stays at zero.
  EXPECT_EQ(report, Json::parse(R"({"rel_paths": ["assets/later.png", "assets/unused.png"],
      "unmentioned": {"count": 2, "bytes": 8},
      "deletable": [{"rel_path": "assets/later.png", "scope": "local-only"},
                    {"rel_path": "assets/unused.png", "scope": "local-only"}],
      "deletable_total": {"count": 2, "bytes": 8}, "everywhere": {"count": 0, "bytes": 0},
      "local_only": {"count": 2, "bytes": 8}, "any_deletable": true, "some_undeletable": false,
      "any_everywhere": false, "any_local_only": true})"));

  // A note starts to use "later.png" after the listing; "gone.png" vanished; "n.md" is no attachment.
  make_file("m.md", "later.png");
  // Four rows, four outcomes: "unused.png" is deleted, "later.png" is spared as now used,
  // "gone.png" is passed over without a failure, and "n.md" is refused. The additional "extra" key
  // does not make the command fail.
  const Json cleaned = call("storage_clean_unused",
                            {{"vaultId", id},
                             {"assets", Json::parse(R"([{"rel_path": "assets/unused.png", "scope": "everywhere"},
                                 {"rel_path": "assets/later.png", "scope": "local-only"},
                                 {"rel_path": "assets/gone.png", "scope": "local-only"},
                                 {"rel_path": "n.md", "scope": "local-only", "extra": 1}])")}});
  EXPECT_EQ(cleaned["deleted"], 1);
  EXPECT_EQ(cleaned["deleted_here"], 1);  // the row says local-only, so "everywhere" narrows to it
  EXPECT_EQ(cleaned["deleted_everywhere"], 0);
  EXPECT_EQ(cleaned["now_used"], 1);
  EXPECT_EQ(cleaned["bytes_freed"], 6);
  ASSERT_EQ(cleaned["failures"].size(), 1u);
  EXPECT_EQ(cleaned["failures"][0]["rel_path"], "n.md");
  EXPECT_EQ(cleaned["failures"][0]["reason_spec"]["kind"], "AttachmentNotDeletable");
  EXPECT_FALSE(fs::exists(root / "assets/unused.png"));
  // The clean-up moves to the desktop trash, where a mistaken one can be undone.
  ASSERT_EQ(desktop->trashed.size(), 1u);
  EXPECT_EQ(desktop->trashed[0], root / "assets/unused.png");
  // "1" holds the bytes of the one trashed file, so it was moved and not just removed.
  EXPECT_EQ(read_all(desktop->trash_dir / "1"), "123456");
  EXPECT_TRUE(fs::exists(root / "assets/later.png"));
  EXPECT_TRUE(fs::exists(root / "n.md"));

  // An unknown scope makes the whole command fail instead of becoming one entry in `failures`.
  EXPECT_FALSE(h.invoke("storage_clean_unused",
                        {{"vaultId", id}, {"assets", Json::parse(R"([{"rel_path": "a", "scope": "somewhere"}])")}})
                   .ok);
}

TEST_F(CommandsTest, OpenAndReveal) {
  make_file("assets/paper.pdf");
  make_file("assets/logo.svg");
  make_dir("Folder");
  EXPECT_EQ(call("open_in_default_app", {{"vaultId", id}, {"relPath", "assets/paper.pdf"}}), nullptr);
  EXPECT_EQ(desktop->opened, (std::vector<fs::path>{root / "assets/paper.pdf"}));
  // The file exists, so the refusal is for its kind.
  EXPECT_EQ(refuse("open_in_default_app", {{"vaultId", id}, {"relPath", "assets/logo.svg"}})["message"],
            "invalid path: assets/logo.svg is not a kind of file Tovel opens in another app");
  // A folder and a missing file get the same message, which differs from the one about the kind.
  for (auto rel : {"Folder", "missing.pdf"}) {
    EXPECT_EQ(refuse("open_in_default_app", {{"vaultId", id}, {"relPath", rel}})["message"],
              "invalid path: " + std::string(rel) + " is not a file on this device");
  }

  EXPECT_EQ(call("reveal_in_file_manager", {{"vaultId", id}, {"relPath", "Folder"}}), nullptr);
  EXPECT_EQ(desktop->revealed, (std::vector<fs::path>{root / "Folder"}));
  EXPECT_EQ(refuse("reveal_in_file_manager", {{"vaultId", id}, {"relPath", "deleted.md"}})["kind"], "NotFound");

  EXPECT_EQ(call("reveal_app_location", {{"location", "clipperDataRoot"}}), nullptr);
  EXPECT_EQ(desktop->revealed.back(), fs::canonical(data_root()));
  // A known location with nothing at its path answers NotFound. The manifest is found further
  // down, once its file is written.
  EXPECT_EQ(refuse("reveal_app_location", {{"location", "voiceModels"}})["kind"], "NotFound");
  EXPECT_EQ(refuse("reveal_app_location", {{"location", "clipperManifest"}})["kind"], "NotFound");
  // Built from the harness's HOME and the service's host name, so it must match the path the
  // command works out by itself.
  const fs::path manifest =
      fs::path(h.environment().at("HOME")) / ".mozilla/native-messaging-hosts" / (services().clipper_host_name + ".json");
  write_file(manifest, "{}");
  EXPECT_EQ(call("reveal_app_location", {{"location", "clipperManifest"}}), nullptr);
  EXPECT_EQ(desktop->revealed.back(), manifest);
  EXPECT_FALSE(h.invoke("reveal_app_location", {{"location", "elsewhere"}}).ok);
}

TEST_F(CommandsTest, CommandTableRows) {
  struct Row {
    std::string_view name;
    std::vector<std::string> keys;
  } rows[] = {
      {"list_folders", {"vaultId", "treeOnly"}},       {"reveal_in_file_manager", {"vaultId", "relPath"}},
      {"reveal_app_location", {"location"}},           {"open_in_default_app", {"vaultId", "relPath"}},
      {"storage_summary", {"vaultId"}},                {"storage_inventory", {"vaultId"}},
      {"storage_unmentioned", {"vaultId"}},            {"storage_clean_unused", {"vaultId", "assets"}},
      {"storage_mentions", {"vaultId", "relPath"}},
  };
  const auto table = app::build_command_table();
  for (const auto& row : rows) {
    const auto* found = table->find(row.name);
    ASSERT_NE(found, nullptr) << row.name;
    EXPECT_EQ(found->run, CommandRun::SpawnedBlocking) << row.name;
    std::vector<std::string> keys;
    // A command may declare parameters of other kinds; they are left out, so just the argument
    // keys are compared.
    for (const auto& p : found->params)
      if (p.kind == CommandParam::Kind::Argument) keys.push_back(p.key);
    // Vector equality checks the order of the keys as well as their names.
    EXPECT_EQ(keys, row.keys) << row.name;
  }
}

}  // namespace
}  // namespace tovel::testing
