// Smaller copies of wide pictures: the command, its cache folder and the trim.
#include <glib.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "components/images/containers.hpp"
#include "features/assets/renditions.hpp"
#include "support/temp_dir.hpp"
#include "vault_fixture.hpp"

namespace tovel::assets {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::put;

// The rendition's name computed here on its own: SHA-256, URL-safe base64 without padding.
std::string expected_stem(const Bytes& bytes) {
  // The digest has 32 bytes, which base64 turns into 44 characters ending in one padding sign;
  // cutting that leaves 43.
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  gchar* b64 = g_base64_encode(digest, size);
  std::string out(b64);
  g_free(b64);
  std::replace(out.begin(), out.end(), '+', '-');
  // Needed for more than form: a slash in the digest would turn the file name into a folder and a
  // file.
  std::replace(out.begin(), out.end(), '/', '_');
  out.erase(out.find_last_not_of('=') + 1);
  return out;
}

// mime holds all that stands before the comma, such as data:image/png;base64, and not the bare
// type.
struct Decoded {
  std::string mime;
  images::Bitmap bitmap;
};

// Expects a string reply, so a test that may get null has to compare with nullptr instead.
// Splitting at the first comma is enough, as base64 contains none.
Decoded decode_data_url(const Json& reply) {
  const std::string url = reply.get<std::string>();
  const auto comma = url.find(',');
  const std::string head = url.substr(0, comma);
  gsize length = 0;
  guchar* raw = g_base64_decode(url.substr(comma + 1).c_str(), &length);
  const Bytes bytes(raw, raw + length);
  g_free(raw);
  auto bitmap = images::decode_image(images::ByteView(bytes));
  // Bytes that do not decode give a default Bitmap, so the caller's size check fails instead of an
  // absent value being read.
  return {head, bitmap ? *bitmap : images::Bitmap{}};
}

// A PNG made of its signature and header only: its size is readable, its pixels are not.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  // The signature is followed by the big-endian length of the header data, 13: two sizes of four
  // bytes and five single bytes.
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
  Bytes chunk = {'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height}) {
    // PNG numbers are big-endian: 5000 is 0x1388 and goes in as 00 00 13 88.
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(std::uint8_t(v >> shift));
  }
  // Eight bits a sample and colour type 2, which is RGB, then the default compression, filter and
  // no interlacing.
  chunk.insert(chunk.end(), {8, 2, 0, 0, 0});
  // The checksum covers the chunk's type and data but not its length, which is why the chunk is
  // built apart from out.
  const std::uint32_t crc = images::crc32(images::ByteView(chunk));
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(crc >> shift));
  return out;
}

class Renditions : public testing::VaultFixture {
 protected:
  // A null reply still counts as success here: it means the picture has no rendition. A refused
  // command fails the test inside call().
  Json rendition(std::string_view rel, std::uint32_t ceiling) {
    return call("image_rendition", {{"vaultId", id}, {"relPath", rel}, {"ceiling", ceiling}});
  }
  fs::path folder() const { return data_root() / id / "renditions"; }
  std::vector<std::string> cached() const {
    std::vector<std::string> names;
    // With an error code a missing folder yields an empty list instead of an exception, as when no
    // rendition was ever kept. Directory order is unspecified, hence the sort.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(), ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Renditions, AWidePictureIsShrunkAndKeptUnderItsDigest) {
  const Bytes png = testing::png_of(5000, 10);
  put(root / "assets/wide.png", png);
  const Json first = rendition("assets/wide.png", 1000);
  ASSERT_TRUE(first.is_string()) << first.dump();
  const Decoded decoded = decode_data_url(first);
  EXPECT_EQ(decoded.mime, "data:image/png;base64");
  EXPECT_EQ(decoded.bitmap.width, 1000u);
  // The height shrinks by the same factor of five, from 10 to 2.
  EXPECT_EQ(decoded.bitmap.height, 2u);
  const std::string name = expected_stem(png) + "-1000.png";
  EXPECT_EQ(expected_stem(png).size(), 43u);
  EXPECT_EQ(cached(), std::vector<std::string>{name});

  // The same request is answered from the cached file, whatever it holds.
  const Bytes stand_in = testing::png_of(7, 1);
  // A 7 × 1 picture takes the place of the real rendition, so a width of 7 can only have been read
  // from the cache.
  put(folder() / name, stand_in);
  EXPECT_EQ(decode_data_url(rendition("assets/wide.png", 1000)).bitmap.width, 7u);
  // Another path with the same bytes shares it.
  put(root / "elsewhere/copy.png", png);
  EXPECT_EQ(decode_data_url(rendition("elsewhere/copy.png", 1000)).bitmap.width, 7u);
}

TEST_F(Renditions, CeilingsAreClampedAndSharedWhenTheyClampAlike) {
  const Bytes png = testing::png_of(5000, 4);
  put(root / "assets/wide.png", png);
  // 10 is raised to the lowest ceiling, 64, so the next request finds the same file and only one
  // is kept.
  EXPECT_EQ(decode_data_url(rendition("assets/wide.png", 10)).bitmap.width, 64u);
  EXPECT_EQ(decode_data_url(rendition("assets/wide.png", 64)).bitmap.width, 64u);
  EXPECT_EQ(cached(), std::vector<std::string>{expected_stem(png) + "-64.png"});
  // The clamp has to come before the width check: against 5000 this picture would not be wider and
  // would get null, against 4096 it is shrunk.
  EXPECT_EQ(decode_data_url(rendition("assets/wide.png", 5000)).bitmap.width, 4096u);
  EXPECT_TRUE(fs::exists(folder() / (expected_stem(png) + "-4096.png")));
}

TEST_F(Renditions, OnlyPicturesWiderThanTheCeilingGetOne) {
  put(root / "assets/exact.png", testing::png_of(1000, 3));
  put(root / "assets/wider.png", testing::png_of(1001, 3));
  // The comparison is strict: a picture exactly as wide as the ceiling is left alone.
  EXPECT_EQ(rendition("assets/exact.png", 1000), nullptr);
  EXPECT_EQ(decode_data_url(rendition("assets/wider.png", 1000)).bitmap.width, 1000u);
}

TEST_F(Renditions, OtherFilesAnswerNull) {
  // Headers of a wide WebP and a wide GIF: the type alone rules them out.
  const Bytes webp = {'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X',
                      10, 0, 0, 0, 0, 0, 0, 0, 0x87, 0x13, 0, 9, 0, 0};
  // Both headers announce 5000 × 10. GIF stores its sizes little-endian, 0x88 0x13 for 0x1388,
  // while the WebP above stores each size less one, 0x1387.
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x88, 0x13, 10, 0, 0, 0, 0, ';'};
  put(root / "assets/a.webp", webp);
  put(root / "assets/a.gif", gif);
  put(root / "assets/a.txt", std::string(5000, 'x'));
  // Wide enough to need a rendition, so it passes the type and width checks and fails only when
  // its pixels are read.
  put(root / "assets/broken.png", png_header_only(5000, 10));
  for (std::string_view rel : {"assets/a.webp", "assets/a.gif", "assets/a.txt", "assets/missing.png", "assets/broken.png"}) {
    EXPECT_EQ(rendition(rel, 100), nullptr) << rel;
  }
  EXPECT_TRUE(cached().empty());
}

