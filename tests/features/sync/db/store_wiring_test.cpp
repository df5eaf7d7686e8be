// The vault operations and the file watcher reaching the real sync store through the program's
// own wiring: adoption holds the store while its folder moves, a closed synced vault reopens,
// activation records the sync vault id, and a watch batch hears of the live registered pages.

#include <gtest/gtest.h>

#include "features/sync/db/managed.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/vaults/registry.hpp"
#include "features/watch/batch.hpp"
#include "features/watch/managed.hpp"
#include "features/watch/mod.hpp"
#include "features/watch/state.hpp"
#include "harness/harness.hpp"
#include "kernel/store/sqlite.hpp"
#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

namespace fs = std::filesystem;
using ::tovel::testing::Harness;

// The text form of page_id(0xAB), sixteen bytes of ab, which sync_store_of stores as the vault id.
// SQLite's hex() writes the same bytes in capitals, so the adoption test compares with an
// upper-case literal.
constexpr std::string_view kSyncHex = "abababababababababababababababab";

class StoreWiringTest : public ::testing::Test {
 protected:
  // Returns the reply even when the expectation fails, because the ASSERT macros can't be used in
  // a function that returns a value. The test goes on and the failure shows the reply's contents.
  Json ok(std::string_view name, Json args) {
    auto reply = h.invoke(name, std::move(args));
    EXPECT_TRUE(reply.ok) << name << ": " << reply.value.dump();
    return reply.value;
  }
  std::string refused(std::string_view name, Json args) {
    auto reply = h.invoke(name, std::move(args));
    EXPECT_FALSE(reply.ok) << name << ": " << reply.value.dump();
    return reply.value.value("message", std::string());
  }
  // The folder is made first because canonical fails on a path that doesn't exist. Calling this
  // again for the same name is harmless and gives the same path.
  fs::path folder(std::string_view name) {
    fs::create_directories(h.root() / std::string(name));
    return fs::canonical(h.root() / std::string(name));
  }
  std::string open(const fs::path& path) { return ok("open_vault", {{"path", path.string()}})["id"]; }
  fs::path store(std::string_view id) const { return h.root() / "data" / std::string(id); }
  SyncDb& db() { return *h.app().states().get<SyncDb>(); }
  // A synced store for the vault: its vault id and a registered page with its register, left open.
  void sync_store_of(std::string_view id) {
    // A failed ASSERT in this helper ends the helper only, not the test that called it.
    ASSERT_TRUE(sync::store_vault_id(db(), id, page_id(0xAB)));
    const Bytes reg = sync_protocol::encode_page_register(make_register("a.md", 1, {100, 0}));
    // The registry row and the register row go in through one write, and an error from the first
    // is returned before the second is tried.
    ASSERT_TRUE(db().write(id, [&](sqlite::Connection& conn) -> Result<void> {
      if (auto r = sync::upsert_registry_row(conn, "a.md", page_id(1)); !r) return r;
      return sync::upsert_register_row(conn, "a.md", reg);
    }));
    // The adoption test relies on this: the handle must still have the store open at the moment
    // its directory is to be moved.
    ASSERT_TRUE(db().holds_connection(id));
  }
  // Reads the id from the vault's cache.db, not from sync.db, through a read-only connection of
  // its own. An index that can't be opened gives "<no index>", which is distinct from the "NULL"
  // text of a row without a sync id.
  std::string witness_sync_id(std::string_view id) {
    auto conn = sqlite::Connection::open(store(id) / "cache.db", sqlite::kOpenReadOnly);
    if (!conn) return "<no index>";
    return scalar(*conn, "SELECT sync_vault_id FROM vault_witness WHERE id = 1");
  }

  Harness h;
};

TEST_F(StoreWiringTest, AdoptionMovesAnOpenSyncStoreWhole) {
  const fs::path old_path = folder("Notes");
  const std::string old_id = open(old_path);
  sync_store_of(old_id);
  const fs::path new_path = h.root() / "Renamed";
  fs::rename(old_path, new_path);
  // The id is taken from the new path once the rename is done. It differs from old_id, so adoption
  // has to move the store to another directory under data.
  const std::string new_id = *vaults::vault_id_for_path(new_path);

  EXPECT_EQ(ok("open_vault", {{"path", new_path.string()}, {"adopt", true}})["id"], new_id);
  EXPECT_FALSE(fs::exists(store(old_id)));
  EXPECT_FALSE(db().holds_connection(old_id));
  {
    // The raw connection looks at the moved file itself. The block closes it before the handle
    // opens the store under its new id below.
    auto conn = open_raw(store(new_id) / "sync.db");
    EXPECT_EQ(quick_check(conn), "ok");
    EXPECT_EQ(scalar(conn, "SELECT hex(vault_id) FROM sync_identity"), "ABABABABABABABABABABABABABABABAB");
    EXPECT_EQ(count_rows(conn, "page_registry"), 1);
    EXPECT_EQ(count_rows(conn, "sync_page_registers"), 1);
  }
  EXPECT_EQ(sync::registered_paths(db(), new_id).value(), (std::vector<std::string>{"a.md"}));
}

