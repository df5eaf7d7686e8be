// Storing prepared images: stems, free names, reuse of identical files and the no-replace move.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include "features/files/paste/assets.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace tovel::paste::testing {
namespace {

namespace fs = std::filesystem;
using tovel::testing::TempDir;

// 2026-12-17 10:11:12 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797502272));

// Sorted, because a directory is listed in no fixed order. Links count by their own name, and a
// missing folder throws, so a passing check for an empty list also says that the folder exists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AssetStem, BaseNamesAreMadeSafe) {
  // Each "é" takes two bytes in UTF-8: 400 bytes go in and 48 letters, or 96 bytes, come out, so
  // the cut never splits a letter.
  std::string long_e;
  for (int i = 0; i < 200; ++i) long_e += "é";
  std::string cut_e;
  for (int i = 0; i < 48; ++i) cut_e += "é";
  // Characters unfit for a file name each become a dash, and blanks and dots at the ends go: "
  // my/photo?.  " loses its outer blanks and the last dot and gives "my-photo-". Unicode blanks
  // count as blanks, dots inside a name stay, and a base with nothing left falls back to the time
  // stamp. The split literal after \x01 keeps the "e" out of the hex escape.
  struct Case {
    std::optional<std::string> base;
    std::string stem;
  } cases[] = {
      {"  my/photo?.  ", "my-photo-"},
      {"...", "pasted-20261217-101112"},
      {std::nullopt, "pasted-20261217-101112"},
      {" \u3000 ", "pasted-20261217-101112"},
      {"a:b*c|d\x01" "e\u0085f", "a-b-c-d-e-f"},
      {"..notes. \u00a0", "notes"},
      {"Screenshot 1.2", "Screenshot 1.2"},
      {long_e, cut_e},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_stem_from_base(c.base, kNow), c.stem) << c.base.value_or("<none>");
  // A time before 1970 is raised to the epoch, so five seconds earlier still gives a well-formed
  // stamp.
  EXPECT_EQ(default_pasted_stem(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), "pasted-19700101-000000");
}

// The temporary folder stands in for a vault root. The assets folder is not made here, so a test
// that skips creating it also covers its creation by the write.
class AssetWrite : public ::testing::Test {
 protected:
  // The bytes need not be an image, since storing takes them as prepared; the extension alone
  // decides the ending of the name.
  PreparedImage image(Bytes bytes, std::string_view ext = "png") { return PreparedImage{std::move(bytes), {}, ext}; }
  fs::path assets() const { return dir.path() / "assets"; }
  TempDir dir;
};

TEST_F(AssetWrite, TakesTheFirstFreeNumberedName) {
  fs::create_directories(assets());
  write_bytes(assets() / "diagram.png", Bytes{1});
  write_bytes(assets() / "diagram-1.png", Bytes{2});
  // "diagram" and "diagram-1" are taken and differ in content, so the search goes on to
  // "diagram-2".
  auto written = write_pasted_asset(dir.path(), image(Bytes{3, 4, 5}), "diagram");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->rel, "assets/diagram-2.png");
  EXPECT_FALSE(written->reused);
  EXPECT_EQ(read_bytes(assets() / "diagram-2.png"), (Bytes{3, 4, 5}));
  EXPECT_EQ(read_bytes(assets() / "diagram.png"), Bytes{1});
  EXPECT_EQ(names_in(assets()), (std::vector<std::string>{"diagram-1.png", "diagram-2.png", "diagram.png"}));
  // The stored file is readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(fs::status(assets() / "diagram-2.png").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AssetWrite, IdenticalRegularFilesAreReusedButNotThroughLinks) {
  fs::create_directories(assets());
  const Bytes bytes = {9, 8, 7, 6};
  write_bytes(dir.path() / "elsewhere.jpg", bytes);
  // The link leads to the very same bytes, so a comparison that followed links would reuse it and
  // write no photo.png.
  fs::create_symlink(dir.path() / "elsewhere.jpg", assets() / "link.jpg");
  write_bytes(assets() / "other.jpg", Bytes{9, 8, 7, 5});  // same size, other content
  auto first = write_pasted_asset(dir.path(), image(bytes), "photo");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rel, "assets/photo.png");
  EXPECT_FALSE(first->reused);
  // The new ending shows that the reuse below goes by content: the image asks for "new-name" with
  // a png ending and still gets photo.jpeg.
  fs::rename(assets() / "photo.png", assets() / "photo.jpeg");

  PreparedImage again = image(bytes);
  again.notices.push_back(paste_notice::MetadataRemoved{});
  auto reused = write_pasted_asset(dir.path(), std::move(again), "new-name");
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->rel, "assets/photo.jpeg");
  EXPECT_TRUE(reused->reused);
  // Notices from the preparation keep their place, and the reuse is added after them.
  EXPECT_EQ(reused->notices, (std::vector<PasteNotice>{paste_notice::MetadataRemoved{}, paste_notice::Reused{"assets/photo.jpeg"}}));
  EXPECT_EQ(names_in(assets()), (std::vector<std::string>{"link.jpg", "other.jpg", "photo.jpeg"}));
}

TEST_F(AssetWrite, WithoutTheNoReplaceRenameALinkTakesItsPlace) {
  fs::create_directories(assets());
  write_bytes(assets() / "shot.png", Bytes{1});
  int calls = 0;
  AssetWriteHooks hooks;
  // EINVAL is what the system answers when a file system does not know the no-replace flag. It
  // must lead to the other way of moving, not to a failure.
  hooks.rename_noreplace = [&](const char*, const char*) {
    ++calls;
    errno = EINVAL;
    return -1;
  };
  auto written = write_pasted_asset(dir.path(), image(Bytes{5, 6}), "shot", hooks);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->rel, "assets/shot-1.png");
  // One attempt for each name: shot.png, where the link then finds the name taken, and shot-1.png,
  // where it succeeds.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read_bytes(assets() / "shot.png"), Bytes{1});
  EXPECT_EQ(read_bytes(assets() / "shot-1.png"), (Bytes{5, 6}));
  // The full listing also proves that the scratch file is gone after the link.
  EXPECT_EQ(names_in(assets()), (std::vector<std::string>{"shot-1.png", "shot.png"}));
}

TEST_F(AssetWrite, FailuresLeaveNoScratchFile) {
  AssetWriteHooks full;
  full.write = [](int, const void*, std::size_t) -> long {
    errno = ENOSPC;
    return -1;
  };
  auto disk_full = write_pasted_asset(dir.path(), image(Bytes{1, 2}), "a", full);
  ASSERT_FALSE(disk_full);
  EXPECT_TRUE(disk_full.error().is(AppError::Variant::Io)) << disk_full.error().message();
  EXPECT_TRUE(names_in(assets()).empty());

  AssetWriteHooks refused;
  // EACCES is a real refusal. A link would succeed in this empty folder, so the failure shows that
  // the fallback is not tried for it.
  refused.rename_noreplace = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  EXPECT_FALSE(write_pasted_asset(dir.path(), image(Bytes{1, 2}), "a", refused));
  EXPECT_TRUE(names_in(assets()).empty());

  AssetWriteHooks always_taken;
  // With every name reported as taken, the search has to give up after a bounded number of tries
  // and not run on.
  always_taken.rename_noreplace = [](const char*, const char*) {
    errno = EEXIST;
    return -1;
  };
  auto crowded = write_pasted_asset(dir.path(), image(Bytes{1, 2}), "a", always_taken);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().message(), "invalid path: too many name collisions for a.png");
  EXPECT_TRUE(names_in(assets()).empty());
}

}  // namespace
}  // namespace tovel::paste::testing
