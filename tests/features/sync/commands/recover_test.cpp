// Recovering a vault from the relay through the command and the harness's sync thread, on a device
// whose vault "notes" is synced: the vault id read from text, each refusal made before anything on
// disk changes, a copy held only by a closed vault's store recovered fresh, and the free name
// proposed for a recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/recovery/destination.hpp"
#include "features/sync/scheduler/recovery_rows.hpp"
#include "support/file_bytes.hpp"
#include "synced_vault_device.hpp"

namespace tovel::sync {
namespace {

using namespace test;
namespace fs = std::filesystem;

// A well-formed id that the test relay holds no vault for, so a recovery of it gets past the id
// check and is refused by what the relay knows. It is also the id behind the proposed name "Vault
// 01234567", which takes its first eight digits.
constexpr std::string_view kHex = "0123456789abcdef0123456789abcdef";

TEST(ParseVaultHexId, ThirtyTwoDigitsOfEitherCaseTrimmed) {
  VaultId expected{};
  // Gives the bytes 01 23 45 67 89 ab cd ef twice over: for i = 5 it is 5 * 0x22 + 1 = 0xab. All
  // sixteen hex digits occur, so the upper-case copy really differs from the lower-case one.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>((i % 8) * 0x22 + 0x01);
  const std::string hex = sync_protocol::encode_hex16(expected);
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string text;
    std::optional<std::string> refused_as;  // the trimmed text the refusal quotes
  };
  // Besides the three accepted spellings, the table has 31 digits, 33 digits, a 32-character text
  // with a "g", a 32-character text with a space in the middle, and the empty text. The last two
  // wrong texts before the empty one have the right length, so a check of length alone would let
  // them through.
  const std::vector<Case> cases = {
      {hex, std::nullopt},
      {" \t" + hex + "\n ", std::nullopt},
      {upper, std::nullopt},
      {hex.substr(1), hex.substr(1)},
      {" " + hex + "0 ", hex + "0"},
      {hex.substr(0, 30) + "g1", hex.substr(0, 30) + "g1"},
      {hex.substr(0, 16) + " " + hex.substr(17), hex.substr(0, 16) + " " + hex.substr(17)},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_vault_hex_id(c.text);
    // Tests whether a refusal is expected, not whether its text is empty: the empty input holds an
    // empty string here, so it must be refused with a message that ends after the colon and space.
    if (c.refused_as) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), "sync error: not a valid vault id: " + *c.refused_as);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, expected);
    }
  }
}

// The device the recovery tests start from. The base is built first, so its vault id is ready when
// the member below turns that vault's generation into the hex the command takes.
struct RecoveryDevice : SyncedVaultDevice {
  std::string hex = sync_protocol::encode_hex16(generation_of(id));

  // Fills in only what the caller left out, so a case can pass its own vault id or ask for a fresh
  // copy. The folder and the name are never filled in, which lets the case with neither of them
  // reach the command as it is.
  testing::Reply recover(Json args) {
    if (!args.contains("vaultHex")) args["vaultHex"] = hex;
    if (!args.contains("freshCopy")) args["freshCopy"] = false;
    return h().invoke("sync_recover_vault", args);
  }
  std::size_t registered() { return state<AppState>()->registered_vaults().value().size(); }
  // The vault's folder taken out of the vault list; its sync store stays where it was.
  void close_notes() {
    auto closed = h().invoke("close_vault", {{"id", id}});
    // A failed assertion here ends only this helper; the calling test goes on and fails later at
    // its own checks.
    ASSERT_TRUE(closed.ok) << closed.value.dump();
  }
  fs::path store_folder(const std::string& vault) { return state<SyncDb>()->data_root() / vault; }
};

