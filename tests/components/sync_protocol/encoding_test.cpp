/*
 * Pins the byte and text forms of the protocol's basic values: variable-length integers,
 * length-prefixed fields, UTF-8, hex, version numbers and error sentences. A Reader returns a
 * plain value even when it fails, so the tests look at ok() after a read, and at at_end() where
 * the input must be used up. Much of the checking is about refusal, so that a value has one
 * accepted spelling. The last test covers cutting text to 256 bytes without splitting a character.
 */
#include <gtest/gtest.h>

#include <limits>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/errors.hpp"
#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/relay_text.hpp"

namespace tovel::sync_protocol {
namespace {

Bytes varint_bytes(std::uint64_t v) {
  Writer w;
  w.varint(v);
  return std::move(w).take();
}

TEST(Varint, EncodesShortestFormAndReadsBack) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Each byte holds seven bits, lowest first, with the top bit set while more follow. 300 is 2 *
  // 128 + 44, so 44 with the top bit gives 0xAC, and 0x02 ends it. The largest value fills nine
  // bytes with 63 bits and leaves one bit for the tenth.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {std::numeric_limits<std::uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(varint_bytes(c.value), c.bytes) << c.value;
    Reader r(c.bytes);
    EXPECT_EQ(r.varint(), c.value);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(Varint, RefusesMalformedIntegers) {
  // A last byte of zero adds no bits, which is how a padded form shows itself; only the single
  // byte 0x00 may end that way. The tenth byte has room for bit 63 alone, so 0x02 there would
  // overflow.
  const Bytes cases[] = {
      {},                                                              // nothing
      {0x80},                                                          // ends inside
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},    // tenth byte above 1
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00},  // eleventh byte
      // Not the shortest form: one value would have several encodings.
      {0x80, 0x00},                                                    // 0 in two bytes
      {0xFF, 0x00},                                                    // 127 in two bytes
      {0x80, 0x81, 0x00},                                              // 128 in three bytes
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},    // 2^63-1 in ten bytes
  };
  for (const Bytes& c : cases) {
    Reader r(c);
    // The returned number is ignored, since after a failure only ok() tells a refused integer from
    // a real one.
    r.varint();
    EXPECT_FALSE(r.ok()) << c.size();
  }
}

// Four bytes carry 28 bits, so the fifth may hold only four more: 0x0F completes the maximum, and
// 0x10 would set bit 32.
TEST(Varint, ThirtyTwoBitLimitsTheFifthByte) {
  const Bytes max32{0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  Reader ok(max32);
  EXPECT_EQ(ok.varint32(), 0xFFFFFFFFu);
  EXPECT_TRUE(ok.at_end());
  const Bytes over{0xFF, 0xFF, 0xFF, 0xFF, 0x10};
  Reader bad(over);
  bad.varint32();
  EXPECT_FALSE(bad.ok());
  for (const Bytes& padded : {Bytes{0x80, 0x00}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00}}) {
    Reader longer(padded);
    longer.varint32();
    EXPECT_FALSE(longer.ok()) << padded.size();
  }
  // One byte is the shortest form of a small variant index, so padding it is refused too.
  const Bytes padded_index{0x81, 0x00};
  Reader index(padded_index);
  // The bytes read as 1, which is within four alternatives, so the refusal can only come from the
  // padding.
  index.variant(4);
  EXPECT_FALSE(index.ok());
}

