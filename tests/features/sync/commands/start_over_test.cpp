// `sync_start_over` through the command harness and its sync thread: which stores go and which
// stay, the account rows forgotten, the keys wiped, the new actor id, the configuration edits, the
// keyring that keeps the saved key, the degraded launch, and the failures before and after the
// first store is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "account_device.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/commands/start_over.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/db/managed.hpp"
#include "features/vaults/registry.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// A keyring whose deletions fail (reads and writes work).
class RefusingKeyring final : public KeyringStore {
 public:
  Result<std::optional<SecretBytes>> read(std::string_view account) override { return inner.read(account); }
  Result<void> write(std::string_view account, std::span<const std::uint8_t> secret) override {
    return inner.write(account, secret);
  }
  Result<void> remove(std::string_view) override {
    // Counted before the refusal, so removes is the number of deletions asked for, whether or not
    // they succeeded.
    ++removes;
    if (refuse) return std::unexpected(AppError::sync("keyring delete: the keyring is locked"));
    return {};
  }
  // Reads and writes go to a real in-memory keyring, so a key whose deletion was refused can still
  // be found afterwards.
  MemoryKeyring inner;
  bool refuse = true;
  int removes = 0;
};

// ASSERT_TRUE returns from the function on failure, which works only in one that returns void. It
// ends this helper and not the test that called it.
void exec(AccountStore& store, const std::string& sql) {
  auto held = store.lock();
  ASSERT_TRUE((*held)->exec(sql)) << sql;
}

// One row in every table the account's purge empties, one vault root of another account, and the
// account row's binding columns set.
void seed_account_rows(AccountStore& store, const std::string& email) {
  exec(store, "INSERT INTO recovery_kit (id, email, wrapped_seed) VALUES (0, '" + email + "', x'00')");
  // The three roots belong to the given account, to none and to another account. A purge that
  // leaves one row has therefore taken the root without an e-mail along with the account's own.
  exec(store,
       "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, epoch, email) VALUES "
       "('r1', x'01', x'02', x'03', 'derived', 0, '" + email + "'), "
       "('r2', x'04', x'05', x'06', 'derived', 0, NULL), "
       "('r3', x'07', x'08', x'09', 'derived', 0, 'other@example.com')");
  exec(store, "INSERT INTO root_lineage (email, root, chain) VALUES ('" + email + "', x'01', x'02')");
  exec(store, "INSERT INTO refused_lineage (email, root, artifact) VALUES ('" + email + "', x'01', x'02')");
  exec(store, "INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, key_epoch) VALUES ('r1', x'01', x'02', 1)");
  exec(store, "INSERT INTO pending_transition (local_vault_id, kind, payload) VALUES ('r1', 'new', x'00')");
  exec(store, "INSERT INTO account_key_epoch (id, key_epoch) VALUES (0, 3)");
  exec(store,
       "UPDATE account SET kdf_version = 1, bound_origin = 'http://127.0.0.1:1', change_from_kdf = 1, "
       "change_to_kdf = 2, account_instance = x'0102', device_label = 'this device', key_refused = 'master-password' "
       "WHERE id = 0");
}

// The path is built from the id alone, so it works equally for real vaults and for folders that
// only look like one.
std::filesystem::path store_file(AccountDevice& d, const std::string& id) {
  return d.state<SyncDb>()->data_root() / id / "sync.db";
}

// A store file of the vault, made through the store itself (its connection stays open).
void make_store(AccountDevice& d, const std::string& id) {
  // Storing the flag is enough to create the file, even though the value is false. The next line
  // confirms that, since a missing file would make the later checks for its removal pass for
  // nothing.
  ASSERT_TRUE(d.state<SyncDb>()->set_sync_enabled(id, false));
  ASSERT_TRUE(std::filesystem::exists(store_file(d, id)));
}

// A bare "sync.db" in a state-root folder the store never opened.
void plant_store(AccountDevice& d, const std::string& folder) {
  std::filesystem::create_directories(d.state<SyncDb>()->data_root() / folder);
  // The content is not a database, so a start over that removes such a file can't depend on
  // opening it first.
  std::ofstream(store_file(d, folder)) << "not a store";
}

void hold_keys_in_memory(AccountDevice& d) {
  // The key is cloned for each holder. VaultId 1 and RootId 2 are fixed because
  // expect_no_key_in_memory looks up the same two.
  Key32 key = d.wrapping();
  ASSERT_TRUE(d.state<SessionKeys>()->cache_account_key(d.email, key.clone(), key.clone(), unix_now_secs(system_clock())));
  ASSERT_TRUE(d.state<UnlockedKeys>()->insert_generation_key(VaultId{1}, key.clone()));
  ASSERT_TRUE(d.state<UnlockedKeys>()->insert_history_key(RootId{2}, key.clone()));
}

