// The import of a transfer package through `sync_import_vault`: which notes it takes, how it
// judges the package's history, which destinations it refuses before writing anything, what it
// makes of the package's sync store, and the reply.
#include <gtest/gtest.h>

#include <unistd.h>

#include "features/history/db/schema.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/vaults/registry.hpp"
#include "kernel/store/migrations.hpp"
#include "transfer_support.hpp"

namespace tovel::sync::transfer_test {
namespace {

constexpr std::size_t kMib = 1024 * 1024;

// The pattern repeats every 251 bytes, which does not line up with block sizes that are powers of
// two, so a block lost, doubled or swapped in copying changes the content. With seed 'a', bytes 0
// and 251 are both 'a' and byte 1 is 'b'.
std::string bytes_of_size(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return out;
}

// A history store at `path` carrying the history migrations up to `through`, and, when given, a
// ledger row this build does not know.
void plant_history_store(const fs::path& path, std::int32_t through, bool unknown_migration = false) {
  fs::create_directories(path.parent_path());
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate).value();
  std::vector<Migration> chosen;
  // With `through` at 1 the later migrations are left out, which yields a store an older build
  // could have written.
  for (const auto& m : history::history_db_migrations())
    if (m.version <= through) chosen.push_back(m);
  // A failed ASSERT returns from this helper but not from the calling test, which would go on with
  // a half-made store.
  ASSERT_TRUE(run_migrations(conn, chosen));
  if (unknown_migration) {
    // Only the ledger row is added and the tables stay as this build makes them, so the refusal
    // rests on the unknown version alone. 99 has to stay above the versions in real use.
    ASSERT_TRUE(conn.exec("INSERT INTO schema_migrations VALUES (99, 'from_a_newer_build', '2026-01-01T00:00:00Z', '1')"));
  }
}

struct Import : ::testing::Test {
  Device d;
  fs::path package;

  void SetUp() override { package = d.home() / "package"; }

  // The id follows from the folder path alone, so a test can name the stores and registration to
  // look for even when the import was refused and returned no id.
  std::string new_id(const fs::path& dest) { return vaults::vault_id_for_path(dest).value(); }
  std::optional<std::string> active() {
    return d.state<vaults::ActiveVaultState>()->current().value();
  }
  // Nothing of the import is left: no folder, no registration, no store, no staging.
  void expect_nothing_written(const fs::path& dest) {
    // Usable only for a destination that did not exist before the import.
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(d.is_registered(new_id(dest)));
    EXPECT_FALSE(fs::exists(d.sync_store(new_id(dest))));
    EXPECT_FALSE(fs::exists(d.history_store(new_id(dest))));
    // Staging would sit beside the destination. Packages in the same parent do not disturb this
    // check, as their own .tovel- folders lie one level deeper.
    for (const auto& name : names_in(dest.parent_path())) EXPECT_FALSE(name.starts_with(".tovel-")) << name;
  }
};

TEST_F(Import, NotesAreTakenUpTo32MiBAndIrregularOnesAreSkippedUnfollowed) {
  // The limit is inclusive: 33,554,432 bytes are taken, while over.md with 33,554,433 is skipped.
  const std::string exact = bytes_of_size(32 * kMib, 'a');
  write_file(package / "exact.md", exact);
  write_file(package / "over.md", bytes_of_size(32 * kMib + 1, 'b'));
  write_file(package / "sub/plain.md", "plain");
  write_file(d.home() / "secret.md", "outside the package");
  ASSERT_EQ(::symlink((d.home() / "secret.md").c_str(), (package / "sub/link.md").c_str()), 0);
  // The registry is shared by the whole process, so entries of earlier tests would otherwise be
  // counted among the notices below.
  ActivityRegistry::global().reset_for_tests();

  const auto dest = d.home() / "Imported";
  auto reply = d.import_from(package, dest);
  ASSERT_TRUE(reply.ok) << reply.value.dump().substr(0, 400);

  EXPECT_EQ(testing::slurp(dest / "exact.md"), exact);
  EXPECT_EQ(testing::slurp(dest / "sub/plain.md"), "plain");
  EXPECT_FALSE(fs::exists(dest / "over.md"));
  // `symlink_status` looks at the entry itself, so a link copied as a link would be noticed even
  // if its target could not be reached.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "sub/link.md")));
  const Json skipped = Json::parse(R"([
    {"path": "over.md", "reason_spec": {"kind": "oversized", "limit_mib": 32}},
    {"path": "sub/link.md", "reason_spec": {"kind": "irregular"}}])");
  // Arrays compare in order, so the skipped notes have to come sorted by path as well.
  EXPECT_EQ(reply.value["skipped"], skipped);
  EXPECT_EQ(reply.value["history_spec"], Json::parse(R"({"kind": "absent"})"));
  const std::string id = new_id(dest);
  EXPECT_EQ(reply.value["vault"]["id"], id);
  EXPECT_EQ(reply.value["vault"]["path"], dest.string());
  EXPECT_EQ(reply.value["vault"]["exists"], true);
  EXPECT_TRUE(d.is_registered(id));
  EXPECT_EQ(active(), id);

