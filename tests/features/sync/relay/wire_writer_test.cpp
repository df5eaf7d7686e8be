// Request bodies in their one exact form.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "features/sync/relay/wire_writer.hpp"

namespace tovel::sync {
namespace {

TEST(WireWriter, CompactFixedOrderBodies) {
  WireWriter w;
  const std::array<std::uint8_t, 3> id{0, 128, 255};
  w.begin_object()
      .key("vector")
      .version_vector({{10, 3}, {2, 7}})
      .key("max")
      .u64(std::numeric_limits<std::uint64_t>::max())
      .key("empty")
      .bytes({})
      .key("id")
      .bytes(id)
      .key("note")
      .text("a\"b\\c\x01")
      .key("list")
      .begin_array()
      .i64(-1)
      .null()
      .boolean(true)
      .end_array()
      .end_object();
  EXPECT_EQ(w.str(),
            R"({"vector":{"2":7,"10":3},"max":18446744073709551615,"empty":[],"id":[0,128,255],)"
            R"("note":"a\"b\\c\u0001","list":[-1,null,true]})");
}

// Byte strings side by side in an array and after other values, and every byte value once.
TEST(WireWriter, ByteStringsWriteEveryValueAndSeparateFromTheirNeighbours) {
  std::vector<std::uint8_t> all(256);
  std::string expected = "[";
  for (unsigned b = 0; b < 256; ++b) {
    all[b] = static_cast<std::uint8_t>(b);
    expected += (b > 0 ? "," : "") + std::to_string(b);
  }
  expected += "]";
  const std::array<std::uint8_t, 2> pair{9, 10};
  WireWriter w;
  w.begin_array().bytes(pair).bytes({}).u64(7).bytes(all).end_array();
  EXPECT_EQ(w.str(), "[[9,10],[],7," + expected + "]");
  WireWriter keyed;
  keyed.begin_object().key("a").bytes(pair).key("b").bytes(pair).end_object();
  EXPECT_EQ(keyed.str(), R"({"a":[9,10],"b":[9,10]})");
}

}  // namespace
}  // namespace tovel::sync
