// The vault picker's commands invoked by name: activation, listing, creating, opening and closing
// vaults, adoption of an earlier id's stores, reopening a closed vault and confirming a folder again.
// The subsystems built elsewhere are recording fakes in the vault services.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "features/files/context.hpp"
#include "features/vaults/activation.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/registry.hpp"
#include "features/vaults/services.hpp"
#include "features/vaults/welcome.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/store/witness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::testing {
namespace {

namespace fs = std::filesystem;

// Owned copies of a history capture's fields, so that a test can compare them after the command
// has returned.
struct Capture {
  std::string vault_id, rel_path, kind, contents;
};

// What the vault services were asked to do, in order.
struct Fakes {
  // Taken by note, take, the capture recorder and the sync id lookup. The fakes read arm_failure
  // and on_release without it, so a test sets those before it invokes a command.
  std::mutex mutex;
  // One line per recorded call, a verb followed by its subject, such as "arm none" or "hold sync
  // <id>". The tests compare whole lists, so both the wording and the order count.
  std::vector<std::string> calls;
  std::vector<Capture> captures;
  // What read_sync_vault_id answers for a store id. An id with no entry reads as "no sync id",
  // which is a success; an entry can also hold an error, to play an unreadable store. The
  // transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, Result<std::optional<std::string>>, std::less<>> sync_ids;
  // While set, arming the watch fails with this error and leaves no "arm" line in the calls.
  std::optional<AppError> arm_failure;
  // Checked when a store hold is released (the adoption is settled then).
  std::function<void(std::string_view id)> on_release;

  // Locks the mutex itself. The mutex is not recursive, so a fake that already holds it must write
  // to the fields directly instead of calling this.
  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Empties the record as it answers it, so an expected list covers just the calls made since the
  // previous take. Tests call it after their setup to drop the calls that the setup caused.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// Base fixture: a fresh harness per test, with the vault and note services replaced by fakes that
// write into one Fakes object. Tests drive commands by name through ok and refused, then check the
// reply, the config file, the store folders on disk and the recorded calls.
class VaultRegistryTest : public ::testing::Test {
 protected:
  // Each fake captures the shared pointer by value. The fixture's own pointer is destroyed before
  // the harness, being declared after it, so these copies keep the record alive for a call made
  // while the harness shuts down.
  void SetUp() override {
    auto& s = services();
    auto f = fakes;
    s.arm_vault_watch = [f](const std::optional<std::pair<std::string, fs::path>>& vault,
                            const fs::path&) -> Result<void> {
      // The failure comes before the note, so a refused arming looks like no call at all.
      // AWatcherThatCannotBeArmedStopsTheActivation relies on that when it expects an empty list.
      if (f->arm_failure) return std::unexpected(*f->arm_failure);
      f->note("arm " + (vault ? vault->first : std::string("none")));
      return {};
    };
    s.grant_asset_scope = [f](const fs::path& root) -> Result<void> {
      f->note("grant " + root.string());
      return {};
    };
    s.register_device_actors = [f](std::string_view id) { f->note("actors " + std::string(id)); };
    s.set_active_vault = [f](const std::optional<std::string>& id) { f->note("active " + id.value_or("none")); };
    s.read_sync_vault_id = [f](std::string_view id) -> Result<std::optional<std::string>> {
      std::lock_guard lock(f->mutex);
      auto it = f->sync_ids.find(id);
      // An unlisted id is a successful read that found nothing, which is distinct from the error
      // an entry may carry.
      if (it == f->sync_ids.end()) return std::nullopt;
      return it->second;
    };
    s.capture_drain_bookkeeping = [f](std::string_view id) { f->note("drain " + std::string(id)); };
    s.recover_recordings = [f](std::string_view id, const fs::path&) { f->note("recover " + std::string(id)); };
    s.resume_transcriptions = [f](std::string_view id, const fs::path&) { f->note("resume " + std::string(id)); };
    s.note_vault_changed = [f](std::string_view id) { f->note("round " + std::string(id)); };
    auto& n = notes();
    n.schedule_history_retention = [f](std::string_view id) { f->note("retention " + std::string(id)); };
    n.reconcile_notifications_after_change = [f](std::string_view id) { f->note("notifications " + std::string(id)); };
    n.capture_history_after_write = [f](const files::HistoryCapture& c) {
      std::lock_guard lock(f->mutex);
      f->captures.push_back({std::string(c.vault_id), std::string(c.rel_path), std::string(c.revision_kind),
                             std::string(c.contents)});
    };
    // Builds the fake for one kind of store. Taking a hold notes "hold <label> <id>", and dropping
    // the last copy of the returned pointer notes the matching "release", so the record shows how
    // long the command kept the store closed.
    auto hold = [f](std::string label) {
      return [f, label](std::string_view id) -> std::shared_ptr<void> {
        f->note("hold " + label + " " + std::string(id));
        // The pointer is null but still owns its deleter, which runs when the last copy goes away.
        // The id is copied into the deleter because the string_view may be gone by then.
        return std::shared_ptr<void>(nullptr, [f, label, id = std::string(id)](void*) {
          // Runs before the release is noted and with the mutex free, so the callback sees the
          // disk just as the hold ends and may itself use the recorder.
          if (f->on_release) f->on_release(id);
          f->note("release " + label + " " + id);
        });
      };
    };
    s.hold_history_store = hold("history");
    s.hold_sync_store = hold("sync");
  }

  Reply call(std::string_view name, Json args = Json::object()) { return h.invoke(name, std::move(args)); }
  // Invokes a command that must succeed and answers its value. The check is not fatal: after a
  // failure the test goes on with the error value, and the message shows what it was.
  Json ok(std::string_view name, Json args = Json::object()) {
    auto reply = call(name, std::move(args));
    EXPECT_TRUE(reply.ok) << name << ": " << reply.value.dump();
    return reply.value;
  }
  // Invokes a command that must fail and answers its error message, or an empty string when the
  // error has no "message" field.
  std::string refused(std::string_view name, Json args) {
    auto reply = call(name, std::move(args));
    EXPECT_FALSE(reply.ok) << name << ": " << reply.value.dump();
    return reply.value.value("message", std::string());
  }

