// The batching of page entries from counts alone: the cost and the estimate, which legs join shared
// batches, which are sliced to travel alone, which pages are set aside, and the order batches leave.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/support.hpp"
#include "features/sync/db/fault_vfs.hpp"
#include "features/sync/drive/batch_round/chunking.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using batch::Envelope;
using sync_testing::page_id;

// The actor is fixed at 7, so a message that names a change shows it as (7, seq). The bytes are
// filler taken from the seq; the tests go by the length.
Envelope entry(const PageId& page, std::uint64_t seq, std::size_t length) {
  Envelope e;
  e.page = page;
  e.actor = 7;
  e.seq = seq;
  e.ciphertext.assign(length, static_cast<std::uint8_t>(seq));
  return e;
}

// A version vector of `n` actors, numbered from `first`.
VersionVector coordinates(std::size_t n, std::uint64_t first = 1) {
  // coordinates(2, 50) gives 50=3 and 51=3. Tests start at different numbers so that the vectors
  // of a leg can be told apart in its text.
  VersionVector::Map map;
  for (std::size_t i = 0; i < n; ++i) map[first + i] = 3;
  return VersionVector::from_map(std::move(map));
}

// A page's leg with upload entries of the given lengths (seqs from 1) and a report of `report`
// coordinates, when non-zero.
PageLeg leg(std::uint8_t page, std::vector<std::size_t> lengths = {}, std::size_t report = 0) {
  PageLeg out;
  out.page = page_id(page);
  for (std::size_t i = 0; i < lengths.size(); ++i) out.upload.push_back(entry(out.page, i + 1, lengths[i]));
  // Zero leaves the report unset rather than empty, and vv_text prints the two differently: "-"
  // for unset, nothing for empty.
  if (report > 0) out.report = coordinates(report);
  return out;
}

// n entries whose ciphertexts add up to `total` bytes, the remainder spread over the last ones.
std::vector<std::size_t> spread(std::size_t n, std::size_t total) {
  // spread(1000, 2688) gives 312 entries of 2 bytes and then 688 of 3, since 2688 = 1000 * 2 +
  // 688. n must not be zero.
  std::vector<std::size_t> out(n, total / n);
  for (std::size_t i = 0; i < total % n; ++i) out[n - 1 - i] += 1;
  return out;
}

std::string vv_text(const std::optional<VersionVector>& vv) {
  if (!vv) return "-";
  std::string out;
  for (const auto& [actor, seq] : vv->entries()) out += std::to_string(actor) + "=" + std::to_string(seq) + ",";
  return out;
}

// Every field of a leg, for comparing legs whole.
std::string leg_text(const PageLeg& l) {
  // Two things to know when comparing by this text: the upload tally is not in it, so legs that
  // differ only there compare equal, and snapshots and compactions appear by size, so a test has
  // to give them different sizes to tell them apart.
  std::string out = std::to_string(l.page[0]) + " report " + vv_text(l.report) + " have " + vv_text(l.have);
  out += " continue " + (l.continue_at ? l.continue_at->debug() : std::string("-"));
  out += std::string(" flags ") + (l.want_snapshot ? "S" : "-") + (l.want_compaction ? "C" : "-") + " upload";
  for (const Envelope& e : l.upload) out += " " + std::to_string(e.seq) + "/" + std::to_string(e.ciphertext.size());
  out += " snapshot " + (l.snapshot ? std::to_string(l.snapshot->ciphertext.size()) : std::string("-"));
  out += " descent " + (l.descent ? vv_text(l.descent->want) + "/" + vv_text(l.descent->from) : std::string("-"));
  out += " compaction " + (l.compaction ? vv_text(l.compaction->cut) + "/" +
                                              std::to_string(l.compaction->ciphertext.size())
                                        : std::string("-"));
  return out + " commit " + (l.commit ? l.commit->token : std::string("-"));
}