TEST_F(StoreWiringTest, AClosedSyncedVaultReopensAndActivationRecordsItsSyncId) {
  const fs::path path = folder("Notes");
  const std::string id = open(path);
  // Before there is a sync store the witness has no sync id. The same read after activation gives
  // kSyncHex, so the two together show the value arriving.
  EXPECT_EQ(witness_sync_id(id), "NULL");
  sync_store_of(id);
  ok("activate_vault", {{"id", id}});
  EXPECT_EQ(witness_sync_id(id), kSyncHex);

  open(folder("Other"));
  ok("close_vault", {{"id", id}});
  // The store and path are right and only the vault id differs, so this refusal comes from
  // comparing the given hex with the stored one. The call below changes nothing but the hex and
  // succeeds.
  EXPECT_EQ(refused("reopen_vault", {{"storeId", id}, {"vaultHex", "ffeeddccbbaa99887766554433221100"},
                                     {"path", path.string()}}),
            "vault error: this vault has changed on this device since the list was shown, so nothing was opened. "
            "Check the list again (OtherVault)");
  EXPECT_EQ(ok("reopen_vault", {{"storeId", id}, {"vaultHex", kSyncHex}, {"path", path.string()}})["id"], id);
}

TEST_F(StoreWiringTest, TheWatchBatchHearsOfLiveRegisteredPagesOnly) {
  const std::string id = open(folder("Notes"));
  auto services = h.app().states().get<watch::WatchState>()->batch_services();
  ASSERT_TRUE(services && services->registered_live_pages && services->stored_vault_id);
  // A vault that was never synced answers with an empty list and no id, not with an error. The
  // check on sync.db that follows shows that asking doesn't create a store either.
  EXPECT_TRUE(services->registered_live_pages(id).value().empty());
  EXPECT_EQ(services->stored_vault_id(id).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(store(id) / "sync.db"));

  sync_store_of(id);
  // gone.md has a registry row just like a.md, and only its register says deleted. An answer built
  // from the registry alone would wrongly include it.
  const Bytes tomb = sync_protocol::encode_page_register(make_register("gone.md", 2, {100, 0}, true));
  ASSERT_TRUE(db().write(id, [&](sqlite::Connection& conn) -> Result<void> {
    if (auto r = sync::upsert_registry_row(conn, "gone.md", page_id(2)); !r) return r;
    return sync::upsert_register_row(conn, "gone.md", tomb);
  }));
  EXPECT_EQ(services->registered_live_pages(id).value(), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(services->stored_vault_id(id).value(), std::optional<std::string>(kSyncHex));
}

TEST_F(StoreWiringTest, AFolderRemovedInASyncedVaultRemovesItsLiveRegisteredPages) {
  const fs::path root = folder("Notes");
  const std::string id = open(root);
  sync_store_of(id);
  // Three registered pages now cover the cases: a.md is live but outside the folder, sub/b.md is
  // live inside it, and sub/gone.md is inside it but already deleted. Only sub/b.md may be
  // reported.
  const Bytes live = sync_protocol::encode_page_register(make_register("sub/b.md", 3, {100, 0}));
  const Bytes tomb = sync_protocol::encode_page_register(make_register("sub/gone.md", 2, {100, 0}, true));
  ASSERT_TRUE(db().write(id, [&](sqlite::Connection& conn) -> Result<void> {
    for (auto [path, page, reg] : {std::tuple{"sub/b.md", 3, &live}, std::tuple{"sub/gone.md", 2, &tomb}}) {
      if (auto r = sync::upsert_registry_row(conn, path, page_id(static_cast<std::uint8_t>(page))); !r) return r;
      if (auto r = sync::upsert_register_row(conn, path, *reg); !r) return r;
    }
    return {};
  }));
  // The running watcher stands aside; the program's own slots stay, and the lifecycle is recorded.
  auto state = h.app().states().get<watch::WatchState>();
  // The empty handler is set before the watch is armed, so batches from the running watcher do
  // nothing and can't mix with the one the test delivers by hand.
  state->set_batch_handler([](const watch::WatchHandlerContext&, const watch::WatchBatch&) {});
  ASSERT_TRUE(watch::arm_vault_watch(h.app(), std::nullopt, h.root() / "config" / "config.toml"));
  // A copy is changed and then set, so the shared services object stays as it was. Every slot but
  // record_file_lifecycle is still the program's own, including the one that lists live registered
  // pages.
  auto services = std::make_shared<watch::BatchServices>(*state->batch_services());
  std::vector<watch::ObservedChange> recorded;
  // Appends instead of assigning, so a second call or an extra entry would show up in the final
  // comparison.
  services->record_file_lifecycle = [&](std::string_view, const fs::path&, const watch::ChangeList& changes) {
    recorded.insert(recorded.end(), changes.entries.begin(), changes.entries.end());
    return Result<void>{};
  };
  state->set_batch_services(services);

  // No note of the folder is indexed: only the store knows its pages.
  watch::WatchHandlerContext ctx;
  ctx.app = &h.app();
  ctx.config_path = fs::canonical(h.root() / "config") / "config.toml";
  ctx.vault_id = id;
  ctx.vault_root = root;
  ctx.generation_cell = std::make_shared<std::atomic<std::uint64_t>>(watch::kNoGeneration);
  // The event names the folder alone, and sub was never made on disk. The path sub/b.md in the
  // result can therefore come only from the registered pages.
  watch::on_watch_batch(ctx, watch::WatchBatch{std::vector<watch::WatchEvent>{
                                 watch::WatchEvent{watch::EventKind::Remove, watch::EventDetail::Folder,
                                                   {root / "sub"}, false, {}}}});
  EXPECT_EQ(recorded, (std::vector<watch::ObservedChange>{watch::Removal{"sub/b.md", true}}));
}

}  // namespace
}  // namespace tovel::sync_testing
