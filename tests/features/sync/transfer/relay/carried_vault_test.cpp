// A synced vault carried from one data root to another as a transfer package, against the loopback
// relay: exported on A with its history, imported on B (signed in to the same account), it syncs
// on B as the same relay vault, fetches its attachments and shows A's versions of its notes.
#include <gtest/gtest.h>

#include <set>

#include "features/history/capture.hpp"
#include "features/history/db/reader.hpp"
#include "features/history/db/reads.hpp"
#include "features/sync/account/history_link.hpp"
#include "features/sync/asset_status/asset_status.hpp"
#include "features/sync/db/history_registry.hpp"
#include "features/sync/transfer/vault_transfer.hpp"
#include "recovered_vault.hpp"
#include "support/file_bytes.hpp"

namespace tovel::sync {
namespace {

using one_vault::clean_round;
using one_vault::RecoveredVault;
using one_vault::SyncDevice;

constexpr int kNotes = 50;
constexpr int kImages = 4;

// Gives each picture its own length and bytes, so a mix-up of two images fails the comparison on
// B. After the 8-byte PNG signature come 2000 + 100 * k bytes: picture 0 has 2008 bytes and starts
// its body with 11, picture 3 has 2308 and starts with 14.
std::string picture(int k) {
  std::string out = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 2000 + 100 * k; ++i) out += static_cast<char>((i * 37 + 11 + k) & 0xff);
  return out;
}
std::string note_path(int i) { return "notes/note " + std::to_string(i) + ".md"; }
std::string image_path(int k) { return "attachments/picture " + std::to_string(k) + ".png"; }

// Has to run before the writes it should record: the history services are put into the device's
// note file services here, and earlier notes have gone through without them.
void capture_as_the_program_does(SyncDevice& d) {
  // The empty deleter means this pointer does not keep the SyncDb alive, so the device must
  // outlive the services filled below.
  std::shared_ptr<SyncDb> sync(d.d.sync.get(), [](SyncDb*) {});  // the device owns it
  history::fill_note_history_services(
      d.notes->files.services,
      history::HistoryServices{d.notes->history, std::make_shared<AccountHistoryCoordinates>(d.d.store),
                               std::make_shared<SyncDbPageRegistry>(std::move(sync))});
}

// The actors whose revisions the device's history of the note holds.
std::set<std::uint64_t> revision_actors(SyncDevice& d, std::string_view path) {
  // A path can map to several history pages, so the actors are gathered over all of them.
  auto ids = history::history_ids_for_path(*d.notes->history, d.local_id, path);
  if (!ids) throw std::runtime_error("history ids: " + ids.error().message());
  auto hold = history::hold_history_reader(*d.notes->history, d.local_id);
  // A reader can be held and still have no connection; both cases stop the test here.
  if (!hold || !hold->conn()) throw std::runtime_error("no history store");
  std::set<std::uint64_t> out;
  for (const auto& page : *ids) {
    auto stmt = hold->conn()->prepare("SELECT actor FROM history_records WHERE page = ?1 AND kind = 'revision'").value();
    if (!stmt.bind_blob(1, std::string_view(reinterpret_cast<const char*>(page.data()), page.size()))) {
      throw std::runtime_error("bind");
    }
    while (stmt.step().value()) {
      const auto bytes = stmt.column_bytes(0);
      // Many revisions by one actor collapse to one entry in the set. A blob that does not decode
      // goes in as actor 0 and does not stop the read.
      out.insert(history::actor_of_blob(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
                     .value_or(0));
    }
  }
  return out;
}

std::size_t page_count(const json::Value& pages) { return pages["pages"].size(); }

struct CarriedVault : ::testing::Test, RecoveredVault {};

TEST_F(CarriedVault, AnImportOnAnotherDataRootSyncsAsTheSameRelayVault) {
  capture_as_the_program_does(*a);
  std::filesystem::create_directories(a->folder / "attachments");
  for (int k = 0; k < kImages; ++k) tovel::testing::spit(a->folder / image_path(k), picture(k));
  for (int i = 0; i < kNotes; ++i) {
    // The link climbs out of notes/ to reach attachments/. With i % 4 over 50 notes, pictures 0
    // and 1 are linked 13 times and pictures 2 and 3 12 times.
    a->notes->create(note_path(i), "# Note " + std::to_string(i) + "\n\n![p](../" + image_path(i % kImages) + ")\n");
  }
  turn_on_sync_on_a();
  clean_round(*a);
  // Gives note 0 a second version without its link. Picture 0 stays in use through notes 4, 8 and
  // so on, so no picture may count as removed at the end.
  a->notes->save(note_path(0), "# Note 0, later\n");
  clean_round(*a);
  const std::size_t pages_before = page_count(relay_pages());
  ASSERT_GE(pages_before, static_cast<std::size_t>(kNotes));

  const auto package = home.path() / "package";
  const TransferContext on_a{*two.a().sync, *a->notes->history, *a->notes->config, two.a().store.get(), nullptr, {}};
  auto exported = export_vault_stores(on_a, a->local_id, package.string(), true);
  ASSERT_TRUE(exported) << exported.error().message();
  // With no attachments in the package, the pictures found on B later can only have come from the
  // relay.
  ASSERT_FALSE(std::filesystem::exists(package / "attachments")) << "the package carries no attachments";

  test_relay::VaultDevice& db = two.b();
  history::HistoryDb b_history(db.data_root, db.exhaustion);
  const TransferContext on_b{*db.sync, b_history, *db.config, db.store.get(), nullptr, {}};
  auto imported = import_vault_stores(on_b, package.string(), (home.path() / "B notes").string(), false);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->history, HistorySpec::Current);
  // B's device is built from the id and path the import returned, not from A's local id.
  b = std::make_unique<SyncDevice>(db, imported->vault.id, imported->vault.path);
  {
    // The scope ends the hold on B's shared client before the sync rounds start.
    auto client = db.shared.lock();
    const UnlockContext context{**client, *db.sync, *db.store, db.keys, random, db.pacing, nullptr};
    auto unlocked = unlock_vault_keys(context, b->local_id, wrapping.view());
    ASSERT_TRUE(unlocked) << unlocked.error().message();
  }
  EXPECT_EQ(db.sync->stored_vault_id(b->local_id).value(), vault);
  capture_as_the_program_does(*b);
  clean_round(*b);
  clean_round(*b);

  // Counted after both rounds: had B uploaded the notes as new pages in either one, the count
  // would have grown.
  EXPECT_EQ(page_count(relay_pages()), pages_before) << "B synced the vault as the same relay vault";
  for (int k = 0; k < kImages; ++k) {
    EXPECT_TRUE(tovel::testing::slurp(b->folder / image_path(k)) == picture(k)) << image_path(k) << " was fetched whole";
  }
  auto report = collect_asset_statuses(*db.sync, *b->state, b->local_id, b->actor());
  ASSERT_TRUE(report) << report.error().message();
  std::size_t loaded = 0;
  for (const auto& status : report->statuses) {
    EXPECT_NE(status.state, AssetState::Removed) << status.path;
    loaded += status.state == AssetState::Loaded ? 1 : 0;
  }
  EXPECT_EQ(loaded, static_cast<std::size_t>(kImages));
  // Asks only that A's actor is among them, since B may have revisions of its own.
  EXPECT_TRUE(revision_actors(*b, note_path(0)).contains(a->actor())) << "B's history of the note shows A's versions";
}

}  // namespace
}  // namespace tovel::sync