void expect_no_key_in_memory(AccountDevice& d) {
  EXPECT_FALSE(d.state<UnlockedKeys>()->lookup_vault(VaultId{1}).value());
  EXPECT_FALSE(d.state<UnlockedKeys>()->history_key(RootId{2}).value());
  auto cached = d.state<SessionKeys>()->account_key_if_cached(d.email, kDefaultKeyLifetimeSecs,
                                                              unix_now_secs(system_clock()));
  // The lookup itself has to succeed and then hold nothing; an error would not show that the key
  // was wiped.
  ASSERT_TRUE(cached);
  EXPECT_FALSE(cached->has_value());
}

TEST(StartOverCommand, OnADeviceThatNeverSignedInCompletes) {
  testing::Harness h;
  // A keyring in memory takes the place of the harness's own, so the answer doesn't depend on
  // whether the machine has a desktop keyring.
  h.app().states().replace(std::make_shared<SessionKeys>(std::make_shared<MemoryKeyring>()));
  auto reply = h.invoke("sync_start_over");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, "Complete");
  auto store = h.app().states().get<AccountStore>();
  // Even a device with no account ends up with its single account row and an actor id in it.
  EXPECT_EQ(count_rows(*store, "account"), 1);
  EXPECT_TRUE(account_column(*store, "device_actor_id"));
  EXPECT_FALSE(sync_config(*h.app().states().get<AppState>())->email);
}

TEST(StartOverCommand, ForgetsEveryKnownStoreTheAccountAndTheKeys) {
  // Stores are found in several ways, and this test has one for each: vaults that are registered,
  // an id that stands only in the closed list, and a connection that is still open. Next to them
  // lie folders and files that must be left alone.
  const std::string closed = "00000000000000c1";
  const std::string through_file = "00000000000000f1";
  AccountDevice d({.config_prefix = "closed_vault_ids = [\"" + closed + "\", \"not/plain\", \"" + through_file +
                                    "\"]\n"});
  auto store = d.account_store();
  SyncConfig settings = *sync_config(*d.state<AppState>());
  // The 7 days are a setting that has nothing to do with the account, and they must still be there
  // at the end.
  settings.key_ttl_days = 7;
  ASSERT_TRUE(write_sync_config(*d.state<AppState>(), settings));

  const std::string first = d.add_vault("first");
  const std::string second = d.add_vault("second");
  make_store(d, first);
  make_store(d, second);
  make_store(d, closed);
  // Not a vault-id folder name: only its open connection names it.
  const std::string open_only = "held-open";
  make_store(d, open_only);
  // Neither name is a vault id as the ids above are written: the first has capital letters and the
  // second is one digit short, with 15 instead of 16. Both files must survive, so a stray sync.db
  // is not removed merely for lying under the data root.
  plant_store(d, "0123456789ABCDEF");
  plant_store(d, "0123456789abcde");
  // A state path that is a file: no store can be under it.
  std::ofstream(d.state<SyncDb>()->data_root() / through_file) << "a file";
  seed_account_rows(*store, d.email);
  hold_keys_in_memory(d);
  const auto actor_before = account_column(*store, "device_actor_id");
  const std::string config_before = testing::slurp(d.config_path());

  auto reply = d.h().invoke("sync_start_over");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, "Complete");

  for (const auto& id : {first, second, closed, open_only}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(std::filesystem::exists(store_file(d, id)));
    // The open connection has to go as well as the file, or later work on the vault would go on
    // using a deleted store.
    EXPECT_FALSE(d.state<SyncDb>()->holds_connection(id));
  }
  EXPECT_TRUE(std::filesystem::exists(store_file(d, "0123456789ABCDEF")));
  EXPECT_TRUE(std::filesystem::exists(store_file(d, "0123456789abcde")));
  // The id leaves the closed list as cleared, since no store can exist there, but the file
  // standing in its place is not touched.
  EXPECT_TRUE(std::filesystem::is_regular_file(d.state<SyncDb>()->data_root() / through_file));

  // Only the closed ids that were cleared leave the list; every other byte stays but the e-mail.
  std::string expected = config_before;
  // Each piece is cut together with the comma that belongs to it: the first id with the one after
  // it, the last with the one before it. That leaves a list with "not/plain" as its only entry and
  // no stray comma.
  for (const std::string& cut : {"\"" + closed + "\", ", ", \"" + through_file + "\"", "email = \"" + d.email + "\"\n"}) {
    const auto at = expected.find(cut);
    // If a piece isn't in the original text the test stops here, because erasing at npos would
    // throw.
    ASSERT_NE(at, std::string::npos) << cut;
    expected.erase(at, cut.size());
  }
  EXPECT_EQ(testing::slurp(d.config_path()), expected);
  EXPECT_EQ(vaults::read_closed_vault_ids(*d.state<AppState>()).value(), std::vector<std::string>{"not/plain"});
  const auto after = sync_config(*d.state<AppState>()).value();
  EXPECT_FALSE(after.email);
  EXPECT_EQ(after.relay_url, d.relay.url());
  EXPECT_EQ(after.key_ttl_days, 7u);

  for (const char* table : {"recovery_kit", "root_lineage", "refused_lineage", "pending_rewrap", "pending_transition",
                            "account_key_epoch"}) {
    EXPECT_EQ(count_rows(*store, table), 0) << table;
  }
  EXPECT_EQ(count_rows(*store, "vault_roots"), 1);  // the other account's
  for (const char* column : {"kdf_version", "bound_origin", "change_from_kdf", "change_to_kdf", "account_instance",
                             "session_origin", "key_refused"}) {
    EXPECT_FALSE(account_column(*store, column)) << column;
  }
  // The device's label is the exception among the columns that were set: it stays, while the actor
  // id next to it is replaced.
  EXPECT_EQ(account_column(*store, "device_label"), "this device");
  EXPECT_NE(account_column(*store, "device_actor_id"), actor_before);
  expect_no_key_in_memory(d);
  EXPECT_FALSE(std::static_pointer_cast<MemoryKeyring>(d.keyring)->holds(d.email));
  EXPECT_FALSE((*d.relay_client().lock())->access_token);
  // The relay's account stays: start over only forgets this device's side.
  EXPECT_EQ(d.relay.rows("accounts").size(), 1u);
}

