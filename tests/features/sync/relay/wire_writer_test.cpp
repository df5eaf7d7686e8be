// Request bodies in their one exact form.
#include <gtest/gtest.h>

#include <array>
#include <limits>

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

}  // namespace
}  // namespace tovel::sync
