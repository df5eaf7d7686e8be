// The recovery commands as the editor calls them, through the headless application.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "features/files/commands/commands.hpp"
#include "features/files/save.hpp"
#include "features/history/db/mod.hpp"
#include "features/recovery/follow.hpp"
#include "features/recovery/slots.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"
#include "support/file_bytes.hpp"

namespace tovel::recovery {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Harness;
using tovel::testing::Reply;
using tovel::testing::slurp;
using tovel::testing::spit;

// The time of the fake clock, which the names of set-aside slots contain.
constexpr std::int64_t kNowMs = 1772580600123;
// Written out rather than computed, so a change in how slot files are named on disk fails the
// tests.
constexpr std::string_view kSlotName = "299e17ec01e695a5.snapshot";  // notes/a.md

// The content hash in the form the commands take as a baseline and return for a saved note.
std::string hash_of(std::string_view bytes) { return files::hash_hex(fnv1a64(bytes)); }

class RecoveryCommands : public ::testing::Test {
 protected:
  // Each test gets a fresh application with one registered vault. id and root come from the
  // registration, so the tests address the vault by the id and path the application holds.
  void SetUp() override {
    fs::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    root = vault->path;
    // Puts the fake clock in place before any command runs, so names built from the time can be
    // predicted.
    h.app().states().manage<Clock>(clock);
  }

  fs::path data() const { return h.root() / "data"; }
  // The result is dereferenced unchecked, so rel must be a path that recovery_slot_path accepts.
  fs::path slot_file(std::string_view rel) const { return *recovery_slot_path(data(), id, rel); }
  // Writes straight to the disk, past the application, so history knows nothing of these bytes.
  // Tests also use it to play a change made by another program.
  void note(std::string_view rel, std::string_view bytes) {
    fs::create_directories((root / std::string(rel)).parent_path());
    spit(root / std::string(rel), bytes);
  }
  // Fills in the fixture's vault unless the test names one itself.
  Reply call(std::string_view name, Json args) {
    if (!args.contains("vaultId")) args["vaultId"] = id;
    return h.invoke(name, std::move(args));
  }
  Reply write(std::string_view rel, std::string_view contents, std::string_view baseline) {
    return call("write_recovery", {{"relPath", rel}, {"contents", contents}, {"baselineHash", baseline}});
  }
  Reply commit(std::string_view rel, std::string_view contents, std::string_view expected, std::string_view cause = "edit") {
    return call("commit_editor_snapshot",
                {{"relPath", rel}, {"contents", contents}, {"expectedHash", expected}, {"cause", cause}});
  }
  // Reads the slot from disk without going through a command, so looking at it doesn't clear it as
  // read_recovery can. Empty means there is no slot; an unreadable slot throws, so that it can't
  // pass for a missing one.
  std::optional<RecoverySlot> slot(std::string_view rel) {
    auto s = read_recovery_slot(data(), id, rel);
    if (!s) throw std::runtime_error(s.error().message());
    return *s;
  }
  // A reference to the live services, so a test can replace one of their functions for a while.
  files::NoteServices& services() { return *h.app().states().get<files::NoteServices>(); }
  // Records a revision, as a write into the vault does, so the path has a live history page.
  void observe(std::string_view rel, std::string_view bytes) {
    services().capture_history_after_write(files::HistoryCapture{id, rel, bytes, "save", std::nullopt});
  }
  // Empty when the path has no live history page, either because nothing was recorded for it or
  // because the page was retired.
  std::optional<std::string> identity(std::string_view rel) {
    return read_page_identity_stamp(h.app().states().get<history::HistoryDb>().get(), id, rel);
  }
  // The revision kinds recorded for a path, oldest first, joined by ",".
  std::string revision_kinds(std::string_view rel) {
    // A separate read-only connection, which can't create the store when it is missing. Problems
    // come back as readable text, so a failed comparison shows what went wrong.
    auto conn = sqlite::Connection::open(data() / id / "history.db", sqlite::kOpenReadOnly);
    if (!conn) return "<no store>";
    // The inner query sorts by rowid before the kinds are joined, which gives the order in which
    // they were recorded.
    auto stmt = conn->prepare("SELECT group_concat(revision_kind, ',') FROM "
                              "(SELECT revision_kind FROM history_records WHERE path = ?1 ORDER BY rowid)");
    if (!stmt || !stmt->bind(1, rel) || !*stmt->step()) return "<no row>";
    return stmt->column_text(0);
  }
  // Gives a marker text for a reply that isn't an object with a message. Refused arguments arrive
  // as a plain string, so tests of those read the value directly.
  static std::string message(const Reply& r) {
    return r.value.is_object() && r.value.contains("message") ? r.value["message"].get<std::string>() : "<not a failure>";
  }

