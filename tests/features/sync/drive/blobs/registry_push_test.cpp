// The registry push's cut into chunks and its reading of the relay's verdict, over a scripted
// batch push.
#include "features/sync/drive/blobs/registry_push.hpp"

#include <gtest/gtest.h>

namespace tovel::sync {
namespace {

using sync_protocol::Bytes;
using sync_protocol::Envelope;

std::string text_of(const AppError& error) { return error.text() ? *error.text() : error.message(); }

std::vector<Envelope> frames(std::size_t n, std::size_t ciphertext) {
  std::vector<Envelope> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].seq = i + 1;
    out[i].ciphertext = Bytes(ciphertext, 1);
  }
  return out;
}

std::vector<std::size_t> sizes(const std::vector<std::vector<Envelope>>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

TEST(RegistryPushChunks, FramesAreCutByCountAndByTheRequestEstimate) {
  struct Case {
    std::size_t frames, ciphertext;
    std::vector<std::size_t> chunks;
  };
  // 1536 + 512 n + 4 n c <= 524,288: empty frames fit 1021 a chunk; 2048 is the count cap.
  const Case cases[] = {
      {0, 10, {}},
      {1, 10, {1}},
      {1021, 0, {1021}},
      {1022, 0, {1021, 1}},
      {777, 40, {777}},
      {778, 40, {777, 1}},
      {3, 200'000, {1, 1, 1}},  // each over the estimate alone still travels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.ciphertext));
    EXPECT_EQ(sizes(registry_push_chunks(frames(c.frames, c.ciphertext))), c.chunks);
  }
}

TEST(RegistryPush, TheRelaysVerdictOnTheRegistryFramesDecides) {
  using Kind = batch::UploadOutcome::Kind;
  using Reason = batch::RefusalReason;
  const std::string refused = "relay refused this device's registry frames (";
  const std::string tail = "); the register push did not land and is re-shipped by the registry lane's backstop";
  struct Case {
    std::optional<batch::UploadOutcome> outcome;
    bool registry_listed;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {batch::UploadOutcome{Kind::Ok, Reason::Other, {}}, true, ""},
      {std::nullopt, true, ""},
      {std::nullopt, false, ""},
      {batch::UploadOutcome{Kind::Refused, Reason::Equivocation, {}}, true, refused + "Equivocation" + tail},
      {batch::UploadOutcome{Kind::Refused, Reason::Gap, {}}, true, refused + "Gap" + tail},
      {batch::UploadOutcome{Kind::Refused, Reason::Quota, {}}, true, refused + "Quota" + tail},
      {batch::UploadOutcome{Kind::Refused, Reason::Mismatch, {}}, true, refused + "Mismatch" + tail},
      {batch::UploadOutcome{Kind::Refused, Reason::Other, {}}, true, refused + "Other" + tail},
      {batch::UploadOutcome{Kind::Straggler, Reason::Other, {}}, true,
       "relay answered a registry push with a straggler verdict; the registry stream carries no compaction floor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::uint64_t> armed;
    PushRegistryBatch push = [&](const std::vector<PageLeg>&, std::uint64_t at) -> Result<AcceptedPush> {
      armed.push_back(at);
      AcceptedPush answer{{}, at + 10};
      batch::PageResult other;
      other.page[0] = 1;
      other.upload = batch::UploadOutcome{Kind::Refused, Reason::Gap, {}};  // another page's: not looked at
      answer.response.pages.push_back(other);
      if (c.registry_listed) {
        batch::PageResult registry;
        registry.upload = c.outcome;
        answer.response.pages.push_back(registry);
      }
      return answer;
    };
    auto pushed = push_registry_frames(push, frames(1022, 0), 4);
    if (c.error.empty()) {
      ASSERT_TRUE(pushed);
      EXPECT_EQ(*pushed, 24u);
      EXPECT_EQ(armed, (std::vector<std::uint64_t>{4, 14}));  // chained from batch to batch
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(text_of(pushed.error()), c.error);
      EXPECT_EQ(armed, std::vector<std::uint64_t>{4});  // the second chunk is not sent
    }
  }
}

TEST(RegistryPush, TheLanesPusherArmsEachBatchWhereTheLastEnded) {
  std::vector<std::uint64_t> armed;
  std::vector<std::uint64_t> first_seqs;
  BatchRegistryPusher pusher(
      [&](const std::vector<PageLeg>& batch, std::uint64_t at) -> Result<AcceptedPush> {
        armed.push_back(at);
        first_seqs.push_back(batch.front().upload.front().seq);
        EXPECT_EQ(batch.front().page, sync_protocol::kRegistryPageId);
        return AcceptedPush{{}, at + 2};
      },
      7);
  std::vector<RegistryBatchFrame> batch;
  for (const Envelope& e : frames(3, 5)) batch.push_back({e, e.encode()});
  ASSERT_TRUE(pusher.push(batch));
  ASSERT_TRUE(pusher.push(batch));
  EXPECT_EQ(armed, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(first_seqs, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(pusher.registry_at(), 11u);
}

}  // namespace
}  // namespace tovel::sync