  std::vector<ActivityEntry> notices;
  for (const auto& e : finished_of(ActivitySource::Import)) {
    // The import's own entry finishes under the same source; the label picks out the notice about
    // skipped files.
    if (std::holds_alternative<activity_label::FilesNotImported>(e.label)) notices.push_back(e);
  }
  // One notice covers both skipped notes with a count of 2, rather than one notice for each.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::get<activity_label::FilesNotImported>(notices[0].label).count, 2u);
}

TEST_F(Import, APackageHistoryIsJudgedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::int32_t through;
    bool unknown;
    // The two meanings are told apart in the loop by the prefix "Import", so a history spec kind
    // must not begin with it.
    std::string outcome;  // the history spec, or the error kind
  };
  const std::vector<Case> cases = {
      {"this build's schema", history::kHistorySchemaVersion, false, "current"},
      {"an older schema, migrated when the store opens", 1, false, "earlier"},
      {"a migration this build does not know", history::kHistorySchemaVersion, true, "ImportHistoryUnreadable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pkg = d.home() / ("package" + std::to_string(n));
    // The increment sits in the second use so both folders get the same number: package0 goes with
    // Imported0, then package1 with Imported1.
    const fs::path dest = d.home() / ("Imported" + std::to_string(n++));
    write_file(pkg / "Note.md", "note");
    plant_history_store(pkg / ".tovel-history/history.db", c.through, c.unknown);
    auto reply = d.import_from(pkg, dest);
    if (c.outcome.starts_with("Import")) {
      ASSERT_FALSE(reply.ok);
      EXPECT_EQ(kind_of(reply), c.outcome) << reply.value.dump();
      // The note itself was fine to import, so an empty result shows the history was judged before
      // any note was copied.
      expect_nothing_written(dest);
      continue;
    }
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["history_spec"]["kind"], c.outcome);
    // The history ends up in the device's own store under the new vault's id, not in the imported
    // folder, so that is the copy to check.
    EXPECT_EQ(quick_check(d.history_store(new_id(dest))), "ok");
  }
}

TEST_F(Import, OverlappingFoldersAndASecondImportAreRefused) {
  write_file(package / "Note.md", "note");
  auto inside = d.import_from(package, package / "inner");
  EXPECT_EQ(kind_of(inside), "ImportOverlapsExport") << inside.value.dump();
  expect_nothing_written(package / "inner");

  const auto outer = d.home() / "outer";
  write_file(outer / "pkg/Note.md", "note");
  // The reverse overlap, with the package inside the destination. The outer folder exists already,
  // so `expect_nothing_written` cannot be used here.
  auto around = d.import_from(outer / "pkg", outer);
  EXPECT_EQ(kind_of(around), "ImportOverlapsExport") << around.value.dump();

  const auto dest = d.home() / "Twice";
  ASSERT_TRUE(d.import_from(package, dest).ok);
  auto again = d.import_from(package, dest);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(kind_of(again), "ImportFolderIsVault") << again.value.dump();
  // The refused second import must leave the first one's folder as it was, with no store folder or
  // second copy in it.
  EXPECT_EQ(names_in(dest), std::set<std::string>{"Note.md"});
}

