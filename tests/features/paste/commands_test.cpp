// The paste, hold, settings and drop commands through the command harness.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "features/clipboard/memory_backend.hpp"
#include "features/clipboard/system_clipboard.hpp"
#include "features/activity/activity.hpp"
#include "features/files/paste/commands.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "support.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::paste::testing {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Harness;
using tovel::testing::Reply;
using namespace std::chrono_literals;

class PasteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is shared by the whole process, so entries from an earlier test would otherwise
    // turn up in paste_log().
    ActivityRegistry::global().reset_for_tests();
    id = add_vault("vault");
    other_id = add_vault("other");
    root = h.root() / "vault";
    // The held image and the remembered drops run on the same fake clock, so one advance() ages
    // both.
    h.app().states().get<PasteHold>()->use_clock(clock);
    h.app().states().get<Drops>()->use_clock(clock);
    // The backend is handed over together with a function that returns one. Both give the same
    // board, so a reconnect would still reach the images a test puts there. The lambda copies the
    // shared pointer and does not depend on the fixture.
    h.app().states().get<clipboard::SystemClipboard>()->connect(
        std::shared_ptr<clipboard::ClipboardBackend>(board),
        [board = board]() -> Result<std::shared_ptr<clipboard::ClipboardBackend>> { return board; });
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The folder must
  // exist before it is registered.
  std::string add_vault(const std::string& name) {
    fs::create_directories(h.root() / name);
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / name, std::nullopt);
    EXPECT_TRUE(vault) << vault.error().message();
    return vault ? vault->id : "";
  }

  // A null base means that no name was suggested. The optimize setting is used as configured,
  // since invertOptimize is false.
  Reply paste(const Bytes& bytes, std::string_view mime, Json base = nullptr) {
    return h.invoke("paste_image", {{"vaultId", id}, {"bytes", bytes}, {"mime", mime}, {"invertOptimize", false}, {"base", base}});
  }
  Reply hold_clipboard() { return h.invoke("hold_clipboard_image", {{"vaultId", id}, {"invertOptimize", false}}); }
  // Goes to the main vault unless another is named, and asks for the name "shot" so that the
  // stored path can be foretold.
  Reply commit(const std::string& token, std::optional<std::string> vault = std::nullopt, Json base = "shot") {
    return h.invoke("commit_paste_hold", {{"vaultId", vault.value_or(id)}, {"token", token}, {"base", base}});
  }
  // Four channels give w * hgt * 4 bytes, the RGBA size that the clipboard check expects. The
  // height is called hgt because h is the harness.
  void put_image(std::uint32_t w, std::uint32_t hgt) {
    auto bitmap = photo_like(w, hgt, 4);
    board->put(clipboard::Selection::Clipboard, clipboard::RgbaImage{w, hgt, std::move(bitmap.pixels)});
  }
  // The labels of the paste entries, oldest first (the feed lists the newest first).
  Json paste_log() {
    Json entries = Json::array();
    const Reply snapshot = h.invoke("activity_snapshot");
    for (const auto& entry : snapshot.value["log"]) {
      // Inserting at the front turns the newest-first feed around. Entries from other sources are
      // skipped, so unrelated activity cannot upset a comparison.
      if (entry.value("source", "") == "paste") entries.insert(entries.begin(), entry["lineSpec"]["label"]);
    }
    return entries;
  }
  // Writes past the application and reloads, which lets a test set up a config that the commands
  // themselves would refuse to write.
  void write_config(std::string_view text) {
    tovel::testing::spit(h.app().states().get<AppState>()->config_path(), text);
    ASSERT_TRUE(h.app().states().get<AppState>()->reload_from_disk());
  }
  std::vector<std::string> assets() {
    std::vector<std::string> names;
    // The folder appears only with the first stored image, and iterating over a missing folder
    // would throw.
    if (!fs::exists(root / "assets")) return names;
    for (const auto& e : fs::directory_iterator(root / "assets")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  Harness h;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<clipboard::MemoryBackend> board = std::make_shared<clipboard::MemoryBackend>();
  std::string id;
  std::string other_id;
  fs::path root;
};

TEST_F(PasteCommands, BytesThatAreNotTheNamedImageAreRefusedAndNothingIsWritten) {
  // A real JPEG under three wrong labels: a different image type, the unregistered spelling
  // "image/jpg", and no image type at all. The label has to match the bytes, so being readable is
  // not enough.
  const Bytes jpeg = *images::encode_jpeg(photo_like(8, 8, 3), 80);
  for (std::string_view mime : {"image/png", "image/jpg", "text/plain"}) {
    const Reply r = paste(jpeg, mime);
    ASSERT_FALSE(r.ok) << mime;
    EXPECT_EQ(r.value["kind"], "ImageUnsupported");
    EXPECT_EQ(r.value["message"], "not an image Tovel can read");
  }
  EXPECT_TRUE(assets().empty());
}

TEST_F(PasteCommands, WithEverythingOffTheBytesAreStoredAsTheyCame) {
  const Bytes png = *images::encode_png(photo_like(30, 20, 4));
  const Reply r = paste(png, "image/png", "  my/photo?.  ");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, Json::parse(R"({"rel":"assets/my-photo-.png","reused":false})"));
  // Byte for byte the same file, so nothing was decoded and encoded again on the way.
  EXPECT_EQ(read_bytes(root / "assets" / "my-photo-.png"), png);
  EXPECT_TRUE(paste_log().empty());

  // Only the eight signature bytes are real and the rest are zeros. That it is stored shows that
  // the pixels are not decoded when optimizing and stripping are off.
  Bytes ceiling(26'214'400, 0);
  std::copy(png.begin(), png.begin() + 8, ceiling.begin());
  ASSERT_TRUE(paste(ceiling, "image/png", "big").ok);
  // The limit is inclusive: 26214400 bytes were stored just above, and one byte more is refused.
  ceiling.push_back(0);
  const Reply over = paste(ceiling, "image/png", "bigger");
  ASSERT_FALSE(over.ok);
  EXPECT_EQ(over.value["message"], "the image is over the 26214400-byte limit");
  EXPECT_EQ(assets(), (std::vector<std::string>{"big.png", "my-photo-.png"}));
}

