#include "components/sync_protocol/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovel::sync_protocol {
namespace {

ByteView bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

TEST(Sha256, OneShotDigestMatchesThePublishedVectors) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_hex32(sha256(bytes_of(c.input))), c.digest) << c.input;
}

// Frames are hashed one-shot while merkle nodes go through the incremental hasher; both must give
// the same digest at every length around the block and padding boundaries.
TEST(Sha256, OneShotAndIncrementalDigestsAgreeAtEveryLength) {
  Bytes input;
  for (std::size_t n = 0; n <= 300; ++n) {
    Sha256 incremental;
    incremental.update(ByteView(input).first(n / 2)).update(ByteView(input).subspan(n / 2));
    EXPECT_EQ(sha256(input), incremental.finish()) << n;
    input.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace tovel::sync_protocol
