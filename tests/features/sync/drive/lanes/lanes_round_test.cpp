// Attachments and page history travelling with their notes through whole rounds of two devices
// against the loopback relay: an image attached on one device lands on the other, a note's history
// on the second device holds both devices' revisions and follows the note through a rename on the
// first, and a deleted note's history keeps the path it was last at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "features/history/db/mod.hpp"
#include "features/history/db/reader.hpp"
#include "features/history/db/reads.hpp"
#include "features/files/relocation.hpp"
#include "features/history/types.hpp"
#include "recovered_vault.hpp"
#include "features/history/capture.hpp"
#include "features/sync/account/history_link.hpp"
#include "features/sync/db/history_registry.hpp"
#include "features/sync/db/transition_intents.hpp"
#include "features/sync/relay/relay_request.hpp"
#include "features/sync/state/held_root.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using one_vault::clean_round;
using one_vault::RecoveredVault;
using one_vault::SyncDevice;

constexpr std::string_view kPlan = "Plan.md";
constexpr std::string_view kPicture = "attachments/plan.png";

std::string picture_bytes() {
  std::string out = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 3000; ++i) out += static_cast<char>((i * 37 + 11) & 0xff);
  return out;
}

// The ids of the history pages the device records for the live note at `path`.
std::vector<history::HistoryPageId> history_ids(SyncDevice& d, std::string_view path) {
  auto ids = history::history_ids_for_path(*d.notes->history, d.local_id, path);
  if (!ids) throw std::runtime_error("history ids: " + ids.error().message());
  return *ids;
}

// Runs `sql` with ?1 bound to each page in turn, collecting column 0 of every row as text or as
// the actor a blob names.
template <class Out, class Read>
std::vector<Out> per_page(SyncDevice& d, const std::vector<history::HistoryPageId>& pages, const std::string& sql,
                          Read read) {
  auto hold = history::hold_history_reader(*d.notes->history, d.local_id);
  if (!hold || !hold->conn()) throw std::runtime_error("no history store");
  std::vector<Out> out;
  for (const auto& page : pages) {
    auto stmt = hold->conn()->prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error().message());
    if (!stmt->bind_blob(1, std::string_view(reinterpret_cast<const char*>(page.data()), page.size()))) {
      throw std::runtime_error("bind");
    }
    for (;;) {
      auto step = stmt->step();
      if (!step) throw std::runtime_error(step.error().message());
      if (!*step) break;
      out.push_back(read(*stmt));
    }
  }
  return out;
}