// The pixel cap is read from the header: a picture past it is refused before its cache is even
// looked at, one at it is answered from its cached copy without decoding anything.
TEST_F(Renditions, ThePixelCapComesFromTheHeaderAlone) {
  // 10,000 × 10,000 is 100 million pixels, exactly the cap; one more column goes 10,000 over it.
  const Bytes at_cap = png_header_only(10'000, 10'000);
  const Bytes past_cap = png_header_only(10'001, 10'000);
  put(root / "assets/at.png", at_cap);
  put(root / "assets/past.png", past_cap);
  const Bytes cached_copy = testing::png_of(9, 9);
  // Both pictures get a cached copy, as neither could be decoded to make one. Only the cap can
  // then explain why the second gets null.
  put(folder() / (expected_stem(at_cap) + "-1000.png"), cached_copy);
  put(folder() / (expected_stem(past_cap) + "-1000.png"), cached_copy);
  EXPECT_EQ(decode_data_url(rendition("assets/at.png", 1000)).bitmap.width, 9u);
  EXPECT_EQ(rendition("assets/past.png", 1000), nullptr);
}

TEST_F(Renditions, AJpegStaysAJpeg) {
  const Bytes jpeg = testing::jpeg_of(300, 200);
  put(root / "assets/photo.jpg", jpeg);
  const Decoded decoded = decode_data_url(rendition("assets/photo.jpg", 100));
  EXPECT_EQ(decoded.mime, "data:image/jpeg;base64");
  EXPECT_EQ(decoded.bitmap.width, 100u);
  // 200 × 100 / 300 is 66.7, so the height is rounded, not cut to 66.
  EXPECT_EQ(decoded.bitmap.height, 67u);
  EXPECT_EQ(cached(), std::vector<std::string>{expected_stem(jpeg) + "-100.jpg"});
}

