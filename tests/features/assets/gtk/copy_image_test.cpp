// Copying a vault picture to a real X clipboard as pixels, read back by xclip as another program
// would. GTK runs on a main-loop thread of the test; the command calls it from its own.
#include <gif_lib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "components/images/codec.hpp"
#include "features/clipboard/system_clipboard.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "shell/clipboard/gtk_clipboard.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::assets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Returns what the shell command printed, with its error output dropped. The exit status is not
// looked at and a failed start gives an empty string, so callers judge by the output alone. Zero
// bytes survive, since each append uses the count fread returned, which binary PNG output needs.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// GTK on its own thread for the whole program.
class GtkLoop {
 public:
  // GTK starts at the first call, so a run in which the test skips earlier does not touch it.
  // Nothing here ends the loop; it lasts until the program exits.
  static GtkLoop& get() {
    static GtkLoop loop;
    return loop;
  }
  bool up() const { return up_; }
  // Runs the work on the GTK thread and returns once it is done. Call it only when up() is true
  // and from another thread: without a running loop, or from the loop itself, the wait would not
  // end.
  void on_loop(std::function<void()> work) {
    std::promise<void> done;
    // The C callback takes a single pointer, so function and promise travel as one heap pair,
    // which the callback deletes.
    auto* call = new std::pair<std::function<void()>, std::promise<void>*>{std::move(work), &done};
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* c = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data);
          c->first();
          c->second->set_value();
          delete c;
          // One run only: a source left in place would be called again with the deleted pair.
          return G_SOURCE_REMOVE;
        },
        call);
    done.get_future().wait();
  }

 private:
  GtkLoop() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    std::thread([&ready] {
      // Initialised on the thread that goes on to run gtk_main. Without a usable display this
      // returns false instead of ending the program, and up_ passes that on.
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      ready.set_value(true);
      gtk_main();
    }).detach();
    up_ = started.get();
  }
  bool up_ = false;
};

// A 3 × 2 picture of six distinct colours.
constexpr std::uint8_t kPixels[6][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 250, 0}, {0, 200, 200}, {90, 40, 10}};

images::Bitmap picture() {
  images::Bitmap b{3, 2, 3, {}};
  for (const auto& p : kPixels) b.pixels.insert(b.pixels.end(), p, p + 3);
  return b;
}

// Lossless, so the six colours survive exactly. The fourth argument is the length of a row in
// bytes, 3 × 3 = 9 here. The buffer belongs to libwebp, hence the copy and WebPFree.
Bytes webp_of(const images::Bitmap& b) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(b.pixels.data(), int(b.width), int(b.height), int(b.width * 3), &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Takes only the size from the bitmap; the colours come from kPixels and the loops are fixed at 3
// × 2, so it is right for picture() alone.
Bytes gif_of(const images::Bitmap& b) {
  Bytes bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(
      &bytes,
      [](GifFileType* file, const GifByteType* data, int length) {
        auto* out = static_cast<Bytes*>(file->UserData);
        out->insert(out->end(), data, data + length);
        return length;
      },
      &error);
  // A GIF colour table has a power of two entries, so the six colours sit in a table of eight
  // whose last two stay black.
  GifColorType colours[8] = {};
  for (int i = 0; i < 6; ++i) colours[i] = {kPixels[i][0], kPixels[i][1], kPixels[i][2]};
  ColorMapObject* map = GifMakeMapObject(8, colours);
  EGifPutScreenDesc(gif, int(b.width), int(b.height), 8, 0, map);
  EGifPutImageDesc(gif, 0, 0, int(b.width), int(b.height), false, nullptr);
  GifPixelType row[3];
  for (int y = 0; y < 2; ++y) {
    // The index into kPixels: the first pixel of the second row is 3, the colour {250, 250, 0}.
    for (int x = 0; x < 3; ++x) row[x] = GifPixelType(y * 3 + x);
    EGifPutLine(gif, row, 3);
  }
  // Closing writes the end of the file, so bytes is complete only after this.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return bytes;
}

// Four bytes a pixel, whatever the decoder gave.
Bytes rgba_of(const images::Bitmap& b) {
  if (b.channels == 4) return b.pixels;
  Bytes out;
  // Each RGB triple gains an opaque alpha, 18 bytes becoming 24, so a three-channel and a
  // four-channel decoding of one picture compare equal.
  for (std::size_t i = 0; i + 2 < b.pixels.size(); i += 3) out.insert(out.end(), {b.pixels[i], b.pixels[i + 1], b.pixels[i + 2], 255});
  return out;
}

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(CopyAssetImage, EachFormatReachesOtherProgramsAsItsPixels) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  if (run_output("command -v xclip").empty()) GTEST_SKIP() << "needs xclip (scripts/setup installs it)";
  ASSERT_TRUE(GtkLoop::get().up());
  tovel::testing::Harness h;
  auto system = h.app().states().get<clipboard::SystemClipboard>();
  GtkLoop::get().on_loop([&] { shell::connect_gtk_clipboard(*system, 2s); });
  fs::create_directories(h.root() / "vault/assets");
  auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
  ASSERT_TRUE(vault) << vault.error().message();

  const images::Bitmap source = picture();
  const std::pair<std::string, Bytes> files[] = {
      {"a.png", *images::encode_png(source)},
      {"a.jpg", *images::encode_jpeg(source, 90)},
      {"a.webp", webp_of(source)},
      {"a.gif", gif_of(source)},
  };
  for (const auto& [name, bytes] : files) {
    tovel::testing::spit(h.root() / "vault/assets" / name, std::string(bytes.begin(), bytes.end()));
    // Decoded from the file rather than taken from source, because JPEG is lossy and its pixels
    // need not equal the ones drawn.
    const auto expected = images::decode_image(images::ByteView(bytes));
    ASSERT_TRUE(expected) << name;

    tovel::testing::LogCapture logs;
    const auto reply = h.invoke("copy_asset_image", {{"vaultId", vault->id}, {"relPath", "assets/" + name}});
    ASSERT_TRUE(reply.ok) << name << ": " << reply.value.dump();
    const auto written = logs.matching("clipboard write");
    ASSERT_EQ(written.size(), 1u) << name;
    EXPECT_NE(written[0].find("route=image"), std::string::npos) << written[0];
    EXPECT_NE(written[0].find("bytes=24"), std::string::npos) << written[0];

    // PNG is asked for whatever the file's format was, and being lossless it allows an exact
    // comparison. The GTK thread must still be running: under X the program that owns the
    // selection answers each request itself.
    const Bytes png = as_bytes(run_output("xclip -selection clipboard -o -t image/png"));
    const auto pasted = images::decode_image(images::ByteView(png));
    ASSERT_TRUE(pasted) << name << ": xclip gave " << png.size() << " bytes";
    EXPECT_EQ(pasted->width, 3u) << name;
    EXPECT_EQ(pasted->height, 2u) << name;
    EXPECT_EQ(rgba_of(*pasted), rgba_of(*expected)) << name;
  }
}

}  // namespace
}  // namespace tovel::assets