  Harness h;
  std::string id;
  fs::path root;
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)));
};

TEST_F(RecoveryCommands, WriteRecoveryStoresTheRecordWithThePageIdentity) {
  Reply r = write("notes/a.md", "draft", "af63dc4c8601ec8c");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  const fs::path file = data() / id / "recovery" / std::string(kSlotName);
  // Compared byte for byte, since the order of the keys and the explicit null are part of the
  // stored format. The identity is null because nothing has been recorded for the path yet.
  EXPECT_EQ(slurp(file),
            R"({"rel_path":"notes/a.md","baseline_hash":"af63dc4c8601ec8c","contents":"draft","page_identity":null})");
  // Only the owner may enter the folder, as it holds unsaved text of the user's notes.
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Gives the path a live history page; the next write then stamps that page's identity into the
  // slot.
  observe("notes/a.md", "x");
  const auto page = identity("notes/a.md");
  ASSERT_TRUE(page);
  ASSERT_TRUE(write("notes/a.md", "draft", "af63dc4c8601ec8c").ok);
  EXPECT_EQ(slurp(file), R"({"rel_path":"notes/a.md","baseline_hash":"af63dc4c8601ec8c","contents":"draft","page_identity":")" +
                             *page + "\"}");
  // Paths that differ only in case have separate slots, so the draft of one doesn't replace the
  // draft of the other.
  ASSERT_TRUE(write("notes/A.md", "other", hash_of("")).ok);
  EXPECT_NE(slot_file("notes/A.md"), file);
  EXPECT_EQ(slot("notes/a.md")->contents, "draft");
}

TEST_F(RecoveryCommands, KnownVaultCheckOfWriteAndClear) {
  const std::string stray = "fedcba9876543210";
  struct Case {
    std::string vault;
    bool accepted;
  };
  // For these two commands a vault is known when it is registered or when its state folder exists.
  // The form of the id counts too: joined to the data folder, ".." and the empty id name folders
  // that exist, and they must still be refused.
  fs::create_directories(data() / stray);  // an unregistered vault whose state folder exists
  const Case cases[] = {{"a/b", false}, {"..", false}, {"", false}, {"0000000000000000", false}, {stray, true}, {id, true}};
  for (const auto& c : cases) {
    for (std::string_view command : {"write_recovery", "clear_recovery"}) {
      Reply r = h.invoke(command, {{"vaultId", c.vault}, {"relPath", "a.md"}, {"contents", "x"}, {"baselineHash", hash_of("")}});
      EXPECT_EQ(r.ok, c.accepted) << command << " " << c.vault << " " << r.value.dump();
      if (!c.accepted) {
        EXPECT_EQ(message(r), "vault error: unknown vault: " + c.vault);
      }
    }
  }
  // A well-formed id without a folder is refused, and the refusal must not create the folder,
  // since that would make the id known the next time.
  EXPECT_FALSE(fs::exists(data() / "0000000000000000"));
}

