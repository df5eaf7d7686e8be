// The descent entry and the verdict on the relay's answer, over forests built frame by frame: the
// relay side is a second forest whose summary and leaves stand for what a relay would answer.
#include "features/sync/drive/batch_round/descent/descent.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

// The error's own sentence, without the kind's prefix.
std::string text_of(const AppError& error) { return error.text() ? *error.text() : error.message(); }

using sync_protocol::Hash;
using sync_protocol::MerkleForest;

// The seq is spread over two bytes so that seqs past 255, as in the 300-frame forest below, still
// give distinct frames. A different salt changes the bytes, and with them the frame's hash, while
// actor and seq stay the same.
Bytes frame(std::uint64_t actor, std::uint64_t seq, std::uint8_t salt = 0) {
  return Bytes{static_cast<std::uint8_t>(actor), static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8), salt};
}

// Frames (base, end] of the actor; the seqs in `altered` get other bytes.
void fill(MerkleForest& forest, std::uint64_t actor, std::uint64_t base, std::uint64_t end,
          std::initializer_list<std::uint64_t> altered = {}) {
  // The base has to be set before the first append, because the frames then start at base + 1: a
  // fill from 192 to 300 appends 193 first.
  if (base > 0) forest.set_base(actor, base);
  for (std::uint64_t seq = base + 1; seq <= end; ++seq) {
    const bool other = std::find(altered.begin(), altered.end(), seq) != altered.end();
    forest.append(actor, seq, frame(actor, seq, other ? 1 : 0));
  }
}

// Carries base, end and root for each actor, which is what the leg is built from and what the
// verdict later holds the leaves against.
batch::Summary summary_of(const MerkleForest& forest) {
  batch::Summary out;
  for (const auto& [actor, s] : forest.summaries()) out.actors[actor] = batch::SummaryEntry{s.base, s.end, s.root};
  return out;
}

// What an honest relay holding `relay` answers to the leg: its leaves from each asked base up to
// its own end, capped at `shared_end` when given.
batch::DescentResult answer_of(const MerkleForest& relay, const VersionVector& from,
                               const std::map<std::uint64_t, std::uint64_t>& shared_end) {
  batch::DescentResult out;
  for (const auto& [actor, asked] : from.entries()) {
    // Echoes the asked base unchanged. The verdict reads a different base as a truncation during
    // the exchange and stops there, so tests of the leaf comparison depend on this echo.
    out.bases.entries()[actor] = asked;
    std::vector<Hash> hashes;
    if (auto it = relay.trees().find(actor); it != relay.trees().end()) {
      const auto& tree = it->second;
      // An actor that the relay forest holds must have an entry in `shared_end`, since `at` throws
      // on a missing key.
      const std::uint64_t last = std::min(tree.end(), shared_end.at(actor));
      // Bases are exclusive, so index s - base holds the hash of seq s + 1. From base 0 with last
      // 130, the loop takes indices 0 to 129, which are seqs 1..=130.
      for (std::uint64_t s = std::max(asked, tree.base); s < last; ++s) hashes.push_back(tree.leaves[s - tree.base]);
    }
    // Folds the frame hashes into one leaf per 64 seqs, with a shorter last window. The entry is
    // written even for an actor the relay lacks, because a missing entry is an error in its own
    // right.
    out.leaves[actor] = sync_protocol::merkle_leaves(hashes);
  }
  return out;
}

PageId page_one() {
  PageId p{};
  p[1] = 17;
  return p;
}

// Runs a whole exchange in memory: summary, leg, answer, verdict. The same `from` shapes the
// answer and judges it.
Result<void> descend(const MerkleForest& local, const MerkleForest& relay,
                     const std::map<std::uint64_t, std::uint64_t>& shared_end) {
  const batch::Summary theirs = summary_of(relay);
  auto leg = build_descent_leg(page_one(), local, theirs);
  // Having no leg is an error here, so a case expected to pass cannot do so merely because the
  // summaries agreed.
  if (!leg) return std::unexpected(AppError::sync("no leg"));
  return repair_divergent_page(local, theirs, leg->from, answer_of(relay, leg->from, shared_end));
}

