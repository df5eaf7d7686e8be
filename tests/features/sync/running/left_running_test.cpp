// Two devices left running on one vault: A turns sync on for a vault of notes and pictures, B
// recovers it; then, with nobody asking for rounds, both write (an edit, a rename, a delete, a
// recording, a picture, and B's edit of the note A edited at the same time) and the active vault's
// re-queue alone brings the two folders together. Apart from that: A turns sync off, writes, turns it on again and
// B gets both edits once.
#include "features/sync/running/road.hpp"

namespace tovel::sync::running {
namespace {

Folder starting_vault() {
  Folder files;
  for (int i = 1; i <= 20; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    files["note-" + n + ".md"] = "# Note " + n + "\n\nWritten on A before sync was turned on.\n";
  }
  for (int i = 1; i <= 5; ++i) files["pictures/picture-" + std::to_string(i) + ".png"] = pseudo_bytes(3000 + 700 * i, i);
  return files;
}

std::set<std::string> notes_of(const Folder& folder) {
  std::set<std::string> names;
  for (const auto& [path, bytes] : folder) {
    if (path.ends_with(".md")) names.insert(path);
  }
  return names;
}

// The notes of `before` after A renamed note-02 and deleted note-03.
std::set<std::string> after_the_writes(std::set<std::string> before) {
  before.erase("note-02.md");
  before.erase("note-03.md");
  before.insert("renamed-on-a.md");
  return before;
}

std::size_t count_with_suffix(const Folder& folder, std::string_view suffix) {
  std::size_t n = 0;
  for (const auto& [path, bytes] : folder) n += path.ends_with(suffix);
  return n;
}

// All the text of the note `stem` and of any copy of it the devices left beside it.
std::string note_and_copies(const Folder& folder, std::string_view stem) {
  std::string all;
  for (const auto& [path, bytes] : folder) {
    if (path.starts_with(stem) && path.ends_with(".md")) all += bytes;
  }
  return all;
}

// Which devices a note's history rows name: "this_device" and the other devices' names.
std::set<std::string> history_devices(const json::Value& rows) {
  std::set<std::string> names;
  for (const auto& row : rows) {
    for (const auto& d : row["devices_spec"]) {
      const std::string kind = d.value("kind", "");
      names.insert(kind == "device" ? d.value("name", "") : kind);
    }
  }
  return names;
}

// Two devices on one account; the test brings them up on the starting vault.
class TwoRunning : public ::testing::Test {
 protected:
  bool settled() { return same_folders(*a, *b) && both_synced(*a, *b); }