TEST_F(Import, OtherDevicesPendingHistoryBecomesLocalOnlyAndOwnRecordsStayPending) {
  write_file(d.folder / "a.md", "a");
  d.make_history_store();
  ASSERT_TRUE(d.export_to(package).ok);
  const std::uint64_t own = d.state<AccountStore>()->device_actor_id().value();
  // XOR with a constant that is not zero can never give back `own`, so the two actors differ
  // whatever id the device has.
  const std::uint64_t other = own ^ 0x5a5a5a5a5a5a5a5aull;
  auto blob = [](std::uint64_t actor) {
    std::string out(8, '\0');
    // Writes the highest byte first: i = 0 shifts by 56 and i = 7 by 0, so actor 0x0102 becomes
    // six zero bytes followed by 01 02.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(actor >> (56 - 8 * i));
    return out;
  };
  {
    // The block closes before the import starts, so this connection is gone by the time the
    // package is read.
    auto conn = sqlite::Connection::open(package / ".tovel-history/history.db", sqlite::kOpenReadWrite).value();
    ASSERT_TRUE(conn.exec("INSERT INTO history_pages (id, path) VALUES (x'01', 'a.md')"));
    struct Row {
      std::uint64_t actor;
      std::int64_t seq;
      std::int64_t shared;
    };
    // The other device's records cover `shared` 0, 1 and 2, and the own record is pending with 0.
    // Sequence 1 occurs under both actors, so a rewrite that went by sequence alone would show.
    for (const Row& r : {Row{other, 1, 0}, Row{other, 2, 1}, Row{other, 3, 2}, Row{own, 1, 0}}) {
      auto stmt = conn.prepare(
                          "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
                          "nonce) VALUES (x'00', ?1, ?2, 'forget', x'01', 1, ?3, ?4, ?5)")
                      .value();
      ASSERT_TRUE(stmt.bind_blob(1, blob(r.actor)));
      ASSERT_TRUE(stmt.bind(2, r.seq));
      ASSERT_TRUE(stmt.bind(3, std::int64_t{r.actor == own}));
      ASSERT_TRUE(stmt.bind(4, r.shared));
      // A nonce goes with the pending records, those with `shared` 0; the rest are stored without
      // one.
      if (r.shared == 0) {
        ASSERT_TRUE(stmt.bind_blob(5, std::string(24, 'n')));
      } else {
        ASSERT_TRUE(stmt.bind_null(5));
      }
      ASSERT_TRUE(stmt.run());
    }
  }
  const auto dest = d.home() / "Imported";
  auto reply = d.import_from(package, dest);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["history_spec"]["kind"], "current");

  auto conn = sqlite::Connection::open(d.history_store(new_id(dest)), sqlite::kOpenReadOnly).value();
  auto stmt = conn.prepare("SELECT actor, seq, shared, nonce IS NULL FROM history_records ORDER BY actor, seq").value();
  std::map<std::pair<std::string, std::int64_t>, std::pair<std::int64_t, bool>> rows;
  while (stmt.step().value()) {
    // Keyed by actor and sequence, so the comparison does not depend on how the random device id
    // sorts against the other one.
    rows[{stmt.column_blob(0), stmt.column_int(1)}] = {stmt.column_int(2), stmt.column_int(3) != 0};
  }
  // The values are `shared` and whether the nonce is gone. Of the other device's records just the
  // pending one changes, from 0 to 2 with its nonce dropped; those at 1 and 2 stay as they were.
  const std::map<std::pair<std::string, std::int64_t>, std::pair<std::int64_t, bool>> expected = {
      {{blob(other), 1}, {2, true}},  // another device's pending record is never published here
      {{blob(other), 2}, {1, true}},
      {{blob(other), 3}, {2, true}},
      {{blob(own), 1}, {0, false}},  // this device's own pending record keeps its nonce
  };
  EXPECT_EQ(rows, expected);
}