  AppState& state() { return *h.app().states().get<AppState>(); }
  vaults::VaultServices& services() { return *h.app().states().get<vaults::VaultServices>(); }
  files::NoteServices& notes() { return *h.app().states().get<files::NoteServices>(); }
  std::optional<std::string> active() { return *h.app().states().get<vaults::ActiveVaultState>()->current(); }
  fs::path data_root() const { return h.environment().at("TOVEL_DATA"); }
  fs::path config_path() { return state().config_path(); }
  std::string config_text() { return slurp(config_path()); }
  // The id follows from the folder's path: two spellings of one folder give the same id, and a
  // renamed folder gets a new one. The adoption and reopen tests are built on this.
  std::string id_of(const fs::path& folder) { return *vaults::vault_id_for_path(folder); }
  // A vault's stores sit in a folder named by its id, directly under the data root. Building the
  // path creates nothing.
  fs::path store(std::string_view id) { return data_root() / std::string(id); }
  // Replaces "config.toml" and loads it as the watcher would.
  void put_config(std::string_view text) {
    spit(config_path(), text);
    ASSERT_TRUE(state().reload_from_disk());
  }
  fs::path folder(std::string_view name) {
    fs::create_directories(h.root() / std::string(name));
    return h.root() / std::string(name);
  }
  // Opens the folder (registers and activates it) and answers its id.
  std::string open(const fs::path& path) { return ok("open_vault", {{"path", path.string()}})["id"]; }

  // The witness row: dev, ino, recorded_ms; nothing when there is no row (or no database).
  std::optional<std::tuple<std::string, std::string, std::int64_t>> witness_row(std::string_view id) {
    // Checking for the file first and opening it read-only means that looking at the witness does
    // not create a store. Tests that expect no store folder depend on this.
    const fs::path db = store(id) / "cache.db";
    if (!fs::exists(db)) return std::nullopt;
    auto conn = sqlite::Connection::open(db, sqlite::kOpenReadOnly);
    if (!conn) return std::nullopt;
    auto stmt = conn->prepare("SELECT dev, ino, recorded_ms FROM vault_witness WHERE id = 1");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return std::tuple{*stmt->column_text_strict(0), *stmt->column_text_strict(1), stmt->column_int(2)};
  }
  // Edits the store through a connection of its own, to put a database in a state the commands
  // would not produce. The store must already exist, so a vault has to be activated first.
  void exec(std::string_view id, std::string_view sql) {
    auto conn = sqlite::Connection::open(store(id) / "cache.db", sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(sql));
  }

  Harness h;
  // Shared with every fake installed in SetUp, so it must be created before SetUp runs; the member
  // initializer sees to that.
  std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
};

std::string hex_of(std::uint64_t value) { return witness_hex(value); }

// Device and inode in the same hexadecimal text that the witness row holds, so the two compare
// directly. stat follows links, so a linked folder gives its target's identity.
std::pair<std::string, std::string> identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {hex_of(st.st_dev), hex_of(st.st_ino)};
}

// ---------------------------------------------------------------------------------------------
// The welcome note and create_vault

TEST(WelcomeNote, HasTheFixedBytes) {
  const std::string_view text = vaults::welcome_note_text();
  EXPECT_EQ(text.size(), 2843u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 41);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("# Welcome to Tovel\n\nTovel is a local-first outliner."));
  EXPECT_TRUE(text.ends_with("\nYou can delete this note whenever you like.\n"));
  EXPECT_EQ(witness_hex(fnv1a64(text)), "be80960108d9e9c1");
}

TEST_F(VaultRegistryTest, CreateVaultSeedsAnEmptyFolderRegistersAndActivatesIt) {
  const fs::path path = h.root() / "Notes";  // created by the command
  const Json reply = ok("create_vault", {{"path", path.string()}});
  // Taken after the command, when the folder exists.
  const std::string id = id_of(path);
  const Json expected = {{"id", id},           {"name", "Notes"},        {"path", path.string()},
                         {"display_path", path.string()}, {"exists", true}, {"unavailable", false},
                         {"root_on_network", false}};
  EXPECT_EQ(reply.dump(), expected.dump());  // the fields in their order
  EXPECT_EQ(slurp(path / "Welcome.md"), vaults::welcome_note_text());
  // The welcome note goes through history like any other new note: one capture, of kind "created",
  // with the same bytes as the file on disk.
  ASSERT_EQ(fakes->captures.size(), 1u);
  EXPECT_EQ(fakes->captures[0].vault_id, id);
  EXPECT_EQ(fakes->captures[0].rel_path, "Welcome.md");
  EXPECT_EQ(fakes->captures[0].kind, "created");
  EXPECT_EQ(fakes->captures[0].contents, vaults::welcome_note_text());
  // "retention" appears twice. The first entry comes from writing the welcome note, before
  // activation starts; the second is a step of the activation itself, whose own list begins at
  // "arm".
  EXPECT_EQ(fakes->take(), (std::vector<std::string>{"retention " + id, "arm " + id, "grant " + path.string(),
                                                     "actors " + id, "active " + id, "retention " + id,
                                                     "notifications " + id, "drain " + id, "recover " + id,
                                                     "resume " + id}));
  EXPECT_EQ(active(), id);
  auto registered = state().registered_vaults();
  ASSERT_TRUE(registered);
  EXPECT_EQ(*registered, (std::vector<Vault>{{id, "Notes", path.string()}}));
  // Activating a newly created vault also records its folder's identity, which later opens and
  // activations are checked against.
  EXPECT_TRUE(witness_row(id).has_value());
}

