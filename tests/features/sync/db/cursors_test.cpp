// Change and asset cursors, received windows, acknowledged reports and the frame log's "anything
// after" question, with sequence numbers and cursors of 2^63 and up compared as unsigned values.

#include "features/sync/db/cursors.hpp"

#include <gtest/gtest.h>

#include "fault_vfs.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/digest.hpp"
#include "features/sync/db/pending.hpp"
#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::RegistryWindow;
using sync::StoredFrame;
using sync::WindowPage;

// The lowest value with the top bit set. SQLite integers are signed 64-bit, so the same bits read
// there as the most negative number, and a plain SQL comparison would place it below 5.
constexpr std::uint64_t kHigh = std::uint64_t{1} << 63;

class CursorsTest : public RegistryTest {
 protected:
  // A failed read is recorded as a test failure and then answered as 0, which is also what a store
  // without a cursor gives.
  std::uint64_t change_cursor() {
    auto through = sync::registry_cursor(db_, vault_);
    EXPECT_TRUE(through) << through.error().message();
    return through.value_or(0);
  }
};

TEST_F(CursorsTest, TheChangeCursorOnlyRisesExceptThroughItsReset) {
  auto fresh = sync::probe_after(db_, vault_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, std::nullopt);
  ASSERT_TRUE(sync::set_probe_after(db_, vault_, page_id(7)));
  EXPECT_EQ(sync::probe_after(db_, vault_).value(), page_id(7));
  // Storing a probe position must not move the change cursor, although both belong to the same
  // vault's cursor state.
  EXPECT_EQ(change_cursor(), 0u);

  struct Step {
    std::uint64_t advance;
    std::uint64_t stands;
  };
  // Each step starts from where the one before left the cursor. After 7, advancing to 5 changes
  // nothing, while 2^63 + 1 must win although it is negative as a signed number. The last step
  // offers 2^63 against 2^63 + 1, so two values above the boundary are compared as well.
  for (const Step& s : {Step{7, 7}, Step{5, 7}, Step{kHigh + 1, kHigh + 1}, Step{5, kHigh + 1}, Step{kHigh, kHigh + 1}}) {
    ASSERT_TRUE(sync::advance_registry_cursor(db_, vault_, s.advance));
    EXPECT_EQ(change_cursor(), s.stands) << s.advance;
  }
  ASSERT_TRUE(sync::reset_change_cursor(db_, vault_));
  EXPECT_EQ(change_cursor(), 0u);
  // The reset lowers the cursor alone and leaves the probe position where it was.
  EXPECT_EQ(sync::probe_after(db_, vault_).value(), page_id(7));

  // One byte short of a page id: the read has to fail rather than answer a padded id or none.
  exec_on(db_, vault_, "UPDATE sync_cursor SET probe_after = zeroblob(15)");
  auto short_id = sync::probe_after(db_, vault_);
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

TEST_F(CursorsTest, TheAssetCursorIsOverwrittenAndTheFetchPointMayBeCleared) {
  EXPECT_EQ(sync::asset_cursor_through(db_, vault_).value(), std::nullopt);
  EXPECT_EQ(sync::asset_fetch_from(db_, vault_).value(), std::nullopt);
  ASSERT_TRUE(sync::set_asset_cursor_through(db_, vault_, 9));
  // Going from 9 down to 4 is accepted here, whereas the change cursor would have stayed at 9.
  ASSERT_TRUE(sync::set_asset_cursor_through(db_, vault_, 4));
  EXPECT_EQ(sync::asset_cursor_through(db_, vault_).value(), 4u);
  // The cursor has been written by now, so this shows that a missing fetch point still reads as
  // none, not as an error.
  EXPECT_EQ(sync::asset_fetch_from(db_, vault_).value(), std::nullopt);

  ASSERT_TRUE(sync::set_asset_fetch_from(db_, vault_, page_id(3)));
  EXPECT_EQ(sync::asset_fetch_from(db_, vault_).value(), page_id(3));
  EXPECT_EQ(sync::asset_cursor_through(db_, vault_).value(), 4u);
  // Giving no id clears the stored one, and the next read cannot tell that from a fetch point that
  // was never set.
  ASSERT_TRUE(sync::set_asset_fetch_from(db_, vault_, std::nullopt));
  EXPECT_EQ(sync::asset_fetch_from(db_, vault_).value(), std::nullopt);

  exec_on(db_, vault_, "UPDATE sync_asset_cursor SET fetch_from = zeroblob(15)");
  auto short_id = sync::asset_fetch_from(db_, vault_);
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().message(), "sync error: corrupt asset id in sync.db");
}

