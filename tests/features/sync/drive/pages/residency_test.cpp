// Resident pages: restored on first use and handed out again, evicted in use order under the
// budget with their confirmations written first, trimmed after a batch around a keep list, and
// the compaction republish check.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "components/sync_mappings/mapping.hpp"
#include "../../db/fault_vfs.hpp"
#include "components/sync_protocol/blobs.hpp"
#include "features/sync/client/blobs/transfer_bytes.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/part_sessions.hpp"
#include "features/sync/db/republish.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::PageState;
using sync::ResidentPages;
using sync::SyncState;
using testing::FaultAction;
using testing::FaultVfs;

constexpr std::uint64_t kOwn = 2;
const std::string_view kVault = Device::kVault;

// A page state of a given size, through pending bytes, with a given use stamp.
std::shared_ptr<PageState> sized_page(std::uint8_t id, std::uint64_t stamp, std::size_t pending = 500) {
  auto engine = sync_engine::Engine::create(sync_engine::ActorId{kOwn});
  if (!engine) throw std::runtime_error("engine");
  // The engine is empty, so two such pages with equal `pending` measure the same. That lets the
  // tests write budgets as multiples of one page.
  auto state = std::make_shared<PageState>(std::move(*engine));
  state->page = page_id(id);
  state->actor = kOwn;
  state->use_stamp = stamp;
  // One pending frame under this device's actor at seq 1. Tests that enlarge the page must use
  // other keys, or they replace these bytes instead of adding to them.
  state->pending_push[{kOwn, 1}] = sync::Bytes(pending, 0);
  return state;
}

// Pages are named by vault and the first byte of their id. The result is a set, so it tells which
// pages are left but not in what order the others went.
std::set<std::pair<std::string, std::uint8_t>> resident(SyncState& s) {
  std::set<std::pair<std::string, std::uint8_t>> out;
  EXPECT_TRUE(s.with_resident_pages([&](sync::ResidentVaults& vaults) {
    for (const auto& [vault, pages] : vaults) {
      for (const auto& [id, entry] : pages) out.emplace(vault, id[0]);
    }
  }));
  return out;
}

class Residency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FaultVfs::install(); }
  // Runs after each test, so a fault that was armed but not used up can't hit the store of the
  // next one.
  void TearDown() override { FaultVfs::reset(); }
};

TEST_F(Residency, APageIsRestoredOnceAndHandedOutAgainWithAHigherStamp) {
  Device d(kOwn, page_id(0x41));
  d.commit("one\n");
  edit_frames(d, "one two\n");
  ResidentPages pages;
  const sync::PageRestore restore{sync_vault_id(), kOwn, d.key};
  auto first = sync::load_resident_page(pages, d.db(), kVault, d.page, restore);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(projected(d, **first), "one two\n");
  const std::uint64_t stamp = (*first)->use_stamp;
  auto second = sync::load_resident_page(pages, d.db(), kVault, d.page, restore);
  ASSERT_TRUE(second);
  // The same object is handed out, not an equal copy, so changes made by one holder are seen by
  // the next.
  EXPECT_EQ(second->get(), first->get());
  EXPECT_GT((*second)->use_stamp, stamp);
  // The map entry and the state each carry a use stamp, and a load must leave both at the same
  // value.
  EXPECT_EQ(pages.at(d.page).use_stamp, (*second)->use_stamp);

  // A stored frame that no longer opens: nothing is inserted.
  Device broken(kOwn, page_id(0x42));
  broken.commit("one\n");
  // A frame sealed for page 0x41 and relabelled as 0x42: it can still be decoded, so the restore
  // gets as far as opening it and fails there.
  Envelope bad = d.state->outbox.front();
  bad.page = broken.page;
  put_frame(broken.db(), kVault, broken.page, kOwn, 1, bad.encode());
  auto failed = sync::load_resident_page(pages, broken.db(), kVault, broken.page, restore);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sync error: stored frame unreadable on restore: AEAD open rejected");
  EXPECT_FALSE(pages.contains(broken.page));
}

