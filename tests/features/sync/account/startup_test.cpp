// The account store in the running program: the start-up read of the sync settings, the store's
// open, and page history recording saves under this device's actor.
#include <gtest/gtest.h>

#include "features/history/db/mod.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/schema.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync::test {
namespace {

namespace fs = std::filesystem;

// Each test starts the whole program through the harness, with files placed in its root
// beforehand, and then looks at the services it registered, its log and its databases. The shared
// rule is that bad sync settings or an unusable account store may turn sync off but must not stop
// the program or the saving of notes. A save goes through the real command, so the history it
// leaves shows which actor it was recorded under.
auto with_config(std::string text) {
  // The callback owns its copy of the text, so it stays valid after this function has returned.
  return [text = std::move(text)](const fs::path& root) { testing::spit(root / "config" / "config.toml", text); };
}

// Puts "one" in "a.md" and saves "two" over it through the command, as the editor does.
void save_over_one(testing::Harness& h, const std::string& vault_id, const fs::path& root) {
  testing::spit(root / "a.md", "one");
  const std::string text = "two";
  // The command takes the contents as bytes, so the text is sent as a JSON array of numbers and
  // not as a string.
  auto saved = h.invoke("save_document", {{"vaultId", vault_id},
                                          {"relPath", "a.md"},
                                          {"contents", Json(std::vector<std::uint8_t>(text.begin(), text.end()))},
                                          {"expectedHash", "1a08aa1921ca5caf"},
                                          {"cause", "edit"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
}

TEST(AccountStartup, AnUnreadableSyncSectionOrRelayAddressOnlyKeepsSyncOff) {
  struct Case {
    std::string config;
    std::string logged;
  };
  // The first two fail while the section is read: a number where a table belongs, and a negative
  // number of days. The third reads well but is refused for plain http to a host that is not this
  // device.
  const Case cases[] = {
      {"sync = 5\n", "the sync settings could not be read; sync is off until they are fixed"},
      {"[sync]\nkey_ttl_days = -1\n", "the sync settings could not be read; sync is off until they are fixed"},
      {"[sync]\nrelay_url = \"http://relay.example.com\"\n",
       "Sync is off: the relay address must start with https:// (http:// is only for a relay on this device). "
       "Correct the relay address in Settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // The capture must exist before the harness, because the line is written during start-up.
    testing::LogCapture logs;
    testing::Harness h(with_config(c.config));
    const auto lines = logs.matching(c.logged);
    ASSERT_EQ(lines.size(), 1u) << logs.text();
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    auto store = h.app().states().get<AccountStore>();
    ASSERT_TRUE(store);
    // Sync being off through its settings is a different state from a degraded store: the database
    // itself still opens normally.
    EXPECT_FALSE(store->degraded());
  }
}

TEST(AccountStartup, TheRelayClientTalksToTheConfiguredRelayOnlyWhenSyncCanRun) {
  // An empty address is how the client shows that sync cannot run. It covers a refused address, an
  // unreadable section and no settings at all; plain http is accepted for the loopback address
  // only.
  const std::pair<std::string, std::string> cases[] = {
      {"[sync]\nrelay_url = \"https://relay.example.com\"\n", "https://relay.example.com"},
      {"[sync]\nrelay_url = \"http://127.0.0.1:8443\"\n", "http://127.0.0.1:8443"},
      {"[sync]\nrelay_url = \"http://relay.example.com\"\n", ""},
      {"sync = 5\n", ""},
      {"", ""},
  };
  for (const auto& [config, base_url] : cases) {
    SCOPED_TRACE(config);
    testing::Harness h(with_config(config));
    auto shared = h.app().states().get<SharedRelayClient>();
    ASSERT_TRUE(shared);
    auto client = lock_relay_client(*shared);
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->base_url, base_url);
    // The agent is there in every case, also when there is no relay to talk to.
    EXPECT_TRUE((*client)->agent);
  }
}

TEST(AccountStartup, ADegradedAccountStoreNeverStopsTheProgram) {
  testing::LogCapture logs;
  testing::Harness h([](const fs::path& root) {
    // Tables without a migration ledger: not confirmed damage, so the file is left alone.
    auto conn = sqlite::Connection::open(root / "data" / "account.db", sqlite::kOpenReadWriteCreate);
    // Only the first migration's SQL is run, which leaves tables but no record of it. The throw
    // ends the set-up at once, since the test means nothing without this file.
    if (!conn || !conn->exec(migrate_account_db()[0].sql)) throw std::runtime_error("account.db");
  });
  auto store = h.app().states().get<AccountStore>();
  // The store is registered even when degraded, so other code finds it and has to ask for its
  // state.
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->degraded());
  EXPECT_EQ(logs.count("account DB unavailable this session (degraded launch); sync disabled for this session"), 1u);

  // Notes still save; history records them locally under the zero actor.
  fs::create_directories(h.root() / "vault");
  auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
  ASSERT_TRUE(vault) << vault.error().message();
  save_over_one(h, vault->id, vault->path);
  // Read through a separate read-only connection, so the check sees what was really written and
  // changes nothing.
  auto conn = sqlite::Connection::open(h.root() / "data" / vault->id / "history.db", sqlite::kOpenReadOnly);
  ASSERT_TRUE(conn);
  auto stmt = conn->prepare("SELECT hex(actor) FROM history_records");
  ASSERT_TRUE(stmt && *stmt->step());
  // Sixteen hex digits are eight zero bytes: the actor is stored as a fixed-size blob.
  EXPECT_EQ(stmt->column_text(0), "0000000000000000");
  // Health says why the save stays local.
  auto health = h.invoke("history_health", {{"vaultId", vault->id}});
  ASSERT_TRUE(health.ok);
  // Exactly one cause is expected, so the degraded store must not set off other health reports.
  ASSERT_EQ(health.value["causes"].size(), 1u) << health.value.dump();
  EXPECT_EQ(health.value["causes"][0]["cause"], "no-coordinate");
  EXPECT_EQ(health.value["causes"][0]["active"], true);
}

TEST(AccountStartup, SavesAndActivationCarryThisDevicesActor) {
  testing::Harness h;
  auto store = h.app().states().get<AccountStore>();
  ASSERT_TRUE(store && !store->degraded());
  const std::uint64_t actor = *store->device_actor_id();
  // Seqs continue above what the device already drew, whichever store drew them.
  ASSERT_TRUE(draw_history_seq_floor(*store, actor));
  ASSERT_TRUE(draw_history_seq_floor(*store, actor));

  const fs::path root = h.root() / "home" / "notes";
  auto created = h.invoke("create_vault", {{"path", root.string()}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value.value("id", "");
  auto history = h.app().states().get<history::HistoryDb>();
  const auto machine = history->health_snapshot(id).machine_actors;
  // Creating the vault is enough to make this actor known to the history, before anything is
  // saved.
  EXPECT_EQ(machine, std::vector<std::uint64_t>{actor});

  save_over_one(h, id, root);
  auto list = h.invoke("history_list", {{"vaultId", id}, {"relPath", "a.md"}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  ASSERT_FALSE(list.value["rows"].empty()) << list.value.dump();
  const Json& newest = list.value["rows"][0];
  const std::string revision = newest["id"];
  // The revision id holds the actor and then the seq, set off by colons. With actor 42 and an id
  // ending in ":42:3" the search finds ":42:" and the number after it is 3.
  const std::string tail = ":" + std::to_string(actor) + ":";
  const auto at = revision.find(tail);
  // Must stop the test here, because the position is used to cut the string in the next line.
  ASSERT_NE(at, std::string::npos) << revision;
  EXPECT_GT(std::stoull(revision.substr(at + tail.size())), 2u) << revision;
  ASSERT_EQ(newest["devices_spec"].size(), 1u) << newest.dump();
  EXPECT_EQ(newest["devices_spec"][0]["kind"], "this_device") << newest.dump();
}

}  // namespace
}  // namespace tovel::sync::test
