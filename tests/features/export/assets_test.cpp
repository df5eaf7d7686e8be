/*
 * Checks how export assets are read from a vault and how the values around them are worked out.
 * The fixture makes a vault folder inside a temporary directory, which leaves room beside it for
 * files that must not be reachable. An asset ends up loaded, too large or missing, and the encoded
 * size follows from the byte count in each case. The remaining tests are tables for MIME types,
 * encoded sizes, titles and the export time, and touch no files.
 */
#include "features/export/assets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "features/export/snapshot.hpp"
#include "support/temp_dir.hpp"

namespace tovel::exports {
namespace {

namespace fs = std::filesystem;

class ExportAssetTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }
  void write(const fs::path& rel, std::string_view bytes) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
  }
  // A sparse file: its size costs no disk.
  void sparse(const fs::path& rel, std::uintmax_t size) {
    // resize_file needs an existing file, so an empty one is made first. The added bytes read as
    // zeros.
    write(rel, "");
    fs::resize_file(root / rel, size);
  }
  tovel::testing::TempDir temp{"tovel-export-assets"};
  // Initialized from temp, so it must stay declared after it: members are set up in the order they
  // are declared.
  fs::path root = temp.path() / "vault";
};

// The ceiling is inclusive and counts raw bytes: the 15-byte file loads with a ceiling of 15 and
// is too large with 14.
TEST_F(ExportAssetTest, ReadsUnderTheCeiling) {
  sparse("big.png", 40'000'000);
  sparse("exact.png", kImageReadCeiling);
  write("assets/a.ogg", "OggS-0123456789");
  write("small.svg", "<svg/>");

  const ExportAsset big = read_export_asset(root, "big.png", kImageReadCeiling);
  EXPECT_EQ(big, ExportAsset::too_large(40'000'000));
  // Base64 turns each started group of three bytes into four characters. 40'000'000 bytes make
  // 13'333'334 groups, so 53'333'336 characters, known here without the bytes being loaded.
  EXPECT_EQ(big.encoded_size(), 53'333'336u);

  const ExportAsset exact = read_export_asset(root, "exact.png", kImageReadCeiling);
  ASSERT_EQ(exact.kind, ExportAsset::Kind::Loaded);
  EXPECT_EQ(exact.bytes.size(), kImageReadCeiling);
  EXPECT_EQ(exact.mime, "image/png");
  // That is exactly 50 MiB, so the ceiling on raw bytes is the point where the encoded image
  // reaches 50 MiB.
  EXPECT_EQ(exact.encoded_size(), 52'428'800u);

  struct Case {
    std::string target;
    std::uint64_t ceiling;
    ExportAsset expected;
  };
  const Case cases[] = {
      {"assets/a.ogg", 15, ExportAsset::loaded("audio/ogg", "OggS-0123456789")},
      {"assets/a.ogg", 14, ExportAsset::too_large(15)},
      {"small.svg", kImageReadCeiling, ExportAsset::loaded("image/svg+xml", "<svg/>")},
      {"absent.png", kImageReadCeiling, ExportAsset::missing()},
  };
  for (const auto& c : cases) EXPECT_EQ(read_export_asset(root, c.target, c.ceiling), c.expected) << c.target;
}

TEST_F(ExportAssetTest, AnythingButARegularFileInsideTheVaultIsMissing) {
  // The file really exists, so "../x.png" is refused for its place and not for being absent.
  std::ofstream(temp.path() / "x.png") << "outside";
  write("real.png", "png");
  // The link points to a file that loads under its own name, as the last check shows, so being a
  // symlink is what makes it missing.
  fs::create_symlink(root / "real.png", root / "link.png");
  fs::create_directories(root / "folder.png");
  ASSERT_EQ(::mkfifo((root / "pic.png").c_str(), 0600), 0);
  // No writer ever opens the FIFO: a blocking open would hang here.
  for (const std::string target : {"../x.png", "link.png", "folder.png", "pic.png", "/etc/hostname", ""}) {
    EXPECT_EQ(read_export_asset(root, target, kImageReadCeiling).kind, ExportAsset::Kind::Missing) << target;
  }
  EXPECT_EQ(read_export_asset(root, "real.png", kImageReadCeiling).kind, ExportAsset::Kind::Loaded);
}

// Case is ignored, and only the part after the last slash or backslash counts, so the dot in
// "old.files" gives "readme" no extension. A bare ".png" does count as one. Unknown or empty
// extensions fall back to application/octet-stream.
TEST(ExportMimeTest, ByTheLastComponentsExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"a/b.jpeg", "image/jpeg"},
      {"clip.opus", "audio/ogg"},
      {"x.oga", "audio/ogg"},
      {"x.Ogg", "audio/ogg"},
      {"archive.tar.gz", "application/octet-stream"},
      {"notes/old.files/readme", "application/octet-stream"},
      {"notes\\old.files\\readme", "application/octet-stream"},
      {".png", "image/png"},
      {"name.", "application/octet-stream"},
      {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},
      {"x.svg", "image/svg+xml"},
      {"x.mp3", "audio/mpeg"},
      {"x.m4a", "audio/mp4"},
      {"x.wav", "audio/wav"},
      {"x.aac", "audio/aac"},
      {"x.flac", "audio/flac"},
      {"rec.vtt", "text/vtt"},
      {"x.md", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(export_mime_for_extension(path), mime) << path;
}

TEST(ExportSnapshotTest, EncodedSizesTitlesAndTimes) {
  // Padding makes one byte cost as much as three: 1 and 3 bytes both encode to 4 characters, 4
  // bytes to 8, and none to 0.
  const std::pair<ExportAsset, std::uint64_t> sizes[] = {
      {ExportAsset::too_large(40'000'000), 53'333'336}, {ExportAsset::missing(), 0},
      {ExportAsset::loaded("image/png", "a"), 4},        {ExportAsset::loaded("image/png", "abc"), 4},
      {ExportAsset::loaded("image/png", "abcd"), 8},     {ExportAsset::loaded("image/png", ""), 0},
      {ExportAsset::too_large(1'600'000), 2'133'336},
  };
  for (const auto& [asset, size] : sizes) EXPECT_EQ(asset.encoded_size(), size);

  // Only one ".md" in lower case is removed, after the folders: "x.md.md" keeps its first, and
  // "Plan.MD" stays whole.
  const std::pair<std::string, std::string> titles[] = {
      {"notes/Plan.md", "Plan"}, {"Plan.MD", "Plan.MD"}, {"a\\b\\c.md", "c"}, {"Plain", "Plain"}, {"x.md.md", "x.md"},
  };
  for (const auto& [path, title] : titles) EXPECT_EQ(export_title_of(path), title) << path;

  using namespace std::chrono;
  // The 999 milliseconds are cut off, not rounded, so the seconds stay at 53.
  const auto when = sys_days{year{2025} / March / 14} + hours{9} + minutes{26} + seconds{53} + milliseconds{999};
  EXPECT_EQ(format_exported_at(when), "2025-03-14T09:26:53+00:00");
  EXPECT_EQ(format_exported_at(sys_days{year{2001} / February / 3} + hours{4} + minutes{5} + seconds{6}),
            "2001-02-03T04:05:06+00:00");
  EXPECT_EQ(ExportSnapshot{}.generator, "Tovel (beta)");
}

}  // namespace
}  // namespace tovel::exports
