// The asset commands, invoked by name as the front end sends them.
#include <sys/stat.h>

#include "features/assets/commands.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "vault_fixture.hpp"

namespace tovel::assets {
namespace {

namespace fs = std::filesystem;
using testing::put;

// Every test gets its own harness and vault from the base fixture, but the trash folder is that of
// the whole test program. Tests that ask in_trash therefore use names that no other test here
// deletes.
class AssetCommands : public testing::VaultFixture {
 protected:
  // Looks for the bare file name, without its folder: assets/voice/lecture.ogg is expected as
  // lecture.ogg.
  bool in_trash(std::string_view name) const { return fs::exists(testing::trash_files_dir() / name); }
};

TEST_F(AssetCommands, DeleteRefusesPathsOutsideTheAssetsFolder) {
  // Each of these misses the assets/ prefix in its own way: the bare folder name, nothing after
  // the slash, a sibling that starts the same, and another folder.
  for (std::string_view rel : {"assets", "assets/", "assetsX/a.png", "notes/a.png"}) {
    EXPECT_EQ(refusal("delete_asset", args(rel)),
              "invalid path: not an asset path: " + std::string(rel) + " (only files under assets/ can be deleted here)");
  }
  // This path starts with assets/ yet climbs out to a note. Only the 14 characters of "invalid
  // path: " are compared, so the rest of the wording may vary.
  EXPECT_EQ(refusal("delete_asset", args("assets/../n.md")).substr(0, 14), "invalid path: ");
}

TEST_F(AssetCommands, DeleteKeepsWhatANoteUses) {
  put(root / "assets/kept.png", "1");
  // The name in plain text, without a link or a folder, already counts as use.
  put(root / "n.md", "a picture: kept.png");
  EXPECT_EQ(refusal("delete_asset", args("assets/kept.png")), "kept.png is used by a note; nothing was deleted");
  EXPECT_TRUE(fs::exists(root / "assets/kept.png"));
  EXPECT_FALSE(in_trash("kept.png"));
}

// A folder is not one asset: the test looks at its one name, so its used pictures would go with it.
TEST_F(AssetCommands, DeleteRefusesAFolderUnderAssets) {
  put(root / "assets/album/used.png", "1");
  put(root / "n.md", "used.png");
  // The message lacks the hint about assets/ that outside paths get, as this one does lie under
  // it.
  EXPECT_EQ(refusal("delete_asset", args("assets/album")), "invalid path: not an asset path: assets/album");
  EXPECT_EQ(refusal("delete_asset", args("assets/album/")), "invalid path: not an asset path: assets/album/");
  EXPECT_TRUE(fs::exists(root / "assets/album/used.png"));
  EXPECT_FALSE(in_trash("album"));
}

TEST_F(AssetCommands, DeleteTakesARecordingWithItsUnusedTranscript) {
  put(root / "assets/voice/lecture.ogg", "ogg");
  put(root / "assets/voice/lecture.vtt", "WEBVTT");
  // The note names neither file, so both may go; a mention of the transcript alone would keep it,
  // as the next test shows.
  put(root / "n.md", "no mention");
  EXPECT_EQ(call("delete_asset", args("assets/voice/lecture.ogg")), nullptr);
  EXPECT_FALSE(fs::exists(root / "assets/voice/lecture.ogg"));
  EXPECT_FALSE(fs::exists(root / "assets/voice/lecture.vtt"));
  EXPECT_TRUE(in_trash("lecture.ogg"));
  EXPECT_TRUE(in_trash("lecture.vtt"));
}

TEST_F(AssetCommands, DeleteLeavesAUsedTranscriptAndNamesakesOfOtherFiles) {
  put(root / "assets/memo.ogg", "ogg");
  put(root / "assets/memo.vtt", "WEBVTT");
  // A .vtt beside a picture is not taken for its transcript, so only the picture goes.
  put(root / "assets/pic.png", "png");
  put(root / "assets/pic.vtt", "WEBVTT");
  // The standard library reads .ogg as a stem without an extension. The pair checks that such a
  // name is not treated as a recording with an empty title.
  put(root / "assets/.ogg", "ogg");
  put(root / "assets/.vtt", "WEBVTT");
  put(root / "n.md", "the words: memo.vtt");
  EXPECT_EQ(call("delete_asset", args("assets/memo.ogg")), nullptr);
  EXPECT_EQ(call("delete_asset", args("assets/pic.png")), nullptr);
  EXPECT_EQ(call("delete_asset", args("assets/.ogg")), nullptr);
  EXPECT_FALSE(fs::exists(root / "assets/memo.ogg"));
  EXPECT_TRUE(fs::exists(root / "assets/memo.vtt"));
  EXPECT_FALSE(fs::exists(root / "assets/pic.png"));
  EXPECT_TRUE(fs::exists(root / "assets/pic.vtt"));
  EXPECT_FALSE(fs::exists(root / "assets/.ogg"));
  EXPECT_TRUE(fs::exists(root / "assets/.vtt"));
}

TEST_F(AssetCommands, CopyImageRefusesLargeFilesAndWhatItCannotDecode) {
  const testing::Bytes png = testing::png_of(3, 2);
  // Sparse files: a picture followed by nothing, one at the limit and one a byte past it.
  for (const auto& [name, size] : {std::pair{"at.png", kCopyImageMaxBytes}, {"past.png", kCopyImageMaxBytes + 1}}) {
    put(root / "assets" / name, png);
    // Pads the PNG with zeros up to 26214400 bytes (25 MiB) or one more; the picture in front
    // still decodes.
    fs::resize_file(root / "assets" / name, size);
  }
  EXPECT_EQ(refusal("copy_asset_image", args("assets/past.png")), "the image is over the 26214400-byte limit");
  // At the limit the picture is read and decoded; the headless program then has no clipboard.
  tovel::testing::LogCapture logs;
  // A clipboard error, rather than one about size or decoding, shows that both earlier steps were
  // passed.
  EXPECT_EQ(refusal("copy_asset_image", args("assets/at.png")).substr(0, 17), "clipboard error: ");
  const auto written = logs.matching("clipboard write");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("route=image"), std::string::npos) << written[0];
  // 24 is 3 × 2 pixels at four bytes each: the log counts decoded pixels, not the bytes of the
  // file.
  EXPECT_NE(written[0].find("bytes=24"), std::string::npos) << written[0];
  EXPECT_NE(written[0].find("outcome=refused"), std::string::npos) << written[0];

