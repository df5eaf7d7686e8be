// Recovering a synced copy into a new local vault on one signed-in device: the recovered vault
// and everything it leaves, the refusals made before anything is written (most before the relay
// is asked), and a closed copy replaced by a fresh one.
#include "features/sync/recovery/recover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/recovery/staged_stores.hpp"
#include "rejoin_support.hpp"
#include "support/log_capture.hpp"
#include "support/secret_scan.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Generation 0x30 of root 0x10 on the relay; a registered vault "Notes" lives elsewhere.
struct Recovery : KeysDevice {
  Key32 root_key = key_of(0x44);
  RootId root = id_of(0x10);
  VaultId vault = id_of(0x30);
  testing::TempDir home{"tovel-recover-home"};
  std::filesystem::path parent = home.path() / "Tovel";
  std::unique_ptr<AppState> config;
  // `store` is left null here, so this fixture suits only paths that never call
  // resolve_lineage_transition, which dereferences it.
  Transitions services;
  SyncState state;
  SessionKeys session_keys{nullptr};
  SyncConfig sync_config;

  Recovery() {
    const auto path = home.path() / "config.toml";
    const std::string text = "version = 1\n[[vaults]]\nid = \"" + std::string(kOpenId) +
                             "\"\nname = \"Notes\"\npath = \"/elsewhere/notes\"\n";
    std::ofstream(path) << text;
    config = std::make_unique<AppState>(path, load_config_document(path).value(), text);
    sync_config.email = email;
    // The root is put on the relay before the vault is bound to it. The row edit comes last and
    // names the bound vault as the root's generation at epoch 3; the tests look for that 3 in the
    // local root row, so the two must change together.
    const Bytes wrapped = *rewrap_root(wrapping, root, root_key, random);
    EXPECT_TRUE(put_root_without_predecessor(client(), root, wrapped, {}, account_write, pacing));
    EXPECT_TRUE(bind_root(client(), vault, root, key_of(2).view(), account_write, pacing));
    relay.update_rows("roots", {{"root", hex(root)}}, {{"generation", hex(vault)}, {"epoch", 3}});
  }
  static constexpr std::string_view kOpenId = "bbbbbbbbbbbbbbbb";
  void unlock() { ASSERT_TRUE(session_keys.cache_account_key(email, wrapping.clone(), key_of(0x22), unix_now_secs())); }
  // A closed (unregistered) store of the vault.
  void closed_copy(const std::string& id) {
    // The identity names root 0x70, not the relay's 0x10, so the store is tied to the copy by
    // vault id alone. No config entry is made, which is what leaves it unregistered.
    ASSERT_TRUE(sync.write_identity(id, vault, Bytes(74, 1), IdentityRoot{id_of(0x70), Bytes{1}}));
    ASSERT_TRUE(sync.close_vault_connection(id));
  }
  Result<Vault> recover(RecoveryRequest request) {
    RejoinContext c{RelayReads{shared, *store, system_clock(), pacing}, sync, keys, state, *config, services, random,
                    {}};
    // An empty id means the fixture's vault, so a case gives one just when it wants another, such
    // as 0x99.
    if (request.vault_hex.empty()) request.vault_hex = hex(vault);
    return serve_recovery_request(c, session_keys, sync_config, request, parent);
  }
};

TEST(RecoverVault, RecoversIntoANewRegisteredVault) {
  Recovery r;
  r.unlock();
  testing::LogCapture logs;
  // The folder exists but is empty, which a destination may be. Its name Notes is taken by the
  // registered vault, so the recovered one is called `Notes 2` while its path stays the folder's:
  // the name is made unique, the folder is not moved.
  const auto folder = r.home.path() / "Notes";
  std::filesystem::create_directories(folder);
  auto out = r.recover({"", folder.string(), std::nullopt, false});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->name, "Notes 2");
  const std::string id = vaults::vault_id_for_path(folder).value();
  EXPECT_EQ(out->id, id);
  EXPECT_EQ(recovered_vault_entry(*out).dump(),
            R"({"id":")" + id + R"(","name":"Notes 2","path":")" + out->path + R"(","display_path":")" + out->path +
                R"(","exists":true,"unavailable":false,"root_on_network":false})");
  // The result is checked where it is kept: the vault's own store, the root row in the account
  // store, the key store and the sync state. They have to agree on vault 0x30 and root 0x10, or
  // later syncs would start from a vault that is half set up.
  EXPECT_EQ(*r.sync.stored_vault_id(id), r.vault);
  const auto row = vault_root(*r.store, id).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->root, r.root);
  EXPECT_EQ(row->epoch, 3u);
  const auto seated = r.keys.lookup_generation_key(r.vault).value();
  ASSERT_TRUE(seated);
  // The seated key must be the one derived from the root key and this vault's id, not the root key
  // itself.
  EXPECT_TRUE(*seated == sync_protocol::derive_generation_key(r.root_key, r.vault));
  EXPECT_TRUE(r.keys.history_key(r.root).value().has_value());
  EXPECT_TRUE(r.state.read_vault(id).value()->lineage_adopted);

  const Key32 history = sync_protocol::derive_history_key(r.root_key);
  const Key32 lineage = sync_protocol::derive_lineage_key(r.root_key);
  std::vector<std::string> secrets;
  for (const Key32* key : std::initializer_list<const Key32*>{&r.root_key, &history, &*seated, &lineage}) {
    // The length is passed because raw key bytes may contain zeros, which would end a plain C
    // string early and shorten the search.
    secrets.emplace_back(reinterpret_cast<const char*>(key->view().data()), key->view().size());
  }
  EXPECT_TRUE(testing::scan_folder(r.data_root, secrets).empty());
  EXPECT_TRUE(testing::scan_folder(r.home.path(), secrets).empty());
  EXPECT_TRUE(testing::scan_text("log", logs.text(), secrets).empty());
}