TEST_F(CursorsTest, AWindowKeepsStoredFramesReplacesFrontiersAndNeverLowersTheCursor) {
  RegistryWindow empty;
  // A window without pages or reports still moves the cursor, here from 0 to 12.
  empty.through = 12;
  ASSERT_TRUE(sync::store_registry_window(db_, vault_, empty));
  EXPECT_EQ(change_cursor(), 12u);

  RegistryWindow first;
  first.pages.push_back(WindowPage{page_id(1), {StoredFrame{2, 1, bytes_of("one")}, StoredFrame{2, 2, bytes_of("two")}},
                                   vv({{2, 2}})});
  first.reports.emplace_back(page_id(1), vv({{2, 1}}));
  // 9 is below the 12 already stored: the window's rows are kept, but the cursor stays at 12.
  first.through = 9;
  ASSERT_TRUE(sync::store_registry_window(db_, vault_, first));
  EXPECT_EQ(change_cursor(), 12u);

  RegistryWindow again;
  // Frame (2, 2) is already stored as "two", so "other" is dropped without an error. The frontier
  // is replaced as a whole and gains the entry for actor 3. No report comes with this window, so
  // the acknowledged vector from the first one must survive.
  again.pages.push_back(WindowPage{page_id(1), {StoredFrame{2, 2, bytes_of("other")}}, vv({{2, 2}, {3, 0}})});
  again.through = 20;
  ASSERT_TRUE(sync::store_registry_window(db_, vault_, again));
  EXPECT_EQ(change_cursor(), 20u);
  auto frames = db_.page_frames(vault_, page_id(1));
  ASSERT_TRUE(frames);
  EXPECT_EQ(*frames, (std::vector<StoredFrame>{{2, 1, bytes_of("one")}, {2, 2, bytes_of("two")}}));
  EXPECT_EQ(db_.frontier(vault_, page_id(1)).value(), vv({{2, 2}, {3, 0}}));
  EXPECT_EQ(sync::last_acked(db_, vault_, page_id(1)).value(), vv({{2, 1}}));
  EXPECT_EQ(sync::last_acked(db_, vault_, page_id(2)).value(), std::nullopt);

  // The bound is exclusive: after 1 there is still seq 2, after 2 there is nothing. Actor 3
  // appears in the frontier but has no frame rows, and only rows count here.
  EXPECT_TRUE(sync::has_frames_after(db_, vault_, page_id(1), 2, 1).value());
  EXPECT_FALSE(sync::has_frames_after(db_, vault_, page_id(1), 2, 2).value());
  EXPECT_FALSE(sync::has_frames_after(db_, vault_, page_id(1), 3, 0).value());

  exec_on(db_, vault_, "UPDATE sync_reports SET last_acked = x'ff'");
  auto bad = sync::last_acked(db_, vault_, page_id(1));
  ASSERT_FALSE(bad);
  // Compares just the prefix, since the rest of the message comes from the decoder.
  EXPECT_TRUE(bad.error().message().starts_with("sync error: decode last_acked: ")) << bad.error().message();
}