  put(root / "n.md", "# not a picture");
  // Unlike deletion, copying has no assets/ rule to trip over here: the note is refused for its
  // contents.
  EXPECT_EQ(refusal("copy_asset_image", args("n.md")), "not an image Tovel can read");
  // The reply is taken whole because refusal() hands back only the message, and the kind is what
  // matters here.
  auto missing = h.invoke("copy_asset_image", args("assets/none.png"));
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["kind"], "NotFound");
}

TEST_F(AssetCommands, SaveAsWritesTheBytesToAPathOrAFileUrl) {
  // These bytes are no picture at all; saving copies them as they are, without decoding.
  const std::string bytes = "picture bytes \x01\x02";
  put(root / "assets/pic.png", bytes);
  const tovel::testing::TempDir out{"save-as", testing::temp_area()};
  // The space makes the spellings differ: %20 in the URLs, itself in the plain path. All three
  // must reach this one file.
  const fs::path dest = out.path() / "my pic.png";
  const std::string escaped = "file://" + (out.path() / "my%20pic.png").string();
  for (const std::string& given : {escaped, dest.string(), "file://localhost" + (out.path() / "my%20pic.png").string()}) {
    // Removes what the last round wrote, so slurp cannot pass on an earlier spelling's result. In
    // the first round there is nothing to remove, which is no error.
    fs::remove(dest);
    EXPECT_EQ(call("save_asset_as", {{"vaultId", id}, {"relPath", "assets/pic.png"}, {"dest", given}}), nullptr) << given;
    EXPECT_EQ(tovel::testing::slurp(dest), bytes) << given;
  }
  // An existing destination is overwritten.
  put(dest, "older and longer contents");
  // The old contents have 25 bytes and the new 16, so a write that did not shorten the file would
  // leave a tail and fail the comparison.
  EXPECT_EQ(call("save_asset_as", {{"vaultId", id}, {"relPath", "assets/pic.png"}, {"dest", dest.string()}}), nullptr);
  EXPECT_EQ(tovel::testing::slurp(dest), bytes);
}

TEST_F(AssetCommands, SaveAsRefusesOtherUrlsBeforeLookingAtTheVault) {
  for (std::string_view dest : {"https://x/y", "file://server/share/a.png", "ftp:a.png"}) {
    // The vault id is unknown too, so getting the destination's message shows which check comes
    // first.
    EXPECT_EQ(refusal("save_asset_as", {{"vaultId", "no-such-vault"}, {"relPath", "a.png"}, {"dest", dest}}),
              "invalid path: not a file path or file URL: " + std::string(dest));
  }
}

TEST_F(AssetCommands, SaveAsOntoItselfWritesNothingAndTheLogFolderIsRefused) {
  put(root / "assets/pic.png", "bytes");
  struct stat before {};
  // The contents would be equal even if the file had been rewritten with its own bytes, so the
  // modification time has to tell.
  ASSERT_EQ(::stat((root / "assets/pic.png").c_str(), &before), 0);
  EXPECT_EQ(call("save_asset_as", {{"vaultId", id}, {"relPath", "assets/pic.png"}, {"dest", (root / "assets/pic.png").string()}}),
            nullptr);
  struct stat after {};
  ASSERT_EQ(::stat((root / "assets/pic.png").c_str(), &after), 0);
  EXPECT_EQ(tovel::testing::slurp(root / "assets/pic.png"), "bytes");
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  const fs::path logs = h.environment().at("TOVEL_STATE");
  EXPECT_EQ(refusal("save_asset_as", {{"vaultId", id}, {"relPath", "assets/pic.png"}, {"dest", (logs / "pic.png").string()}}),
            "the destination is inside Tovel's log directory");
  EXPECT_FALSE(fs::exists(logs / "pic.png"));
}

TEST_F(AssetCommands, SaveAsAndShareNeedAFile) {
  fs::create_directories(root / "assets/folder");
  // One path does not exist and the other is a folder; both commands give the same answer to
  // either.
  for (std::string_view rel : {"assets/x.png", "assets/folder"}) {
    EXPECT_EQ(refusal("save_asset_as", {{"vaultId", id}, {"relPath", rel}, {"dest", (h.root() / "out.png").string()}}),
              "invalid path: " + std::string(rel) + " is not a file on this device");
    EXPECT_EQ(refusal("share_asset", args(rel)), "invalid path: " + std::string(rel) + " is not a file on this device");
  }
  // With the file in place, share_asset gets past the file check and fails only for want of a
  // share sheet.
  put(root / "assets/x.png", "1");
  EXPECT_EQ(refusal("share_asset", args("assets/x.png")),
            "share sheet error: the share sheet is an iPhone's; this platform has none");
}

}  // namespace
}  // namespace tovel::assets