TEST(StartOverCommand, AKeyringThatKeepsTheSavedKeyIsNamedOnTheAccountRow) {
  struct Case {
    std::string name;
    // None stands for a NULL in the row, not for an empty address.
    std::optional<std::string> row_email;  // the account row's e-mail before
    std::string row_email_after;
  };
  const std::vector<Case> cases = {
      {"a row without an e-mail gets the configured one", std::nullopt, "unlock@example.com"},
      {"a row with an e-mail keeps its own", "earlier@example.com", "earlier@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto keyring = std::make_shared<RefusingKeyring>();
    AccountDevice d({.keyring = keyring});
    auto store = d.account_store();
    exec(*store, c.row_email ? "UPDATE account SET email = '" + *c.row_email + "' WHERE id = 0"
                             : std::string("UPDATE account SET email = NULL WHERE id = 0"));
    auto reply = d.h().invoke("sync_start_over");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // A refused deletion doesn't fail the command. It succeeds with its own outcome and one
    // warning in the log, and the row's e-mail then tells which account the remaining key belongs
    // to.
    EXPECT_EQ(reply.value, "SavedKeyKept");
    EXPECT_EQ(log.count(kStartOverKeyKeptWarning), 1u);
    EXPECT_EQ(account_column(*store, "email"), c.row_email_after);
    // The configuration loses its e-mail even in this case, so after the command only the account
    // row still names the account.
    EXPECT_FALSE(sync_config(*d.state<AppState>())->email);
  }
}

TEST(StartOverCommand, WithNoAccountEmailAnywhereOnlyTheIdentityIsRenewed) {
  auto keyring = std::make_shared<RefusingKeyring>();
  // Deletions would succeed here. The keyring is used for its counter, which has to stay where it
  // was.
  keyring->refuse = false;
  AccountDevice d({.with_email = false, .keyring = keyring});
  auto store = d.account_store();
  exec(*store, "UPDATE account SET email = NULL WHERE id = 0");
  // The rows are written under the device's address, but neither the configuration nor the account
  // row names it. With no address to go by, the purge must leave them, including all three vault
  // roots and the key version.
  seed_account_rows(*store, d.email);
  const auto actor_before = account_column(*store, "device_actor_id");
  const int removes_before = keyring->removes;

  auto reply = d.h().invoke("sync_start_over");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, "Complete");
  EXPECT_EQ(keyring->removes, removes_before);
  EXPECT_EQ(count_rows(*store, "recovery_kit"), 1);
  EXPECT_EQ(count_rows(*store, "vault_roots"), 3);
  EXPECT_EQ(account_column(*store, "kdf_version"), "1");
  EXPECT_NE(account_column(*store, "device_actor_id"), actor_before);
}