TEST(RecoverVault, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(Recovery&)> arrange;
    std::function<RecoveryRequest(Recovery&)> request;
    std::string message;  // exact, or the refusal's variant below
    std::optional<AppError::Variant> variant;
    std::optional<bool> closed;
    // Set where the refusal depends on the relay's answer; for the other cases the request count
    // must not move.
    bool asks_relay = false;
  };
  const auto in_folder = [](Recovery& r) { return RecoveryRequest{"", (r.home.path() / "Dest").string(), {}, false}; };
  const std::vector<Case> cases{
      {"locked", [](Recovery&) {}, in_folder, AppError::account_write_needs_unlock().message()},
      {"both folder and name", [](Recovery& r) { r.unlock(); },
       [](Recovery& r) { return RecoveryRequest{"", (r.home.path() / "Dest").string(), "Dest", false}; },
       "sync error: recovery requires exactly one of a destination folder or a name"},
      {"neither", [](Recovery& r) { r.unlock(); }, [](Recovery&) { return RecoveryRequest{}; },
       "sync error: recovery requires exactly one of a destination folder or a name"},
      {"a destination with files",
       [](Recovery& r) {
         // Apart from the locked case, the cases unlock the device first, so that the locked
         // refusal can't stand in for the one under test.
         r.unlock();
         std::filesystem::create_directories(r.home.path() / "Dest");
         std::ofstream(r.home.path() / "Dest" / "a.md") << "x";
       },
       in_folder, "", AppError::Variant::DestinationNotEmpty},
      {"open here",
       [](Recovery& r) {
         r.unlock();
         // The store of the registered vault holds the same vault id as the relay copy, which
         // makes `closed` false. In the next case the store is not in the config, so `closed` is
         // true, and there a fresh copy could be asked for instead.
         ASSERT_TRUE(r.sync.write_identity(std::string(Recovery::kOpenId), r.vault, Bytes(74, 1),
                                           IdentityRoot{id_of(0x70), Bytes{1}}));
       },
       in_folder, "", AppError::Variant::VaultAlreadySyncedHere, false},
      {"closed here, no fresh copy",
       [](Recovery& r) {
         r.unlock();
         r.closed_copy("cccccccccccccccc");
       },
       in_folder, "", AppError::Variant::VaultAlreadySyncedHere, true},
      {"no longer on the relay", [](Recovery& r) { r.unlock(); },
       [](Recovery& r) { return RecoveryRequest{hex(id_of(0x99)), (r.home.path() / "Dest").string(), {}, false}; },
       "sync error: this vault is no longer on the relay, so there's nothing to recover", std::nullopt, std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recovery r;
    c.arrange(r);
    // Counted after the setup, which itself talks to the relay.
    const auto requests = r.relay.log().size();
    auto out = r.recover(c.request(r));
    ASSERT_FALSE(out);
    if (c.variant) {
      EXPECT_TRUE(out.error().is(*c.variant)) << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), c.message);
    }
    if (c.closed) {
      const auto* payload = out.error().innermost().payload<err::VaultAlreadySyncedHere>();
      ASSERT_NE(payload, nullptr);
      EXPECT_EQ(payload->closed, *c.closed);
    }
    if (!c.asks_relay) {
      EXPECT_EQ(r.relay.log().size(), requests);
    }
    // A refusal leaves no root row under the destination's id, and the config still lists just the
    // vault it began with.
    EXPECT_FALSE(vault_root(*r.store, vaults::vault_id_for_path(r.home.path() / "Dest").value()).value());
    EXPECT_EQ(r.config->registered_vaults().value().size(), 1u);
  }
}

