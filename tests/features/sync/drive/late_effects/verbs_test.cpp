// The support the page adoption verbs use outside a round: the verb's pages handed back, its last
// failure logged with the count and recorded as the vault's error; one page's state dropped; a
// supersede without a local file refused.
#include "features/sync/drive/late_effects/verbs.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

PageId page(std::uint8_t fill) {
  PageId id{};
  id.fill(fill);
  return id;
}

// The state is a bare int inside std::any, so a test can tell by any_cast that the page coming
// back is the one it handed in.
ResidentPage held(int value) { return ResidentPage{std::any(value), 10, 1}; }

TEST(OutOfRoundVerb, PagesGoBackAndTheLastOfThreeFailuresIsLoggedAndRecorded) {
  SyncState state;
  testing::LogCapture log;
  ResidentPages pages = single_page_map(page(1), held(7));
  ASSERT_EQ(pages.size(), 1u);
  // The last field decides which error is recorded: false ends as PageFailed, true as
  // NameUnstorable. Here b.md carries true but comes second, so a PageFailed for c.md shows that
  // the last failure sets the kind.
  const std::vector<PageFailure> failures = {{"a.md", "first", std::nullopt, false},
                                             {"b.md", "second", std::nullopt, true},
                                             {"c.md", "could not rename", std::string("trace-9"), false}};
  ASSERT_TRUE(finish_out_of_round_verb(state, "v1", pages, failures));

  auto back = state.load_resident_page("v1", page(1), 2);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(std::any_cast<int>((*back)->state), 7);
  const auto lines = log.matching("late effects failed in an out-of-round verb: c.md: could not rename");
  ASSERT_EQ(lines.size(), 1u);
  for (const char* field : {"WARN", "failed=3", "local_id=v1"}) {
    EXPECT_NE(lines[0].find(field), std::string::npos) << field << " in " << lines[0];
  }
  auto entry = state.read_vault("v1");
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->last_error_message, "c.md: could not rename");
  EXPECT_EQ((*entry)->last_error_trace_id, "trace-9");
  ASSERT_TRUE((*entry)->last_error_spec);
  // std::get_if takes a pointer, hence &* on the optional; it yields null when another error kind
  // is stored, so the null check has to stop the test before path is read.
  const auto* page_failed = std::get_if<PageFailed>(&*(*entry)->last_error_spec);
  ASSERT_NE(page_failed, nullptr);
  EXPECT_EQ(page_failed->path, "c.md");
  EXPECT_EQ(page_failed->detail, "could not rename");
}

TEST(OutOfRoundVerb, NoFailuresRecordsNothingAndAnUnstorableNameIsRecordedAsSuch) {
  SyncState state;
  testing::LogCapture log;
  ResidentPages none;
  ASSERT_TRUE(finish_out_of_round_verb(state, "v1", none, {}));
  EXPECT_EQ(log.count("out-of-round verb"), 0u);
  auto entry = state.read_vault("v1");
  ASSERT_TRUE(entry);
  // A vault with no entry passes as well as one whose entry has no error: what counts is that an
  // empty failure list leaves no error behind.
  EXPECT_TRUE(!*entry || !(*entry)->last_error_spec);

  ResidentPages pages;
  ASSERT_TRUE(finish_out_of_round_verb(state, "v1", pages, {{"bad:name.md", "invalid name", std::nullopt, true}}));
  entry = state.read_vault("v1");
  ASSERT_TRUE(entry && *entry);
  ASSERT_TRUE((*entry)->last_error_spec);
  const auto* unstorable = std::get_if<NameUnstorable>(&*(*entry)->last_error_spec);
  ASSERT_NE(unstorable, nullptr);
  EXPECT_EQ(unstorable->path, "bad:name.md");
}

TEST(OutOfRoundVerb, DroppingOnePageLeavesTheOthers) {
  SyncState state;
  ASSERT_TRUE(state.hold_page_state("v1", page(1), held(1)));
  ASSERT_TRUE(state.hold_page_state("v1", page(2), held(2)));
  ASSERT_TRUE(drop_page_state(state, "v1", page(1)));
  ASSERT_TRUE(drop_page_state(state, "unknown", page(2)));  // no entry: nothing to drop
  auto gone = state.load_resident_page("v1", page(1), 3);
  auto kept = state.load_resident_page("v1", page(2), 3);
  // Both lookups must succeed, so the empty result for page 1 means state that is gone and not a
  // lookup that failed. Page 2 also shows that the drop under "unknown" did not reach into v1.
  ASSERT_TRUE(gone && kept);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(*kept);
}

// A missing file is passed as nullopt and comes back as an error naming the path; a present text
// comes back unchanged.
TEST(OutOfRoundVerb, SupersedeNeedsTheLocalFile) {
  auto present = require_supersede_file("n.md", std::string("text\n"));
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, "text\n");
  auto absent = require_supersede_file("dir/n.md", std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message().find("cannot supersede dir/n.md: no local file"), std::string::npos)
      << absent.error().message();
}

}  // namespace
}  // namespace tovel::sync