// A single existing note is enough for the folder to count as in use: it is registered and
// activated as usual, but nothing is written into it and no capture is made.
TEST_F(VaultRegistryTest, CreateVaultOnAFolderWithANoteWritesNoWelcome) {
  const fs::path path = folder("Existing");
  spit(path / "ideas.md", "# Ideas\n");
  const Json reply = ok("create_vault", {{"path", path.string()}});
  EXPECT_EQ(reply["id"], id_of(path));
  EXPECT_FALSE(fs::exists(path / "Welcome.md"));
  EXPECT_TRUE(fakes->captures.empty());
  EXPECT_EQ(active(), id_of(path));
}

TEST_F(VaultRegistryTest, CreateVaultNeverReplacesAnEntryNamedWelcome) {
  // A link named "Welcome.md" (not a note for the listing) is left alone, and so is what it points to.
  const fs::path path = folder("Linked");
  spit(h.root() / "outside.txt", "keep");
  fs::create_symlink(h.root() / "outside.txt", path / "Welcome.md");
  // The link does not make the command fail. The vault is still registered and activated, just
  // without a welcome note.
  ok("create_vault", {{"path", path.string()}});
  EXPECT_TRUE(fs::is_symlink(path / "Welcome.md"));
  EXPECT_EQ(slurp(h.root() / "outside.txt"), "keep");
  EXPECT_TRUE(fakes->captures.empty());
  EXPECT_EQ(active(), id_of(path));
}

TEST_F(VaultRegistryTest, CreateVaultRefusesBadArgumentsAndCreatesNothing) {
  const std::string before = config_text();
  const fs::path path = h.root() / "Never";
  // Bad argument sets: both path and name, neither of them, and two names that would lead out of
  // the default folder ("a/b" is two levels, ".." is the parent).
  struct Case {
    Json args;
    std::string message;
  } cases[] = {
      {{{"path", path.string()}, {"name", "Never"}}, "invalid path: create vault requires exactly one of path or name"},
      {Json::object(), "invalid path: create vault requires exactly one of path or name"},
      {{{"name", "a/b"}}, "invalid path: vault name must be a single folder name"},
      {{{"name", ".."}}, "invalid path: vault name must be a single folder name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused("create_vault", c.args), c.message) << c.args.dump();
  }
  // Covers the case that passed both a path and a name: the path must not have been created before
  // the arguments were checked.
  EXPECT_FALSE(fs::exists(path));
  // The default location for vaults created by name. The refused names must not bring even this
  // parent folder into being.
  EXPECT_FALSE(fs::exists(h.root() / "home" / "Tovel"));
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(active(), std::nullopt);
}

TEST_F(VaultRegistryTest, CreateVaultRefusesAFolderItsWitnessDoesNotConfirm) {
  const fs::path path = folder("Notes");
  const std::string id = open(path);
  // Closing drops the registry entry but keeps the store and its witness, and it is this witness
  // that the next two commands are judged by.
  ok("close_vault", {{"id", id}});
  fs::rename(path, h.root() / "Away");  // kept, so that no new folder can take its inode number
  // First refusal: nothing is at the path. create_vault makes missing folders for new vaults, but
  // here the path belongs to a recorded vault, so the folder must stay missing.
  EXPECT_EQ(refused("create_vault", {{"path", path.string()}}),
            "vault error: this vault's folder isn't available, so nothing was written: " + path.string());
  EXPECT_FALSE(fs::exists(path));
  fs::create_directories(path);  // another folder at the vault's path
  // Second refusal: a folder is there, but its inode differs from the recorded one. The message
  // changes from "isn't available" to "isn't the vault", and the registry stays empty.
  EXPECT_EQ(refused("open_vault", {{"path", path.string()}}),
            "vault error: this folder isn't the vault Tovel recorded, so nothing was written. Reconnect the drive, "
            "then confirm the vault again: " +
                path.string());
  EXPECT_FALSE(fs::exists(path / "Welcome.md"));
  EXPECT_TRUE(state().registered_vaults()->empty());
}

// With a name instead of a path, the vault goes to Tovel/<name> under the harness's home folder,
// and the missing parents are created on the way.
TEST_F(VaultRegistryTest, CreateVaultByNameUsesTheDefaultLocation) {
  const Json reply = ok("create_vault", {{"name", "Work"}});
  const fs::path expected = h.root() / "home" / "Tovel" / "Work";
  EXPECT_EQ(reply["path"], expected.string());
  EXPECT_EQ(slurp(expected / "Welcome.md"), vaults::welcome_note_text());
}

// ---------------------------------------------------------------------------------------------
// open_vault, activate_vault, list_vaults

TEST_F(VaultRegistryTest, OpeningTheSameFolderTwiceKeepsOneEntry) {
  const fs::path path = folder("Notes");
  const std::string first = open(path);
  // Another spelling of the same folder. It must resolve to the same path before the id is
  // computed, or the registry would gain a second entry.
  const std::string second = open(h.root() / "Notes" / ".");
  EXPECT_EQ(first, second);
  EXPECT_EQ(state().registered_vaults()->size(), 1u);
  EXPECT_FALSE(fs::exists(path / "Welcome.md"));  // opening seeds nothing
  // A missing path and a path to a plain file are refused with different messages, and neither one
  // leaves an entry behind.
  EXPECT_EQ(refused("open_vault", {{"path", (h.root() / "missing").string()}}),
            "invalid path: not found: " + (h.root() / "missing").string());
  spit(h.root() / "file.md", "x");
  EXPECT_EQ(refused("open_vault", {{"path", (h.root() / "file.md").string()}}),
            "vault error: not a directory: " + (h.root() / "file.md").string());
  EXPECT_EQ(state().registered_vaults()->size(), 1u);
}

TEST_F(VaultRegistryTest, ActivatingAnUnknownIdFailsAndKeepsTheActiveVault) {
  const std::string id = open(folder("Notes"));
  // Drops the calls made by opening, so the empty list below speaks of the failed activation
  // alone.
  fakes->take();
  EXPECT_EQ(refused("activate_vault", {{"id", "0123456789abcdef"}}), "vault error: unknown vault: 0123456789abcdef");
  EXPECT_EQ(active(), id);
  EXPECT_TRUE(fakes->take().empty());
}

// Fixes the order of the activation steps as seen by the services. Turning the voice module off
// removes the last step, "resume", and nothing else: "recover" still runs.
TEST_F(VaultRegistryTest, ActivationRunsItsStepsInOrderAndTheVoiceSwitchGatesTranscription) {
  const fs::path path = folder("Notes");
  const std::string id = open(path);
  for (bool voice : {true, false}) {
    ASSERT_TRUE(state().write_config([&](toml::Document& doc) -> Result<void> {
      (void)doc.set({"modules", "voice"}, toml::Value(voice));
      return {};
    }));
    fakes->take();
    // activate_vault answers null on success, unlike open_vault, which answers the vault.
    EXPECT_TRUE(ok("activate_vault", {{"id", id}}).is_null());
    std::vector<std::string> expected{"arm " + id,           "grant " + path.string(), "actors " + id,
                                      "active " + id,        "retention " + id,        "notifications " + id,
                                      "drain " + id,         "recover " + id};
    if (voice) expected.push_back("resume " + id);
    EXPECT_EQ(fakes->take(), expected) << "voice " << voice;
  }
}

TEST_F(VaultRegistryTest, ActivationSweepsStaleTemporaryFilesOfTheVaultsFolders) {
  const fs::path path = folder("Swept");
  const std::string id = open(path);
  fs::create_directories(path / "projects" / "2026");
  // Five minutes beyond the age limit, so the time the test itself takes cannot tip a file to the
  // other side.
  const auto old = fs::file_time_type::clock::now() - kStaleTempFileAge - std::chrono::minutes(5);
  // Pairs of a file and whether it should be removed. The two temporary names sit at the root and
  // two folders deep, to show that the sweep descends; plan.md is just as old but lacks the
  // temporary prefix.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {path / ".tovel-write-R00t00", true},
      {path / "projects" / "2026" / ".tovel-write-deep00", true},
      {path / "projects" / "plan.md", false},
  };
  for (const auto& [file, swept] : cases) {
    spit(file, "partial");
    // Set after the write, because writing moves the modification time to now.
    fs::last_write_time(file, old);
  }
  // Has the temporary prefix but a current time, so age has to be checked as well as name.
  spit(path / ".tovel-write-fresh0", "a writer may still be at it");
  LogCapture logs;
  ok("activate_vault", {{"id", id}});
  for (const auto& [file, swept] : cases) EXPECT_EQ(fs::exists(file), !swept) << file;
  EXPECT_TRUE(fs::exists(path / ".tovel-write-fresh0"));
  EXPECT_EQ(logs.count("removed a leftover temporary file"), 2u);
}

