// The history blob answers without a relay: frames, refusal bodies, commit outcomes, the asset
// commit's outcome, and the round's time budget.
#include <gtest/gtest.h>

#include "features/sync/client/assets/asset_commit.hpp"
#include "features/sync/client/history/history_relay.hpp"

namespace tovel::sync {
namespace {

using sync_protocol::Bytes;

// A well-formed frame of 31 bytes: 4 of head, 24 of nonce, then the count 2 and its two bytes. The
// bad frames below are copies of it with one byte changed or added, so a refusal can be put down
// to that byte.
Bytes piece() {
  Bytes out{1, 0, 5, 10};        // version, Piece, offset 5, total 10
  out.insert(out.end(), 24, 9);  // nonce
  out.insert(out.end(), {2, 0xaa, 0xbb});
  return out;
}

TEST(HistoryWire, Frames) {
  auto read = decode_history_frame(piece());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, HistoryFrame::Kind::Piece);
  EXPECT_EQ(read->offset, 5u);
  EXPECT_EQ(read->total_len, 10u);
  EXPECT_EQ(read->nonce[0], 9);
  EXPECT_EQ(read->bytes, (Bytes{0xaa, 0xbb}));
  // NoPiece is two bytes with nothing after them, and it reads as the default HistoryFrame.
  EXPECT_EQ(decode_history_frame(Bytes{1, 1}), HistoryFrame{});

  Bytes version = piece();
  version[0] = 2;
  Bytes trailing = piece();
  trailing.push_back(0);
  Bytes count = piece();
  // The count sits three from the end, ahead of 0xaa and 0xbb, so 3 claims one byte more than the
  // frame holds.
  count[count.size() - 3] = 3;  // more than is left
  Bytes overlong{1, 0x81, 0x00};  // variant 1 in two bytes
  // Nine bytes of 0xff carry 7 bits each, 63 in all. The tenth may then add just bit 63, and 0x02
  // would set bit 64.
  Bytes wide_offset{1, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0};
  const std::pair<Bytes, std::string_view> bad[] = {
      {version, "version 2"},     {Bytes{1, 2}, "variant 2"},        {trailing, "a byte after the frame"},
      {Bytes{1, 1, 0}, "a byte after NoPiece"}, {count, "a count past the end"}, {overlong, "a non-minimal variant"},
      {wide_offset, "an offset over 64 bits"}, {Bytes{}, "nothing"},
  };
  for (const auto& [body, what] : bad) EXPECT_FALSE(decode_history_frame(body)) << what;
}

TEST(HistoryWire, RefusalsAndOutcomes) {
  // The unknown member is passed over, while a missing sentence or an unknown kind below fails the
  // whole read.
  EXPECT_EQ(read_history_blob_refusal(R"({"kind":"quota","sentence":"s","more":1})"),
            (HistoryBlobRefusal{HistoryBlobRefusal::Kind::Quota, "s"}));
  EXPECT_EQ(read_history_blob_refusal(R"({"sentence":"s","kind":"reset_window"})")->kind,
            HistoryBlobRefusal::Kind::ResetWindow);
  for (std::string_view bad : {R"({"kind":"nope","sentence":"s"})", R"({"kind":"quota"})", R"(["quota","s"])", "",
                               R"({"epoch":2,"current":null})"}) {
    EXPECT_FALSE(read_history_blob_refusal(bad)) << bad;
  }

  using K = HistoryCommitOutcome::Kind;
  // An outcome without data may come as a bare string or as an object holding null. "other"
  // carries a sentence, so its bare form and its empty object are refused. Names are matched by
  // case.
  const std::pair<std::string_view, std::optional<HistoryCommitOutcome>> commits[] = {
      {R"("missing_parts")", HistoryCommitOutcome{K::MissingParts, ""}},
      {R"({"missing_parts":null})", HistoryCommitOutcome{K::MissingParts, ""}},
      {R"("replayed")", HistoryCommitOutcome{K::Replayed, ""}},
      {R"("other")", std::nullopt},
      {R"({"other":{"sentence":"s"}})", HistoryCommitOutcome{K::Other, "s"}},
      {R"({"other":{}})", std::nullopt},
      {R"("Committed")", std::nullopt},
  };
  for (const auto& [body, outcome] : commits) EXPECT_EQ(read_history_commit_outcome(body), outcome) << body;

  const std::pair<std::string_view, std::optional<AssetCommitOutcome>> assets[] = {
      {R"("replayed")", AssetCommitOutcome::Replayed},
      {R"({"replayed":null})", AssetCommitOutcome::Replayed},
      {R"("committed")", AssetCommitOutcome::Committed},
      {R"("superseded")", AssetCommitOutcome::Superseded},
      {R"("gone")", std::nullopt},
      {R"("committed" x)", std::nullopt},
      {R"({"committed":1})", std::nullopt},
  };
  for (const auto& [body, outcome] : assets) {
    auto read = read_asset_commit_outcome(body);
    // A failed read is folded into nullopt so that one comparison serves both the good and the bad
    // bodies.
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, outcome) << body;
  }
  // Pins the number as well as the name: an enumerator inserted ahead of Replayed would shift it
  // and fail here.
  EXPECT_EQ(static_cast<int>(AssetCommitOutcome::Replayed), 5);
}

TEST(HistoryWire, BudgetSpent) {
  FakeClock clock;
  // Moves the clock off its origin first, so the checks below fail if time is counted from there
  // and not from the round's start.
  clock.advance(std::chrono::seconds(10));
  RoundClock round(clock);
  EXPECT_FALSE(budget_spent(round));
  // The limit itself counts as spent: one nanosecond short of it is still within budget, and the
  // next nanosecond ends it.
  clock.advance(kRoundLimit - std::chrono::nanoseconds(1));
  EXPECT_FALSE(budget_spent(round));
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(budget_spent(round));
  // A start after the clock's reading counts as no time elapsed.
  round.started = clock.steady_now() + std::chrono::hours(1);
  EXPECT_EQ(round.elapsed(), std::chrono::steady_clock::duration::zero());
  EXPECT_FALSE(budget_spent(round));
}

}  // namespace
}  // namespace tovel::sync