TEST(StartOverCommand, WithoutAnAccountDatabaseNothingIsCleared) {
  AccountDevice d;
  const std::string id = d.add_vault("notes");
  make_store(d, id);
  // The store is replaced by one that has no database behind it. The vault's file was made before
  // that, so there is something that could wrongly be deleted.
  d.h().app().states().replace(std::make_shared<AccountStore>(std::nullopt, nullptr, nullptr));
  const std::string config_before = testing::slurp(d.config_path());
  auto reply = d.h().invoke("sync_start_over");
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(message_of(reply),
            "Sync can't be started over this session, because Tovel couldn't open its account database. Nothing was "
            "cleared. Restart Tovel to try again.");
  // The refusal must come before the first deletion and before any edit of the configuration, as
  // its message promises that nothing was cleared.
  EXPECT_TRUE(std::filesystem::exists(store_file(d, id)));
  EXPECT_EQ(testing::slurp(d.config_path()), config_before);
}

// The handler on the harness's states, with the deletion of the store at `fail_at` refused.
Result<StartOverOutcome> start_over_failing_at(AccountDevice& d, std::size_t fail_at) {
  ClientAccountRelay relay(d.relay_client());
  // The handler is called directly and not through the command, because the hook is passed in its
  // input. Otherwise it works on the same states as the command does, so the harness can finish
  // the job afterwards.
  return handle_start_over_request(StartOverInput{
      .sync = *d.state<SyncDb>(),
      .config = *d.state<AppState>(),
      .store = *d.account_store(),
      .relay = relay,
      .unlocked = *d.state<UnlockedKeys>(),
      .session_keys = *d.state<SessionKeys>(),
      .state = *d.state<SyncState>(),
      .hooks = {.before_discard = [fail_at](std::size_t position, std::string_view) -> Result<void> {
        // Positions count from 0 in the order the stores are visited. The hook runs before the
        // deletion, so the store at the failing position is still there.
        if (position == fail_at) return std::unexpected(AppError::sync("the disk went away"));
        return {};
      }}});
}

TEST(StartOverCommand, AFailureAfterTheFirstDeletionSaysItIsHalfDone) {
  struct Case {
    std::string name;
    std::size_t fail_at;
    bool first_has_store;
    std::string message;
    bool first_store_gone;
  };
  // What decides the message is whether a file was really removed, not how far the loop got.
  // Failing at position 1 gives the plain error if the first folder had no store, and the longer
  // one, with the error in brackets, if it had.
  const std::vector<Case> cases = {
      {"before any deletion", 0, true, "sync error: the disk went away", false},
      {"at the second store when the first had none", 1, false, "sync error: the disk went away", false},
      {"at the second store when the first had one", 1, true,
       "Start sync over didn't finish, and sync data for one or more of your vaults was already cleared. Run Start "
       "sync over again to finish it before signing in. (sync error: the disk went away)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDevice d;
    const std::string first = "00000000000000a1";
    const std::string second = "00000000000000a2";
    if (c.first_has_store) plant_store(d, first);
    // The folder is made even when it holds no store, so the first id keeps position 0 and the
    // second position 1 in each case.
    std::filesystem::create_directories(d.state<SyncDb>()->data_root() / first);
    plant_store(d, second);
    seed_account_rows(*d.account_store(), d.email);

    auto failed = start_over_failing_at(d, c.fail_at);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    // The first file is left only in the case that fails at position 0. In the second case it
    // never existed, and in the third it was deleted before the failure.
    EXPECT_EQ(std::filesystem::exists(store_file(d, first)), c.first_has_store && !c.first_store_gone);
    EXPECT_TRUE(std::filesystem::exists(store_file(d, second)));
    // The loop stopped before the account's rows and the configuration.
    EXPECT_EQ(count_rows(*d.account_store(), "recovery_kit"), 1);
    EXPECT_TRUE(sync_config(*d.state<AppState>())->email);

    // The same device runs the command again without the hook. It has to get past a first store
    // that is already gone and then clear the rest, which is what the longer message tells the
    // user to do.
    auto again = d.h().invoke("sync_start_over");
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value, "Complete");
    EXPECT_FALSE(std::filesystem::exists(store_file(d, second)));
    EXPECT_EQ(count_rows(*d.account_store(), "recovery_kit"), 0);
  }
}

TEST(StartOverRequest, TeachesTheReachabilityNothing) {
  AccountDevice d;
  OwnQueue own(d);
  // The relay is in fact running, so if the handler recorded what it learned from a call, this
  // state would change.
  d.set_reachability(Reachability::RelayUnreachable);
  auto answer = own.serve(d, kStartOverTag);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "Complete");
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::RelayUnreachable);
  EXPECT_EQ(own.queued(), 0u);
}

}  // namespace
}  // namespace tovel::sync