// Each case gets a device of its own, sets it up, and expects one refusal with no destination
// folder made and the vault list unchanged.
TEST(RecoverVaultCommand, RefusalsLeaveTheDiskAsItWas) {
  struct Case {
    std::string name;
    std::function<Json(RecoveryDevice&)> arrange;  // the arguments, after any setup
    std::string message;
    std::optional<bool> closed;  // for "already synced here": the refusal's `closed`
  };
  // Only names the folder and doesn't create it, so its absence after the refusal shows that the
  // command made nothing.
  const auto dest = [](RecoveryDevice& d) { return (d.h().root() / "home" / "Dest").string(); };
  const std::vector<Case> cases = {
      {"both a folder and a name", [&](RecoveryDevice& d) { return Json{{"destPath", dest(d)}, {"name", "Dest"}}; },
       "sync error: recovery requires exactly one of a destination folder or a name"},
      {"neither", [](RecoveryDevice&) { return Json::object(); },
       "sync error: recovery requires exactly one of a destination folder or a name"},
      {"a relative folder", [](RecoveryDevice&) { return Json{{"destPath", "relative/Dest"}}; },
       "the recovery folder must be an absolute path: relative/Dest"},
      {"not a vault id", [&](RecoveryDevice& d) { return Json{{"vaultHex", " 0123 "}, {"destPath", dest(d)}}; },
       "sync error: not a valid vault id: 0123"},
      {"synced here by a registered vault",
       [&](RecoveryDevice& d) { return Json{{"destPath", dest(d)}}; }, "sync error: this vault is already synced on this device",
       false},
      {"synced here by a registered vault, fresh copy asked",
       [&](RecoveryDevice& d) { return Json{{"destPath", dest(d)}, {"freshCopy", true}}; },
       "sync error: this vault is already synced on this device", false},
      {"held only by a closed vault's store",
       [&](RecoveryDevice& d) {
         // Without this the vault would still be registered and the refusal would say closed is
         // false, as in the two cases above. Here only the store is left, and since no fresh copy
         // is asked for, the command still refuses, with closed true.
         d.close_notes();
         return Json{{"destPath", dest(d)}};
       },
       "sync error: this vault is already synced on this device", true},
      {"its successor synced here by a registered vault",
       [&](RecoveryDevice& d) {
         // "notes" is closed and a fresh copy is asked for, so the old id alone would not stop the
         // recovery. What stops it is the registered vault "Other", which holds the successor's
         // id.
         d.close_notes();
         VaultId successor{};
         successor.fill(0x5e);
         const std::string other = d.add_vault("Other");
         EXPECT_TRUE(d.state<SyncDb>()->write_identity(other, successor, Bytes(74, 1), IdentityRoot{RootId{}, Bytes{1}}));
         // Links the old id to the successor on the relay. The command was given only the old id,
         // so it has to follow this link to find that "Other" already syncs the vault.
         d.relay.update_rows("vaults", {{"vault", d.hex}}, {{"superseded_by", sync_protocol::encode_hex16(successor)}});
         return Json{{"destPath", dest(d)}, {"freshCopy", true}};
       },
       "sync error: this vault is already synced on this device", false},
      {"a folder with files",
       [](RecoveryDevice& d) {
         const fs::path folder = d.h().root() / "home" / "Notes";
         fs::create_directories(folder);
         std::ofstream(folder / "a.md") << "mine";
         // Closing the vault and asking for a fresh copy take the request past the "already
         // synced" refusal, so that the folder's contents decide. The message then names the
         // folder by its last part, "Notes", and not by its full path.
         d.close_notes();
         return Json{{"destPath", folder.string()}, {"freshCopy", true}};
       },
       "sync error: recovery needs an empty folder, and this one already has files: Notes"},
      {"the file-system root",
       [](RecoveryDevice& d) {
         d.close_notes();
         // The root has no last path component to quote, so the message falls back to "the folder
         // you picked".
         return Json{{"destPath", "/"}, {"freshCopy", true}};
       },
       "sync error: recovery needs an empty folder, and this one already has files: the folder you picked"},
      {"another vault's store unreadable",
       [&](RecoveryDevice& d) {
         // "notes" stays registered, yet the expected message is about "Other": an unreadable
         // store is reported ahead of the match that the command could have found.
         const std::string other = d.add_vault("Other");
         EXPECT_TRUE(d.state<SyncDb>()->write_identity(other, VaultId{}, Bytes(74, 1), IdentityRoot{RootId{}, Bytes{1}}));
         const fs::path store = sync_db_path(d.state<SyncDb>()->data_root(), other).value();
         // A store walk of the sync thread can hold the store open meanwhile; closing that connection
         // writes its pages back over the garbage, so the store is spoiled until it stays spoiled.
         for (int tries = 0; tries < 50; ++tries) {
           // Closed before the write so that no cached connection keeps the old pages, and closed
           // again after it in case the store was opened in between. The loop then reads the file
           // back and stops once the garbage is still there.
           EXPECT_TRUE(d.state<SyncDb>()->close_vault_connection(other));
           std::ofstream(store, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
           EXPECT_TRUE(d.state<SyncDb>()->close_vault_connection(other));
           if (testing::slurp(store).starts_with("xxxx")) break;
         }
         return Json{{"destPath", dest(d)}};
       },
       "sync error: Tovel can't read the sync data of another vault on this device (Other), so it can't tell whether "
       "this vault is already synced here. Fix or rebuild that vault's sync state, then recover again"},
      {"no longer on the relay",
       [&](RecoveryDevice& d) { return Json{{"vaultHex", std::string(kHex)}, {"destPath", dest(d)}}; },
       "sync error: this vault is no longer on the relay, so there's nothing to recover"},
      {"offline",
       [&](RecoveryDevice& d) {
         // "notes" is still registered and no fresh copy is asked for, so the command could also
         // answer "already synced". The expected message shows that the connection check comes
         // first.
         d.set_reachability(Reachability::Offline);
         return Json{{"destPath", dest(d)}};
       },
       "sync error: you're offline, and this needs a connection to the relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryDevice d;
    Json args = c.arrange(d);
    // Counted after the setup, because a setup may itself close "notes" or add "Other"; only a
    // change made by the recovery should show.
    const std::size_t before = d.registered();
    auto reply = d.recover(args);
    ASSERT_FALSE(reply.ok) << reply.value.dump();
    // Messages that start with "sync error" are compared whole. The one for the relative folder is
    // looked for inside the reply's message, so text around it is allowed.
    if (c.message.starts_with("sync error")) {
      EXPECT_EQ(message_of(reply), c.message) << reply.value.dump();
    } else {
      EXPECT_NE(message_of(reply).find(c.message), std::string::npos) << reply.value.dump();
    }
    if (c.closed) {
      // The flag is searched for in the dumped reply. This relies on the compact dump, which puts
      // no space after the colon.
      const std::string spec = reply.value.dump();
      EXPECT_NE(spec.find(*c.closed ? "\"closed\":true" : "\"closed\":false"), std::string::npos) << spec;
    }
    EXPECT_FALSE(fs::exists(d.h().root() / "home" / "Dest"));
    // A relative destination would resolve against the current directory of the test process, so
    // that is where a stray folder would turn up.
    EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
    EXPECT_EQ(d.registered(), before);
  }
}

// The counterpart of the closed-store refusal: with a fresh copy asked for, the same state leads
// to a new local vault.
TEST(RecoverVaultCommand, AFreshCopyReplacesTheClosedStoreAndGetsANumberedName) {
  RecoveryDevice d;
  d.close_notes();
  // A registered vault named like the new folder: the recovered one is told apart by a number.
  (void)d.add_vault("Fresh");
  const fs::path folder = d.h().root() / "elsewhere" / "Fresh";
  auto reply = d.recover({{"destPath", folder.string()}, {"freshCopy", true}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Only the vault's name gets the number; the folder keeps the name "Fresh", as the path check
  // below shows.
  EXPECT_EQ(reply.value.value("name", ""), "Fresh 2") << reply.value.dump();
  // Resolving the path throws when the folder doesn't exist, so this also proves that the recovery
  // created it. The reply holds the resolved path, with symbolic links followed.
  EXPECT_EQ(reply.value.value("path", ""), fs::canonical(folder).string());
  for (const char* key : {"exists"}) EXPECT_EQ(reply.value[key], Json(true)) << key;
  for (const char* key : {"unavailable", "root_on_network"}) EXPECT_EQ(reply.value[key], Json(false)) << key;
  const std::string local = reply.value.value("id", "");
  ASSERT_FALSE(local.empty());
  // The new vault has its own local id but carries the same relay id as the closed one, and its
  // key is there to read the data with.
  EXPECT_EQ(sync_protocol::encode_hex16(d.generation_of(local)), d.hex);
  EXPECT_TRUE(d.holds_generation_key(local));

  // The closed vault's store is no longer live: only a set-aside copy of it remains.
  std::vector<std::string> names;
  // Listed under the old local id, since the recovery put the new vault's store under another one.
  for (const auto& e : fs::directory_iterator(d.store_folder(d.id))) names.push_back(e.path().filename());
  EXPECT_FALSE(std::find(names.begin(), names.end(), "sync.db") != names.end()) << ::testing::PrintToString(names);
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("sync.db."); }))
      << ::testing::PrintToString(names);
}

// The harness's commands queue on a scheduler of the test's own; the test thread serves the first
// request as the sync thread would, and what the command and the row ask for next stays queued.
struct ServedByTheTest {
  std::shared_ptr<SyncScheduler> scheduler;
  explicit ServedByTheTest(RecoveryDevice& d) : scheduler(std::make_shared<SyncScheduler>(d.state<SharedRelayClient>())) {
    // Must run before the command is invoked: commands find the scheduler through the app's
    // states, and one already queued elsewhere would never reach this queue.
    d.h().app().states().replace(scheduler);
  }
  void serve_next(AppHandle& app) {
    SyncRequest taken;
    {
      auto guard = scheduler->queue_lock().lock();
      // The condition is checked under the lock, so a request queued before the wait starts is not
      // missed. There is no time limit: the call blocks until a command queues something.
      scheduler->wake().wait(guard->native(), [&] { return !(*guard)->queue.empty(); });
      taken = std::move((*guard)->queue.front());
      (*guard)->queue.pop_front();
    }
    // Runs after the guard's scope has ended, because serving a request can put further work on
    // the same queue.
    handle_sync_request(app, *scheduler, std::move(taken));
  }
  std::vector<std::uint8_t> queued_tags() {
    auto guard = scheduler->queue_lock().lock();
    std::vector<std::uint8_t> tags;
    for (const auto& r : (*guard)->queue) tags.push_back(r.tag);
    return tags;
  }
  bool round_requested(const std::string& vault) {
    auto guard = scheduler->queue_lock().lock();
    // A requested round may sit in either set, so both count.
    return (*guard)->pending.contains(vault) || (*guard)->requested.contains(vault);
  }
};

TEST(RecoverVaultCommand, ASuccessAsksForARoundOfTheNewVaultAndQueuesOneKitCover) {
  RecoveryDevice d;
  d.close_notes();
  ServedByTheTest queue(d);
  const fs::path folder = d.h().root() / "elsewhere" / "Back";
  testing::Reply reply;
  // The command waits for its answer, so it needs a thread of its own while the test thread serves
  // the queue. On a single thread the two would wait for each other.
  std::thread command([&] { reply = d.recover({{"destPath", folder.string()}, {"freshCopy", true}}); });
  queue.serve_next(d.h().app());
  // The reply is written by the other thread, so it may be read only after this join.
  command.join();
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const std::string local = reply.value.value("id", "");
  EXPECT_TRUE(queue.round_requested(local));
  EXPECT_FALSE(queue.round_requested(d.id));
  // Compares the whole queue, so a second kit cover or any other leftover request would fail here
  // too.
  EXPECT_EQ(queue.queued_tags(), (std::vector<std::uint8_t>{kKitCoverSweepTag}));
}

TEST(RecoveryNameFor, AStemThatIsNoFolderNameFallsBackToTheIdAndIsNumberedWhenTaken) {
  RecoveryDevice d;
  // The folder the proposed name is checked against; the test needs it to put a clashing folder in
  // place.
  auto parent = recovery_default_parent(d.h().app());
  ASSERT_TRUE(parent);
  auto name_for = [&](std::string_view stem) {
    return d.h().invoke("sync_recovery_name_for", {{"vaultHex", kHex}, {"stem", stem}});
  };
  // The slash makes "a/b" unusable as one folder name, so the proposal is built from the id
  // instead.
  auto first = name_for("a/b");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value, Json("Vault 01234567"));
  // A folder alone is enough to take the name: no vault is registered under it, and the next
  // proposal still moves on to the number 2.
  fs::create_directories(*parent / "Vault 01234567");
  auto taken = name_for("a/b");
  ASSERT_TRUE(taken.ok) << taken.value.dump();
  EXPECT_EQ(taken.value, Json("Vault 01234567 2"));
}

}  // namespace
}  // namespace tovel::sync