// "page:frames" for each placed leg, with "*" for one that travels alone.
// The bounds must cover the list of legs exactly, each batch holding at least one.
std::string queued_text(const PushBatches& source) {
  // ends holds running totals: batches of 64 and 1 legs have ends {64, 65}. This reads the batches
  // in place and consumes nothing, so it has to run before drained_text on the same source.
  std::string out;
  EXPECT_EQ(source.ends.size(), source.alone.size());
  EXPECT_EQ(source.ends.empty() ? 0 : source.ends.back(), source.legs.size());
  for (std::size_t b = 0; b < source.size(); ++b) {
    // Each bound must lie strictly above the one before it, which rules out empty batches.
    EXPECT_LT(b == 0 ? 0 : source.ends[b - 1], source.ends[b]) << "batch " << b << " is empty or out of order";
    if (source.alone[b]) {
      EXPECT_EQ(source.batch(b).size(), 1u);
    }
    for (const PageLeg& l : source.batch(b)) {
      if (!out.empty()) out += ' ';
      out += std::to_string(l.page[0]) + ":" + std::to_string(l.upload.size()) + (source.alone[b] ? "*" : "");
    }
  }
  return out;
}

// Each batch as "page:frames ..." between bars, in the order next_push_batch gives them.
std::string drained_text(PushBatches& source) {
  // Empties the source as it goes. Two batches come out as "| 2:1 | 3:1 4:1 |", and a source with
  // nothing in it gives a single bar.
  std::string out;
  while (auto batch = next_push_batch(source)) {
    EXPECT_FALSE(batch->empty());
    out += "|";
    for (const PageLeg& l : *batch) out += " " + std::to_string(l.page[0]) + ":" + std::to_string(l.upload.size());
    out += " ";
  }
  return out + "|";
}