TEST_F(VaultRegistryTest, AFolderWhosePathIsNotUtf8IsRefusedAndNothingIsStored) {
  const fs::path parent = folder("Parent");
  const fs::path odd = parent / "caf\xe9";  // Latin-1, not UTF-8
  const std::string before = config_text();
  if (!fs::create_directory(odd)) GTEST_SKIP() << "this filesystem refuses names that are not UTF-8";
  // The link's own name is plain ASCII. The refusal therefore has to come from the resolved path,
  // and the message shows that path with the bad byte replaced by U+FFFD.
  fs::create_directory_symlink(odd, h.root() / "plain");
  // The second path is a folder inside the odd one: an unreadable name anywhere along the path is
  // enough to refuse.
  for (const fs::path& given : {h.root() / "plain", h.root() / "plain" / "inside"}) {
    fs::create_directories(odd / "inside");
    const std::string message = refused("open_vault", {{"path", given.string()}});
    EXPECT_EQ(message, "vault error: the folder's path is not valid UTF-8 and cannot be registered: " +
                           (parent / "caf\ufffd").string() + (given.filename() == "inside" ? "/inside" : ""))
        << message;
  }
  EXPECT_EQ(config_text(), before) << "nothing registered";
}

TEST_F(VaultRegistryTest, DeactivationClearsTheSchedulerAndTheSlotEvenWithNoActiveVault) {
  // Runs with an empty slot and with a filled one. Both end empty with the same two calls, so
  // deactivation is not skipped when nothing was active.
  for (std::optional<std::string> before : {std::optional<std::string>(), std::optional<std::string>("x")}) {
    std::optional<std::string> slot = before;
    // Called directly with a null vault instead of through a command, so the slot can be a local
    // variable that holds an invented id.
    ASSERT_TRUE(vaults::activate_vault_stores(h.app(), slot, nullptr));
    EXPECT_EQ(slot, std::nullopt);
    EXPECT_EQ(fakes->take(), (std::vector<std::string>{"arm none", "active none"}));
  }
}

TEST_F(VaultRegistryTest, ARelativeRegistryPathIsTakenFromTheConfigurationFolder) {
  const fs::path path = config_path().parent_path() / "rel" / "Notes";
  fs::create_directories(path);
  // The id is written by hand and does not come from the path, so this also shows that activation
  // uses the id the registry gives.
  put_config("[[vaults]]\nid = \"0123456789abcdef\"\nname = \"Notes\"\npath = \"rel/Notes\"\n");
  ok("activate_vault", {{"id", "0123456789abcdef"}});
  const auto calls = fakes->take();
  ASSERT_GE(calls.size(), 2u);
  // The second call is the grant, after the arming. Its argument is the absolute path, so
  // "rel/Notes" was joined to the folder of the config file.
  EXPECT_EQ(calls[1], "grant " + path.string());
  EXPECT_TRUE(witness_row("0123456789abcdef").has_value());
}