TEST(DescentLeg, AgreeingSummariesGiveNoEntry) {
  MerkleForest local, relay;
  fill(local, 3, 0, 70);
  fill(relay, 3, 0, 70);
  EXPECT_FALSE(build_descent_leg(page_one(), local, summary_of(relay)));
}

TEST(DescentLeg, AsksEachDivergentActorUpToTheLocalEndFromTheLargerBase) {
  MerkleForest local, relay;
  fill(local, 2, 0, 40);  // agrees
  fill(relay, 2, 0, 40);
  fill(local, 5, 64, 150);
  fill(relay, 5, 128, 140);
  fill(relay, 9, 0, 10);  // the device has nothing of actor 9
  auto leg = build_descent_leg(page_one(), local, summary_of(relay));
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->leg.page, page_one());
  ASSERT_TRUE(leg->leg.descent);
  // `want` is the device's own end, 150 for actor 5 although the relay stops at 140, and 0 for an
  // actor the device lacks. `from` is the larger base, max(64, 128) = 128. Actor 2 agrees and so
  // appears in neither.
  EXPECT_EQ(leg->leg.descent->want, VersionVector::from_map({{5, 150}, {9, 0}}));
  EXPECT_EQ(leg->leg.descent->from, VersionVector::from_map({{5, 128}, {9, 0}}));
  EXPECT_EQ(leg->from, leg->leg.descent->from);
  EXPECT_TRUE(leg->leg.upload.empty());
  EXPECT_FALSE(leg->leg.report || leg->leg.have || leg->leg.snapshot || leg->leg.compaction || leg->leg.commit);
}

TEST(DescentVerdict, ExplainedDifferencesPassAndContradictionsNameTheRange) {
  struct Case {
    const char* name;
    std::uint64_t local_end, relay_end;
    std::initializer_list<std::uint64_t> relay_altered;
    std::string error;  // empty: passes
  };
  // The reported range is the 64-seq window that differs, clipped to the end: altered seq 100
  // gives 65..=128, and altered seq 130 gives 129..=130. When the shared windows agree but the
  // relay claims more than the device holds, the range starts just past the device's end, hence
  // 151..=200.
  const Case cases[] = {
      {"device ahead, shared windows equal", 200, 150, {}, ""},
      {"relay ahead, shared windows equal", 150, 200, {},
       "relay history diverges from its own summary for device 7 at 151..=200 (a fork, corruption or omission)"},
      {"a shared window differs", 128, 128, {100},
       "relay history diverges from its own summary for device 7 at 65..=128 (a fork, corruption or omission)"},
      {"the short last window differs", 130, 130, {130},
       "relay history diverges from its own summary for device 7 at 129..=130 (a fork, corruption or omission)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MerkleForest local, relay;
    fill(local, 7, 0, c.local_end);
    fill(relay, 7, 0, c.relay_end, c.relay_altered);
    auto verdict = descend(local, relay, {{7, std::min(c.local_end, c.relay_end)}});
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so `error()` is not called
      // on a successful result.
      EXPECT_TRUE(verdict) << text_of(verdict.error());
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(text_of(verdict.error()), c.error);
    }
  }
}