TEST_F(PasteCommands, EachNoticeBecomesOneActivityEntry) {
  ASSERT_TRUE(h.invoke("set_images_config", {{"config", {{"strip_metadata", true}}}}).ok);
  Bytes png = *images::encode_png(photo_like(10, 10, 3));
  // A tEXt chunk after IHDR.
  const Bytes text = {0, 0, 0, 3, 't', 'E', 'X', 't', 'k', 0, 'v'};
  Bytes chunk = text;
  // A PNG checksum covers the chunk type and its data but not the four length bytes in front, so
  // those are skipped.
  const std::uint32_t crc = images::crc32(images::ByteView(text).subspan(4));
  // The checksum is appended with its highest byte first, as PNG stores its numbers.
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(std::uint8_t(crc >> s));
  // Offset 33 is the end of the header chunk: 8 signature bytes, then 4 for the length, 4 for the
  // type, 13 for the data and 4 for the checksum.
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  // Drops the events so far, so that the count below covers the two pastes only.
  h.take_events();

  ASSERT_TRUE(paste(png, "image/png", "a").ok);
  // Stripping runs before the comparison with stored files, so the second paste ends up identical
  // to a.png and is reused under that name. It therefore reports two notices and the first paste
  // one, three in all.
  const Reply again = paste(png, "image/png", "b");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, Json::parse(R"({"rel":"assets/a.png","reused":true})"));
  EXPECT_EQ(paste_log(), Json::parse(R"([
    {"kind":"paste","notice":{"kind":"metadata_removed"}},
    {"kind":"paste","notice":{"kind":"metadata_removed"}},
    {"kind":"paste","notice":{"kind":"reused","path":"assets/a.png"}}])"));
  std::size_t changed = 0;
  // Adds one for each matching event: every entry is announced on its own and not once per paste.
  for (const auto& e : h.take_events()) changed += e.name == "activity://changed";
  EXPECT_EQ(changed, 3u);
}