  Road road;
  std::unique_ptr<Device> a = road.device("device A");
  std::unique_ptr<Device> b = road.device("device B");
  std::vector<Device*> both{a.get(), b.get()};
};
class SyncLeftRunning : public TwoRunning {};
class SyncOffAndOn : public TwoRunning {};

TEST_F(SyncLeftRunning, SignInRecoverThenBothWriteWhileIdle) {
  // Sign-in and enable: B recovers the vault A turned sync on for.
  ASSERT_TRUE(bring_up(road, *a, *b, starting_vault())) << describe(*a) << describe(*b);
  {
    const auto on_b = read_folder(b->folder());
    for (const auto& [path, bytes] : starting_vault()) {
      ASSERT_TRUE(on_b.contains(path)) << path;
      EXPECT_EQ(on_b.at(path), bytes) << path;
    }
    EXPECT_EQ(count_with_suffix(on_b, ".png"), 5u);
  }
  const std::set<std::string> notes_after = after_the_writes(notes_of(read_folder(b->folder())));

  // Left running: only the 30-second re-queue of the active vault moves the rounds now. A and B
  // edit one note at the same time, each a block of its own, before either has the other's edit.
  const std::string recording = pseudo_bytes(400'000, 77);
  const std::string picture = pseudo_bytes(9'000, 78);
  a->save("note-01.md", "# Note 01 edited on A\n\nWritten on A before sync was turned on.\n");
  b->save("note-01.md", "# Note 01\n\nWritten on A before sync was turned on.\n\nAdded on B.\n");
  (void)a->call("rename_file", {{"vaultId", a->vault}, {"relPath", "note-02.md"}, {"newName", "renamed-on-a"}, {"quiesced", true}});
  (void)a->call("delete_file", {{"vaultId", a->vault}, {"relPath", "note-03.md"}});
  write_file(a->folder() / "recordings" / "memo.m4a", recording);
  write_file(b->folder() / "pictures" / "from-b.png", picture);
  const std::string merged = "# Note 01 edited on A\n\nWritten on A before sync was turned on.\n\nAdded on B.\n";
  const auto crossed = [&] {
    const auto on_a = read_folder(a->folder());
    return on_a == read_folder(b->folder()) && on_a.contains("recordings/memo.m4a") &&
           on_a.contains("pictures/from-b.png") && !on_a.contains("note-02.md") && on_a.at("note-01.md") == merged &&
           both_synced(*a, *b);
  };
  ASSERT_TRUE(idle_until(both, crossed, std::chrono::seconds(3 * 30 + 15)))
      << describe(*a) << describe(*b) << folder_difference(*a, *b);
  {
    const auto on_b = read_folder(b->folder());
    EXPECT_TRUE(on_b.contains("renamed-on-a.md"));
    EXPECT_FALSE(on_b.contains("note-02.md"));
    EXPECT_FALSE(on_b.contains("note-03.md"));
    EXPECT_EQ(on_b.at("recordings/memo.m4a"), recording);
    EXPECT_EQ(on_b.at("pictures/from-b.png"), picture);
    // Both edits are kept in the one note; no copy of it was left beside it.
    EXPECT_EQ(notes_of(on_b), notes_after);
  }
  // Both replace the same line at the same time: whatever the merge makes of it, both devices end
  // with the same text and with each other's version in the note's history.
  a->save("note-06.md", "# Note 06\n\nThe line as A wrote it over.\n");
  b->save("note-06.md", "# Note 06\n\nThe line as B wrote it over.\n");
  ASSERT_TRUE(idle_until(both, [&] {
    const auto on_a = read_folder(a->folder());
    return on_a.at("note-06.md").find("Written on A before") == std::string::npos && settled();
  }, std::chrono::seconds(3 * 30 + 15))) << describe(*a) << describe(*b) << folder_difference(*a, *b);
  EXPECT_EQ(notes_of(read_folder(a->folder())), notes_after);
  // Each device's history of the edited note holds its own version and the other device's (beside
  // the first version, written on disk before sync, which both show as made outside the program).
  for (const char* note : {"note-01.md", "note-06.md"}) {
    EXPECT_EQ(history_devices(a->history(note)), (std::set<std::string>{"this_device", "device B", "external"})) << note;
    EXPECT_EQ(history_devices(b->history(note)), (std::set<std::string>{"this_device", "device A", "external"})) << note;
  }

  EXPECT_EQ(a->finish(), 0) << a->child().standard_error();
  EXPECT_EQ(b->finish(), 0) << b->child().standard_error();
  expect_clean_run(*a);
  expect_clean_run(*b);
}

TEST_F(SyncOffAndOn, NothingIsDeletedAndTheEditsMadeMeanwhileArriveOnce) {
  ASSERT_TRUE(bring_up(road, *a, *b, starting_vault())) << describe(*a) << describe(*b);

  // Off and on: nothing is deleted anywhere, and both edits written meanwhile reach B once.
  (void)a->call("sync_disable_vault", {{"vaultId", a->vault}});
  EXPECT_EQ(a->state(), "disabled");
  const auto before_off = read_folder(b->folder());
  EXPECT_EQ(read_folder(a->folder()), before_off);
  a->save("note-04.md", "# Note 04\n\nWritten on A with sync off.\n");
  a->save("note-05.md", "# Note 05\n\nAlso written on A with sync off.\n");
  ASSERT_TRUE(b->round());
  EXPECT_EQ(read_folder(b->folder()), before_off);
  EXPECT_EQ(a->state(), "disabled");
  (void)a->call("sync_enable_vault", {{"vaultId", a->vault}});
  ASSERT_TRUE(rounds_until(both, [&] { return settled(); }))
      << describe(*a) << describe(*b);
  {
    const auto on_b = read_folder(b->folder());
    EXPECT_EQ(on_b.at("note-04.md"), "# Note 04\n\nWritten on A with sync off.\n");
    EXPECT_EQ(on_b.at("note-05.md"), "# Note 05\n\nAlso written on A with sync off.\n");
    // Nothing duplicated: the files are the ones before, with the two notes changed.
    EXPECT_EQ(on_b.size(), before_off.size());
    EXPECT_EQ(note_and_copies(on_b, "note-04").find("Written on A with sync off."),
              note_and_copies(on_b, "note-04").rfind("Written on A with sync off."));
  }

  EXPECT_EQ(a->finish(), 0) << a->child().standard_error();
  EXPECT_EQ(b->finish(), 0) << b->child().standard_error();
  expect_clean_run(*a);
  expect_clean_run(*b);
}

}  // namespace
}  // namespace tovel::sync::running