// The actors whose revisions the pages hold.
std::set<std::uint64_t> revision_actors(SyncDevice& d, const std::vector<history::HistoryPageId>& pages) {
  const auto actors = per_page<std::uint64_t>(
      d, pages, "SELECT actor FROM history_records WHERE page = ?1 AND kind = 'revision'",
      [](sqlite::Statement& s) {
        const auto bytes = s.column_bytes(0);
        return history::actor_of_blob(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
            .value_or(0);
      });
  return {actors.begin(), actors.end()};
}

// The note operations capture with the account's coordinates and the sync registry, as the
// program's note commands do, so that revisions made once the vault syncs are shared.
void capture_as_the_program_does(SyncDevice& d) {
  std::shared_ptr<SyncDb> sync(d.d.sync.get(), [](SyncDb*) {});  // the device owns it
  history::fill_note_history_services(
      d.notes->files.services,
      history::HistoryServices{d.notes->history, std::make_shared<AccountHistoryCoordinates>(d.d.store),
                               std::make_shared<SyncDbPageRegistry>(std::move(sync))});
}

struct LanesRound : ::testing::Test, RecoveredVault {
  void SetUp() override {
    capture_as_the_program_does(*a);
    a->notes->create(kPlan, "# Plan\n\n![plan](attachments/plan.png)\n");
    turn_on_sync_on_a();
    clean_round(*a);
    recover_on_b();
    capture_as_the_program_does(*b);
    clean_round(*b);
  }
  void attach_on_a() {
    std::filesystem::create_directories(a->folder / "attachments");
    testing::spit(a->folder / kPicture, picture_bytes());
  }
};

TEST_F(LanesRound, AnImageAttachedOnOneDeviceIsInTheOtherVault) {
  attach_on_a();
  clean_round(*a);
  clean_round(*b);
  const auto on_b = b->folder / kPicture;
  ASSERT_TRUE(std::filesystem::exists(on_b)) << "B's rounds fetched the attachment";
  EXPECT_EQ(testing::slurp(on_b), picture_bytes());
  // A second round on each moves nothing and leaves no failure behind.
  clean_round(*a);
  clean_round(*b);
  EXPECT_EQ(testing::slurp(on_b), picture_bytes());
}

TEST_F(LanesRound, ANotesHistoryFollowsItThroughEditsARenameAndItsDeletion) {
  a->notes->save(kPlan, "# Plan today\n\n![plan](attachments/plan.png)\n");
  clean_round(*a);
  clean_round(*b);
  b->notes->save(kPlan, "# Plan today\n\n![plan](attachments/plan.png)\n- call Ann\n");
  clean_round(*b);
  clean_round(*a);
  clean_round(*b);

  const auto ids_b = history_ids(*b, kPlan);
  ASSERT_FALSE(ids_b.empty()) << "B records a history for the note";
  const auto actors = revision_actors(*b, ids_b);
  EXPECT_TRUE(actors.contains(a->actor())) << "B's history of the note lists A's revisions";
  EXPECT_TRUE(actors.contains(b->actor())) << "B's history of the note lists its own";
  const auto on_a = revision_actors(*a, history_ids(*a, kPlan));
  EXPECT_TRUE(on_a.contains(b->actor())) << "A's history of the note lists B's revision";

  {
    SCOPED_TRACE("after A renamed the note");
    // As the rename command does: the move stands as the vault's intent, then the file moves
    // with its history.
    const Transition move = Transition::move(std::string(kPlan), "Roadmap.md");
    ASSERT_TRUE(stand_transition_intents(*a->d.sync, a->local_id, std::span<const Transition>(&move, 1)));
    auto renamed = files::rename_note(a->notes->files, a->local_id, kPlan, "Roadmap.md", false);
    ASSERT_TRUE(renamed) << renamed.error().message();
    clean_round(*a);
    clean_round(*b);
    ASSERT_FALSE(std::filesystem::exists(a->folder / kPlan));
    ASSERT_TRUE(std::filesystem::exists(b->folder / "Roadmap.md"));
    ASSERT_FALSE(std::filesystem::exists(b->folder / kPlan));
    const auto renamed_ids = history_ids(*b, "Roadmap.md");
    ASSERT_FALSE(renamed_ids.empty());
    std::vector<history::HistoryPageId> shared;
    std::set_intersection(renamed_ids.begin(), renamed_ids.end(), ids_b.begin(), ids_b.end(),
                          std::back_inserter(shared));
    EXPECT_FALSE(shared.empty()) << "the renamed note's history on B is the one it had as Plan.md";
    const auto still = revision_actors(*b, renamed_ids);
    EXPECT_TRUE(still.contains(a->actor()) && still.contains(b->actor()));
    EXPECT_TRUE(history_ids(*b, kPlan).empty()) << "no live history is left at the old path";
  }
  {
    SCOPED_TRACE("after A deleted the note");
    const auto before = history_ids(*b, "Roadmap.md");
    const Transition gone = Transition::remove("Roadmap.md");
    ASSERT_TRUE(stand_transition_intents(*a->d.sync, a->local_id, std::span<const Transition>(&gone, 1)));
    std::filesystem::remove(a->folder / "Roadmap.md");
    clean_round(*a);
    clean_round(*b);
    ASSERT_FALSE(std::filesystem::exists(b->folder / "Roadmap.md")) << "the delete reached B";
    const auto retired = per_page<std::string>(
        *b, before, "SELECT retired_path FROM history_pages WHERE id = ?1 AND retired_path IS NOT NULL",
        [](sqlite::Statement& s) { return s.column_text(0); });
    EXPECT_NE(std::find(retired.begin(), retired.end(), "Roadmap.md"), retired.end())
        << "B's history page of the deleted note keeps its retired path";
    // A later round retires nothing again and fails nothing.
    clean_round(*b);
    const auto again = per_page<std::string>(
        *b, before, "SELECT retired_path FROM history_pages WHERE id = ?1 AND retired_path IS NOT NULL",
        [](sqlite::Statement& s) { return s.column_text(0); });
    EXPECT_EQ(again, retired);
  }
}

TEST_F(LanesRound, ARelayWithoutAHistoryPlaneLeavesTheLegWaitingWithoutAFailure) {
  auto held = check_vault_sync_data_consistent(*b->d.store, *b->d.sync, b->local_id, vault);
  ASSERT_TRUE(held && *held) << "B holds the vault's root";
  const std::string generation = vault_root_header_value((*held)->root.root);
  two.relay().control("POST", "/control/sync-history", {{"no_plane", json::Value::array({generation})}});
  a->notes->save(kPlan, "# Plan later\n");
  clean_round(*a);

  const auto before = revision_actors(*b, history_ids(*b, kPlan));
  tovel::testing::LogCapture logs;
  clean_round(*b);  // fails the round on any failed page, "history" among them
  EXPECT_EQ(b->notes->read(kPlan), "# Plan later\n") << "the note itself still syncs";
  EXPECT_EQ(logs.count("the relay keeps no history plane for this generation; the history leg waits"), 1u);
  EXPECT_EQ(logs.count("history leg failed"), 0u);
  EXPECT_EQ(revision_actors(*b, history_ids(*b, kPlan)), before) << "nothing of the plane was merged";
}

}  // namespace
}  // namespace tovel::sync