TEST_F(VaultRegistryTest, AWatcherThatCannotBeArmedStopsTheActivation) {
  const std::string first = open(folder("First"));
  const fs::path second_path = folder("Second");
  // Registers without activating, so the second vault has no store or witness yet when its
  // activation fails.
  ASSERT_TRUE(vaults::register_vault_folder(state(), second_path, std::nullopt));
  const std::string second = id_of(second_path);
  fakes->take();
  fakes->arm_failure = AppError::io(IoError::with_message(IoErrorKind::NotFound, "filesystem watch setup failed"));
  EXPECT_EQ(refused("activate_vault", {{"id", second}}), "io error: filesystem watch setup failed");
  // Arming comes first, so its failure leaves the earlier vault active, runs no later step and
  // records no witness for the second one.
  EXPECT_EQ(active(), first);
  EXPECT_TRUE(fakes->take().empty());
  EXPECT_FALSE(witness_row(second).has_value());
}

TEST_F(VaultRegistryTest, ARefusedAssetGrantIsLoggedAndTheActivationGoesOn) {
  const fs::path path = folder("Notes");
  ASSERT_TRUE(vaults::register_vault_folder(state(), path, std::nullopt));
  // Replaces the recording fake for this test. A refused grant is a warning and not an error, in
  // contrast to a refused arming, which stops the activation.
  services().grant_asset_scope = [](const fs::path&) -> Result<void> {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "scope refused")));
  };
  LogCapture logs;
  ok("activate_vault", {{"id", id_of(path)}});
  const auto warned = logs.matching("failed to grant asset protocol scope for vault root");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("scope refused"), std::string::npos) << warned[0];
  EXPECT_EQ(active(), id_of(path));
}

TEST_F(VaultRegistryTest, TheWitnessIsWrittenThenRefreshedAndAReplacedFolderKeepsIt) {
  const fs::path path = folder("Notes");
  const std::string id = open(path);
  auto row = witness_row(id);
  ASSERT_TRUE(row);
  const auto [dev, ino] = identity_of(path);
  EXPECT_EQ(std::get<0>(*row), dev);
  EXPECT_EQ(std::get<1>(*row), ino);

  // Puts the time back to 1 so that a refresh shows up as a larger value, with no need to wait for
  // the clock to move.
  exec(id, "UPDATE vault_witness SET recorded_ms = 1 WHERE id = 1");
  ok("activate_vault", {{"id", id}});
  row = witness_row(id);
  ASSERT_TRUE(row);
  EXPECT_GT(std::get<2>(*row), 1);

  // Another folder takes the vault's place.
  fs::rename(path, h.root() / "Old");
  fs::create_directories(path);
  exec(id, "UPDATE vault_witness SET recorded_ms = 1 WHERE id = 1");
  {
    LogCapture logs;
    ok("activate_vault", {{"id", id}});
    const auto warned = logs.matching("activated a vault whose presence witness does not confirm");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("Mismatched"), std::string::npos) << warned[0];
  }
  EXPECT_EQ(active(), id);
  // The old identity and the time of 1 are both still there, so a mismatched folder neither
  // replaces nor refreshes the witness. Had activation written here, the new folder would have
  // been accepted without the user's word.
  EXPECT_EQ(witness_row(id), (std::tuple<std::string, std::string, std::int64_t>{dev, ino, 1}));

  // The listing shows it unavailable until the user confirms the folder.
  EXPECT_EQ(ok("list_vaults")[0]["unavailable"], true);
  // Confirming is what replaces the witness: the row now holds the new folder's device and inode
  // and a fresh time, and the listing shows the vault as available again.
  const Json confirmed = ok("reconfirm_vault", {{"id", id}});
  EXPECT_EQ(confirmed["id"], id);
  EXPECT_EQ(confirmed["unavailable"], false);
  const auto [new_dev, new_ino] = identity_of(path);
  row = witness_row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<0>(*row), new_dev);
  EXPECT_EQ(std::get<1>(*row), new_ino);
  EXPECT_GT(std::get<2>(*row), 1);
  EXPECT_EQ(ok("list_vaults")[0]["unavailable"], false);
}

TEST_F(VaultRegistryTest, AVaultWhoseFolderIsGoneStillActivatesAndListsUnavailable) {
  const fs::path path = folder("Notes");
  // Registered but never activated, so there is no witness when the folder disappears. The logged
  // verdict is therefore "Absent", where the replaced folder above gave "Mismatched".
  ASSERT_TRUE(vaults::register_vault_folder(state(), path, std::nullopt));
  const std::string id = id_of(path);
  fs::remove(path);
  LogCapture logs;
  ok("activate_vault", {{"id", id}});
  const auto warned = logs.matching("activated a vault whose presence witness does not confirm");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("Absent"), std::string::npos) << warned[0];
  EXPECT_EQ(active(), id);
  EXPECT_FALSE(witness_row(id).has_value());
  const Json listed = ok("list_vaults");
  ASSERT_EQ(listed.size(), 1u);
  // The two flags are separate: a replaced folder is unavailable though something exists at its
  // path, while here both report the loss.
  EXPECT_EQ(listed[0]["exists"], false);
  EXPECT_EQ(listed[0]["unavailable"], true);
  // Nothing can be confirmed, and nothing is written.
  EXPECT_EQ(refused("reconfirm_vault", {{"id", id}}),
            "vault error: this vault's folder isn't available, so it can't be confirmed again: " + path.string());
  EXPECT_FALSE(fs::exists(store(id)));  // neither the listing nor the refusal made a store
  EXPECT_EQ(refused("reconfirm_vault", {{"id", "0000000000000000"}}), "vault error: unknown vault: 0000000000000000");
}

