// Which paths are assets, whether an entry fits the register, and the conflict-copy names.

#include <gtest/gtest.h>

#include <string>

#include "components/sync_protocol/assets.hpp"
#include "features/sync/drive/assets/conflict_copy.hpp"
#include "features/sync/drive/assets/scan.hpp"

namespace tovel::sync {
namespace {

using V = AssetPathVerdict;
using namespace std::chrono;

// Several rows break more than one rule and so fix which verdict wins: a scratch name also starts
// with a dot but is reported as ScratchName, not HiddenSegment. Only the last extension counts,
// which rules out photo.PNG.bak, and its case is ignored, which admits x.JpEg.
TEST(AssetPaths, ClassifiesEachKindOfPath) {
  const struct {
    std::string path;
    V verdict;
  } cases[] = {
      {"notes/a.md", V::NotAssetExtension},
      {".hidden/x.png", V::HiddenSegment},
      {"img/.x.png", V::HiddenSegment},
      {".tovel-paste-1.png", V::ScratchName},
      {"sub/.tovel-write-abc.png", V::ScratchName},
      {"a\\b.png", V::NotVaultRelative},
      {"a\\b/c.png", V::NotVaultRelative},
      {"photo.PNG.bak", V::NotAssetExtension},
      {"README", V::NotAssetExtension},
      {"img/Photo.PNG", V::Asset},
      {"rec/voice.opus", V::Asset},
      {"rec/voice.vtt", V::Asset},
      {"deep/er/x.JpEg", V::Asset},
      {"", V::NotVaultRelative},
      {"/a.png", V::NotVaultRelative},
      {"img/", V::NotVaultRelative},
      {"a//b.png", V::NotVaultRelative},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_asset_path(c.path), c.verdict) << c.path;
}

// The register entry's limit is the encoded entry's length, so the fit test is checked against
// the real encoding on both sides of the limit.
TEST(AssetPaths, EntryFitsExactlyWhenItsEncodingDoes) {
  // The size is varied along with the path length because it is part of the encoded entry too.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{300}, kAssetByteCap}) {
    // The path alone stays below 1024 bytes throughout, so it is the room taken by the other
    // fields that decides where the entry stops fitting.
    for (std::size_t length = 900; length < 1024; ++length) {
      const std::string path(length, 'p');
      sync_protocol::AssetEntry entry{path, {}, sync_protocol::Hash{}, size, false};
      const bool encodes_within = sync_protocol::encode_asset_entry(entry).size() <= 1024;
      EXPECT_EQ(sync_protocol::asset_path_fits(path, size), encodes_within) << length << " " << size;
    }
  }
}

TEST(ConflictCopyNames, StemStampCounterAndExtension) {
  // The 900 ms are cut off and not rounded, so the stamp ends in 07 and not 08. Single-digit
  // months, days and hours are padded to two digits.
  const std::string stamp = conflict_copy_stamp(sys_days{2026y / 3 / 4} + 5h + 6min + 7s + 900ms);
  EXPECT_EQ(stamp, "20260304-050607");
  EXPECT_EQ(conflict_copy_stamp(sys_days{1999y / 12 / 31} + 23h + 59min + 59s), "19991231-235959");
  // The stamp goes before the last extension of the file name. A counter of 0 adds no suffix, a
  // leading dot does not start an extension (.png), and a dot in a folder name is left alone
  // (x.y/z.ogg).
  const struct {
    std::string path;
    std::uint32_t n;
    std::string name;
  } cases[] = {
      {"photos/cat.final.png", 0, "photos/cat.final.conflict-20260304-050607.png"},
      {"photos/cat.final.png", 1, "photos/cat.final.conflict-20260304-050607-1.png"},
      {"photos/cat.final.png", 999, "photos/cat.final.conflict-20260304-050607-999.png"},
      {"README", 0, "README.conflict-20260304-050607"},
      {"a/README", 2, "a/README.conflict-20260304-050607-2"},
      {".png", 0, ".png.conflict-20260304-050607"},
      {"x.y/z.ogg", 0, "x.y/z.conflict-20260304-050607.ogg"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_conflict_copy_name(c.path, stamp, c.n), c.name) << c.path;
}

}  // namespace
}  // namespace tovel::sync