// A synced vault's package on the data root that exported it, with and without its sync store,
// and on another data root.
struct SyncedPackage : Import {
  void SetUp() override {
    // Runs first because it sets `package`, which the export at the end writes to.
    Import::SetUp();
    write_file(d.folder / "Plan.md", "plan");
    d.give_sync_identity(0x30);
    d.make_history_store();
    // An attachment this device holds: its local half and materialised revision.
    ASSERT_TRUE(d.state<SyncDb>()->write(d.vault_id, [](sqlite::Connection& conn) -> Result<void> {
      // The row's revision and its materialised revision are both (3, 9) and the hashes agree, so
      // it describes an attachment this device holds in its current form.
      return conn.exec(
          "INSERT INTO sync_assets (asset, path, rev_counter, rev_actor, reg_path, reg_hash, reg_size, local_size, "
          "local_mtime_ms, local_hash, mat_counter, mat_actor, held_hash) VALUES (x'0102', 'assets/p.png', 3, 9, "
          "'assets/p.png', x'aa', 10, 10, 1000, x'aa', 3, 9, x'aa')");
    }));
    // Exported last, so that the package carries the identity, the history and the attachment row
    // set up above.
    ASSERT_TRUE(d.export_to(package).ok);
  }
};

// The device already syncs this relay vault in `d.folder`, and a second folder with the same
// identity is what the import refuses.
TEST_F(SyncedPackage, OnItsOwnDataRootItIsRefusedUnlessStripped) {
  const auto dest = d.home() / "Copy";
  auto refused = d.import_from(package, dest);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(kind_of(refused), "VaultAlreadySyncedHere") << refused.value.dump();
  expect_nothing_written(dest);

  // The third argument asks for the import without the sync store. It can reuse `dest` because the
  // refusal left nothing there, and history and notes still arrive.
  auto stripped = d.import_from(package, dest, true);
  ASSERT_TRUE(stripped.ok) << stripped.value.dump();
  EXPECT_FALSE(fs::exists(d.sync_store(new_id(dest))));
  EXPECT_TRUE(fs::exists(d.history_store(new_id(dest))));
  EXPECT_EQ(testing::slurp(dest / "Plan.md"), "plan");
}

TEST_F(SyncedPackage, OnAnotherDataRootItKeepsItsSyncStoreWithTheAttachmentsToFetch) {
  // A second device with a data root of its own, where no vault has this sync identity yet.
  Device e("Other");
  const auto dest = e.home() / "Carried";
  auto reply = e.import_from(package, dest);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const std::string id = new_id(dest);
  // The sync identity travels with the package, so both devices now point at the same relay vault.
  EXPECT_EQ(e.state<SyncDb>()->stored_vault_id(id).value(), d.state<SyncDb>()->stored_vault_id(d.vault_id).value());
  auto conn = sqlite::Connection::open(e.sync_store(id), sqlite::kOpenReadOnly).value();
  // The six NULL tests are joined into one column, which reads 1 only if every local field was
  // cleared.
  auto stmt = conn.prepare(
                      "SELECT rev_counter, reg_size, local_size IS NULL AND local_mtime_ms IS NULL AND local_hash IS "
                      "NULL AND mat_counter IS NULL AND mat_actor IS NULL AND held_hash IS NULL FROM sync_assets")
                  .value();
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.column_int(0), 3);  // the register half stays
  EXPECT_EQ(stmt.column_int(1), 10);
  // The package brings no picture, so a kept local half would claim bytes this device lacks; with
  // it cleared, the attachment counts as still to fetch.
  EXPECT_EQ(stmt.column_int(2), 1);
  EXPECT_EQ(e.state<vaults::ActiveVaultState>()->current().value(), id);
}

}  // namespace
}  // namespace tovel::sync::transfer_test