TEST_F(VaultRegistryTest, AWitnessThatCannotBeWrittenWarnsOnceThenCountsAttempts) {
  const std::string id = open(folder("Notes"));
  // With the row gone, the next activation has to insert one, and the trigger created next makes
  // that insert fail.
  exec(id, "DELETE FROM vault_witness");
  exec(id, "CREATE TRIGGER refuse BEFORE INSERT ON vault_witness BEGIN SELECT RAISE(ABORT, 'refused'); END");
  LogCapture logs;
  for (int i = 0; i < 3; ++i) ok("activate_vault", {{"id", id}});
  // Three activations give one warning and then two debug lines, with attempts=2 and attempts=3.
  // The count is kept per vault id in WitnessLatch, and the activation itself succeeds each time.
  EXPECT_EQ(logs.count("could not record the vault presence witness; latched for the next activation to retry"), 1u);
  const auto debug = logs.matching("the vault presence witness still cannot be recorded");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_NE(debug[0].find("attempts=2"), std::string::npos) << debug[0];
  EXPECT_NE(debug[1].find("attempts=3"), std::string::npos) << debug[1];
  EXPECT_EQ(h.app().states().get<WitnessLatch>()->attempts(id), 3u);
  EXPECT_EQ(active(), id);
}

// ---------------------------------------------------------------------------------------------
// close_vault

TEST_F(VaultRegistryTest, CloseVaultRecordsWhatTheRegistryHeld) {
  const std::string head = "# my vaults\nversion = 1\n\n";
  // One config file and the outcome expected of closing `id` in it. `closed` and `closed_ids` are
  // compared for the cases where the file changes.
  struct Case {
    std::string name;
    std::string config;  // after `head`
    std::string id;
    std::optional<std::string> error;
    std::vector<vaults::ClosedVault> closed;
    std::vector<std::string> closed_ids;
    // Set when the file must stay byte for byte the same, whether the command succeeds with
    // nothing to do or fails.
    bool unchanged = false;
  };
  const std::string hex = "00112233aabbccdd";
  // An id of 16 hex digits goes into closed_vaults alone, while one such as "my-vault" is also
  // listed in closed_vault_ids. Closing again replaces what was held: the record for "/old"
  // becomes "/h", and an id already listed is not added twice.
  std::vector<Case> cases = {
      {"other form", "# kept comment\n[[vaults]]\nid = \"my-vault\"\nname = \"M\"\npath = \"/m\"\n", "my-vault",
       std::nullopt, {{"my-vault", "/m"}}, {"my-vault"}},
      {"other form, id already held",
       "closed_vault_ids = [\"my-vault\"]\n\n[[vaults]]\nid = \"my-vault\"\nname = \"M\"\npath = \"/m\"\n", "my-vault",
       std::nullopt, {{"my-vault", "/m"}}, {"my-vault"}},
      {"vault id form", "[[vaults]]\nid = \"" + hex + "\"\nname = \"H\"\npath = \"/h\"\n", hex, std::nullopt,
       {{hex, "/h"}}, {}},
      {"earlier record replaced",
       "[[closed_vaults]]\nid = \"" + hex + "\"\npath = \"/old\"\n\n[[vaults]]\nid = \"" + hex +
           "\"\nname = \"H\"\npath = \"/h\"\n",
       hex, std::nullopt, {{hex, "/h"}}, {}},
      {"not registered", "[[vaults]]\nid = \"" + hex + "\"\nname = \"H\"\npath = \"/h\"\n", "ffffffffffffffff",
       std::nullopt, {}, {}, true},
      {"no vaults", "", hex, std::nullopt, {}, {}, true},
      {"vaults not tables", "vaults = 5\n", hex, "config error: `vaults` is not an array of tables", {}, {},
       true},
  };
  for (const auto& c : cases) {
    put_config(head + c.config);
    const std::string before = config_text();
    // Uses call and not ok, since one case expects an error. Closing an id that is not registered
    // succeeds and does nothing.
    auto reply = call("close_vault", {{"id", c.id}});
    if (c.error) {
      EXPECT_FALSE(reply.ok) << c.name;
      EXPECT_EQ(reply.value.value("message", ""), *c.error) << c.name;
    } else {
      EXPECT_TRUE(reply.ok) << c.name << ": " << reply.value.dump();
    }
    if (c.unchanged) {
      EXPECT_EQ(config_text(), before) << c.name;
      continue;
    }
    // Comments survive the edit.
    EXPECT_TRUE(config_text().starts_with("# my vaults\nversion = 1\n")) << c.name << "\n" << config_text();
    EXPECT_EQ(config_text().find("# kept comment") != std::string::npos,
              c.config.find("# kept comment") != std::string::npos)
        << c.name;
    // A registry table has the name right after the id, whereas a closed record has the path
    // there. The search therefore finds a leftover registry entry but not the new closed record
    // with the same id.
    EXPECT_EQ(config_text().find("id = \"" + c.id + "\"\nname"), std::string::npos) << c.name;
    EXPECT_EQ(*vaults::read_closed_vaults(state()), c.closed) << c.name;
    EXPECT_EQ(*vaults::read_closed_vault_ids(state()), c.closed_ids) << c.name;
  }
}