TEST(RecoverVault, AFreshCopyClosesTheClosedStoreItReplaces) {
  Recovery r;
  r.unlock();
  const std::string closed = "cccccccccccccccc";
  r.closed_copy(closed);
  // The last field asks for a fresh copy; without it the closed store is reason enough to refuse.
  // The name Work resolves to `parent / "Work"`.
  auto out = r.recover({"", std::nullopt, "Work", true});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->path, (r.parent / "Work").string());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(r.data_root / closed)) names.push_back(e.path().filename());
  // A single file means the closed store was renamed in place: no live sync.db remains and no
  // SQLite side file is left next to it.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("sync.db.closed-")) << names[0];
}

// The names in a store folder, sorted.
std::vector<std::string> store_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh-copy recovery that fails inside its last step: before the new store holds the identity
// the closed store is put back live; after it, the closed store stays staged, and the next walk
// closes it (the recovered folder, registered by then, carries its identity).
TEST(RecoverVault, AFailedFreshCopyPutsBackOrKeepsStagedByWhetherTheIdentityWasWritten) {
  struct Case {
    const char* name;
    std::function<void(Recovery&, const std::filesystem::path& new_store)> fault;
    bool identity_written;
  };
  const std::vector<Case> cases = {
      {"the new store can't be made",
       [](Recovery&, const std::filesystem::path& new_store) {
         // The plain file sits where the new store's folder has to go, so the recovery fails
         // before the identity can be written.
         std::filesystem::create_directories(new_store.parent_path());
         std::ofstream(new_store) << "a file where the store folder goes";
       },
       false},
      {"the root row is refused",
       [](Recovery& r, const std::filesystem::path&) {
         // The lock lives in the lambda and is released when it returns, before the recovery needs
         // the store. The trigger aborts the insert of the root row, a step that comes after the
         // identity is written, so by then the new store already holds it.
         auto conn = r.store->lock();
         ASSERT_TRUE(conn);
         ASSERT_TRUE((*conn)->exec("CREATE TRIGGER forced_fault BEFORE INSERT ON vault_roots "
                                   "BEGIN SELECT RAISE(ABORT, 'forced fault'); END"));
       },
       true},
  };
  const std::string closed = "cccccccccccccccc";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recovery r;
    r.unlock();
    r.closed_copy(closed);
    const auto dest = r.parent / "Work";
    // The fault goes in after the closed copy is made and before the recovery runs, and is aimed
    // at the id derived from `parent / "Work"`.
    c.fault(r, r.data_root / vaults::vault_id_for_path(dest).value());
    auto out = r.recover({"", std::nullopt, "Work", true});
    ASSERT_FALSE(out);
    const auto names = store_files(r.data_root / closed);
    ASSERT_EQ(names.size(), 1u);
    if (!c.identity_written) {
      EXPECT_EQ(names[0], "sync.db");
      // The file name alone isn't enough: the store has to open again and still read as the same
      // vault.
      EXPECT_EQ(*r.sync.stored_vault_id(closed), r.vault);
      continue;
    }
    EXPECT_TRUE(names[0].starts_with("sync.db.staging-")) << names[0];
    // The new store holds the identity now, so putting the old one back would leave two live
    // stores of one vault; the walk closes it instead.
    ASSERT_TRUE(resolve_staged_sync_stores(r.sync, *r.store, *r.config));
    const auto walked = store_files(r.data_root / closed);
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_TRUE(walked[0].starts_with("sync.db.closed-")) << walked[0];
  }
}

TEST(StagedStores, PutBackMakesEachLiveAgain) {
  Recovery r;
  r.closed_copy("cccccccccccccccc");
  r.closed_copy("dddddddddddddddd");
  // The third id has no store. It is skipped rather than failing the call, hence two staged out of
  // three.
  auto staged = open_staged_stores(r.sync, {"cccccccccccccccc", "dddddddddddddddd", "eeeeeeeeeeeeeeee"});
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_EQ(staged->size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(r.data_root / "cccccccccccccccc" / "sync.db"));
  put_back_staged_stores(*staged, r.sync);
  for (const auto* id : {"cccccccccccccccc", "dddddddddddddddd"}) {
    EXPECT_TRUE(std::filesystem::exists(r.data_root / id / "sync.db"));
    EXPECT_EQ(*r.sync.stored_vault_id(id), r.vault);
  }
}

}  // namespace
}  // namespace tovel::sync