TEST_F(RecoveryCommands, ReadRecoveryShowsOnlyASlotThatDiffersFromTheNote) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> note;  // none: no file
    std::string_view slot;
    bool shown;
  };
  // A missing note counts as empty text, so an empty slot equals it and is dropped, while a slot
  // with text is shown.
  const Case cases[] = {
      {"equal to the note", "same text", "same text", false},
      {"differs from the note", "disk text", "editor text", true},
      {"missing note, empty slot", std::nullopt, "", false},
      {"missing note, text", std::nullopt, "editor text", true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Starts each round without the note, so the file of the previous case can't decide this one.
    fs::remove(root / "notes" / "a.md", ec);
    if (c.note) note("notes/a.md", *c.note);
    // The baseline is the same in all cases and is handed back as stored; whether the slot is
    // shown depends on comparing the texts.
    ASSERT_TRUE(write("notes/a.md", c.slot, "0123456789abcdef").ok);
    Reply r = call("read_recovery", {{"relPath", "notes/a.md"}});
    ASSERT_TRUE(r.ok) << c.name << " " << r.value.dump();
    if (c.shown) {
      EXPECT_EQ(r.value, (Json{{"contents", c.slot}, {"baseline_hash", "0123456789abcdef"}})) << c.name;
      EXPECT_EQ(r.value.begin().key(), "contents");
    } else {
      EXPECT_TRUE(r.value.is_null()) << c.name;
    }
    // Reading has a side effect: a slot that would add nothing to the note is removed, one that is
    // shown stays.
    EXPECT_EQ(slot("notes/a.md").has_value(), c.shown) << c.name << ": a slot equal to the note is cleared";
  }
  // The last case left its slot in place, so this clear has something to remove and the one
  // further down has nothing.
  ASSERT_TRUE(call("clear_recovery", {{"relPath", "notes/a.md"}}).ok);
  Reply none = call("read_recovery", {{"relPath", "notes/a.md"}});
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  EXPECT_TRUE(call("clear_recovery", {{"relPath", "notes/a.md"}}).ok) << "clearing no slot succeeds";
  EXPECT_EQ(call("read_recovery", {{"relPath", "../a.md"}}).value["kind"], "InvalidPath");
}