TEST_F(CursorsTest, AWindowFailingAtItsLastReportLeavesEveryTableAsItWas) {
  RegistryWindow window;
  window.pages.push_back(WindowPage{page_id(1), {StoredFrame{2, 1, bytes_of("a")}}, vv({{2, 1}})});
  window.pages.push_back(WindowPage{page_id(2), {StoredFrame{2, 1, bytes_of("b")}}, vv({{2, 1}})});
  window.reports.emplace_back(page_id(1), vv({{2, 1}}));
  window.reports.emplace_back(page_id(2), vv({{2, 1}}));
  window.through = 30;
  // Starting at 4 lets the final check tell an untouched cursor from both a missing one (0) and an
  // advanced one (30).
  ASSERT_TRUE(sync::advance_registry_cursor(db_, vault_, 4));
  // The second report's insert is the one refused.
  exec_on(db_, vault_,
          "CREATE TRIGGER refuse_report BEFORE INSERT ON sync_reports WHEN NEW.page = " + blob_literal(page_id(2)) +
              " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger lets page 1's report through and refuses page 2's. RAISE(ABORT) undoes only the
  // statement that hit it, so the rows written before it disappear only if the whole window runs
  // in one transaction.
  auto failed = sync::store_registry_window(db_, vault_, window);
  ASSERT_FALSE(failed);
  for (const char* table : {"sync_frames", "sync_frontier", "sync_reports"}) EXPECT_EQ(rows(table), 0) << table;
  EXPECT_EQ(change_cursor(), 4u);
}

TEST_F(CursorsTest, SeqsFromTwoToTheSixtyThirdOnCompareAsUnsignedValues) {
  const PageId page = sync_protocol::kRegistryPageId;
  // The values straddle the sign boundary. In signed order they would run 2^63, 2^63 + 1, 5, 2^63
  // - 1.
  const std::uint64_t seqs[] = {5, kHigh - 1, kHigh, kHigh + 1};
  RegistryWindow window;
  // The frontier is empty, so the highest seq reported below can only come from the frame rows.
  window.pages.push_back(WindowPage{page, {}, vv({})});
  // Each frame's bytes spell its own seq, because frames_after answers bytes without coordinates.
  for (std::uint64_t seq : seqs) window.pages[0].frames.push_back(StoredFrame{kActor, seq, bytes_of(std::to_string(seq))});
  ASSERT_TRUE(sync::store_registry_window(db_, vault_, window));

  auto digest = sync::page_digest_inputs(db_, vault_, kActor);
  ASSERT_TRUE(digest) << digest.error().message();
  // A signed maximum would pick 2^63 - 1 here.
  EXPECT_EQ(digest->get(kActor), kHigh + 1);
  auto reported = sync::report_pages(db_, vault_, kActor);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->at(page).get(kActor), kHigh + 1);

  struct Case {
    std::uint64_t after;
    std::vector<std::uint64_t> want;
  };
  // With a signed comparison, the first case would lose the two seqs from 2^63 up, and the last
  // would wrongly find 5 and 2^63 - 1.
  for (const Case& c : {Case{5, {kHigh - 1, kHigh, kHigh + 1}}, Case{kHigh - 1, {kHigh, kHigh + 1}}, Case{kHigh + 1, {}}}) {
    auto after = db_.frames_after(vault_, page, kActor, c.after, 100);
    ASSERT_TRUE(after);
    std::vector<Bytes> want;
    for (std::uint64_t seq : c.want) want.push_back(bytes_of(std::to_string(seq)));
    EXPECT_EQ(*after, want) << c.after;
    EXPECT_EQ(sync::has_frames_after(db_, vault_, page, kActor, c.after).value(), !c.want.empty()) << c.after;
  }

  // Pruning through 2^63 keeps only the frame above it.
  ASSERT_TRUE(db_.prune_frames_through(vault_, vv({{kActor, kHigh}}), page));
  // A signed bound would have removed 2^63 alone and left 5 and 2^63 - 1 in place.
  auto left = db_.page_frames(vault_, page);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<StoredFrame>{{kActor, kHigh + 1, bytes_of(std::to_string(kHigh + 1))}}));
}

}  // namespace
}  // namespace tovel::sync_testing
