/*
 * Tests the register that records a page's path and deleted flag, in its encoded form and in the
 * map that merges it. Encoding is pinned byte for byte, and decoding separates an unknown version
 * from damaged content. The map keeps one register per page, chosen by clock and then actor, and
 * its digest lets two maps be compared by a single hash.
 */
#include <gtest/gtest.h>

#include "components/sync_protocol/registry.hpp"
#include "components/sync_protocol/sha256.hpp"

namespace tovel::sync_protocol {
namespace {

// Only the last byte is set, so each n gives its own id.
PageId page(std::uint8_t n) {
  PageId p{};
  p[15] = n;
  return p;
}

// The defaults describe a live page at a.md, so a test spells out only what it varies.
PageRegister reg(std::uint8_t p, std::uint64_t physical, std::uint64_t logical, ActorId actor, bool deleted = false,
                 std::string path = "a.md") {
  return PageRegister{{physical, logical}, actor, deleted, page(p), std::move(path)};
}

TEST(PageRegisterBlob, ExactBytesAndRoundTrip) {
  const PageRegister r = reg(9, 300, 2, 7, true, "n/é.md");
  // Two version bytes lead. 300 as a varint is AC 02: its low seven bits are 0x2C, plus the
  // continuation bit, and then 2. Logical 2, actor 7 and the deleted flag follow.
  Bytes expected{1, 1, 0xAC, 0x02, 2, 7, 1};
  expected.insert(expected.end(), r.page.begin(), r.page.end());
  // The path length counts bytes, not characters: é takes two in UTF-8, which makes seven.
  expected.push_back(7);
  for (char c : std::string("n/é.md")) expected.push_back(static_cast<std::uint8_t>(c));
  const Bytes blob = encode_page_register(r);
  EXPECT_EQ(blob, expected);
  EXPECT_EQ(decode_page_register(blob), r);
  Bytes extra = blob;
  extra.push_back(0xFF);
  extra.push_back(0x80);
  EXPECT_EQ(decode_page_register(extra), r);  // trailing bytes are ignored
}

TEST(PageRegisterBlob, MalformedInputs) {
  Bytes good = encode_page_register(reg(1, 1, 0, 1));
  Bytes bad_flag = good;
  // Offset 5 holds here because physical, logical and actor each take one byte after the two
  // version bytes. A flag other than 0 or 1 is refused.
  bad_flag[5] = 2;  // deleted byte
  Bytes bad_text = good;
  // 0xFF cannot occur in UTF-8, so the path no longer decodes as text.
  bad_text.back() = 0xFF;
  struct Case {
    Bytes input;
    BlobError error;
  };
  // A missing or unknown byte in either version position is unsupported and reports the byte if
  // there is one. Once both version bytes match, any later fault is undecodable.
  const Case cases[] = {
      {{}, BlobError::unsupported(std::nullopt)},
      {{2}, BlobError::unsupported(2)},
      {{1}, BlobError::unsupported(std::nullopt)},
      {{1, 2}, BlobError::unsupported(2)},
      {{1, 1}, BlobError::undecodable()},
      {Bytes(good.begin(), good.end() - 1), BlobError::undecodable()},
      {bad_flag, BlobError::undecodable()},
      {bad_text, BlobError::undecodable()},
  };
  for (const Case& c : cases) {
    auto got = decode_page_register(c.input);
    ASSERT_FALSE(got) << c.input.size();
    EXPECT_EQ(got.error(), c.error) << got.error().message();
  }
  EXPECT_EQ(decode_page_register(Bytes{1, 2}).error().message(), "unsupported blob version Some(2)");
  EXPECT_EQ(decode_page_register(Bytes{1}).error().message(), "unsupported blob version None");
}

TEST(RegistryMap, LastWriterWins) {
  RegistryMap m;
  // A clock with either part at the bound is refused even by an empty map.
  EXPECT_FALSE(m.insert_if_newer(reg(1, kClockBound, 0, 1)));
  EXPECT_FALSE(m.insert_if_newer(reg(1, 1, kClockBound, 1)));
  EXPECT_EQ(m.size(), 0u);

  EXPECT_TRUE(m.insert_if_newer(reg(1, 10, 5, 4, false, "four.md")));
  // The clocks are equal, so the larger actor decides, 9 over 4.
  EXPECT_TRUE(m.insert_if_newer(reg(1, 10, 5, 9, false, "nine.md")));
  EXPECT_EQ(m.find(page(1))->path, "nine.md");
  EXPECT_FALSE(m.insert_if_newer(reg(1, 10, 5, 9, false, "other.md")));  // equal clock and actor: stored stays
  EXPECT_FALSE(m.insert_if_newer(reg(1, 10, 4, 99)));                    // older logical
  EXPECT_FALSE(m.insert_if_newer(reg(1, 9, 100, 99)));                   // older physical
  // Logical 6 beats 5 before actors are compared, so the lower actor 1 still wins.
  EXPECT_TRUE(m.insert_if_newer(reg(1, 10, 6, 1, false, "six.md")));
  EXPECT_FALSE(m.insert_if_newer(reg(1, kClockBound, 0, 1)));  // never, whatever the map holds
  EXPECT_EQ(m.find(page(1))->path, "six.md");
}

TEST(RegistryMap, LivePagesAndDigest) {
  // An empty map is hashed as its count alone, one zero byte.
  EXPECT_EQ(registry_digest(RegistryMap{}), sha256(Bytes{0}));

  RegistryMap m;
  // Page 2 goes in first, yet the listing below starts with page 1: the digest follows page order,
  // not insertion order.
  m.insert_if_newer(reg(2, 1, 0, 1, false, "b.md"));
  m.insert_if_newer(reg(1, 1, 0, 1, false, "a.md"));
  EXPECT_EQ(live_page_ids(m), (std::set<PageId>{page(1), page(2)}));
  const Hash before = registry_digest(m);

  // The digest listing: count, then per entry key, physical, logical, actor, deleted, page, path.
  Writer w;
  w.varint(2);
  for (std::uint8_t p : {1, 2}) {
    // The id is written once as the map key and again below as a field of the register.
    w.fixed(page(p));
    w.varint(1);
    w.varint(0);
    w.varint(1);
    w.flag(false);
    w.fixed(page(p));
    w.text(p == 1 ? "a.md" : "b.md");
  }
  EXPECT_EQ(before, sha256(w.data()));

  // The newer register marks page 2 deleted. It leaves the live set but stays in the map, so a
  // late older register for that page still loses to it.
  m.insert_if_newer(reg(2, 2, 0, 1, true, "b.md"));
  EXPECT_EQ(live_page_ids(m), (std::set<PageId>{page(1)}));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_NE(registry_digest(m), before);
}

}  // namespace
}  // namespace tovel::sync_protocol