TEST_F(PasteCommands, ImageSettingsReadWriteAndRefuse) {
  EXPECT_EQ(h.invoke("get_images_config").value,
            Json::parse(R"({"paste_optimize":false,"strip_metadata":false,"rename_on_paste":false,"paste_byte_ceiling":26214400})"));
  const Reply set = h.invoke("set_images_config", {{"config", {{"paste_optimize", true}, {"paste_byte_ceiling", 5}}}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  // The 5 that was sent is not taken over: with optimize on, the reply gives a ceiling of 67108864
  // bytes in place of the 26214400 seen with it off.
  EXPECT_EQ(set.value["paste_byte_ceiling"], 67108864);
  EXPECT_EQ(h.invoke("get_images_config").value["paste_optimize"], true);
  // A negative ceiling is refused outright, unlike the 5 above.
  EXPECT_FALSE(h.invoke("set_images_config", {{"config", {{"paste_byte_ceiling", -1}}}}).ok);

  const fs::path config = h.app().states().get<AppState>()->config_path();
  write_config("version = 1\nimages = 5\n");
  const std::string before = tovel::testing::slurp(config);
  // Even an empty change is refused, because there is no table to write into, and the file must
  // keep the user's line.
  const Reply refused = h.invoke("set_images_config", {{"config", Json::object()}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], "config error: `images` is not a table");
  EXPECT_EQ(tovel::testing::slurp(config), before);

  write_config("version = 1\n[images]\npaste_byte_ceiling = \"big\"\n");
  // A ceiling of the wrong type makes reading fail; it is not quietly replaced by the default.
  const Reply unreadable = h.invoke("get_images_config");
  ASSERT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.value["kind"], "Config");
}

TEST_F(PasteCommands, AClipboardImageIsHeldUntilCommittedWithinItsLifetime) {
  board->put(clipboard::Selection::Clipboard, std::string("just text"));
  // Text on the clipboard is an ordinary answer and not an error, so the caller can go on with a
  // normal paste.
  EXPECT_EQ(hold_clipboard().value, Json::parse(R"({"kind":"unavailable"})"));

  put_image(40, 30);
  const Reply held = hold_clipboard();
  ASSERT_TRUE(held.ok) << held.value.dump();
  ASSERT_EQ(held.value["kind"], "image");
  const std::string token = held.value["token"];
  // The token is 32 lowercase hex digits.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Holding writes nothing; the file appears only on commit.
  EXPECT_TRUE(assets().empty());

  // Another vault or another token leaves the image held.
  EXPECT_EQ(commit(token, other_id).value["message"], "invalid path: That pasted image is no longer held. Paste it again.");
  EXPECT_TRUE(h.invoke("release_paste_hold", {{"token", std::string(32, 'a')}}).value.is_null());
  // The lifetime is probed from both sides: 299 seconds after the hold the commit still works, and
  // further down 301 seconds is too late.
  clock->advance(299s);
  const Reply committed = commit(token);
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  EXPECT_EQ(committed.value, Json::parse(R"({"rel":"assets/shot.png","reused":false})"));
  auto stored = images::decode_image(read_bytes(root / "assets" / "shot.png"));
  ASSERT_TRUE(stored);
  // The image was encoded for storage, so the pixels are compared after decoding, not the bytes.
  EXPECT_EQ(stored->pixels, photo_like(40, 30, 4).pixels);
  EXPECT_FALSE(commit(token).ok);  // taken

  const std::string late = hold_clipboard().value["token"];
  clock->advance(301s);
  EXPECT_EQ(commit(late).value["message"], "invalid path: That pasted image is no longer held. Paste it again.");

  const std::string first = hold_clipboard().value["token"];
  // There is room for one held image: the second hold replaces the first, whose token stops
  // working at once.
  const std::string second = hold_clipboard().value["token"];
  EXPECT_FALSE(commit(first).ok);
  // Releasing with the right token drops the image, where the wrong token above left it alone.
  h.invoke("release_paste_hold", {{"token", second}});
  EXPECT_FALSE(commit(second).ok);
}

TEST_F(PasteCommands, AFailedCommitLosesTheHeldImage) {
  put_image(8, 8);
  const std::string token = hold_clipboard().value["token"];
  // A plain file named "assets" keeps the folder from being created, which makes the commit fail
  // after the image has been taken out of the hold.
  tovel::testing::spit(root / "assets", "a file where the folder belongs");
  const Reply failed = commit(token);
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["kind"], "Io");
  fs::remove(root / "assets");
  // The obstacle is gone, yet the token is still refused: a commit uses up the hold whether it
  // succeeds or not, and the user has to paste again.
  EXPECT_EQ(commit(token).value["message"], "invalid path: That pasted image is no longer held. Paste it again.");
  EXPECT_TRUE(assets().empty());
}