TEST(DescentVerdict, AnActorTheRelayLacksIsAskedFromZeroAndItsEmptyLeafListAccepted) {
  MerkleForest local, relay;
  fill(local, 4, 0, 90);
  const batch::Summary theirs = summary_of(relay);
  auto leg = build_descent_leg(page_one(), local, theirs);
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->from, VersionVector::from_map({{4, 0}}));

  // The relay's end counts as 0 here, so no leaves are expected. A present key with an empty list
  // satisfies that, while the absent key below does not.
  batch::DescentResult empty;
  empty.leaves[4] = {};
  EXPECT_TRUE(repair_divergent_page(local, theirs, leg->from, empty));

  auto missing = repair_divergent_page(local, theirs, leg->from, batch::DescentResult{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(text_of(missing.error()), "relay omitted leaf hashes for divergent actor 4");
}

TEST(DescentVerdict, MalformedAnswersFailWithTheirSentences) {
  MerkleForest local, relay;
  fill(local, 7, 0, 130);
  // Altering one early frame makes the roots differ, without which there would be no leg to
  // answer.
  fill(relay, 7, 0, 130, {3});
  const batch::Summary theirs = summary_of(relay);
  auto leg = build_descent_leg(page_one(), local, theirs);
  ASSERT_TRUE(leg);

  auto none = repair_divergent_page(local, theirs, leg->from, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(text_of(none.error()), "relay omitted the descent leg for a divergent page");

  batch::DescentResult short_by_one = answer_of(relay, leg->from, {{7, 130}});
  ASSERT_EQ(short_by_one.leaves[7].size(), 3u);  // 130 seqs above base 0
  short_by_one.leaves[7].pop_back();
  auto counted = repair_divergent_page(local, theirs, leg->from, short_by_one);
  ASSERT_FALSE(counted);
  EXPECT_EQ(text_of(counted.error()),
            "relay returned 2 leaf hashes for actor 7, expected 3 over the shared window (0, 130]");

  // Base 10 is passed in by hand, since both forests start at 0. The answer echoes 10 and has the
  // right leaf count for 120 seqs, so neither the truncation exit nor the count check hides the
  // alignment error.
  const VersionVector unaligned = VersionVector::from_map({{7, 10}});
  batch::DescentResult at_ten = answer_of(relay, unaligned, {{7, 130}});
  at_ten.leaves[7].resize(2);  // ceil(120 / 64)
  auto aligned = repair_divergent_page(local, theirs, unaligned, at_ten);
  ASSERT_FALSE(aligned);
  EXPECT_EQ(text_of(aligned.error()),
            "local descent base for actor 7: a leaf window must start leaf-aligned, got 10");
}

TEST(DescentVerdict, ABaseAnsweredOtherThanAskedSucceedsAtOnceWithADebugRecord) {
  MerkleForest local, relay;
  fill(local, 1, 0, 70);
  fill(relay, 1, 0, 71);  // diverges, and comes first
  fill(local, 2, 0, 70);
  fill(relay, 2, 0, 70, {5});  // would fail if it were looked at
  const batch::Summary theirs = summary_of(relay);
  auto leg = build_descent_leg(page_one(), local, theirs);
  ASSERT_TRUE(leg);
  batch::DescentResult answer = answer_of(relay, leg->from, {{1, 70}, {2, 70}});
  // Base 64 differs from the asked 0, which ends the check with success before actor 2's altered
  // frame is reached. The single log record confirms that it stopped at the first mismatch.
  answer.bases.entries()[1] = 64;  // compacted under the exchange

  testing::LogCapture capture;
  EXPECT_TRUE(repair_divergent_page(local, theirs, leg->from, answer));
  EXPECT_EQ(capture.matching("descent degraded: relay truncated mid-exchange").size(), 1u);

  // With the asked base restored, the same leaves are compared and the divergence is reported, so
  // the earlier success came from the base alone.
  answer.bases.entries()[1] = 0;
  EXPECT_FALSE(repair_divergent_page(local, theirs, leg->from, answer));
}

TEST(DescentVerdict, AForestThatMovedUnderTheExchangeIsComparedWithoutReadingPastEitherList) {
  MerkleForest before, relay;
  fill(before, 6, 0, 300);
  fill(relay, 6, 0, 300, {290});
  const batch::Summary theirs = summary_of(relay);
  auto leg = build_descent_leg(page_one(), before, theirs);
  ASSERT_TRUE(leg);
  const batch::DescentResult answer = answer_of(relay, leg->from, {{6, 300}});
  // 300 seqs from base 0 make four full windows and one of 44.
  ASSERT_EQ(answer.leaves.at(6).size(), 5u);

  // A compaction adopted meanwhile: the device now holds only 193..=300, i.e. two local leaves.
  MerkleForest after;
  // `from` still says 0 while this forest starts at 192, so five relay leaves meet two local ones,
  // for 193..=256 and 257..=300. Indexing the local list by the relay's count would run past its
  // end.
  fill(after, 6, 192, 300);
  auto verdict = repair_divergent_page(after, theirs, leg->from, answer);
  ASSERT_FALSE(verdict);
  // Only the start of the sentence is checked, which leaves the reported range open.
  EXPECT_NE(text_of(verdict.error()).find("relay history diverges from its own summary for device 6"),
            std::string::npos);
}

}  // namespace
}  // namespace tovel::sync
