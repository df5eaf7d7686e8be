// The blob operations' pieces without a relay: the query encoding of tokens, the binary read and
// part answers, and the shared count of bytes held by transfers.
#include <gtest/gtest.h>

#include <limits>

#include "features/sync/client/blobs/blob_reads.hpp"
#include "features/sync/client/blobs/part_uploads.hpp"
#include "features/sync/client/blobs/transfer_bytes.hpp"

namespace tovel::sync {
namespace {

using sync_protocol::Bytes;

// Bytes outside letters, digits and the four marks of the second case become a percent sign and
// two uppercase hex digits, one byte at a time.
TEST(BlobWire, PercentEncodedTokens) {
  // The last token is built with an explicit length of 3, because a string made from the literal
  // alone would end at its leading zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b+c=", "a%2Fb%2Bc%3D"},
      {"Az09-._~", "Az09-._~"},
      {"", ""},
      {std::string("\x00 \xff", 3), "%00%20%FF"},
  };
  for (const auto& [token, encoded] : cases) EXPECT_EQ(percent_encode_query(token), encoded) << token;
}

// Builds a reply that decodes, which the tests then spoil one byte at a time. Index 19 is the
// outcome tag and index 61 the byte count, so a change to this layout moves the sums used there.
Bytes inline_reply() {
  Bytes out{1, 1};  // version, one result
  out.insert(out.end(), 16, 7);  // page
  out.push_back(0);              // snapshot
  out.push_back(0);              // Inline
  out.insert(out.end(), 16, 8);  // seal
  out.insert(out.end(), 24, 9);  // nonce
  out.push_back(0);              // no cut
  out.push_back(2);              // two bytes
  out.push_back(0xaa);
  out.push_back(0xbb);
  return out;
}

TEST(BlobWire, ReadAnswers) {
  auto read = decode_blob_read_reply(inline_reply());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->at(0).outcome.kind, BlobReadOutcome::Kind::Inline);
  EXPECT_EQ(read->at(0).outcome.bytes, (Bytes{0xaa, 0xbb}));

  // Each of these four copies differs from the good reply in a single place, so a refusal can only
  // come from that place.
  Bytes trailing = inline_reply();
  trailing.push_back(0);
  Bytes version = inline_reply();
  version[0] = 2;
  Bytes tag = inline_reply();
  tag[1 + 1 + 16 + 1] = 4;
  Bytes long_count = inline_reply();
  // The sum is 61, the byte count: it now announces three bytes where two remain.
  long_count[1 + 1 + 16 + 1 + 1 + 16 + 24 + 1] = 3;
  const std::pair<Bytes, std::string_view> bad[] = {
      {trailing, "a trailing byte"}, {version, "version 2"},       {tag, "an unknown tag"},
      {long_count, "bytes past the end"}, {{}, "nothing"},           {Bytes{1, 0xff, 0xff, 0xff, 0xff, 0x0f}, "a vast count"},
  };
  for (const auto& [body, what] : bad) EXPECT_FALSE(decode_blob_read_reply(body)) << what;
  // Zero results is a readable reply and gives an empty list, while an empty body fails.
  EXPECT_EQ(decode_blob_read_reply(Bytes{1, 0}), std::vector<BlobReadResult>{});

  Bytes replaced{1, 1};
  // Nothing follows the missing successor: a Replaced entry has no seal, nonce or bytes.
  replaced.insert(replaced.end(), 16, 7);
  replaced.insert(replaced.end(), {1, 1, 0});  // compaction, Replaced, by nothing
  auto none = decode_blob_read_reply(replaced);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at(0).outcome.kind, BlobReadOutcome::Kind::Replaced);
  EXPECT_FALSE(none->at(0).outcome.ref);
}

TEST(BlobWire, PartAnswers) {
  Bytes part{1, 0};
  part.insert(part.end(), 16, 3);
  part.insert(part.end(), {5, 10, 1, 0x42});  // offset 5, total 10, one byte
  auto read = decode_blob_part_reply(part);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 5u);
  EXPECT_EQ(read->total_len, 10u);
  EXPECT_EQ(read->bytes, Bytes{0x42});
  part.back() = 0x43;
  // The count sits just before the last byte, hence size minus 2.
  part[part.size() - 2] = 2;  // two bytes announced, one there
  EXPECT_FALSE(decode_blob_part_reply(part));
  EXPECT_TRUE(decode_blob_part_reply(Bytes{1, 1, 0}));
  EXPECT_FALSE(decode_blob_part_reply(Bytes{1, 2, 0}));
  EXPECT_FALSE(decode_blob_part_reply(Bytes{1, 1, 0, 0}));
}

TEST(BlobWire, HeldBytesSaturateAndComeOffExactly) {
  auto& count = transient_buffer_bytes();
  // The count is shared, so the test measures from its present value instead of assuming zero.
  const std::uint64_t start = count.load();
  {
    HeldTransferBytes small(100);
    EXPECT_EQ(count.load(), start + 100);
    {
      // Plain addition would wrap round to start + 99. The count stops at the maximum instead, and
      // leaving the scope must still give back start + 100, not the zero that subtracting the full
      // amount would leave.
      HeldTransferBytes huge(std::numeric_limits<std::uint64_t>::max());
      EXPECT_EQ(count.load(), std::numeric_limits<std::uint64_t>::max());
    }
    EXPECT_EQ(count.load(), start + 100);
  }
  EXPECT_EQ(count.load(), start);
}

}  // namespace
}  // namespace tovel::sync