TEST_F(VaultRegistryTest, ClosingTheActiveVaultDeactivatesItAndClosingAnotherDoesNot) {
  const fs::path first_path = folder("First");
  const std::string first = open(first_path);
  // Opening the second vault makes it the active one, so closing the first below touches the
  // config file and calls no service.
  const std::string second = open(folder("Second"));
  fakes->take();
  EXPECT_TRUE(ok("close_vault", {{"id", first}}).is_null());
  EXPECT_EQ(active(), second);
  EXPECT_TRUE(fakes->take().empty());
  ok("close_vault", {{"id", second}});
  EXPECT_EQ(active(), std::nullopt);
  // Closing the active vault deactivates it, with the same two calls as a direct deactivation.
  EXPECT_EQ(fakes->take(), (std::vector<std::string>{"arm none", "active none"}));
  EXPECT_TRUE(state().registered_vaults()->empty());
  EXPECT_EQ(vaults::read_closed_vaults(state())->size(), 2u);
  EXPECT_TRUE(fs::is_directory(store(first)));  // the stores stay for a reopen
  // Registering it again drops its closed record.
  open(first_path);
  // Of the two closed records just the second vault's is left, since opening the first folder
  // again took its record away.
  EXPECT_EQ(*vaults::read_closed_vaults(state()), (std::vector<vaults::ClosedVault>{{second, (h.root() / "Second").string()}}));
}

// ---------------------------------------------------------------------------------------------
// Adoption of an earlier id's stores

class AdoptionTest : public VaultRegistryTest {
 protected:
  // A vault folder renamed while the program was closed; its old id still holds a history store.
  void SetUp() override {
    VaultRegistryTest::SetUp();
    old_path = folder("Notes");
    // Opening records the folder's device and inode under the old id. A rename keeps both, and
    // that is how the folder can be recognised at its new path.
    old_id = open(old_path);
    spit(store(old_id) / "history.db", "history");
    new_path = h.root() / "Renamed";
    fs::rename(old_path, new_path);
    new_id = id_of(new_path);
    fakes->take();
  }
  // Leaving "adopt" out is a third answer besides true and false: it makes open_vault ask by
  // refusing, where false opens the folder as a new vault without asking.
  Json open_args(std::optional<bool> adopt) {
    Json args{{"path", new_path.string()}};
    if (adopt) args["adopt"] = *adopt;
    return args;
  }

  fs::path old_path, new_path;
  std::string old_id, new_id;
};

TEST_F(AdoptionTest, OpeningTheRenamedFolderOffersItsStoresThenMovesThem) {
  // Without an answer the command fails with the question as its message, and neither the stores
  // nor the active vault have changed.
  EXPECT_EQ(refused("open_vault", open_args(std::nullopt)),
            "this folder is the vault “Notes”, which Tovel last saw at " + old_path.string() +
                ": Tovel still holds its history and sync state. Keep them, or open " + new_path.string() +
                " as a new vault, which starts an empty history and leaves the old one where it is?");
  EXPECT_TRUE(fs::exists(store(old_id) / "history.db"));
  EXPECT_EQ(active(), old_id);

  // The stores stay closed until the adoption is settled.
  std::vector<bool> settled_at_release;
  fakes->on_release = [&](std::string_view) {
    // True when the history store is at its new place and the old folder is gone, which is the
    // state a released store may be opened in.
    settled_at_release.push_back(fs::exists(store(new_id) / "history.db") && !fs::exists(store(old_id)));
  };
  const Json reply = ok("open_vault", open_args(true));
  EXPECT_EQ(reply["id"], new_id);
  EXPECT_EQ(reply["name"], "Renamed");
  EXPECT_EQ(slurp(store(new_id) / "history.db"), "history");
  EXPECT_FALSE(fs::exists(store(old_id)));
  // The old id is gone from the whole file, so adoption does not leave it behind as a closed vault
  // either.
  EXPECT_EQ(config_text().find(old_id), std::string::npos);
  EXPECT_EQ(*state().registered_vaults(), (std::vector<Vault>{{new_id, "Renamed", new_path.string()}}));
  EXPECT_EQ(active(), new_id);
  // Four holds were taken, history and sync for the old and the new id, and each was released
  // after the move was complete.
  EXPECT_EQ(settled_at_release, std::vector<bool>(4, true));
  const auto calls = fakes->take();
  // The old vault is deactivated before any hold is taken, and the holds cover the old id before
  // the new one. What follows these six calls is left open here.
  const std::vector<std::string> first{"arm none", "active none", "hold history " + old_id, "hold sync " + old_id,
                                       "hold history " + new_id, "hold sync " + new_id};
  ASSERT_GE(calls.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6), first);
}

TEST_F(AdoptionTest, DecliningOpensTheFolderWithEmptyStores) {
  const Json reply = ok("open_vault", open_args(false));
  EXPECT_EQ(reply["id"], new_id);
  EXPECT_EQ(slurp(store(old_id) / "history.db"), "history");
  EXPECT_FALSE(fs::exists(store(new_id) / "history.db"));
  EXPECT_EQ(active(), new_id);
}

TEST_F(AdoptionTest, NoAdoptionIsOfferedWhenTheClaimIsNotSingle) {
  // Two earlier store folders name the folder.
  fs::create_directories(store("ffffffffffffffff"));
  // Copying the database copies the witness row, so two store folders now claim the same device
  // and inode. With no single owner the folder opens as a new vault, without a question, and the
  // old stores stay put.
  fs::copy_file(store(old_id) / "cache.db", store("ffffffffffffffff") / "cache.db");
  EXPECT_EQ(ok("open_vault", open_args(std::nullopt))["id"], new_id);
  EXPECT_TRUE(fs::exists(store(old_id) / "history.db"));
}

TEST_F(AdoptionTest, NoAdoptionIsOfferedWhileTheEarlierVaultLivesAtItsFolder) {
  // A folder at the old path again means the earlier vault still has a home, so its stores are not
  // offered to another folder and both vaults end up registered.
  fs::create_directories(old_path);
  EXPECT_EQ(ok("open_vault", open_args(std::nullopt))["id"], new_id);
  EXPECT_TRUE(fs::exists(store(old_id) / "history.db"));
  EXPECT_EQ(state().registered_vaults()->size(), 2u);
}