// The expected figures fit one formula: 1024 for the request, 512 a page, 512 a frame, 48 a
// coordinate and 4 a payload byte. The leg with everything has 2 frames, 30 bytes and 3 + 2 + 4 +
// 1 + 2 = 12 coordinates, from report, have, the compaction's cut and both halves of the descent,
// which makes 1024 + 512 + 1024 + 576 + 120 = 3256.
TEST(PushBatching, CostAndEstimateCountOnlyWhatTheTableCounts) {
  struct Case {
    const char* name;
    PageLeg leg;
    LegCost cost;
    std::uint64_t estimate;
  };
  PageLeg everything = leg(1, {10, 20}, 3);
  everything.have = coordinates(2, 50);
  everything.compaction = batch::SealedCompaction{coordinates(4, 80), {}, Bytes(1000, 1)};
  everything.descent = batch::DescentAsk{coordinates(1, 90), coordinates(2, 95)};
  everything.snapshot = batch::SealedSnapshot{{}, Bytes(5000, 2)};
  everything.commit = batch::PartCommit{"token"};
  PageLeg frameless_4096;
  frameless_4096.report = coordinates(4096);
  // The third case gives 1024 + 512 + 1000 * 512 + 2688 * 4 = 524,288. One more payload byte would
  // add 4 and go over, which the slicing test makes use of.
  const std::vector<Case> cases = {
      {"an empty leg is one page", PageLeg{}, {0, 0, 0}, 1536},
      {"snapshot and compaction bytes are not counted", everything, {2, 12, 30}, 1024 + 1024 + 576 + 120 + 512},
      {"1000 entries of 2,688 bytes meet the shared estimate exactly", leg(2, spread(1000, 2688)), {1000, 0, 2688},
       524'288},
      {"a frameless leg of 4096 coordinates", frameless_4096, {0, 4096, 0}, 198'144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LegCost cost = page_leg_cost(c.leg);
    EXPECT_EQ(cost, c.cost);
    EXPECT_EQ(request_estimate(1, cost), c.estimate);
  }
  // Every cap is inclusive.
  EXPECT_FALSE(within_caps(kSharedBatchCaps, 2, {2048, 0, 0}));  // the estimate binds before the frame cap
  // The remaining checks come in pairs, one at the limit and one just past it: 2048 coordinates
  // and 64 pages for a shared batch, 4096 coordinates for a leg alone.
  EXPECT_TRUE(within_caps(kSharedBatchCaps, 1, {0, 2048, 0}));
  EXPECT_FALSE(within_caps(kSharedBatchCaps, 1, {0, 2049, 0}));
  EXPECT_TRUE(within_caps(kSharedBatchCaps, 64, {0, 0, 0}));
  EXPECT_FALSE(within_caps(kSharedBatchCaps, 65, {0, 0, 0}));
  EXPECT_TRUE(within_caps(kAloneCaps, 1, {0, 4096, 0}));
  EXPECT_FALSE(within_caps(kAloneCaps, 1, {0, 4097, 0}));
  EXPECT_TRUE(within_caps(kChunkCaps, 1, {1, 5000, 0}));  // a chunk has no coordinate cap
}

struct SplitCase {
  const char* name;
  std::vector<PageLeg> legs;
  std::string queued;   // what split_page_legs leaves, in order
  std::string batches;  // what next_push_batch gives, in order
  std::vector<std::string> isolated;  // the reasons logged, in order
};

// Page ids start at 1 and are held in one byte, so n has to stay at 255 or below for the pages to
// differ.
std::vector<PageLeg> small_legs(std::size_t n) {
  std::vector<PageLeg> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(leg(static_cast<std::uint8_t>(i + 1), {16}));
  return out;
}

// Both ends are included: repeated(1, 3, ":1") gives "1:1 2:1 3:1".
std::string repeated(std::size_t from, std::size_t to, std::string_view suffix) {
  std::string out;
  for (std::size_t i = from; i <= to; ++i) out += (out.empty() ? "" : " ") + std::to_string(i) + std::string(suffix);
  return out;
}

// Builds the list by forwarding, so a leg passed with std::move is moved in, where a braced vector
// would copy it. The fold over the comma runs left to right and keeps the argument order.
template <class... L>
std::vector<PageLeg> legs_of(L&&... l) {
  std::vector<PageLeg> out;
  (out.push_back(std::forward<L>(l)), ...);
  return out;
}

// The split needs a store even though it batches from counts, because it records the pages it sets
// aside there.
class PushBatchingSplit : public sync_testing::SyncDbTest {};

TEST_F(PushBatchingSplit, LegsAreJoinedSlicedOrIsolatedByTheTable) {
  // 2,689 bytes in 1000 entries estimate at 524,292, four over the shared limit. Without the last
  // entry, which is 4 bytes long, the first 999 come to 523,764.
  std::vector<std::size_t> over_by_one = spread(1000, 2688);
  over_by_one.back() += 1;
  const std::string p9 = page_id_debug(page_id(9));
  // A leg can be joined, sent alone, sliced or set aside. An alone leg closes the shared batch
  // before it, so pages keep their order, while a page set aside leaves no gap: legs 2 and 3 still
  // share a batch with page 9 taken from between them. Two legs of 1100 coordinates are split up
  // because 2200 is over 2048, and a leg at the full shared estimate has no room left for a
  // neighbour.
  const std::vector<SplitCase> cases = {
      {"no legs give no batch", {}, "", "|", {}},
      {"65 small legs give batches of 64 and 1", small_legs(65), repeated(1, 65, ":1"),
       "| " + repeated(1, 64, ":1") + " | 65:1 |", {}},
      {"a leg at the shared estimate joins a shared batch", legs_of(leg(1, spread(1000, 2688)), leg(2, {16})),
       "1:1000 2:1", "| 1:1000 | 2:1 |", {}},
      {"one byte more slices the page", legs_of(leg(1, over_by_one)), "1:999* 1:1*", "| 1:999 | 1:1 |", {}},
      {"slices travel alone and a held-back leg comes out next",
       legs_of(leg(2, {16}), leg(1, over_by_one), leg(3, {16}), leg(4, {16})), "2:1 1:999* 1:1* 3:1 4:1",
       "| 2:1 | 1:999 | 1:1 | 3:1 4:1 |", {}},
      {"an entry of exactly 131,072 bytes travels alone", legs_of(leg(1, {131'072})), "1:1*", "| 1:1 |", {}},
      {"an entry of 131,073 bytes isolates its page however small the rest",
       legs_of(leg(9, {8, 131'073}), leg(2, {16})), "2:1", "| 2:1 |",
       {"note " + p9 +
        " can't be uploaded: a change at (7, 2) is 131073 bytes, over the relay's 131072-byte limit, and it can't be "
        "resent smaller. Start a fresh synced copy of this vault"}},
      {"a frameless leg of 4096 coordinates travels alone", legs_of(leg(1, {}, 4096), leg(2, {16})), "1:0* 2:1",
       "| 1:0 | 2:1 |", {}},
      {"a frameless leg of 4097 coordinates is isolated", legs_of(leg(2, {16}), leg(9, {}, 4097), leg(3, {16})),
       "2:1 3:1", "| 2:1 3:1 |",
       {"page " + p9 +
        " cannot be pushed: its legs carry 4097 version-vector coordinates, past the relay's 4096 coordinate limit"}},
      {"coordinates past the shared cap close a batch", legs_of(leg(1, {16}, 1100), leg(2, {16}, 1100)), "1:1 2:1",
       "| 1:1 | 2:1 |", {}},
      {"uploads with more coordinates than any request carries isolate the page", legs_of(leg(9, {16}, 5000)), "",
       "|", {"page " + p9 + " cannot be pushed: its non-upload legs do not fit one request even alone"}},
  };
  // Legs built with their upload tallies, as the round builds them, batch the same as legs nobody counted.
  for (const bool tallied : {false, true}) {
    for (const SplitCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tallied ? " (tallied)" : ""));
      // A copy, because the split consumes its legs and the table is gone through twice.
      std::vector<PageLeg> legs = c.legs;
      if (tallied) {
        for (PageLeg& l : legs) set_leg_upload(l, std::move(l.upload));
      }
      // A new capture for each case, so the warnings counted below belong to that case.
      testing::LogCapture log;
      auto split = split_page_legs(db_, vault_, std::move(legs));
      ASSERT_TRUE(split) << split.error().message();
      // This must come before the drained text, which empties the split.
      EXPECT_EQ(queued_text(*split), c.queued);
      EXPECT_EQ(drained_text(*split), c.batches);
      EXPECT_FALSE(next_push_batch(*split)) << "a drained source stays drained";
      const auto warnings = log.matching("page cannot be pushed; isolating it");
      // An assertion rather than an expectation, since the loop below indexes the expected reasons
      // by the number of warnings.
      ASSERT_EQ(warnings.size(), c.isolated.size());
      for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_NE(warnings[i].find(c.isolated[i]), std::string::npos) << warnings[i];
        EXPECT_NE(warnings[i].find("WARN"), std::string::npos) << warnings[i];
      }
    }
  }
}

// counted_leg_cost takes the tally's payload when its frame count equals the length of the list,
// and otherwise reads the entries. The 3 coordinates come from the report either way.
TEST(PushBatching, ATallyCountsOnlyWhileItMatchesTheUploadList) {
  PageLeg counted = leg(1, {10, 20}, 3);
  set_leg_upload(counted, std::move(counted.upload));
  ASSERT_TRUE(counted.upload_tally);
  EXPECT_EQ(counted.upload_tally->frames, 2u);
  EXPECT_EQ(counted.upload_tally->payload, 30u);
  struct Case {
    const char* name;
    std::optional<PageLeg::UploadTally> tally;
    LegCost cost;
  };
  const std::vector<Case> cases = {
      {"no tally: the entries are read", std::nullopt, {2, 3, 30}},
      // The payload is deliberately not the entries' so the test can tell which was used.
      {"a tally of as many entries as the list holds is taken", PageLeg::UploadTally{2, 999}, {2, 3, 999}},
      {"a tally of fewer entries is ignored", PageLeg::UploadTally{1, 999}, {2, 3, 30}},
      {"a tally of more entries is ignored", PageLeg::UploadTally{3, 999}, {2, 3, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageLeg l = counted;
    l.upload_tally = c.tally;
    EXPECT_EQ(counted_leg_cost(l), c.cost);
    EXPECT_EQ(page_leg_cost(l), (LegCost{2, 3, 30})) << "the plain cost always reads the entries";
  }
}

// Each leg of a shared batch arrives whole, with every part it carried, whether or not isolated legs
// or slices lay among the legs it was placed with.
TEST_F(PushBatchingSplit, SharedLegsArriveWholeWithOrWithoutAnIsolatedLegAmongThem) {
  // The sizes, actors, cursor and token all follow from the page number, and odd pages ask for a
  // snapshot where even ones ask for a compaction. A part that ended up on another page's leg
  // would change the text of both.
  const auto full = [](std::uint8_t page) {
    PageLeg l = leg(page, {std::size_t{16} + page, 32}, page);
    l.have = coordinates(2, 40 + page);
    l.continue_at = PageCursor{page, 11};
    l.want_snapshot = page % 2 == 1;
    l.want_compaction = page % 2 == 0;
    l.snapshot = batch::SealedSnapshot{{}, Bytes(page, 5)};
    l.descent = batch::DescentAsk{coordinates(1, 50 + page), coordinates(1, 60 + page)};
    l.compaction = batch::SealedCompaction{coordinates(1, 70 + page), {}, Bytes(page + 1u, 6)};
    l.commit = batch::PartCommit{"t-" + std::to_string(page)};
    return l;
  };
  // One coordinate over what a leg may carry alone, and no uploads to slice off, so this page is
  // set aside.
  const PageLeg isolated = leg(9, {}, 4097);
  std::vector<std::size_t> sliced_lengths = spread(1000, 2688);
  sliced_lengths.back() += 1;
  const PageLeg sliced = leg(8, sliced_lengths);
  struct Case {
    const char* name;
    std::vector<PageLeg> legs;
    std::vector<std::vector<std::uint8_t>> batches;  // the pages of each shared batch, in order
  };
  // The last case shows the difference: the isolated page 9 leaves 1 and 2 in one batch, while the
  // sliced page 8 ends that batch and 3 and 4 start another.
  const std::vector<Case> cases = {
      {"a run of legs", legs_of(full(1), full(2), full(3)), {{1, 2, 3}}},
      {"an isolated leg inside the run", legs_of(full(1), isolated, full(2), full(3)), {{1, 2, 3}}},
      {"isolated legs at both ends", legs_of(isolated, full(1), full(2), isolated), {{1, 2}}},
      {"a run cut by a slice, an isolated leg before it",
       legs_of(full(1), isolated, full(2), sliced, full(3), full(4)), {{1, 2}, {3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::uint8_t, std::string> originals;
    // Taken from the case's own legs before the split receives its copy. Page 9 can occur twice,
    // but with the same text both times.
    for (const PageLeg& l : c.legs) originals[l.page[0]] = leg_text(l);
    auto split = split_page_legs(db_, vault_, c.legs);
    ASSERT_TRUE(split) << split.error().message();
    std::vector<std::vector<std::uint8_t>> shared;
    for (std::size_t b = 0; b < split->size(); ++b) {
      if (split->alone[b]) continue;
      // The reference is used only until the next emplace_back, which could move the vectors.
      std::vector<std::uint8_t>& pages = shared.emplace_back();
      for (const PageLeg& l : split->batch(b)) {
        pages.push_back(l.page[0]);
        EXPECT_EQ(leg_text(l), originals[l.page[0]]);
      }
    }
    EXPECT_EQ(shared, c.batches);
  }
}

TEST_F(PushBatchingSplit, AnIsolatedPageEntersTheFailuresSetWithoutAReasonAndTheRestGoOn) {
  // Page 8 starts with a failure on record, and its 200,000-byte entry then gets it set aside
  // again.
  ASSERT_TRUE(record_failure(db_, vault_, page_id(8), FailureReason::Gap, "kept"));
  auto split = split_page_legs(db_, vault_, legs_of(leg(9, {}, 4097), leg(8, {200'000}), leg(2, {16})));
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(drained_text(*split), "| 2:1 |");
  auto failed = failed_pages(db_, vault_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (std::vector<PageId>{page_id(8), page_id(9)}));
  // Page 9 is in the set with an empty failure; the reason for setting it aside is found in the
  // log.
  EXPECT_EQ(*stored_failure(db_, vault_, page_id(9)), StoredFailure{});
  // A page already in the set keeps what it held.
  EXPECT_EQ(*stored_failure(db_, vault_, page_id(8)), (StoredFailure{"gap", "kept"}));
}

TEST_F(PushBatchingSplit, AStoreThatCannotRecordAnIsolatedPageFailsTheSplit) {
  ASSERT_TRUE(failed_pages(db_, vault_));  // the store is open before the fault is armed
  testing::FaultVfs::arm(testing::FaultAction::IoError, 1);
  // Page 2 could have been sent, yet the split fails as a whole because page 9 can't be recorded.
  auto split = split_page_legs(db_, vault_, legs_of(leg(2, {16}), leg(9, {}, 4097)));
  // Read before the reset, and the reset comes before the assertions: an assertion that returned
  // early would otherwise leave the fault armed for later tests.
  const bool fired = testing::FaultVfs::fired();
  testing::FaultVfs::reset();
  ASSERT_TRUE(fired);
  ASSERT_FALSE(split);
  EXPECT_TRUE(failed_pages(db_, vault_)->empty());
}

// Under the relay's caps a last chunk (at most 526,336 estimated bytes) with at most 4,096 coordinates
// always fits a request alone; a tighter alone bound shows the page's parts leaving in a slice of
// their own, and a single envelope too large for any request.
TEST_F(PushBatchingSplit, PartsRideOnTheLastSliceAndTheEarlierSlicesTravelBare) {
  // Any two of these entries hold 200,000 bytes, 800,000 in the estimate, so each goes in a slice
  // of its own. The last slice comes to 402,048 with its entry and gains 5 * 48 = 240 from the
  // report.
  PageLeg big = leg(1, {100'000, 100'000, 100'000}, 5);
  big.want_snapshot = true;
  big.commit = batch::PartCommit{"t-2"};
  // Copied now, as big is moved into the split below.
  const PageLeg original = big;
  auto split = split_page_legs(db_, vault_, legs_of(leg(2, {16}), std::move(big), leg(3, {16})));
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(queued_text(*split), "2:1 1:1* 1:1* 1:1* 3:1");
  std::vector<std::string> texts;
  while (auto batch = next_push_batch(*split)) {
    for (const PageLeg& l : *batch) texts.push_back(leg_text(l));
  }
  ASSERT_EQ(texts.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    PageLeg expected;
    expected.page = original.page;
    // The last slice is expected to be the whole page but for its upload list, which the next line
    // cuts down to one entry.
    if (i == 2) expected = original;
    expected.upload = {original.upload[i]};
    // Shifted by one because texts[0] is the leg of page 2.
    EXPECT_EQ(texts[i + 1], leg_text(expected));
  }
  EXPECT_EQ(texts[0], leg_text(leg(2, {16})));
  EXPECT_EQ(texts[4], leg_text(leg(3, {16})));
}

// Whatever the shape of its chunks, a sliced page's slices hold its entries in order, each once, the
// last one with every other part the page carried; a tally on a slice, if any, counts that slice's
// own list, and a slice must not keep the tally of the whole page.
TEST_F(PushBatchingSplit, SlicesKeepTheirEntriesInOrderAndNoneCarriesTheWholePagesTally) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::vector<std::vector<std::uint64_t>> slices;  // the entry seqs of each slice, in order
  };
  // Chunks are filled in order, without looking ahead for a better fit. Two entries of 50,000
  // bytes estimate at 402,560 and stay together, while a third would add over 200,000. In the
  // third case 20,000 + 120,000 bytes is too much on either side of the large entry, so it stands
  // by itself and the two small ones after it share a slice.
  const std::vector<Case> cases = {
      {"two entries, one a slice", {66'000, 66'000}, {{1}, {2}}},
      {"a first chunk of two", {50'000, 50'000, 50'000}, {{1, 2}, {3}}},
      {"a last chunk of two", {20'000, 120'000, 20'000, 20'000}, {{1}, {2}, {3, 4}}},
      {"three chunks, the middle one of two", {50'000, 50'000, 50'000, 50'000, 50'000}, {{1, 2}, {3, 4}, {5}}},
  };
  for (const bool counted : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (counted ? ", counted" : ", uncounted"));
      PageLeg big = leg(5, c.lengths, 7);
      big.have = coordinates(3, 20);
      big.continue_at = PageCursor{2, 9};
      big.want_compaction = true;
      big.commit = batch::PartCommit{"t-5"};
      // In the counted runs the page enters the split with a tally for its full list, which would
      // be wrong on any slice made from it.
      if (counted) set_leg_upload(big, std::move(big.upload));
      const PageLeg original = big;
      auto split = split_page_legs(db_, vault_, legs_of(leg(4, {16}), std::move(big), leg(6, {16})));
      ASSERT_TRUE(split) << split.error().message();
      std::vector<PageLeg> placed;
      while (auto batch = next_push_batch(*split)) {
        for (PageLeg& l : *batch) placed.push_back(std::move(l));
      }
      ASSERT_EQ(placed.size(), c.slices.size() + 2);
      EXPECT_EQ(leg_text(placed.front()), leg_text(leg(4, {16})));
      EXPECT_EQ(leg_text(placed.back()), leg_text(leg(6, {16})));
      for (std::size_t i = 0; i < c.slices.size(); ++i) {
        SCOPED_TRACE(i);
        const PageLeg& slice = placed[i + 1];
        PageLeg expected;
        expected.page = original.page;
        // This copies the page's tally as well, which doesn't matter here because leg_text leaves
        // the tally out.
        if (i + 1 == c.slices.size()) expected = original;
        expected.upload.clear();
        // Seqs count from 1 and positions from 0.
        for (const std::uint64_t seq : c.slices[i]) expected.upload.push_back(original.upload[seq - 1]);
        EXPECT_EQ(leg_text(slice), leg_text(expected));
        // A slice may go without a tally. If it has one, it must match the slice's own entries,
        // checked against page_leg_cost, which doesn't use tallies.
        if (slice.upload_tally) {
          EXPECT_EQ(slice.upload_tally->frames, slice.upload.size());
          EXPECT_EQ(slice.upload_tally->payload, page_leg_cost(slice).payload);
        }
      }
    }
  }
}

TEST_F(PushBatchingSplit, PartsThatDoNotFitTheLastChunkTravelInAFramelessSliceOfTheirOwn) {
  // The parts carry 3000 + 2 + 2 + 1 = 3005 coordinates, or 144,240 in the estimate.
  PageLeg big = leg(1, {100'000, 100'000}, 3000);
  big.have = coordinates(2, 9000);
  big.continue_at = PageCursor{4, 11};
  big.want_snapshot = true;
  big.want_compaction = true;
  big.snapshot = batch::SealedSnapshot{{}, Bytes(64, 5)};
  big.descent = batch::DescentAsk{coordinates(1, 9100), coordinates(1, 9200)};
  big.compaction = batch::SealedCompaction{coordinates(1, 9300), {}, Bytes(32, 6)};
  big.commit = batch::PartCommit{"t-1"};
  const PageLeg original = big;

  BatchingCaps caps;
  // One entry alone estimates at 402,048 and fits. With the parts it would be 546,288 and doesn't,
  // so they go in a third slice without frames, at 1,536 + 144,240 = 145,776.
  caps.alone.estimate = 500'000;
  auto split = split_page_legs(db_, vault_, legs_of(std::move(big)), caps);
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(queued_text(*split), "1:1* 1:1* 1:0*");
  std::vector<PageLeg> slices;
  while (auto batch = next_push_batch(*split)) {
    ASSERT_EQ(batch->size(), 1u);
    slices.push_back(std::move(batch->front()));
  }
  ASSERT_EQ(slices.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    PageLeg bare;
    bare.page = original.page;
    bare.upload = {original.upload[i]};
    EXPECT_EQ(leg_text(slices[i]), leg_text(bare));
  }
  // The last slice has everything the page carried except its entries.
  PageLeg parts = original;
  parts.upload.clear();
  EXPECT_EQ(leg_text(slices[2]), leg_text(parts));

  // Now below the 402,048 of a single entry, so no slicing can help and the page is set aside. The
  // split itself still succeeds and simply has no batches.
  caps.alone.estimate = 400'000;
  testing::LogCapture log;
  auto refused = split_page_legs(db_, vault_, legs_of(leg(9, {100'000, 100'000})), caps);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(next_push_batch(*refused));
  EXPECT_EQ(log.count("page " + page_id_debug(page_id(9)) +
                      " cannot be pushed: one envelope encodes to at most 402048 bytes, past the relay's 400000 byte "
                      "request limit"),
            1u);
}

// The slices of a page whose parts travel on their own are built from the leg after it was placed;
// with many such pages the list of legs outgrows what the split first reserved, more than once, and
// every slice must still come out whole and in order.
TEST_F(PushBatchingSplit, ManySlicedPagesKeepEverySliceWholeWhileTheListGrows) {
  BatchingCaps caps;
  caps.alone.estimate = 500'000;
  // With 3000 coordinates the last chunk would estimate at 402,048 + 144,000 = 546,048, so each of
  // these pages gives two bare slices and one with the parts.
  const auto big = [](std::uint8_t page) {
    PageLeg l = leg(page, {100'000, 100'000}, 3000);
    l.want_snapshot = true;
    l.commit = batch::PartCommit{"t-" + std::to_string(page)};
    return l;
  };
  std::vector<PageLeg> legs;
  std::vector<std::string> expected;
  std::string queued;
  // 40 pages of three slices and 10 small legs make 130 placed legs out of 50 given.
  for (std::uint8_t page = 1; page <= 40; ++page) {
    legs.push_back(big(page));
    // This reference is last read before the push_back further down, which may move the legs.
    const PageLeg& original = legs.back();
    for (std::size_t i = 0; i < 2; ++i) {
      PageLeg bare;
      bare.page = original.page;
      bare.upload = {original.upload[i]};
      expected.push_back(leg_text(bare));
    }
    PageLeg parts = original;
    parts.upload.clear();
    expected.push_back(leg_text(parts));
    const std::string p = std::to_string(page);
    queued += (queued.empty() ? "" : " ") + p + ":1* " + p + ":1* " + p + ":0*";
    // A small shared leg after every fourth page, numbered 104 to 140, checks that slices and
    // shared legs keep their places among one another.
    if (page % 4 == 0) {
      legs.push_back(leg(100 + page, {16}));
      expected.push_back(leg_text(legs.back()));
      queued += " " + std::to_string(100 + page) + ":1";
    }
  }
  auto split = split_page_legs(db_, vault_, std::move(legs), caps);
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(queued_text(*split), queued);
  std::vector<std::string> texts;
  while (auto batch = next_push_batch(*split)) {
    for (PageLeg& l : *batch) {
      // The leg is moved out while the source still holds later ones, so the comparison would also
      // show it if taking one leg disturbed those that follow.
      const PageLeg taken = std::move(l);
      texts.push_back(leg_text(taken));
    }
  }
  EXPECT_EQ(texts, expected);
}

// The result keeps the slice's page and entries and takes the rest from the parts, including what
// the parts lack: the slice's report and its snapshot flag disappear, and the parts' own 99-byte
// entry is not added.
TEST(PushBatching, AttachingPartsReplacesTheSlicesOwn) {
  PageLeg slice = leg(1, {5, 6}, 2);
  slice.want_snapshot = true;
  PageLeg parts = leg(1, {99});
  parts.have = coordinates(1);
  parts.commit = batch::PartCommit{"c"};
  EXPECT_EQ(leg_text(attach_page_parts(slice, parts)),
            "1 report - have 1=3, continue - flags -- upload 1/5 2/6 snapshot - descent - compaction - commit c");
}

}  // namespace
}  // namespace tovel::sync
