// Pending records read for publication from a real history store, sealed under their stored nonces,
// and prepared for a push: inline up to the limit, with their text moved into a history blob on the
// loopback relay beyond it.
#include "features/sync/drive/history_lane/records.hpp"
#include "features/sync/drive/history_lane/support.hpp"

namespace tovel::sync::history_lane {
namespace {

using namespace lane_testing;

TEST_F(Pending, OnlyPublishableRowsFillTheLimitAndTheRestStayPending) {
  revision(1, "one");
  revision(2, "projected", "projection");
  revision(3, "newer", "kind-of-a-newer-build");
  revision(4, "dropped");
  forget(5);
  revision(6, "six", "restore");
  revision(7, "seven");
  // The open reader keeps serving after the text goes; a fresh open would refuse the dangling row.
  ASSERT_EQ(pending(1).size(), 1u);
  with_conn([&](sqlite::Connection& c) {
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys = 0"));
    ASSERT_TRUE(c.exec("DELETE FROM history_content WHERE bytes = CAST('dropped' AS BLOB)"));
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys = 1"));
  });
  EXPECT_EQ(seqs(pending(3)), (std::vector<std::uint64_t>{1, 5, 6}));
  EXPECT_EQ(seqs(pending(512)), (std::vector<std::uint64_t>{1, 5, 6, 7}));
  EXPECT_TRUE(pending(0).empty());
  EXPECT_EQ(seqs(pending(1, 7)), (std::vector<std::uint64_t>{7}));
  EXPECT_TRUE(pending(1, 2).empty());

  const auto records = pending(512);
  ASSERT_EQ(records.size(), 4u);
  const auto first = seal_outgoing_history_record(*context, records[0]);
  EXPECT_EQ(first.nonce, nonce_for(1));
  EXPECT_EQ(seal_outgoing_history_record(*context, records[0]).sealed, first.sealed);  // a retry: the same bytes
  auto opened = open(first);
  ASSERT_TRUE(opened);
  const auto& rev = std::get<sp::HistoryRevision>(opened->body);
  EXPECT_EQ(rev.path, "a.md");
  EXPECT_EQ(rev.revision_kind, 0u);
  EXPECT_EQ(std::get<sp::HistoryContent::Inline>(rev.content.value).bytes, (sp::Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(opened->minted_at_ms, 1'001u);
  auto restored = open(seal_outgoing_history_record(*context, records[2]));
  ASSERT_TRUE(restored);
  EXPECT_EQ(std::get<sp::HistoryRevision>(restored->body).revision_kind, 2u);
  auto forgotten = open(seal_outgoing_history_record(*context, records[1]));
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(std::get<sp::HistoryForget>(forgotten->body).page, page);
}

TEST_F(Pending, InlineUpToTheLimitThenTheTextTravelsAsABlob) {
  // Size a text so that its sealed record is exactly the inline limit.
  revision(1, std::string(130'000, 'x'));
  const std::size_t base = seal_outgoing_history_record(*context, pending(1, 1).front()).size();
  const std::size_t fits = 130'000 + (kInlineRecordLimit - base);
  revision(2, std::string(fits, 'y'));
  revision(3, std::string(fits + 1, 'z'));

  auto at_limit = upload_history_blobs(*context, pending(1, 2).front(), moved);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  ASSERT_EQ(at_limit->kind, HistoryUploadResult::Kind::Ready);
  EXPECT_EQ(at_limit->outgoing->size(), kInlineRecordLimit);
  EXPECT_FALSE(at_limit->outgoing->blob);
  EXPECT_FALSE(at_limit->session_backed);

  auto over = upload_history_blobs(*context, pending(1, 3).front(), moved);
  ASSERT_TRUE(over) << over.error().message();
  ASSERT_EQ(over->kind, HistoryUploadResult::Kind::Ready);
  EXPECT_TRUE(over->session_backed);
  ASSERT_TRUE(over->outgoing->blob);
  EXPECT_LT(over->outgoing->size(), 1'000u);
  auto opened = open(*over->outgoing);
  ASSERT_TRUE(opened);
  const auto& blob = std::get<sp::HistoryContent::Blob>(std::get<sp::HistoryRevision>(opened->body).content.value);
  EXPECT_EQ(blob.length, fits + 1);
  ref.blob = *over->outgoing->blob;
  ref.nonce = blob.nonce;
  EXPECT_EQ(relay_text(), std::string(fits + 1, 'z'));

  // The reference is kept: the next attempt finds the blob on the relay and sends nothing.
  const auto reread = pending(1, 3);
  ASSERT_TRUE(reread.front().blob);
  EXPECT_EQ(reread.front().blob->blob, ref.blob);
  const auto requests = relay.log().size();
  auto again = upload_history_blobs(*context, reread.front(), moved);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, HistoryUploadResult::Kind::Ready);
  EXPECT_EQ(again->outgoing->sealed, over->outgoing->sealed);
  EXPECT_EQ(relay.log().size(), requests);
}

TEST_F(Pending, AnAllZeroBlobIdIsDrawnAgain) {
  ScriptedRandom scripted;
  random = &scripted;
  reopen();
  revision(1, std::string(kInlineRecordLimit + 10, 'q'));
  auto got = upload_history_blobs(*context, pending(1, 1).front(), moved);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->kind, HistoryUploadResult::Kind::Ready);
  const auto blob = pending(1, 1).front().blob;
  ASSERT_TRUE(blob);
  EXPECT_FALSE(std::all_of(blob->blob.begin(), blob->blob.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(scripted.calls, 3);  // zeros, the blob id again, the nonce
}

}  // namespace
}  // namespace tovel::sync::history_lane