TEST_F(AdoptionTest, AskingForAnAdoptionThatIsNotThereChangesNothing) {
  // Simulates stores that vanished between the question and the answer. Asking for adoption then
  // fails instead of opening an empty vault, and the registry and active vault stay as they were.
  fs::remove_all(store(old_id));
  const std::string before = config_text();
  EXPECT_EQ(refused("open_vault", open_args(true)),
            "vault error: Tovel no longer has history or sync state for this folder. Open it again: " +
                new_path.string());
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(active(), old_id);
}

TEST_F(AdoptionTest, AFailedRegistrationPutsTheStoresBack) {
  int writes = 0;
  // Lets the first config write through, fails the second as a full disk would, and lets later
  // ones through again, so the failure falls after the old entry was taken out and before the new
  // one is in.
  state().set_writer_for_tests([&](const fs::path& path, std::string_view text) -> Result<void> {
    if (++writes == 2) return std::unexpected(AppError::io(IoError::from_errno(ENOSPC)));
    return write_file_atomically(path, text, false);
  });
  auto reply = call("open_vault", open_args(true));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(writes, 3);  // retired, refused, put back
  // Both halves are undone: the stores are back under the old id, and the registry holds the old
  // entry with its former name and path.
  EXPECT_EQ(slurp(store(old_id) / "history.db"), "history");
  EXPECT_FALSE(fs::exists(store(new_id)));
  EXPECT_EQ(*state().registered_vaults(), (std::vector<Vault>{{old_id, "Notes", old_path.string()}}));
}

// ---------------------------------------------------------------------------------------------
// reopen_vault

class ReopenTest : public VaultRegistryTest {
 protected:
  void SetUp() override {
    VaultRegistryTest::SetUp();
    path = folder("Notes");
    id = open(path);
    // Opened second so that it becomes the active vault; closing the first then leaves an active
    // vault whose place a reopen must not take.
    other = open(folder("Other"));
    ok("close_vault", {{"id", id}});
    // The sync id that the closed vault's store reports. reopen_vault compares it with the
    // caller's vaultHex to tell whether the list the user chose from still holds true.
    fakes->sync_ids.emplace(id, std::optional<std::string>(sync_hex));
    fakes->take();
  }

  fs::path path;
  std::string id, other;
  const std::string sync_hex = "00112233445566778899aabbccddeeff";
};

TEST_F(ReopenTest, AStaleListRefusesAndChangesNothing) {
  // An entry holding an error instead of an id, for the "Unreadable" case.
  fakes->sync_ids.emplace("badbadbadbadbad0", Result<std::optional<std::string>>(std::unexpected(AppError::io(
                                                  IoError::with_message(IoErrorKind::Other, "unreadable")))));
  const std::string before = config_text();
  // Each case uses the closed vault's correct folder, so the refusal stems from the store id or
  // the hex. `other` has no sync id entry either, yet it answers "AlreadyOpen" and not "Gone", so
  // being registered is decided first.
  struct Case {
    std::string store_id, hex, reason;
  } cases[] = {
      {other, sync_hex, "AlreadyOpen"},
      {"0123456789abcdef", sync_hex, "Gone"},
      {"badbadbadbadbad0", sync_hex, "Unreadable"},
      {id, "ffeeddccbbaa99887766554433221100", "OtherVault"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused("reopen_vault", {{"storeId", c.store_id}, {"vaultHex", c.hex}, {"path", path.string()}}),
              "vault error: this vault has changed on this device since the list was shown, so nothing was opened. "
              "Check the list again (" +
                  c.reason + ")");
  }
  // Now the store id and hex are right but the folder is not the closed vault's, which gives a
  // message of its own that tells the user to choose another folder.
  const fs::path elsewhere = folder("Elsewhere");
  EXPECT_EQ(refused("reopen_vault", {{"storeId", id}, {"vaultHex", sync_hex}, {"path", elsewhere.string()}}),
            "vault error: this folder isn't the vault that was closed on this device, so Tovel didn't open it. "
            "Choose that vault's folder, or recover a fresh copy: " +
                elsewhere.string());
  EXPECT_EQ(config_text(), before);
  EXPECT_TRUE(fakes->take().empty());
}

TEST_F(ReopenTest, TheClosedVaultsOwnFolderIsRegisteredWithoutActivation) {
  const Json reply = ok("reopen_vault", {{"storeId", id}, {"vaultHex", sync_hex}, {"path", path.string()}});
  EXPECT_EQ(reply["id"], id);
  EXPECT_EQ(reply["unavailable"], false);
  EXPECT_TRUE(vaults::read_closed_vaults(state())->empty());
  EXPECT_EQ(state().registered_vaults()->size(), 2u);
  EXPECT_EQ(active(), other);
  EXPECT_TRUE(fs::exists(store(id) / "cache.db"));
  // The one service call is the note that the vault changed. No watch is armed and no grant is
  // made, so the vault is registered again while the other stays active.
  EXPECT_EQ(fakes->take(), std::vector<std::string>{"round " + id});
}

// The closed folder was renamed, so its id changed while its device and inode did not. Reopening
// moves the stores to the new id without the adopt question that open_vault would ask.
TEST_F(ReopenTest, AClosedVaultMovedElsewhereTakesItsStoresAlong) {
  const fs::path moved = h.root() / "Moved";
  fs::rename(path, moved);
  const std::string moved_id = id_of(moved);
  // storeId is the id the vault was closed under, while path is where the folder is now; the reply
  // carries the id that belongs to the new path.
  const Json reply = ok("reopen_vault", {{"storeId", id}, {"vaultHex", sync_hex}, {"path", moved.string()}});
  EXPECT_EQ(reply["id"], moved_id);
  EXPECT_FALSE(fs::exists(store(id)));
  EXPECT_TRUE(fs::exists(store(moved_id) / "cache.db"));
  EXPECT_EQ(config_text().find(id), std::string::npos);
  EXPECT_EQ(active(), other);
}

}  // namespace
}  // namespace tovel::testing