TEST_F(RecoveryCommands, ASlotOfAnotherDocumentIsNeitherShownNorRemoved) {
  note("notes/a.md", "disk");
  observe("notes/a.md", "disk");
  // Written with the slot function because the command would stamp the identity of the current
  // page. The 32 letters stand for another document's page at the same path.
  ASSERT_TRUE(write_recovery_slot(data(), id, "notes/a.md", "someone else's", "h", std::string(32, 'a')));
  for (std::string_view command : {"read_recovery", "replay_recovery"}) {
    Reply r = call(command, {{"relPath", "notes/a.md"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_null()) << command;
    // The slot isn't this document's to drop, so both commands answer null and leave it where it
    // is.
    EXPECT_TRUE(slot("notes/a.md")) << command;
  }
  EXPECT_EQ(slurp(root / "notes" / "a.md"), "disk");
}

TEST_F(RecoveryCommands, AnUnreadableSlotIsSetAsideUnderTheTimeInMilliseconds) {
  note("notes/a.md", "disk");
  const fs::path aside = data() / id / "recovery-set-aside";
  // The clock stands still between the two rounds, so the second slot would get the same name as
  // the first and takes the suffix "-1" instead of replacing it.
  const std::string expected[] = {std::string(kSlotName) + "." + std::to_string(kNowMs),
                                  std::string(kSlotName) + "." + std::to_string(kNowMs) + "-1"};
  for (const auto& name : expected) {
    // A folder can't be read as a slot file, which makes the read fail whatever the permissions of
    // the user running the test.
    fs::create_directories(slot_file("notes/a.md"));  // a folder in the slot's place
    Reply r = call("read_recovery", {{"relPath", "notes/a.md"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["kind"], "RecoverySlotSetAside");
    EXPECT_TRUE(message(r).starts_with("the recovery slot could not be read; it was set aside: ")) << message(r);
    // Something has to follow the colon, so the message doesn't end without its detail.
    EXPECT_GT(message(r).size(), std::string_view("the recovery slot could not be read; it was set aside: ").size());
    // The entry is moved, not deleted, so whatever it held can still be looked at.
    EXPECT_TRUE(fs::is_directory(aside / name)) << name;
    EXPECT_FALSE(fs::exists(slot_file("notes/a.md")));
  }
  EXPECT_TRUE(write("notes/a.md", "after", hash_of("")).ok) << "the slot's place is free again";
}

TEST_F(RecoveryCommands, ReplayWritesTheSlotIntoTheNoteWhenItsBaselineHolds) {
  note("notes/a.md", "old");
  // The baseline is the hash of the text on disk, which is what allows the replay to replace the
  // note.
  ASSERT_TRUE(write("notes/a.md", "new text", hash_of("old")).ok);
  Reply r = call("replay_recovery", {{"relPath", "notes/a.md"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The reply is the hash of the note as it now stands on disk.
  EXPECT_EQ(r.value, hash_of("new text"));
  EXPECT_EQ(slurp(root / "notes" / "a.md"), "new text");
  EXPECT_FALSE(fs::exists(slot_file("notes/a.md")));
  // The bytes found on disk, which history had never seen, are kept before the replay replaces them.
  EXPECT_EQ(revision_kinds("notes/a.md"), "adopted,recovery");

  // The first replay cleared the slot, so a second one finds nothing and answers null instead of
  // failing.
  Reply nothing = call("replay_recovery", {{"relPath", "notes/a.md"}});
  ASSERT_TRUE(nothing.ok);
  EXPECT_TRUE(nothing.value.is_null());
}

TEST_F(RecoveryCommands, ReplayAfterAnOutsideChangeKeepsTheSlot) {
  note("notes/a.md", "old");
  ASSERT_TRUE(write("notes/a.md", "new text", hash_of("old")).ok);
  // The disk no longer matches the slot's baseline. The replay has to refuse and leave both texts
  // alone, since overwriting would lose the outside change and clearing the slot would lose the
  // draft.
  note("notes/a.md", "changed outside");
  Reply r = call("replay_recovery", {{"relPath", "notes/a.md"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(message(r), "file changed on disk since it was opened: notes/a.md");
  EXPECT_EQ(slot("notes/a.md")->contents, "new text");
  EXPECT_EQ(slurp(root / "notes" / "a.md"), "changed outside");
}

TEST_F(RecoveryCommands, ASlotRewrittenWhileTheReplayRunsSurvives) {
  note("notes/a.md", "old");
  ASSERT_TRUE(write("notes/a.md", "first", hash_of("old")).ok);
  // The editor writes again while the replayed text is being saved (the capture runs inside the save).
  auto capture = services().capture_history_after_write;
  // Stands in for the editor by writing a newer slot after the replay has read the old one but
  // before it clears it. The clearing must therefore spare a slot that has changed in the
  // meantime.
  services().capture_history_after_write = [&](const files::HistoryCapture& c) {
    // The real capture still runs, so the save is recorded as usual.
    capture(c);
    (void)write_recovery_slot(data(), id, "notes/a.md", "newer", hash_of("first"), std::nullopt);
  };
  Reply r = call("replay_recovery", {{"relPath", "notes/a.md"}});
  // Put back before the test ends, because the replacement refers to local variables of this
  // function.
  services().capture_history_after_write = capture;
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(slurp(root / "notes" / "a.md"), "first");
  ASSERT_TRUE(slot("notes/a.md"));
  EXPECT_EQ(slot("notes/a.md")->contents, "newer");
}

TEST_F(RecoveryCommands, CommitEditorSnapshotOutcomes) {
  note("notes/a.md", "old");
  // The expected hash matches the disk, so the text goes into the note, the reply carries the hash
  // of the new content, and no slot remains.
  Reply committed = commit("notes/a.md", "new", hash_of("old"));
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  EXPECT_EQ(committed.value, (Json{{"kind", "committed"}, {"hash", hash_of("new")}}));
  EXPECT_EQ(slurp(root / "notes" / "a.md"), "new");
  EXPECT_FALSE(fs::exists(slot_file("notes/a.md")));

  note("notes/a.md", "outside");
  // The disk holds "outside" while the editor still expects "new". That is a normal reply, not a
  // failure: the note stays as it is, the text is kept in the slot, and the reply gives the hash
  // found on disk.
  Reply stale = commit("notes/a.md", "mine", hash_of("new"));
  ASSERT_TRUE(stale.ok) << stale.value.dump();
  EXPECT_EQ(stale.value, (Json{{"kind", "stale"}, {"durability", "slot"}, {"disk_hash", hash_of("outside")}}));
  ASSERT_TRUE(slot("notes/a.md"));
  EXPECT_EQ(slot("notes/a.md")->contents, "mine");
  // The slot keeps the hash the editor expected, not the one found on disk. A replay would then
  // still see the conflict instead of overwriting the outside change.
  EXPECT_EQ(slot("notes/a.md")->baseline_hash, hash_of("new"));
  EXPECT_EQ(slurp(root / "notes" / "a.md"), "outside");

  fs::remove(root / "notes" / "a.md");
  Reply gone = commit("notes/a.md", "mine again", hash_of("outside"));
  ASSERT_TRUE(gone.ok);
  // For a note that is gone, the word "missing" takes the place of the hash.
  EXPECT_EQ(gone.value, (Json{{"kind", "stale"}, {"durability", "slot"}, {"disk_hash", "missing"}}));
  EXPECT_EQ(slot("notes/a.md")->contents, "mine again");
}

TEST_F(RecoveryCommands, CommitSaysWhetherTheSlotHoldsTheText) {
  // A folder in the slot's place: the slot write fails, so nothing but the editor holds the text.
  note("notes/a.md", "old");
  fs::create_directories(slot_file("notes/a.md"));
  note("notes/a.md", "outside");
  Reply stale = commit("notes/a.md", "mine", hash_of("old"));
  ASSERT_TRUE(stale.ok) << stale.value.dump();
  // Durability "none" tells the editor that neither the note nor the slot has the text.
  EXPECT_EQ(stale.value, (Json{{"kind", "stale"}, {"durability", "none"}, {"disk_hash", hash_of("outside")}}));

  // Now the expected hash matches the disk, so the save itself succeeds although the folder still
  // blocks the slot.
  Reply committed = commit("notes/a.md", "mine", hash_of("outside"));
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  EXPECT_EQ(committed.value["kind"], "committed") << "a slot that cannot be cleared does not change the outcome";
  EXPECT_EQ(slurp(root / "notes" / "a.md"), "mine");

  // A folder where the note should be: the save fails for another reason than a stale baseline.
  fs::create_directories(root / "notes" / "d.md");
  Reply failed = commit("notes/d.md", "text", hash_of(""));
  ASSERT_TRUE(failed.ok) << failed.value.dump();
  // A save that fails for another reason is reported as "failed" inside a successful reply, so the
  // editor also learns that the slot has the text.
  EXPECT_EQ(failed.value["kind"], "failed");
  EXPECT_EQ(failed.value["durability"], "slot");
  ASSERT_TRUE(failed.value["message_spec"].is_object()) << failed.value.dump();
  EXPECT_EQ(failed.value["message_spec"]["failure"], true) << failed.value.dump();
  EXPECT_EQ(slot("notes/d.md")->contents, "text");
}

TEST_F(RecoveryCommands, EveryCommandRefusesAnUnknownVault) {
  const std::string unknown = "fedcba9876543210";
  // Apart from the vault the arguments are complete, so each command gets as far as looking it up.
  // The baseline "h" is no content hash, which shows that write_recovery checks the vault first.
  const std::pair<std::string_view, Json> calls[] = {
      {"write_recovery", {{"relPath", "a.md"}, {"contents", "x"}, {"baselineHash", "h"}}},
      {"read_recovery", {{"relPath", "a.md"}}},
      {"replay_recovery", {{"relPath", "a.md"}}},
      {"clear_recovery", {{"relPath", "a.md"}}},
      {"commit_editor_snapshot", {{"relPath", "a.md"}, {"contents", "x"}, {"expectedHash", "0"}, {"cause", "edit"}}},
      {"list_orphaned_drafts", Json::object()},
      {"recover_orphaned_draft", {{"relPath", "a.md"}}},
  };
  for (const auto& [command, args] : calls) {
    Json with_id = args;
    with_id["vaultId"] = unknown;
    Reply r = h.invoke(command, with_id);
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(message(r), "vault error: unknown vault: " + unknown) << command;
  }
  // No state folder exists for this id, and none of the refused commands may leave one behind.
  EXPECT_FALSE(fs::exists(data() / unknown));
}

// A slot stores its path and baseline: a path no note could have, or a baseline that is no content
// hash, is refused before anything is written, however large.
TEST_F(RecoveryCommands, SlotsStoreOnlyNotePathsAndContentHashes) {
  // Ten MiB, to show that size alone gets an argument refused and that the refusal stays small.
  const std::string huge_path = std::string(10 * 1024 * 1024, 'p') + ".md";
  // The last component is 259 bytes long, while the path as a whole is short, so it is the limit
  // on components that applies.
  const std::string long_name = "notes/" + std::string(256, 'n') + ".md";
  // The length 12 is given because a string built from the literal alone would end at the nul
  // byte.
  const std::string with_nul = std::string("notes/a\0b.md", 12);
  const std::string base = hash_of("");
  struct Case {
    std::string rel;
    std::string baseline;
    std::string refusal;  // the start of the message
  };
  const Case cases[] = {
      {huge_path, base, "invalid path: path too long: "},
      {long_name, base, "invalid path: path component too long: "},
      {with_nul, base, "invalid path: nul byte in path not allowed: "},
      {"../outside.md", base, "invalid path: parent traversal not allowed: "},
      {"/etc/x.md", base, "invalid path: absolute path not allowed: "},
      {"a.md", "h", "invalid path: a.md: the save's baseline isn't a content hash"},
      {"a.md", "", "invalid path: a.md: the save's baseline isn't a content hash"},
      {"a.md", "-1", "invalid path: a.md: the save's baseline isn't a content hash"},
      {"a.md", std::string(10 * 1024 * 1024, 'f'), "invalid path: a.md: the save's baseline isn't a content hash"},
  };
  for (const auto& c : cases) {
    Reply r = write(c.rel, "draft", c.baseline);
    ASSERT_FALSE(r.ok) << c.rel.substr(0, 40);
    EXPECT_TRUE(message(r).starts_with(c.refusal)) << message(r).substr(0, 300);
    // A message may quote the input, but not a path or baseline of 10 MiB in full.
    EXPECT_LT(r.value.dump().size(), 8u * 1024);
  }
  // A commit keeps its text in the slot even with a malformed baseline, but not under a bad path.
  for (const auto& c : cases) {
    // Picks the rows with a bad path, which have the valid baseline. The other rows are left out
    // because a commit of those would write a slot, and the check below expects none.
    if (c.baseline == base) {
      EXPECT_FALSE(commit(c.rel, "draft", base).ok) << c.rel.substr(0, 40);
    }
  }
  const fs::path slots = slot_file("a.md").parent_path();
  // Either outcome is fine: the folder of slots was never created, or it is there without a file
  // in it.
  EXPECT_TRUE(!fs::exists(slots) || fs::is_empty(slots)) << "no slot was written";

  // Leading zeros are allowed; the slot keeps the hash's canonical form.
  ASSERT_TRUE(write("a.md", "draft", std::string(10 * 1024 * 1024, '0') + "1").ok);
  // Ten MiB of zeros before a 1 still make the number 1, which is stored as 16 digits, so the slot
  // doesn't grow with the input.
  EXPECT_EQ(slot("a.md")->baseline_hash, "0000000000000001");
  note("b.md", "old");
  EXPECT_FALSE(commit("b.md", "text", std::string(10 * 1024 * 1024, 'x')).ok);
  ASSERT_TRUE(slot("b.md"));
  EXPECT_EQ(slot("b.md")->contents, "text");
  // The text is kept although the commit is refused, but the oversized baseline isn't stored at
  // its full length.
  EXPECT_LT(slot("b.md")->baseline_hash.size(), 100u);
}

TEST_F(RecoveryCommands, CommitRefusalsAndRevisionKinds) {
  note("notes/a.md", "old");
  // The text goes into the slot before the baseline is checked, so a refused commit doesn't cost
  // the user the draft.
  Reply bad = commit("notes/a.md", "text", "xyz");
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(message(bad), "invalid path: notes/a.md: the save's baseline isn't a content hash");
  ASSERT_TRUE(slot("notes/a.md")) << "the slot was written before the refusal";
  EXPECT_EQ(slot("notes/a.md")->contents, "text");

  // "save" is a kind of revision but not a cause the command accepts. The refusal comes from
  // reading the arguments and is a plain string, unlike the failures of the command itself.
  Reply unknown = commit("notes/a.md", "text", hash_of("old"), "save");
  ASSERT_FALSE(unknown.ok);
  ASSERT_TRUE(unknown.value.is_string()) << unknown.value.dump();
  EXPECT_TRUE(unknown.value.get<std::string>().starts_with("invalid args `cause` for command `commit_editor_snapshot`"))
      << unknown.value.dump();
  EXPECT_EQ(slot("notes/a.md")->contents, "text") << "refused before anything ran";

  ASSERT_TRUE(commit("notes/a.md", "v1", hash_of("old"), "mode-change").ok);
  ASSERT_TRUE(commit("notes/a.md", "v2", hash_of("v1"), "edit").ok);
  // "adopted" stands for "old", which history had not seen before the first commit. A commit
  // caused by "mode-change" keeps that name, and one caused by "edit" is recorded as "save".
  EXPECT_EQ(revision_kinds("notes/a.md"), "adopted,mode-change,save");

  Reply vault = h.invoke("commit_editor_snapshot", {{"vaultId", "a/b"}, {"relPath", "a.md"}, {"contents", "x"},
                                                    {"expectedHash", "0"}, {"cause", "edit"}});
  EXPECT_EQ(message(vault), "vault error: unknown vault: a/b");
}

TEST_F(RecoveryCommands, OrphanedDraftsAreSlotsWhoseNoteIsGone) {
  // No slot has been written yet, which gives an empty list rather than a failure.
  Reply empty = call("list_orphaned_drafts", Json::object());
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value, Json::array());

  note("a.md", "present");
  ASSERT_TRUE(write("a.md", "draft a", hash_of("")).ok);
  ASSERT_TRUE(write("b.md", "draft b", hash_of("")).ok);
  // Both notes have a slot, but a.md exists in the vault, so only b.md counts as orphaned.
  EXPECT_EQ(call("list_orphaned_drafts", Json::object()).value, Json::parse(R"([{"rel_path":"b.md","name":"b"}])"));

  fs::remove(root / "a.md");
  ASSERT_TRUE(write("Z.md", "draft Z", hash_of("")).ok);
  ASSERT_TRUE(write("notes/deep/c.md", "draft c", hash_of("")).ok);
  // The list is sorted by path in byte order, with capitals before small letters, and not by when
  // the slots were written. The name is the last component without its extension, so
  // notes/deep/c.md gives "c".
  EXPECT_EQ(call("list_orphaned_drafts", Json::object()).value,
            Json::parse(R"([{"rel_path":"Z.md","name":"Z"},{"rel_path":"a.md","name":"a"},)"
                        R"({"rel_path":"b.md","name":"b"},{"rel_path":"notes/deep/c.md","name":"c"}])"));

  EXPECT_EQ(message(h.invoke("list_orphaned_drafts", {{"vaultId", "fedcba9876543210"}})),
            "vault error: unknown vault: fedcba9876543210");
}

TEST_F(RecoveryCommands, ADraftOfANoteKnownOnlyUnderAnotherSpellingIsOrphaned) {
  note("Plan.md", "present under another spelling");
  // Plan.md exists, but the paths are compared exactly, so the draft for PLAN.md has no note of
  // its own and is listed.
  ASSERT_TRUE(write("PLAN.md", "draft", hash_of("")).ok);
  EXPECT_EQ(call("list_orphaned_drafts", Json::object()).value, Json::parse(R"([{"rel_path":"PLAN.md","name":"PLAN"}])"));
}

TEST_F(RecoveryCommands, RecoverOrphanedDraftRecreatesTheNote) {
  // Neither the note nor its folders exist; recovering the draft has to create them all.
  ASSERT_TRUE(write("gone/deeper/x.md", "saved words", hash_of("")).ok);
  Reply r = call("recover_orphaned_draft", {{"relPath", "gone/deeper/x.md"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, Json::parse(R"({"rel_path":"gone/deeper/x.md","name":"x"})"));
  EXPECT_EQ(slurp(root / "gone" / "deeper" / "x.md"), "saved words");
  EXPECT_FALSE(fs::exists(slot_file("gone/deeper/x.md")));
  // The note starts a new history with "created"; there is no earlier text on disk to adopt.
  EXPECT_EQ(revision_kinds("gone/deeper/x.md"), "created");

  Reply none = call("recover_orphaned_draft", {{"relPath", "notes/x.md"}});
  EXPECT_EQ(message(none), "invalid path: no unsaved draft is held for notes/x.md");

  // A note that has appeared at the path in the meantime is not overwritten. The command fails,
  // and both the file and the draft stay as they were.
  note("taken.md", "already here");
  ASSERT_TRUE(write("taken.md", "draft", hash_of("")).ok);
  Reply taken = call("recover_orphaned_draft", {{"relPath", "taken.md"}});
  ASSERT_FALSE(taken.ok);
  EXPECT_NE(message(taken).find("exists"), std::string::npos) << message(taken);
  EXPECT_EQ(slurp(root / "taken.md"), "already here");
  EXPECT_TRUE(slot("taken.md"));
}

TEST_F(RecoveryCommands, InAppDeletesDiscardTheSlotAndOutsideRemovalsKeepIt) {
  note("a.md", "one");
  note("b.md", "two");
  // Both notes need a live history page, or the later checks that the page is retired would pass
  // for no reason.
  observe("a.md", "one");
  observe("b.md", "two");
  ASSERT_TRUE(write("a.md", "unsaved a", hash_of("one")).ok);
  ASSERT_TRUE(write("b.md", "unsaved b", hash_of("two")).ok);

  // A delete made in the application is the user's decision about the note, so its slot goes along
  // with the page.
  Reply deleted = call("delete_file", {{"relPath", "a.md"}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_FALSE(slot("a.md"));
  EXPECT_FALSE(identity("a.md"));

  // Removed by another program, or while this one was closed: the watcher or the reconcile finds it gone.
  fs::remove(root / "b.md");
  // Called directly in place of the watcher. An observed removal retires the page too but keeps
  // the slot, which then turns up as an orphaned draft.
  history_retire_deleted_path(h.app(), id, "b.md", DeleteOrigin::Observed);
  EXPECT_FALSE(identity("b.md"));
  ASSERT_TRUE(slot("b.md"));
  EXPECT_EQ(call("list_orphaned_drafts", Json::object()).value, Json::parse(R"([{"rel_path":"b.md","name":"b"}])"));
}

TEST_F(RecoveryCommands, ARemovalFoundByARescanKeepsTheSlotAsADraft) {
  note("gone.md", "kept text");
  observe("gone.md", "kept text");
  ASSERT_TRUE(write("gone.md", "unsaved words", hash_of("kept text")).ok);
  // Lets the application see the note while it is there, so the next rescan can find it gone.
  ASSERT_TRUE(call("rescan_vault", Json::object()).ok);
  fs::remove(root / "gone.md");

  Reply rescanned = call("rescan_vault", Json::object());
  ASSERT_TRUE(rescanned.ok) << rescanned.value.dump();
  EXPECT_FALSE(identity("gone.md")) << "the page is retired";
  ASSERT_TRUE(slot("gone.md")) << "the unsaved text stays";
  EXPECT_EQ(call("list_orphaned_drafts", Json::object()).value,
            Json::parse(R"([{"rel_path":"gone.md","name":"gone"}])"));
}

TEST_F(RecoveryCommands, ARenamedNoteTakesItsHistoryAndSlotAlong) {
  note("a.md", "one");
  observe("a.md", "one");
  const auto page = identity("a.md");
  // Written after the revision was recorded, so the slot carries the identity of the page.
  ASSERT_TRUE(write("a.md", "unsaved", hash_of("one")).ok);
  Reply r = call("rename_file", {{"relPath", "a.md"}, {"newName", "b"}, {"quiesced", false}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // A rename continues the same page under the new path instead of starting another one.
  EXPECT_EQ(identity("b.md"), page);
  EXPECT_FALSE(slot("a.md"));
  ASSERT_TRUE(slot("b.md"));
  EXPECT_EQ(slot("b.md")->contents, "unsaved");
  // The slot's identity must still equal that of the page, or the draft would count as another
  // document's and never be shown.
  EXPECT_EQ(slot("b.md")->page_identity, page);
}

TEST_F(RecoveryCommands, NotesOfAMovedFolderTakeTheirSlotsAlong) {
  note("f/a.md", "one");
  note("f/sub/b.md", "two");
  // No revision was recorded for these notes, so their slots carry no page identity; the move has
  // to take them along all the same.
  ASSERT_TRUE(write("f/a.md", "unsaved a", hash_of("one")).ok);
  ASSERT_TRUE(write("f/sub/b.md", "unsaved b", hash_of("two")).ok);
  // The rename covers the whole tree, so the slot of a note in a subfolder moves as well.
  Reply r = call("rename_folder", {{"relPath", "f"}, {"newName", "g"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_FALSE(slot("f/a.md"));
  EXPECT_FALSE(slot("f/sub/b.md"));
  ASSERT_TRUE(slot("g/a.md"));
  ASSERT_TRUE(slot("g/sub/b.md"));
  EXPECT_EQ(slot("g/sub/b.md")->contents, "unsaved b");

  // Deleting the folder in the application discards the slots of the notes below it at every
  // depth, as deleting a single note does.
  Reply deleted = call("delete_folder", {{"relPath", "g"}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_FALSE(slot("g/a.md"));
  EXPECT_FALSE(slot("g/sub/b.md"));
}

}  // namespace
}  // namespace tovel::recovery