TEST_F(Residency, EvictionDropsPagesInStampThenLocalIdThenPageIdOrderUntilTheTotalFits) {
  // Eviction order: v/02 (stamp 3), v/03 (stamp 3), w/01 (stamp 3), v/01 (stamp 7).
  const std::vector<std::tuple<std::string, std::uint8_t, std::uint64_t>> layout = {
      {"v", 0x03, 3}, {"w", 0x01, 3}, {"v", 0x02, 3}, {"v", 0x01, 7}};
  // The measured size of one page in the layout. All four use the default pending size, so a
  // budget of 2 * size is exactly two pages.
  const std::uint64_t size = sync::resident_page_bytes(*sized_page(1, 0));
  struct Case {
    std::string name;
    std::uint64_t budget;
    std::uint64_t transient;
    std::uint64_t extra;
    std::set<std::pair<std::string, std::uint8_t>> kept;
  };
  // Pages, transfer buffers and extra bytes are added up and compared with the budget. With one
  // page's worth of buffers and a budget of two pages, the total is five, so three pages go and
  // one page plus the buffers remain. A total equal to the budget evicts nothing.
  const std::vector<Case> cases = {
      {"total equal to the budget", 4 * size, 0, 0, {{"v", 1}, {"v", 2}, {"v", 3}, {"w", 1}}},
      {"one byte over", 4 * size - 1, 0, 0, {{"v", 1}, {"v", 3}, {"w", 1}}},
      {"half the budget", 2 * size, 0, 0, {{"v", 1}, {"w", 1}}},
      {"transfer buffers count", 2 * size, size, 0, {{"v", 1}}},
      {"the extra bytes count", 2 * size, 0, size, {{"v", 1}}},
      {"nothing fits", 0, 0, 0, {}},
  };
  Device d(kOwn, page_id(0x40));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncState s;
    ASSERT_TRUE(s.set_residency_budget(c.budget));
    // Id 0x01 exists in both vaults, so the vault is part of what identifies a page and has to
    // take part in the order.
    for (const auto& [vault, id, stamp] : layout) {
      ASSERT_TRUE(s.hold_page_state(vault, page_id(id), sync::make_resident(sized_page(id, stamp))));
    }
    // Counts towards the process-wide transfer bytes for as long as it lives, so it must stay in
    // scope until the eviction has run.
    sync::HeldTransferBytes held(c.transient);
    auto evicted = sync::evict_resident_pages(s, d.db(), c.extra);
    ASSERT_TRUE(evicted) << evicted.error().message();
    EXPECT_EQ(*evicted, layout.size() - c.kept.size());
    EXPECT_EQ(resident(s), c.kept);
  }
}

TEST_F(Residency, EvictionWritesAConfirmationBeforeDroppingItsPageAndKeepsAPageWhoseWriteFails) {
  Device d(kOwn, page_id(0x50));
  auto dirty = [](std::uint8_t id, std::uint64_t stamp, std::uint64_t through) {
    auto p = sized_page(id, stamp);
    p->through = through;
    p->advisory = vv({{1, through}});
    // Marks the seq in `through` as not yet stored. This flag is what makes the eviction write
    // before it drops the page.
    p->confirmation_pending = true;
    return p;
  };
  auto written = [&]() {
    auto rows = sync::confirmed_for_actor(d.db(), kVault, kOwn);
    EXPECT_TRUE(rows);
    // A failed read gives an empty map, so the comparison reports it instead of the test reading a
    // missing value.
    return rows.value_or(std::map<sync::PageId, std::uint64_t>{});
  };

  SyncState s;
  // With a budget of 0, each page must go unless its confirmation can't be written.
  ASSERT_TRUE(s.set_residency_budget(0));
  // The test keeps its own pointer, so the flag can still be read after the page has left the map.
  auto first = dirty(0x01, 1, 4);
  ASSERT_TRUE(s.hold_page_state(kVault, first->page, sync::make_resident(first)));
  ASSERT_TRUE(sync::evict_resident_pages(s, d.db(), 0));
  EXPECT_EQ(written(), (std::map<sync::PageId, std::uint64_t>{{page_id(0x01), 4}}));
  EXPECT_FALSE(first->confirmation_pending);
  EXPECT_TRUE(resident(s).empty());

  // The least recently used page cannot be written: it stays, the next one goes.
  auto stuck = dirty(0x02, 1, 6);
  auto clean = sized_page(0x03, 2);
  ASSERT_TRUE(s.hold_page_state(kVault, stuck->page, sync::make_resident(stuck)));
  ASSERT_TRUE(s.hold_page_state(kVault, clean->page, sync::make_resident(clean)));
  // Armed only now, so that the setup can't use the fault up. That it fired shows the eviction did
  // reach the store.
  FaultVfs::arm(FaultAction::IoError, 1);
  auto evicted = sync::evict_resident_pages(s, d.db(), 0);
  ASSERT_TRUE(FaultVfs::fired());
  // A failed write doesn't fail the eviction. The page is passed over and the next in order is
  // tried, even though the budget of 0 is then still exceeded.
  ASSERT_TRUE(evicted) << evicted.error().message();
  EXPECT_EQ(*evicted, 1u);
  EXPECT_EQ(resident(s), (std::set<std::pair<std::string, std::uint8_t>>{{std::string(kVault), 0x02}}));
  // The flag stays set along with the page, so the confirmation isn't lost and a later attempt can
  // write it.
  EXPECT_TRUE(stuck->confirmation_pending);
  EXPECT_EQ(written().count(page_id(0x02)), 0u);

  // Last on purpose: from here on the resident pages can no longer be read through this state.
  s.poison_part_for_test("resident");
  auto poisoned = sync::evict_resident_pages(s, d.db(), 0);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "sync error: sync-state lock poisoned");
}