TEST(Reader, RefusesBadShapesAndStaysFailed) {
  const Bytes flag2{0x02};
  Reader flag(flag2);
  flag.flag();
  EXPECT_FALSE(flag.ok());

  const Bytes long_string{0x05, 'a', 'b'};
  Reader bytes(long_string);
  // The prefix promises five bytes and two are there. The result is empty rather than the part
  // that was found.
  EXPECT_TRUE(bytes.bytes().empty());
  EXPECT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.u8(), 0);  // sticky

  const Bytes bad_utf8{0x02, 0xC0, 0x80};
  Reader text(bad_utf8);
  // The length is right and both bytes are present, so it is the UTF-8 check that refuses: C0 80
  // is an overlong form of zero.
  text.text();
  EXPECT_FALSE(text.ok());

  const Bytes huge_count{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};
  Reader count(huge_count);
  // The count reads as 4294967295 with a single byte behind it. Returning 0 keeps a caller from
  // sizing a container by a number the input cannot back.
  EXPECT_EQ(count.count(1), 0u);
  EXPECT_FALSE(count.ok());

  const Bytes variant{0x03};
  Reader var(variant);
  // Three alternatives have the indexes 0 to 2, so 3 is the first one out of range.
  var.variant(3);
  EXPECT_FALSE(var.ok());
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  auto check = [](std::initializer_list<std::uint8_t> b) { return is_utf8(Bytes(b)); };
  // One character of each length, from one byte to four.
  EXPECT_TRUE(check({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_FALSE(check({0xC3}));                    // truncated
  EXPECT_FALSE(check({0xE0, 0x80, 0x80}));        // overlong
  EXPECT_FALSE(check({0xED, 0xA0, 0x80}));        // surrogate
  EXPECT_FALSE(check({0xF4, 0x90, 0x80, 0x80}));  // above U+10FFFF
  EXPECT_FALSE(check({0x80}));                    // lone continuation
}

TEST(Hex, FormsAndParsers) {
  Id16 ones;
  ones.fill(0xFF);
  EXPECT_EQ(encode_hex16(ones), std::string(32, 'f'));
  Hash h{};
  h[0] = 0xAB;
  h[31] = 0x01;
  // Bytes are written in array order, two lowercase digits each, so h[0] comes first and the zeros
  // between keep their place.
  EXPECT_EQ(encode_hex32(h), "ab" + std::string(60, '0') + "01");
  EXPECT_EQ(encode_hex32_text(h), encode_hex32(h));

  auto parsed = decode_hex8("0123456789abcdef");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0], 0x01);
  EXPECT_EQ((*parsed)[7], 0xEF);
  // Capital digits are refused so that an id has a single text form. The next two inputs are one
  // digit short and one digit long.
  EXPECT_FALSE(decode_hex8("0123456789abcdeF"));
  EXPECT_FALSE(decode_hex8("0123456789abcde"));
  EXPECT_FALSE(decode_hex8("0123456789abcdef0"));
  EXPECT_EQ(decode_hex2("0a"), std::uint8_t{10});
  EXPECT_FALSE(decode_hex2("0A"));
  EXPECT_FALSE(decode_hex2("a"));
  EXPECT_EQ(decode_hex16(encode_hex16(ones)), ones);
  // The length is right here, so the capital letter alone causes the refusal.
  EXPECT_FALSE(decode_hex16(std::string(31, 'f') + "F"));
  EXPECT_FALSE(decode_hex16(std::string(30, 'f')));
  const std::array<std::string_view, 2> full{"a", "b"};
  const std::array<std::string_view, 2> gap{"a", ""};
  EXPECT_FALSE(any_field_empty(full));
  EXPECT_TRUE(any_field_empty(gap));

  // Plain decimal within 32 bits: "0" is fine but a leading zero is not, and 4294967296 is the
  // first number too large.
  EXPECT_EQ(parse_protocol_version("2"), 2u);
  EXPECT_EQ(parse_protocol_version("0"), 0u);
  EXPECT_EQ(parse_protocol_version("4294967295"), 4294967295u);
  for (const char* bad : {"02", "+2", " 2", "2 ", "", "-1", "4294967296", "99999999999"}) {
    EXPECT_FALSE(parse_protocol_version(bad)) << bad;
  }
}

TEST(Errors, FixedSentences) {
  // Messages are compared whole, including the None and Some(7) wording for a missing and a
  // present version, so any rewording shows up here.
  EXPECT_EQ(BlobError::unsupported(std::nullopt).message(), "unsupported blob version None");
  EXPECT_EQ(BlobError::unsupported(7).message(), "unsupported blob version Some(7)");
  EXPECT_EQ(BlobError::undecodable().message(), "blob payload does not decode");
  EXPECT_EQ((EnvelopeError{EnvelopeError::Kind::UnsupportedVersion, 1, 2}).message(),
            "unsupported envelope version Some(1) (expected 2)");
  EXPECT_EQ(EnvelopeError{}.message(), "envelope frame does not decode");
  EXPECT_EQ(message(PayloadError::FrontierTooLong), "delete frontier past 1024 entries");
  EXPECT_EQ(message(PayloadError::BaselineActor), "op id minted by the BASELINE actor");
}

// The limit counts bytes, and exactly 256 of them pass unchanged. Beyond that the cut moves back
// while it would land on a continuation byte, so a string made only of such bytes ends up empty.
TEST(TruncateUtf8, CutsOnCharacterBoundaries) {
  EXPECT_EQ(truncate_utf8_256("short"), "short");
  const std::string exact(256, 'a');
  EXPECT_EQ(truncate_utf8_256(exact), exact);
  // Byte 256 starts a character: cut to 256.
  std::string starts = std::string(256, 'a') + "\xC3\xA9" + std::string(42, 'b');
  EXPECT_EQ(truncate_utf8_256(starts), std::string(256, 'a'));
  // Byte 256 is the second byte of a two-byte character: cut to 255.
  std::string inside = std::string(255, 'a') + "\xC3\xA9" + std::string(43, 'b');
  EXPECT_EQ(truncate_utf8_256(inside), std::string(255, 'a'));
  // No boundary at all.
  EXPECT_EQ(truncate_utf8_256(std::string(300, '\x80')), "");
}

}  // namespace
}  // namespace tovel::sync_protocol
