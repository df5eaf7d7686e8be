// The status and attachment commands through the command harness, over the vault's real sync
// store, account store and sync state: the state word as the stores move from no account to
// synced, the account view without an account, and the three attachment commands with what each
// leaves in the store and the vault folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <functional>

#include "features/sync/account/records.hpp"
#include "features/sync/asset_status/commands/asset_commands.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/drive/assets/apply.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "harness/harness.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {
namespace {

namespace fs = std::filesystem;

// The config text, the stored session and the recovery kit row all use this address, so the parts
// of one test describe one account.
constexpr std::string_view kEmail = "ada@example.com";
// The same text goes into the config and through relay_origin(), whose result sign_in()
// dereferences unchecked, so it must stay an address that function accepts.
constexpr std::string_view kRelay = "http://127.0.0.1:9";

// Gives only the configured half of an account: address and e-mail. No session is stored by it, so
// a vault opened with this text reads "signed-out" until sign_in() runs.
std::string signed_in_config() {
  return "[sync]\nrelay_url = \"" + std::string(kRelay) + "\"\nemail = \"" + std::string(kEmail) + "\"\n";
}

// The order of calls matters: open() comes first because it fills the harness, root and id that
// the other helpers use. The account store, the sync database and the unlocked keys are reached
// through the app's states, so a test can change one of them directly and then see what a command
// makes of it.
class StatusCommands : public ::testing::Test {
 protected:
  // Builds a new harness each time, so a second call in the same test starts from another app and
  // another vault. A failed ASSERT here leaves only this helper, not the test that called it.
  void open(const std::string& config) {
    h = std::make_unique<testing::Harness>(testing::HarnessOptions{config, {}, {}});
    // Stopped before the vault opens, so that a background sync round cannot change the stores
    // between a test's writes and its checks.
    stop_sync_thread(h->app());
    fs::create_directories(h->root() / "Notes" / "assets");
    // fs::canonical needs an existing path, so the folders are created first.
    root = fs::canonical(h->root() / "Notes");
    auto opened = h->invoke("open_vault", {{"path", root.string()}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    id = opened.value["id"];
  }
  // Looked up on every call, so after a repeated open() it yields the new app's database. Do not
  // keep the reference across open().
  SyncDb& db() { return *h->app().states().get<SyncDb>(); }
  // Writes the session straight into the account store, with no sign-in exchange. It can be called
  // again after a session was cleared, which the key refusal test relies on.
  void sign_in() {
    auto store = h->app().states().get<AccountStore>();
    ASSERT_TRUE(install_session(*store, NewSession{std::string(kEmail), *relay_origin(kRelay), "token", std::nullopt}));
  }
  // Stores the vault id in either case and lets the argument set only the sync flag.
  // turn_on(false) therefore gives a vault that has an id but does not sync.
  void turn_on(bool enabled = true) {
    vault_id.fill(0xab);
    ASSERT_TRUE(store_vault_id(db(), id, vault_id));
    ASSERT_TRUE(db().set_sync_enabled(id, enabled));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // reply the test goes on with the error value.
  Json status() {
    auto reply = h->invoke("sync_status", {{"vaultId", id}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next command runs. It creates no folders; open() has already made assets.
  void write(const std::string& rel, const std::string& text) { std::ofstream(root / rel) << text; }
  // A row known to the register but with no local half and no cause; tests add those as needed.
  // The id repeats one byte, so a fill of 0xcc is written as 32 times the letter c in a command
  // argument.
  AssetRow registered_row(const std::string& path, std::uint8_t fill) {
    AssetRow row;
    row.asset.fill(fill);
    row.path = path;
    row.register_half = RegisterHalf{.revision = {1, 99}, .reg_path = path, .reg_hash = {}, .reg_size = 3,
                                     .tombstone = false, .blob = std::nullopt, .kept = std::nullopt};
    return row;
  }
  std::size_t intents() { return asset_intents(db(), id).value().size(); }

  std::unique_ptr<testing::Harness> h;
  fs::path root;
  std::string id;
  // Zero until turn_on() fills it. Tests that unlock the vault insert the generation key under
  // this value, so they must call turn_on() first.
  VaultId vault_id{};
};

// With an empty config no e-mail is known, which gives "no-account". An id that belongs to no open
// vault is a failed command instead, not another state word.
TEST_F(StatusCommands, StateWordAsTheStoresMoveFromNoAccountToSynced) {
  open("");
  Json s = status();
  EXPECT_EQ(s["state"], "no-account") << s.dump();
  // Walks whatever flags the reply holds, so a capability added later is checked here too.
  for (const auto& [key, flag] : s["capabilities"].items()) EXPECT_FALSE(flag.get<bool>()) << key;

  auto unknown = h->invoke("sync_status", {{"vaultId", "0123456789abcdef0123456789abcdef"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.value.dump().find("unknown vault"), std::string::npos) << unknown.value.dump();
}

// Adds one missing piece at a time to the same vault: the session, then the vault id with the sync
// flag, then the key. Each status call thus shows the effect of the latest step alone.
TEST_F(StatusCommands, SignedInVaultReadsDisabledLockedThenSynced) {
  open(signed_in_config());
  Json s = status();
  EXPECT_EQ(s["state"], "signed-out") << s.dump();
  sign_in();
  s = status();
  EXPECT_EQ(s["state"], "disabled") << s.dump();
  EXPECT_TRUE(s["capabilities"]["can_enable"].get<bool>());
  // Null means that no count was made, which a reader must be able to tell from a count of zero.
  EXPECT_TRUE(s["local_only_assets"].is_null());

  turn_on();
  s = status();
  EXPECT_EQ(s["state"], "locked") << s.dump();
  EXPECT_TRUE(s["capabilities"]["needs_unlock"].get<bool>());

  // The key goes in under the id that turn_on() stored; this is what takes the vault past
  // "locked".
  Key32 key;
  ASSERT_TRUE(h->app().states().get<UnlockedKeys>()->insert_generation_key(vault_id, std::move(key)));
  // Both rows carry a cause, but only the second has a local half, and the expected count is 1. A
  // cause alone does not make an asset count as local-only.
  AssetRow big = registered_row("assets/big.mov", 1);
  big.cause = AssetCause::TooLarge;
  AssetRow quota = registered_row("assets/q.png", 2);
  quota.cause = AssetCause::Quota;
  quota.local = LocalHalf{3, 1, std::nullopt};
  ASSERT_TRUE(put_asset_row(db(), id, big));
  ASSERT_TRUE(put_asset_row(db(), id, quota));
  s = status();
  EXPECT_EQ(s["local_only_assets"], 1) << s.dump();
  EXPECT_TRUE(s["capabilities"]["can_disable"].get<bool>()) << s.dump();
  EXPECT_TRUE(s["pages"].is_null()) << "no round has completed yet: " << s.dump();
  EXPECT_FALSE(s["decisions_read_only"].get<bool>());
}

// The config names no relay, hence "unconfigured". The store itself works here, so
// store_unavailable stays false; a store without a database is covered in AccountViewEdgeCases.
TEST_F(StatusCommands, AccountViewWithoutAnAccount) {
  open("");
  auto reply = h->invoke("sync_account_status");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const Json& a = reply.value;
  EXPECT_EQ(a["session"], "no-account");
  EXPECT_EQ(a["reachability"], "unconfigured");
  EXPECT_TRUE(a["key_refused"].is_null());
  EXPECT_EQ(a["recovery_kit"]["state"], "none");
  EXPECT_EQ(a["recovery_kit"]["reset_path"], "unknown");
  EXPECT_FALSE(a["store_unavailable"].get<bool>());
}

// Each pass makes a good store, closes it, spoils the file and asks for the status. The command
// must still succeed and describe the trouble, with decisions read-only, instead of failing.
TEST_F(StatusCommands, AStoreThatCannotBeOpenedReadsDegraded) {
  struct Spoil {
    const char* name;
    std::function<void(const fs::path&)> apply;
    const char* state;
    Json spec;
    // The one capability a degraded store may offer; the loop expects every other flag to be
    // false.
    bool can_rebuild;
  };
  const Spoil spoils[] = {
      {"written by a newer build",
       [](const fs::path& file) {
         // The database stays readable but records a migration this build does not have, so it is
         // refused and not called corrupt. The connection is local to the lambda and is closed
         // before the status command opens the file.
         auto conn = sqlite::Connection::open(file, sqlite::kOpenReadWrite);
         ASSERT_TRUE(conn);
         ASSERT_TRUE(conn->exec("INSERT INTO schema_migrations (version, name, applied_on, checksum) "
                                "VALUES (9999, 'from_a_newer_build', '2030-01-01T00:00:00Z', '0')"));
       },
       "store-refused", Json{{"kind", "store_newer_build"}, {"failure", false}}, false},
      {"damaged",
       [](const fs::path& file) {
         // The side files go first, because SQLite could otherwise read intact pages from the
         // write-ahead log over the overwritten main file.
         for (const char* side : {"-wal", "-shm"}) fs::remove(file.string() + side);
         // 8192 bytes of x lack the header that SQLite expects at the start of a database file.
         std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
       },
       "corrupt", Json{{"kind", "store_corrupt"}, {"failure", true}}, true},
  };
  open(signed_in_config());
  sign_in();
  const fs::path store = h->root() / "data" / id / "sync.db";
  for (const Spoil& spoil : spoils) {
    // Clears what the previous pass spoiled, so that turn_on() writes into a fresh database.
    // fs::remove does not fail on a file that is absent.
    for (const char* side : {"", "-wal", "-shm"}) fs::remove(store.string() + side);
    turn_on();
    // With the connection closed, status() has to open the file again and so meets the damage.
    ASSERT_TRUE(db().close_vault_connection(id));
    spoil.apply(store);
    const Json s = status();
    EXPECT_EQ(s["state"], spoil.state) << spoil.name << ": " << s.dump();
    EXPECT_EQ(s["last_error_spec"], spoil.spec) << spoil.name;
    EXPECT_TRUE(s["decisions_read_only"].get<bool>()) << spoil.name;
    for (const auto& [key, flag] : s["capabilities"].items()) {
      // For the damaged file this expects true for can_rebuild and false for the rest; for the
      // newer build it expects false throughout.
      EXPECT_EQ(flag.get<bool>(), key == "can_rebuild" && spoil.can_rebuild) << spoil.name << " " << key;
    }
    // Closes what the status call may have opened, before the next pass removes the files.
    ASSERT_TRUE(db().close_vault_connection(id));
  }
}

TEST_F(StatusCommands, KitBehindTwoOfThisAccountsRoots) {
  open(signed_in_config());
  sign_in();
  auto store = h->app().states().get<AccountStore>();
  // The kit is neither pending nor lacking its published seed, so the incomplete rotation reported
  // below has to come from the vault roots.
  ASSERT_TRUE(install_recovery_kit(*store, RecoveryKitRow{.email = std::string(kEmail), .wrapped_seed = {1}, .kit_generation = 1,
                                                          .kit_rotation = 2, .kit_pending = false, .seed_published = true,
                                                          .new_wrapped_seed = std::nullopt, .key_epoch = std::nullopt}));
  // Five vaults: two behind the kit, one covered, one of another e-mail, one the relay refused.
  std::vector<std::string> ids{id};
  // Starts at 1 because the fixture's own vault is already ids[0].
  for (int i = 1; i < 5; ++i) {
    fs::create_directories(h->root() / ("More" + std::to_string(i)));
    auto opened = h->invoke("open_vault", {{"path", fs::canonical(h->root() / ("More" + std::to_string(i))).string()}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    ids.push_back(opened.value["id"]);
  }
  // The kit stands at rotation 2, so the four roots at 1 are behind it. Below, ids[3] moves to
  // another e-mail and ids[4] is marked as refused, which leaves ids[0] and ids[1]: roots_behind
  // is 2.
  const std::uint64_t rotations[] = {1, 1, 2, 1, 1};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    VaultRootRow row;
    row.local_vault_id = ids[i];
    row.root.fill(static_cast<std::uint8_t>(i + 1));
    row.generation.fill(static_cast<std::uint8_t>(i + 10));
    row.wrapped_root = {1, 2};
    row.kit_wrap = {3};
    row.kit_rotation = rotations[i];
    ASSERT_TRUE(set_vault_root(*store, row));
  }
  {
    // The surrounding block gives the lock back before the account command needs the same store.
    auto held = store->lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->exec("UPDATE vault_roots SET email = 'someone@example.com' WHERE local_vault_id = '" + ids[3] + "'"));
  }
  // This mark lives in the sync state and not in the account store, so the account view has to
  // combine both to leave the vault out.
  ASSERT_TRUE(h->app().states().get<SyncState>()->set_write_refused(ids[4], true));
  auto reply = h->invoke("sync_account_status");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const Json& kit = reply.value["recovery_kit"];
  EXPECT_EQ(kit["state"], "rotation-incomplete") << kit.dump();
  EXPECT_EQ(kit["roots_behind"], 2) << kit.dump();
  EXPECT_EQ(kit["reset_path"], "kit");
  // A relay is configured but nothing has contacted it, which differs from "unconfigured".
  EXPECT_EQ(reply.value["reachability"], "unknown");
}

TEST_F(StatusCommands, FailuresReadAsNeedsAttentionWithTheirCauses) {
  open(signed_in_config());
  sign_in();
  turn_on();
  // An enabled vault without a key reads "locked", so the key is needed for the failures to decide
  // the word.
  ASSERT_TRUE(h->app().states().get<UnlockedKeys>()->insert_generation_key(vault_id, Key32{}));
  // Pages 1 to 4 are registered; page 5 is not.
  ASSERT_TRUE(db().write(id, [](sqlite::Connection& conn) -> Result<void> {
    // Pages 1 and 2 both fail with 'gap', but page 2 also waits in sync_republish, so they read
    // "reopened" and "republishing". Page 3's 'other' and page 4's unknown reason both become
    // "unattributed".
    for (const char* sql : {
             "INSERT INTO page_registry (path, page_id) VALUES ('a.md', x'01000000000000000000000000000000'), ('b.md', x'02000000000000000000000000000000'), ('c.md', x'03000000000000000000000000000000'), "
             "('d.md', x'04000000000000000000000000000000')",
             "INSERT INTO sync_failures (page, reason) VALUES (x'01000000000000000000000000000000', 'gap'), (x'02000000000000000000000000000000', 'gap'), (x'03000000000000000000000000000000', 'other'), "
             "(x'04000000000000000000000000000000', 'something new'), (x'05000000000000000000000000000000', 'other')",
             "INSERT INTO sync_republish (page) VALUES (x'02000000000000000000000000000000')"}) {
      // Stops at the first statement that fails and returns its error, so the ASSERT around the
      // write catches a broken setup.
      if (auto r = conn.exec(sql); !r) return r;
    }
    return {};
  }));
  const Json s = status();
  EXPECT_EQ(s["state"], "needs-attention") << s.dump();
  std::map<std::string, std::string> causes;
  // Keyed by path, so two items with the same path would merge and the size check of 5 would fail.
  for (const auto& item : s["needs_attention"]) causes[item["path"]] = item["cause"];
  ASSERT_EQ(causes.size(), 5u) << s.dump();
  EXPECT_EQ(causes["a.md"], "reopened");
  EXPECT_EQ(causes["b.md"], "republishing");
  EXPECT_EQ(causes["c.md"], "unattributed");
  EXPECT_EQ(causes["d.md"], "unattributed");
  // Page 5 has no registry row and so no path; it is listed under a label made from its page id,
  // and the test finds it by the start of that label.
  const auto unregistered = std::find_if(causes.begin(), causes.end(),
                                         [](const auto& entry) { return entry.first.starts_with("page PageId(["); });
  ASSERT_NE(unregistered, causes.end()) << s.dump();
  EXPECT_EQ(unregistered->second, "unattributed");
}

TEST_F(StatusCommands, AccountViewEdgeCases) {
  // Only an e-mail: no relay address, so unconfigured whatever the reachability says.
  open("[sync]\nemail = \"" + std::string(kEmail) + "\"\n");
  // Puts a value in the shared reachability to show that the missing relay address still decides
  // the answer.
  h->app().states().get<SharedReachability>()->store_byte(0);
  fs::create_directories(h->root() / "Second");
  auto second = h->invoke("open_vault", {{"path", fs::canonical(h->root() / "Second").string()}});
  ASSERT_TRUE(second.ok) << second.value.dump();
  auto state = h->app().states().get<SyncState>();
  // The view shows a single alert for two alarmed vaults. The second vault's alarm is set first,
  // yet the one from "phone" is expected, so the order of setting does not decide.
  ASSERT_TRUE(state->set_integrity_alarm(second.value["id"].get<std::string>(), IntegrityAlarm{2, "tablet", 0}));
  ASSERT_TRUE(state->set_integrity_alarm(id, IntegrityAlarm{1, "phone", 0}));
  auto reply = h->invoke("sync_account_status");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["reachability"], "unconfigured");
  EXPECT_EQ(reply.value["integrity_alert"]["kind"], "registry-diverged") << reply.value.dump();
  EXPECT_EQ(reply.value["integrity_alert"]["device"], "phone");

  // An account store without a database.
  h->app().states().replace(std::make_shared<AccountStore>(std::nullopt, h->app().states().get<ExhaustionState>(), nullptr));
  reply = h->invoke("sync_account_status");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // The e-mail is still in the config, so this is "signed-out" and not "no-account";
  // store_unavailable tells it apart from an ordinary signed-out account.
  EXPECT_EQ(reply.value["session"], "signed-out");
  EXPECT_TRUE(reply.value["store_unavailable"].get<bool>());
  EXPECT_EQ(reply.value["recovery_kit"]["state"], "none");
  EXPECT_TRUE(reply.value["key_refused"].is_null());
}

// Clearing the session with a refusal leaves the reason behind for the account view, and
// installing a new session must remove it again.
TEST_F(StatusCommands, AccountViewAfterAKeyRefusal) {
  open(signed_in_config());
  sign_in();
  auto store = h->app().states().get<AccountStore>();
  ASSERT_TRUE(clear_installed_session(*store, KeyRefusal::MasterPassword));
  auto reply = h->invoke("sync_account_status");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["session"], "signed-out");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(reply.value["key_refused"], (Json{{"password", "master-password"}})) << reply.value.dump();
  sign_in();
  reply = h->invoke("sync_account_status");
  EXPECT_EQ(reply.value["session"], "signed-in");
  EXPECT_TRUE(reply.value["key_refused"].is_null()) << reply.value.dump();
}

TEST_F(StatusCommands, RestoreChecksTheIdAndQueuesTheFetch) {
  open("");
  AssetRow failed = registered_row("assets/a.png", 0xcc);
  failed.cause = AssetCause::TransferFailed;
  ASSERT_TRUE(put_asset_row(db(), id, failed));
  struct Case {
    std::string asset;
    std::string message;
  };
  // The first two ids are one character short and one too long. The third has the right length of
  // 32 but holds a g, which is no hex digit. The last is well formed but names no row, so it gets
  // a different message.
  const Case refused[] = {
      {std::string(31, 'c'), "invalid asset id: " + std::string(31, 'c')},
      {std::string(33, 'c'), "invalid asset id: " + std::string(33, 'c')},
      {std::string(30, 'c') + "g0", "invalid asset id: "},
      {std::string(32, 'd'), "is not an asset this vault knows about; nothing was restored"},
  };
  for (const Case& c : refused) {
    auto reply = h->invoke("sync_restore_asset", {{"vaultId", id}, {"assetId", c.asset}});
    EXPECT_FALSE(reply.ok) << c.asset;
    EXPECT_NE(reply.value.dump().find(c.message), std::string::npos) << reply.value.dump();
  }
  // Capital letters name the same id as the stored 0xcc bytes, so hex input is accepted in either
  // case.
  auto reply = h->invoke("sync_restore_asset", {{"vaultId", id}, {"assetId", std::string(32, 'C')}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto row = read_sync_asset_row(db(), id, failed.asset).value();
  ASSERT_TRUE(row.has_value());
  // A restore only marks the row and clears the old failure; the command itself fetches nothing,
  // which is why the list then shows the asset as "pending".
  EXPECT_TRUE(row->restore);
  EXPECT_FALSE(row->cause.has_value());

  auto listed = h->invoke("sync_asset_status", {{"vaultId", id}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value["assets"].size(), 1u);
  EXPECT_EQ(listed.value["assets"][0]["state"], "pending") << listed.value.dump();
  EXPECT_EQ(listed.value["totals"]["total"], 1);
}

TEST_F(StatusCommands, DeleteWithEachScope) {
  struct Case {
    const char* name;
    bool sync_on;
    bool row;
    bool referenced;
    const char* scope;
    std::string message;  // empty: the delete succeeds
    bool file_stays;
  };
  // Covers both ways to succeed locally and both refusals. With sync off, even "everywhere"
  // deletes the file here although a row exists; with sync on and no row it is refused, since
  // there is nothing to delete on other devices.
  const Case cases[] = {
      {"local-only, never synced", true, false, false, "local-only", "", false},
      {"everywhere, sync off", false, true, false, "everywhere", "", false},
      {"everywhere, no live row", true, false, false, "everywhere",
       "Tovel hasn't synced this file yet, so it can't delete assets/pic.png on your other devices. You can delete "
       "it on this device.",
       true},
      {"everywhere, used by a note", true, true, true, "everywhere", "pic.png is used by a note; nothing was deleted",
       true},
  };
  for (const Case& c : cases) {
    // A new harness per case, so no file, row or intent carries over.
    open("");
    turn_on(c.sync_on);
    write("assets/pic.png", "png");
    if (c.referenced) write("note.md", "![](assets/pic.png)\n");
    if (c.row) {
      ASSERT_TRUE(put_asset_row(db(), id, registered_row("assets/pic.png", 3)));
    }
    auto reply =
        h->invoke("sync_delete_asset_everywhere", {{"vaultId", id}, {"relPath", "assets/pic.png"}, {"scope", c.scope}});
    if (c.message.empty()) {
      EXPECT_TRUE(reply.ok) << c.name << ": " << reply.value.dump();
    } else {
      EXPECT_FALSE(reply.ok) << c.name;
      EXPECT_NE(reply.value.dump().find(c.message), std::string::npos) << c.name << ": " << reply.value.dump();
    }
    EXPECT_EQ(fs::exists(root / "assets" / "pic.png"), c.file_stays) << c.name;
    // Zero also for the deletes that succeed: they are local and leave nothing to publish.
    EXPECT_EQ(intents(), 0u) << c.name;
  }
}

TEST_F(StatusCommands, DeleteEverywhereRecordsATrashedIntentAndKeepsAReferencedTranscript) {
  open("");
  turn_on();
  write("assets/memo.m4a", "sound");
  write("assets/memo.vtt", "WEBVTT\n");
  write("note.md", "[words](assets/memo.vtt)\n");
  AssetRow memo = registered_row("assets/memo.m4a", 4);
  // The size matches the five bytes of "sound", but the hash is left out on purpose for the first
  // attempt.
  memo.local = LocalHalf{5, 1, std::nullopt};
  ASSERT_TRUE(put_asset_row(db(), id, memo));
  const Json args{{"vaultId", id}, {"relPath", "assets/memo.m4a"}, {"scope", "everywhere"}};
  // Without hashed bytes the trash owner cannot tell the file is the one the delete describes: the
  // delete is refused and nothing publishes.
  auto refused = h->invoke("sync_delete_asset_everywhere", args);
  EXPECT_FALSE(refused.ok) << refused.value.dump();
  EXPECT_NE(refused.value.dump().find("was not the file this delete described"), std::string::npos)
      << refused.value.dump();
  EXPECT_EQ(intents(), 0u);
  EXPECT_TRUE(fs::exists(root / "assets" / "memo.m4a"));

  // Hashes the same text that was written to the file. With the row stored again, the delete can
  // match the file to its description and go through.
  memo.local->hash = sync_protocol::Sha256().update("sound").finish();
  ASSERT_TRUE(put_asset_row(db(), id, memo));
  auto deleted = h->invoke("sync_delete_asset_everywhere", args);
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_FALSE(fs::exists(root / "assets" / "memo.m4a"));
  EXPECT_TRUE(fs::exists(root / "assets" / "memo.vtt")) << "the transcript is still referenced";
  // One intent, for the recording alone: the transcript that stayed on disk must not be published
  // as deleted.
  const auto recorded = asset_intents(db(), id).value();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path, "assets/memo.m4a");
  EXPECT_EQ(recorded[0].asset, memo.asset);
  EXPECT_TRUE(recorded[0].trashed);
}
// Exceptions from a task body must come back as a Sync error that names the task, and must not
// escape to the caller.
TEST(AssetTasks, ACrashedTaskAnswersWithItsOwnSyncError) {
  struct Case {
    std::string_view label;
    std::function<Result<Json>()> body;
    std::string message;
  };
  // The lambdas spell out their return type because one that only throws would be deduced as void.
  // The thrown 7 is no std::exception and has no text, hence "unknown error". The last body
  // returns a JSON null, which still counts as success.
  const Case cases[] = {
      {"asset status", [] () -> Result<Json> { throw std::runtime_error("disk vanished"); },
       "asset status task failed: disk vanished"},
      {"asset restore", [] () -> Result<Json> { throw 7; }, "asset restore task failed: unknown error"},
      {"asset delete", [] () -> Result<Json> { return Json(nullptr); }, ""},
  };
  for (const Case& c : cases) {
    const auto answer = run_asset_task(c.label, c.body);
    if (c.message.empty()) {
      EXPECT_TRUE(answer.has_value()) << c.label;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.label;
      ASSERT_TRUE(answer.error().is(AppError::Variant::Sync)) << c.label;
      ASSERT_NE(answer.error().text(), nullptr);
      EXPECT_EQ(*answer.error().text(), c.message);
    }
  }
}

}  // namespace
}  // namespace tovel::sync