TEST_F(Residency, TrimmingSparesTheKeepListAndGivesUpCheckpointedPagesEarlier) {
  Device d(kOwn, page_id(0x60));
  // Stamps 30 (plain), 100 (checkpointed), 60 (plain), 10 (kept): trimmed as 30, 100, 60, since a
  // checkpointed page goes before one used up to 64 uses earlier.
  auto make = [] {
    // Built anew for each use, because a trim removes pages from the map it is given.
    ResidentPages pages;
    for (auto [id, stamp, checkpointed] :
         std::vector<std::tuple<std::uint8_t, std::uint64_t, bool>>{{1, 30, false}, {2, 100, true}, {3, 60, false},
                                                                     {4, 10, false}}) {
      auto p = sized_page(id, stamp);
      // With 64 added to the stamps of plain pages, the ranks are 94 for page 1, 100 for page 2
      // and 124 for page 3. The lowest goes first, so the checkpointed page 2 leaves before page 3
      // despite its later use.
      p->from_checkpoint = checkpointed;
      pages.emplace(p->page, sync::make_resident(p));
    }
    return pages;
  };
  const std::uint64_t size = sync::resident_page_bytes(*sized_page(1, 0));
  const std::set<sync::PageId> keep = {page_id(4)};
  struct Case {
    std::uint64_t budget;
    std::uint64_t others;
    std::set<std::uint8_t> kept;
  };
  // `others` uses up part of the budget: four pages plus one page's worth elsewhere against three
  // means two must go. A kept page stays even when the budget is 0.
  const std::vector<Case> cases = {
      {4 * size, 0, {1, 2, 3, 4}},
      {3 * size, 0, {2, 3, 4}},
      {2 * size, 0, {3, 4}},
      {3 * size, size, {3, 4}},
      {0, 0, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    ResidentPages pages = make();
    ASSERT_TRUE(sync::trim_resident_pages({c.budget, c.others}, d.db(), kVault, pages, keep));
    std::set<std::uint8_t> left;
    for (const auto& [id, entry] : pages) left.insert(id[0]);
    EXPECT_EQ(left, c.kept);

    // Handed to the caller instead: the same pages leave the map, whole, and its sum follows.
    ResidentPages moved = make();
    std::vector<sync::ResidentPage> let_go;
    ASSERT_TRUE(sync::trim_resident_pages({c.budget, c.others}, d.db(), kVault, moved, keep, &let_go));
    std::set<std::uint8_t> stayed, went;
    for (const auto& [id, entry] : std::as_const(moved)) stayed.insert(id[0]);
    for (const sync::ResidentPage& entry : let_go) {
      auto state = sync::resident_state(entry);
      // A page that was let go must still hold its state, so the caller can decide when to release
      // it.
      ASSERT_TRUE(state);
      went.insert(state->page[0]);
    }
    EXPECT_EQ(stayed, c.kept);
    EXPECT_EQ(stayed.size() + went.size(), 4u);
    // The sum must cover only the pages that stayed, although the ones let go are still alive in
    // the list.
    EXPECT_EQ(sync::resident_vault_bytes(moved), stayed.size() * size);
  }

  // A confirmation that cannot be written ends the trim with the store's error.
  ResidentPages pages = make();
  // Page 1 ranks lowest and is the first to go, so the trim meets the confirmation it can't write
  // before it has dropped anything.
  sync::resident_state(pages.at(page_id(1)))->confirmation_pending = true;
  FaultVfs::arm(FaultAction::IoError, 1);
  auto failed = sync::trim_resident_pages({0, 0}, d.db(), kVault, pages, keep);
  ASSERT_TRUE(FaultVfs::fired());
  ASSERT_FALSE(failed);
  // Unlike the eviction above, which passes over such a page, the trim stops at once: all four
  // pages stay, even those that needed no write.
  EXPECT_EQ(pages.size(), 4u);
}

// The engine's share is kept with the state for its revision: it stands while the engine does not
// move and follows every edit, as a measure from scratch does.
TEST_F(Residency, AStateMeasuredAgainAfterItsEngineMovedMatchesAFreshMeasure) {
  Device d(kOwn, page_id(0x70));
  // Measured from scratch on the state itself: a copy's vectors hold other capacities.
  auto fresh = [](const PageState& state) {
    // Discarding the kept measure forces the next call to go through the engine again.
    state.engine_bytes_at.reset();
    return sync::resident_page_bytes(state);
  };
  std::string text = "hello\n";
  d.commit(text);
  std::uint64_t last = sync::resident_page_bytes(*d.state);
  EXPECT_EQ(sync::resident_page_bytes(*d.state), last);
  for (const std::string_view edit : {"more words\n", "- a list\n- of items\n", "\n"}) {
    SCOPED_TRACE(edit);
    text += edit;
    d.commit(text);
    // Measured before the call to `fresh`, which throws the kept value away. The other way round,
    // the comparison would only check a new measure against itself.
    const std::uint64_t now = sync::resident_page_bytes(*d.state);
    EXPECT_EQ(now, fresh(*d.state));
    // Shows that the edit did change the size. Otherwise an outdated measure could pass the
    // comparison above.
    EXPECT_NE(now, last);
    last = now;
  }
}

TEST_F(Residency, TrimsOnOneMapFollowPagesTakenAnewInsertedAndErasedBetweenThem) {
  Device d(kOwn, page_id(0x60));
  const std::uint64_t size = sync::resident_page_bytes(*sized_page(1, 0));
  ResidentPages pages;
  auto insert = [&](std::uint8_t id, bool checkpointed) {
    // Stamps come from the shared counter here, not from fixed numbers, because `take` draws from
    // it as well and the two must be comparable.
    auto p = sized_page(id, sync::next_use_stamp());
    p->from_checkpoint = checkpointed;
    pages.insert_or_assign(p->page, sync::make_resident(p));
  };
  // Pages 3 and 6 are the checkpointed ones. As long as the stamps lie less than 64 apart, those
  // two go before the plain pages, page 3 first.
  for (std::uint8_t id = 1; id <= 8; ++id) insert(id, id % 3 == 0);
  const sync::PageRestore restore{sync_vault_id(), kOwn, d.key};
  auto take = [&](std::uint8_t id) {
    // Taking a page goes through the normal load: a resident one gets a new stamp, and one already
    // trimmed is restored.
    ASSERT_TRUE(sync::load_resident_page(pages, d.db(), kVault, page_id(id), restore));
  };
  // What a trim must leave, from every page's live rank: the lowest go first until the rest fits.
  auto expected = [&](std::uint64_t budget, const std::set<sync::PageId>& keep) {
    std::vector<std::pair<std::uint64_t, std::uint8_t>> order;
    std::set<std::uint8_t> left;
    std::uint64_t total = 0;
    for (const auto& [id, entry] : std::as_const(pages)) {
      const auto state = sync::resident_state(entry);
      total += sync::resident_page_bytes(*state);
      left.insert(id[0]);
      // A kept page counts towards the total but never enters the order, so it can push others out
      // without going itself. Equal ranks fall back on the id.
      if (!keep.contains(id)) order.emplace_back(state->use_stamp + (state->from_checkpoint ? 0 : 64), id[0]);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [rank, id] : order) {
      // Checked before each removal, so a total equal to the budget removes nothing more.
      if (total <= budget) break;
      total -= size;
      left.erase(id);
    }
    return left;
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    std::uint64_t budget_pages;
    std::set<sync::PageId> keep;
  };
  const std::vector<Step> steps = {
      {"a first trim", [] {}, 7, {}},
      {"the oldest taken anew", [&] { take(2); take(3); }, 6, {}},
      {"one kept, others taken", [&] { take(4); take(5); }, 5, {page_id(6)}},
      {"a page inserted and one erased", [&] { insert(9, false); pages.erase(page_id(7)); }, 4, {page_id(9)}},
      {"a checkpointed page inserted late", [&] { insert(10, true); take(8); }, 4, {}},
      {"restamped in a writable walk", [&] {
         // The stamp is raised on the state and copied to its entry in one go, so the two stay
         // equal while the order of all pages has to be worked out anew.
         for (auto& [id, entry] : pages) entry.use_stamp = ++sync::resident_state(entry)->use_stamp;
         take(9);
       }, 2, {}},
      {"down to the kept page", [&] { take(2); }, 0, {page_id(10)}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Must be computed between the change and the trim: it reads the same map that the trim then
    // cuts down.
    const std::set<std::uint8_t> want = expected(step.budget_pages * size, step.keep);
    ASSERT_TRUE(sync::trim_resident_pages({step.budget_pages * size, 0}, d.db(), kVault, pages, step.keep));
    std::set<std::uint8_t> left;
    for (const auto& [id, entry] : std::as_const(pages)) left.insert(id[0]);
    EXPECT_EQ(left, want);
  }
}

TEST_F(Residency, APageIsMeasuredAgainWhenTakenAnewOrKeptByTheTrim) {
  Device d(kOwn, page_id(0x50));
  ResidentPages pages;
  auto held = sized_page(1, 5, 100);
  pages.emplace(held->page, sync::make_resident(held));
  const std::uint64_t small = sync::resident_entry_bytes(pages.at(held->page));
  EXPECT_EQ(small, sync::resident_page_bytes(*held));
  // Grown while held, not taken again: the last measure stands for a page nobody took anew.
  held->pending_push[{kOwn, 2}] = sync::Bytes(10'000, 0);
  const std::uint64_t grown = sync::resident_page_bytes(*held);
  ASSERT_GT(grown, small + 10'000);
  // The entry still reports the small size although the state has grown by more than 10'000 bytes.
  // The growth shows only after one of the two events tested below.
  EXPECT_EQ(sync::resident_entry_bytes(pages.at(held->page)), small);
  // A trim keeping it measures it again: over a budget between the two sizes, the other page goes.
  auto other = sized_page(2, 1, 100);
  pages.emplace(other->page, sync::make_resident(other));
  // Once the held page counts at its grown size, a single byte of the budget is left, so the other
  // page can't stay.
  ASSERT_TRUE(sync::trim_resident_pages({grown + 1, 0}, d.db(), kVault, pages, {held->page}));
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_EQ(sync::resident_entry_bytes(pages.at(held->page)), grown);
  // Taken anew (a new use stamp): measured again.
  held->pending_push.clear();
  // Raised from 5 to 6 on the state itself, not through the map. Clearing the bytes alone would
  // leave the larger measure in place, just as the growth above went unnoticed.
  held->use_stamp = 6;
  EXPECT_EQ(sync::resident_entry_bytes(pages.at(held->page)), sync::resident_page_bytes(*held));
}

TEST_F(Residency, TheRunningSumMatchesAFullMeasureAfterInsertsErasuresAndResizes) {
  using sync::ResidentPage;
  ResidentPages pages;
  // A page taken anew: grown by `more` pending bytes and stamped again, as a leg that holds it does.
  auto grow = [](ResidentPage& entry, std::size_t more) {
    auto state = sync::resident_state(entry);
    // The next free number serves as key: a page from sized_page holds seq 1, so its first growth
    // goes under 2 and adds to the old bytes.
    state->pending_push[{kOwn, state->pending_push.size() + 1}] = sync::Bytes(more, 0);
    // Without the new stamp the page would count as not taken, and its old measure would stand.
    entry.use_stamp = ++state->use_stamp;
  };
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // Each step changes the map in a different way, and all work on the same map in turn, so a sum
  // that misses one change stays wrong in the steps after it.
  const std::vector<Step> steps = {
      {"two inserted", [&] {
         pages.emplace(page_id(1), sync::make_resident(sized_page(1, 1, 500)));
         pages.try_emplace(page_id(2), sync::make_resident(sized_page(2, 2, 1'000)));
       }},
      {"one grown through a lookup", [&] { grow(pages.find(page_id(1))->second, 4'000); }},
      {"one erased", [&] { pages.erase(page_id(2)); }},
      {"one assigned through the index", [&] { pages[page_id(3)] = sync::make_resident(sized_page(3, 3, 7'000)); }},
      {"one replaced by a smaller state", [&] { pages.insert_or_assign(page_id(1), sync::make_resident(sized_page(1, 4, 10))); }},
      {"one grown through at", [&] { grow(pages.at(page_id(3)), 300); }},
      {"one extracted", [&] { (void)pages.extract(page_id(3)); }},
      {"every page grown in a walk", [&] {
         // Page 2 was erased and page 3 extracted by now, so the walk grows page 1 and this new
         // page 4.
         pages.emplace(page_id(4), sync::make_resident(sized_page(4, 5, 20)));
         for (auto& [id, entry] : pages) grow(entry, 900);
       }},
      {"an erasure through an iterator after a walk", [&] { pages.erase(pages.find(page_id(4))); }},
      {"all cleared", [&] { pages.clear(); }},
      {"one inserted after the clear", [&] { pages.emplace(page_id(5), sync::make_resident(sized_page(5, 6, 64))); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    std::uint64_t measured = 0;
    // Adds up each state directly and reads the map through a const view, so that the check itself
    // hands out no entry that could be changed.
    for (const auto& [id, entry] : std::as_const(pages)) measured += sync::resident_page_bytes(*sync::resident_state(entry));
    EXPECT_EQ(sync::resident_vault_bytes(pages), measured);
    // A second sum with nothing changed between gives the same.
    EXPECT_EQ(sync::resident_vault_bytes(pages), measured);
  }
}

TEST_F(Residency, TheBudgetOfOtherVaultsCountsTheirPagesAndTransferBuffers) {
  SyncState s;
  EXPECT_EQ(s.residency_budget(), sync::kDefaultResidencyBudget);
  auto mine = sized_page(1, 1, 100);
  // The two pages differ in size, so counting the wrong vault's page would change the sum.
  auto theirs = sized_page(2, 1, 900);
  ASSERT_TRUE(s.hold_page_state("v", mine->page, sync::make_resident(mine)));
  ASSERT_TRUE(s.hold_page_state("w", theirs->page, sync::make_resident(theirs)));
  sync::HeldTransferBytes held(7);
  auto sum = sync::sum_other_vaults_residency(s, "v", 3);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->budget, sync::kDefaultResidencyBudget);
  // The transfer counter is read rather than taken to be 7, since it is shared by the whole
  // process. The caller's 3 extra bytes and the page in "w" are added; the page in "v" is not.
  EXPECT_EQ(sum->others, sync::transient_buffer_bytes().load() + 3 + sync::resident_page_bytes(*theirs));
}

TEST_F(Residency, EstimatesGrowWithWhatThePageHolds) {
  Device d(kOwn, page_id(0x70));
  d.commit("one\n");
  // `auto` makes a copy, so the two figures that follow describe the page before the edit.
  auto empty = d.restore();
  const std::uint64_t resident = sync::resident_page_bytes(empty);
  const std::uint64_t push = sync::estimate_page_push_bytes(empty);
  edit_frames(d, "one two three\n");
  EXPECT_GT(sync::resident_page_bytes(*d.state), resident);
  EXPECT_GT(sync::estimate_page_push_bytes(*d.state), push);
  const std::uint64_t before = sync::estimate_page_push_bytes(*d.state);
  d.state->pending_push[{kOwn, 99}] = sync::Bytes(10, 0);
  // A pending frame counts its bytes plus a flat 64, so 10 bytes raise the estimate by 74.
  EXPECT_EQ(sync::estimate_page_push_bytes(*d.state), before + 10 + 64);

  sync::RegistryState registry;
  const std::uint64_t bare = sync::estimate_page_push_bytes(registry);
  registry.pending_bytes[{kOwn, 1}] = sync::Bytes(30, 0);
  EXPECT_EQ(sync::estimate_page_push_bytes(registry), bare + 30 + 64);
  registry.stash[{1, 3}] = sync::PageRegister{};
  // A stashed register counts a flat 160, on top of the 30 + 64 for the pending bytes.
  EXPECT_EQ(sync::estimate_page_push_bytes(registry), bare + 30 + 64 + 160);
}

TEST_F(Residency, TheHaveVectorAddsOwnSeqsAndTheMappingTellsAKnownPage) {
  Device d(kOwn, page_id(0x71));
  auto have_before = sync::page_has_mapping(d.db(), kVault, d.page);
  ASSERT_TRUE(have_before);
  EXPECT_FALSE(*have_before);
  d.commit("one\n");
  // Compared with true rather than tested for success, because a successful lookup may also answer
  // false, as it did before the first commit.
  EXPECT_EQ(sync::page_has_mapping(d.db(), kVault, d.page), true);
  d.state->frontier = vv({{1, 4}});
  EXPECT_EQ(sync::page_have_vector(*d.state), vv({{1, 4}}));
  const std::size_t own = edit_frames(d, "one two\n").size();
  ASSERT_GT(own, 0u);
  // The frontier lists only the peer, so the own entry is added from the device's own frames.
  // These are numbered from 1, which makes their count the highest own seq.
  EXPECT_EQ(sync::page_have_vector(*d.state), vv({{1, 4}, {kOwn, own}}));
  // Presence is the stored row: an undecodable one still marks a known page, and the mapping's
  // own loader is what reports it.
  auto spoiled = d.db().write(kVault, [&](sqlite::Connection& conn) -> Result<void> {
    // The row stays and only its content is replaced by a single byte, which separates "is there a
    // mapping" from "can it be read".
    auto stmt = conn.prepare("UPDATE sync_baselines SET blob = x'00' WHERE page = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, d.page); !r) return r;
    return stmt->run();
  });
  ASSERT_TRUE(spoiled) << spoiled.error().message();
  EXPECT_EQ(sync::page_has_mapping(d.db(), kVault, d.page), true);
  EXPECT_FALSE(d.db().load_page_mapping(kVault, d.page));
}

TEST_F(Residency, TheRepublishCheckQueuesAndFinishesAgainstTheCheckpoint) {
  // The cut used for the checkpoint in each case that has one: it covers actor 1 up to seq 10.
  const VersionVector cut = vv({{1, 10}});
  struct Case {
    std::string name;
    bool checkpoint;
    bool pending;
    std::optional<VersionVector> session_cut;
    VersionVector relay;
    VersionVector floor;
    bool pending_after;
    bool session_after;
  };
  // A relay at 5 is behind the cut of 10: a floor of 3 queues a republish, while a floor of 10
  // already reaches the cut and queues none. A relay at 10 or more covers the cut: a pending
  // republish is cleared, and the upload session goes too if it was made for the same cut, whereas
  // one for 8 stays. With nothing pending, the session is left alone.
  const std::vector<Case> cases = {
      {"no checkpoint", false, false, std::nullopt, vv({}), vv({}), false, false},
      {"relay behind the cut, above its floor", true, false, std::nullopt, vv({{1, 5}}), vv({{1, 3}}), true, false},
      {"relay behind the cut, floor at it", true, false, std::nullopt, vv({{1, 5}}), vv({{1, 10}}), false, false},
      {"covered, pending, same session cut", true, true, cut, vv({{1, 10}}), vv({}), false, false},
      {"covered, pending, other session cut", true, true, vv({{1, 8}}), vv({{1, 12}}), vv({}), false, true},
      {"covered, nothing pending", true, false, cut, vv({{1, 10}}), vv({}), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so no checkpoint, queue entry or session carries over from the
    // one before.
    Device d(kOwn, page_id(0x80));
    if (c.checkpoint) {
      ASSERT_TRUE(put_gc_row(d.db(), kVault, d.page, cut, vv({}), bytes_of("state")));
    }
    if (c.pending) {
      ASSERT_TRUE(sync::queue_republish(d.db(), kVault, d.page));
    }
    if (c.session_cut) {
      // The session records the cut it was started for, and that is the value the check compares
      // with the checkpoint's.
      ASSERT_TRUE(sync::put_part_session(d.db(), kVault, d.page, sync_protocol::BlobKind::Compaction, "tok", {}, {},
                                         bytes_of("c"), sync_protocol::encode_version_vector(*c.session_cut),
                                         sync_protocol::encode_version_vector(vv({})), bytes_of("state")));
    }
    auto r = sync::check_compaction_republish(d.db(), kVault, d.page, c.relay, c.floor);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sync::is_republish_pending(d.db(), kVault, d.page), c.pending_after);
    auto session = sync::part_session_cut(d.db(), kVault, d.page);
    ASSERT_TRUE(session);
    // Looks only at whether a session is left, since the cases differ in whether it is dropped,
    // not in what it holds.
    EXPECT_EQ(session->has_value(), c.session_after);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