TEST_F(PasteCommands, ClipboardImagesAreBoundedBeforeTheyAreEncoded) {
  // The pixel bound comes before the buffer check, so a short buffer tells which side of it a size is.
  struct Case {
    // The sizes sit on both sides of the bounds. 16384 x 6104 is 100007936 pixels and refused;
    // 16384 x 6103 is 99991552, passes, and fails only for its four-byte buffer, where 99991552 *
    // 4 = 399966208 are expected. 16385 x 1 has few pixels but is one too wide.
    std::uint32_t w, h;
    std::string message;
  } cases[] = {
      {16384, 6104, "the image has more pixels than Tovel takes"},
      {16385, 1, "the image has more pixels than Tovel takes"},
      {16384, 6103, "invalid path: clipboard image has 4 RGBA bytes, expected 399966208"},
      {0, 5, "not an image Tovel can read"},
  };
  for (const auto& c : cases) {
    board->put(clipboard::Selection::Clipboard, clipboard::RgbaImage{c.w, c.h, {1, 2, 3, 4}});
    const Reply r = hold_clipboard();
    ASSERT_FALSE(r.ok) << c.w << "x" << c.h;
    EXPECT_EQ(r.value["message"], c.message) << c.w << "x" << c.h;
  }
}

// Adds the route by which files dropped on the window reach the same hold: the drop is announced
// with a token, an item is held by token and index, and commit() then stores it as it does a
// clipboard image.
class DropCommands : public PasteCommands {
 protected:
  // The index counts from zero in the order of the dropped items, including those that are not
  // images.
  Reply hold_drop(const std::string& token, std::uint64_t index) {
    return h.invoke("hold_dropped_image", {{"vaultId", id}, {"token", token}, {"index", index}});
  }
  // Clears older events first, so the token returned belongs to this drop. If no event arrives the
  // test is marked as failed, and the empty string lets it run to its end.
  std::string drop(std::vector<std::string> items) {
    h.take_events();
    handle_os_file_drop(h.app(), "main", std::move(items), 12.5, 40);
    for (const auto& e : h.take_events()) {
      if (e.name == "editor-file-drop") {
        payload = e.payload;
        return e.payload["token"];
      }
    }
    ADD_FAILURE() << "no editor-file-drop event";
    return "";
  }
  // The whole payload of the latest drop, for checks that go beyond its token.
  Json payload;
};

TEST_F(DropCommands, ItemsAreClassifiedLoggedAndAnnounced) {
  const fs::path dir = h.root() / "dropped";
  fs::create_directories(dir / "folder");
  const Bytes png = *images::encode_png(photo_like(12, 9, 3));
  write_bytes(dir / "picture.png", png);
  tovel::testing::spit(dir / "notes.txt", "hello");
  tovel::testing::spit(dir / "empty.png", "");
  fs::create_symlink(dir / "picture.png", dir / "link.png");
  // The capture has to be in place before the drop, or its log line would be missed.
  tovel::testing::LogCapture log;
  // The items go by content and kind, not by name alone: empty.png, the folder and the missing
  // file are "other", while the link to the picture counts as an image with the size of its
  // target. Text that is no file path becomes a link with unsafe characters percent-encoded, so
  // the no-break space turns into %C2%A0.
  const std::string token = drop({(dir / "picture.png").string(), (dir / "notes.txt").string(), (dir / "folder").string(),
                                  "a b<c>", (dir / "empty.png").string(), (dir / "link.png").string(),
                                  "https://x.test/?q=1#f\u00a0", (dir / "missing.png").string()});
  const Json image = {{"kind", "image"}, {"mime", "image/png"}, {"size", png.size()}};
  const Json other = {{"kind", "other"}};
  EXPECT_EQ(payload["token"], token);
  EXPECT_EQ(payload["x"], 12.5);
  EXPECT_EQ(payload["y"], 40.0);
  EXPECT_EQ(payload["files"], Json::array({image, other, other, {{"kind", "link"}, {"url", "a%20b%3Cc%3E"}}, other, image,
                                           {{"kind", "link"}, {"url", "https://x.test/?q=1#f%C2%A0"}}, other}));
  const auto lines = log.matching("the OS dropped files on the window");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("files=8"), std::string::npos) << lines[0];
  // The two images are picture.png and the link to it.
  EXPECT_NE(lines[0].find("images=2"), std::string::npos) << lines[0];
}