// A portrait photo stored sideways is measured and shown upright.
TEST_F(Renditions, ARecordedOrientationIsTurnedUpright) {
  // The gradient only supplies the size and the buffer; the loop below overwrites every pixel.
  images::Bitmap stored = testing::gradient(4000, 3000, 3);
  for (std::size_t y = 0; y < 3000; ++y) {  // the stored left half dark, the right half light
    for (std::size_t x = 0; x < 4000; ++x) std::fill_n(stored.pixels.data() + (y * 4000 + x) * 3, 3, x < 2000 ? 20 : 230);
  }
  // Orientation 6 asks for a quarter turn clockwise, which makes 4000 × 3000 into 3000 × 4000. At
  // a width of 1000 the height is then 4000 / 3, or 1333.
  const Bytes jpeg = testing::with_orientation(*images::encode_jpeg(stored, 80), 6);
  put(root / "assets/portrait.jpg", jpeg);
  const images::Bitmap upright = decode_data_url(rendition("assets/portrait.jpg", 1000)).bitmap;
  ASSERT_EQ(upright.width, 1000u);
  ASSERT_EQ(upright.height, 1333u);
  // Turned a quarter clockwise, the stored left half is the top half.
  EXPECT_LT(upright.pixels[(100 * 1000 + 500) * upright.channels], 60);
  // Rows 100 and 1200 lie far from the edge between the halves, near row 666, and the limits 60
  // and 190 leave room for JPEG loss around 20 and 230.
  EXPECT_GT(upright.pixels[(1200 * 1000 + 500) * upright.channels], 190);
  // Narrower than the ceiling once upright: 3000 wide at a ceiling of 3000.
  EXPECT_EQ(rendition("assets/portrait.jpg", 3000), nullptr);
}

TEST_F(Renditions, TheTrimClearsStrayFilesAndKeepsScratchFiles) {
  fs::create_directories(folder());
  // None of these has the form of a rendition name: no number, an empty one, an ending other than
  // .png or .jpg, and a letter before the digit.
  for (std::string_view stray : {"notes.txt", "abc-.png", "abc-12.gif", "abc-x1.png"}) put(folder() / stray, "x");
  // This name lacks the form as well, yet it has to survive, so the trim must tell it from the
  // strays.
  put(folder() / ".tovel-write-x", "x");
  put(folder() / "old-12.jpg", "x");
  fs::create_directory(folder() / "sub");
  put(root / "assets/wide.png", testing::png_of(200, 2));
  // Making a rendition is what runs the trim; a request answered with null would not show it.
  ASSERT_TRUE(rendition("assets/wide.png", 100).is_string());
  std::vector<std::string> expected = {".tovel-write-x", expected_stem(testing::read_bytes(root / "assets/wide.png")) + "-100.png",
                                       "old-12.jpg", "sub"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(cached(), expected);
}

// Sparse files stand in for large renditions.
class TrimBudget : public ::testing::Test {
 protected:
  // The time is set last, because resizing changes it. A larger age means an older file, and the
  // access time is left as it is.
  void make(std::string_view name, std::uint64_t size, std::int64_t age_seconds) {
    put(folder / name, "");
    fs::resize_file(folder / name, size);
    const timespec times[2] = {{0, UTIME_OMIT}, {std::int64_t(1'700'000'000) - age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0), 0);
  }
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  tovel::testing::TempDir dir{"trim", testing::temp_area()};
  // Initialised from dir, so dir has to be declared first.
  fs::path folder = dir.path();
  static constexpr std::uint64_t kMiB = 1024 * 1024;
};

TEST_F(TrimBudget, TheOldestGoUntilTheTotalFits) {
  // The four files come to 65 MiB. Without a-1.png, the oldest that may go, 35 remain, and the
  // trim stops there.
  make("a-1.png", 30 * kMiB, 300);
  make("b-1.png", 30 * kMiB, 200);
  make("c-1.jpg", 4 * kMiB, 100);
  make("new-1.png", 1 * kMiB, 400);  // the one just written, whatever its time
  trim_rendition_cache(folder, folder / "new-1.png");
  EXPECT_EQ(left(), (std::vector<std::string>{"b-1.png", "c-1.jpg", "new-1.png"}));
  // At the budget exactly nothing more goes.
  make("d-1.png", 29 * kMiB, 50);
  trim_rendition_cache(folder, folder / "d-1.png");
  EXPECT_EQ(left(), (std::vector<std::string>{"b-1.png", "c-1.jpg", "d-1.png", "new-1.png"}));
}

TEST_F(TrimBudget, TheNewRenditionStaysEvenAloneOverTheBudget) {
  make("old-1.png", 1 * kMiB, 100);
  // Over the budget alone and also older than the other file: that one goes, and the total stays
  // too high.
  make("huge-1.png", 70 * kMiB, 500);
  trim_rendition_cache(folder, folder / "huge-1.png");
  EXPECT_EQ(left(), std::vector<std::string>{"huge-1.png"});
}

TEST(RenditionNames, TheFormOfARenditionFileName) {
  // A good name is a stem, a dash, digits and a lower-case .png or .jpg. The last dash divides it:
  // a_b-c-1.jpg has the stem a_b-c, and -x-1.png the stem -x, while -12.png has an empty one and
  // fails.
  const std::pair<std::string_view, bool> cases[] = {
      {"abc-12.png", true}, {"a_b-c-1.jpg", true}, {"-x-1.png", true},   {"abc-12.PNG", false},
      {"abc-.png", false},  {"abc12.png", false},  {"-12.png", false},   {"abc-12.gif", false},
      {"a.b-12.png", false}, {"abc-1x.png", false}, {"abc-12.png.tmp", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_rendition_file_name(name), ok) << name;
}

}  // namespace
}  // namespace tovel::assets