TEST_F(DropCommands, AnImageIsHeldFromTheDropWhileTheDropIsRemembered) {
  const fs::path dir = h.root() / "dropped";
  fs::create_directories(dir);
  const Bytes png = *images::encode_png(photo_like(12, 9, 3));
  write_bytes(dir / "a.png", png);
  tovel::testing::spit(dir / "b.txt", "not an image");
  const std::string token = drop({(dir / "a.png").string(), (dir / "b.txt").string()});

  const Reply held = hold_drop(token, 0);
  ASSERT_TRUE(held.ok) << held.value.dump();
  ASSERT_TRUE(held.value.is_string());
  // A dropped image goes through the same commit as a clipboard one, but its bytes come out
  // unchanged.
  const Reply committed = commit(held.value);
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  EXPECT_EQ(read_bytes(root / "assets" / "shot.png"), png);

  EXPECT_EQ(hold_drop(token, 1).value["message"], "not an image Tovel can read");
  // The drop had two items, so index 2 is past the end and is answered like a file that has gone.
  EXPECT_EQ(hold_drop(token, 2).value["message"], "the dropped file is no longer available");
  fs::remove(dir / "a.png");
  // The drop remembers the path and not the content, so a file removed in the meantime cannot be
  // held. Once it is written back, the same token works again.
  EXPECT_EQ(hold_drop(token, 0).value["message"], "the dropped file is no longer available");
  write_bytes(dir / "a.png", png);
  clock->advance(299s);
  EXPECT_TRUE(hold_drop(token, 0).ok);
  // 299 + 2 = 301 seconds since the drop, just past its lifetime. The successful hold in between
  // did not extend it.
  clock->advance(2s);
  EXPECT_EQ(hold_drop(token, 0).value["message"], "the dropped file is no longer available");

  const std::string oldest = drop({(dir / "a.png").string()});
  // With the first one this makes eight remembered drops, and the oldest still answers. The ninth
  // pushes it out, although no time has passed.
  for (int i = 0; i < 7; ++i) drop({(dir / "a.png").string()});
  EXPECT_TRUE(hold_drop(oldest, 0).ok);
  drop({(dir / "a.png").string()});
  EXPECT_EQ(hold_drop(oldest, 0).value["message"], "the dropped file is no longer available");
}

TEST_F(DropCommands, ALargeDroppedImageMeetsTheInputCeiling) {
  const fs::path big = h.root() / "big.png";
  // 30000000 bytes lie between the two ceilings, above 26214400 and below 67108864, so the
  // optimize setting decides whether the input is read at all.
  Bytes bytes(30'000'000, 0);
  const Bytes sig = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(sig.begin(), sig.end(), bytes.begin());
  write_bytes(big, bytes);
  const std::string token = drop({big.string()});
  EXPECT_EQ(hold_drop(token, 0).value["message"], "the image is over the 26214400-byte limit");
  // With optimize on the input is taken; this one is not a readable PNG, so it stays too large to keep.
  const Reply inverted = h.invoke("hold_dropped_image", {{"vaultId", id}, {"token", token}, {"index", 0}, {"invertOptimize", true}});
  EXPECT_EQ(inverted.value["message"], "the image is over the 26214400-byte limit");
}

TEST_F(DropCommands, OnlyTheMainWindowsFocusIsTracked) {
  auto focus = h.app().states().get<MainWindowFocus>();
  ASSERT_TRUE(focus);
  // Focus on another window must not count as focus on the main one.
  on_window_event(h.app(), WindowEvent{WindowEvent::Kind::Focus, "settings", {}, 0, 0, true});
  EXPECT_FALSE(focus->focused_since());
  on_window_event(h.app(), WindowEvent{WindowEvent::Kind::Focus, "main", {}, 0, 0, true});
  EXPECT_TRUE(focus->focused_since());
  // An event of another kind carries a false focus flag, which must not be read as a loss of
  // focus.
  on_window_event(h.app(), WindowEvent{WindowEvent::Kind::Other, "main", {}, 0, 0, false});
  EXPECT_TRUE(focus->focused_since());
  on_window_event(h.app(), WindowEvent{WindowEvent::Kind::Focus, "main", {}, 0, 0, false});
  EXPECT_FALSE(focus->focused_since());
}

}  // namespace
}  // namespace tovel::paste::testing
