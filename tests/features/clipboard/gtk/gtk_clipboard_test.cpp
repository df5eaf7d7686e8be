// The GTK clipboard backend and the clipboard features on it, with xclip as the other program. GTK
// runs on a main-loop thread of the test; the tests call it from their own thread, as commands do.
#include "shell/clipboard/gtk_clipboard.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "features/clipboard/gtk/silent_owner.hpp"
#include "features/clipboard/primary/primary.hpp"
#include "features/clipboard/secret/expiry.hpp"
#include "features/clipboard/text.hpp"
#include "support/log_capture.hpp"

namespace tovel::clipboard {
namespace {

using namespace std::chrono_literals;
using tovel::testing::LogCapture;

struct Run {
  int status = -1;
  std::string out;
};

// Runs a shell command with `input` on its standard input (when given) and its standard output read.
Run run(const std::string& command, const std::string* input = nullptr) {
  Run result;
  if (input) {
    FILE* pipe = popen((command + " >/dev/null 2>&1").c_str(), "w");
    if (!pipe) return result;
    std::fwrite(input->data(), 1, input->size(), pipe);
    result.status = pclose(pipe);
    return result;
  }
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  result.status = pclose(pipe);
  return result;
}

std::string xclip_out(std::string_view selection, std::string_view target = {}) {
  std::string command = "xclip -selection " + std::string(selection) + " -o";
  if (!target.empty()) command += " -t " + std::string(target);
  return run(command).out;
}

// xclip's serving child takes the selection after its parent returned: wait (at most five seconds)
// until the selection offers exactly xclip's targets.
void xclip_in(std::string_view selection, const std::string& data, std::string_view target = "UTF8_STRING") {
  const std::string command = "xclip -selection " + std::string(selection) + " -t " + std::string(target) + " -i";
  ASSERT_EQ(run(command, &data).status, 0) << command;
  const std::string offered = "TARGETS\n" + std::string(target) + "\n";
  for (int i = 0; i < 500 && xclip_out(selection, "TARGETS") != offered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(xclip_out(selection, "TARGETS"), offered);
}

// GTK on its own thread for the whole test program.
class GtkLoop {
 public:
  static GtkLoop& get() {
    static GtkLoop loop;
    return loop;
  }
  bool up() const { return up_; }
  SystemClipboard& system() { return *system_; }
  std::shared_ptr<SystemClipboard> system_ptr() { return system_; }

  // Runs `work` on the GTK thread and waits for it.
  void on_loop(std::function<void()> work) {
    std::promise<void> done;
    auto* call = new std::pair<std::function<void()>, std::promise<void>*>{std::move(work), &done};
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* call = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data);
          call->first();
          call->second->set_value();
          delete call;
          return G_SOURCE_REMOVE;
        },
        call);
    done.get_future().wait();
  }

 private:
  GtkLoop() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      system_ = std::make_shared<SystemClipboard>();
      shell::connect_gtk_clipboard(*system_, 2s);
      ready.set_value(true);
      gtk_main();
    });
    up_ = started.get();
    thread_.detach();  // lives as long as the program; its selections are served until then
  }

  std::thread thread_;
  bool up_ = false;
  std::shared_ptr<SystemClipboard> system_;
};

class GtkClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    if (run("command -v xclip").status != 0) GTEST_SKIP() << "needs xclip (scripts/setup installs it)";
    ASSERT_TRUE(GtkLoop::get().up());
  }
  SystemClipboard& system() { return GtkLoop::get().system(); }
  std::shared_ptr<ClipboardBackend> fresh() {
    auto connection = system().open_fresh();
    EXPECT_TRUE(connection);
    return *connection;
  }
  // Polls the log for `count` lines holding `needle`, for at most ten seconds.
  bool await_lines(const LogCapture& log, std::string_view needle, std::size_t count) {
    for (int i = 0; i < 1000 && log.count(needle) < count; ++i) std::this_thread::sleep_for(10ms);
    return log.count(needle) >= count;
  }
  std::vector<std::string> outcomes(const LogCapture& log, std::string_view message) {
    std::vector<std::string> out;
    for (const auto& line : log.matching(message)) {
      const auto at = line.find("outcome=");
      out.push_back(line.substr(at + 8, line.find_first_of(" \n", at) - at - 8));
    }
    return out;
  }
  SecretClipboard secret_state(std::chrono::nanoseconds expiry,
                               std::shared_ptr<SecretSlot> slot = std::make_shared<SecretSlot>()) {
    return SecretClipboard(std::move(slot), expiry, LiveBoard(GtkLoop::get().system_ptr()));
  }

  LogCapture log;
};

TEST_F(GtkClipboardTest, CopiedTextReachesOtherPrograms) {
  const struct {
    std::string text;
    std::string seen;
    std::string bytes;
  } cases[] = {{"a\r\nb\rc\n", "a\nb\nc\n", "bytes=6"}, {"", "", "bytes=0"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(copy_text(system(), c.text));
    EXPECT_EQ(xclip_out("clipboard"), c.seen);
    const auto line = log.matching("clipboard write").back();
    for (auto part : {std::string("route=text"), c.bytes, std::string("outcome=written")})
      EXPECT_NE(line.find(part), std::string::npos) << line;
  }
}

TEST_F(GtkClipboardTest, TextFromOtherProgramsReadsWithLineFeeds) {
  xclip_in("clipboard", "one\r\ntwo\r\n");
  auto read = read_clipboard_text(system());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "one\ntwo\n");

  // Only an image, or nothing at all: no text, which reads as "".
  const std::string png = [] {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 2);
    gdk_pixbuf_fill(pixbuf, 0x11223344);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
  }();
  xclip_in("clipboard", png, "image/png");
  read = read_clipboard_text(system());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "");
  ASSERT_TRUE(fresh()->clear());
  read = read_clipboard_text(system());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "");
}

TEST_F(GtkClipboardTest, PrimarySelectionIsOffered) {
  set_primary_selection(system(), "x");
  EXPECT_EQ(xclip_out("primary"), "x");
  const auto line = log.matching("clipboard write").back();
  EXPECT_NE(line.find("route=primary"), std::string::npos) << line;
  EXPECT_EQ(log.count(kPrimaryDeclined), 0u);
}

TEST_F(GtkClipboardTest, ImagesTravelBothWays) {
  RgbaImage image{3, 2, {}};
  for (int i = 0; i < 3 * 2 * 4; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 10 + 5));
  ASSERT_TRUE(fresh()->write_image(image));
  const std::string png = xclip_out("clipboard", "image/png");
  ASSERT_FALSE(png.empty());
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(gdk_pixbuf_get_width(decoded), 3);
  ASSERT_EQ(gdk_pixbuf_get_height(decoded), 2);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(decoded));
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < 2; ++y) {
    const guchar* row = gdk_pixbuf_read_pixels(decoded) + y * gdk_pixbuf_get_rowstride(decoded);
    pixels.insert(pixels.end(), row, row + 12);
  }
  g_object_unref(loader);
  EXPECT_EQ(pixels, image.pixels);

  // A PNG another program put there reads back as its pixels.
  RgbaImage other{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  GBytes* bytes = g_bytes_new(other.pixels.data(), other.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 2, 1, 8);
  gchar* buffer = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  xclip_in("clipboard", std::string(buffer, size), "image/png");
  g_free(buffer);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
  auto read = fresh()->read_image();
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, other);

  // Text only: no image, which is not a failure.
  xclip_in("clipboard", "words");
  read = fresh()->read_image();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE(*read) << (*read)->width << "x" << (*read)->height << " " << xclip_out("clipboard", "TARGETS");

  EXPECT_FALSE(fresh()->write_image(RgbaImage{2, 2, {1, 2, 3}}));
}

TEST_F(GtkClipboardTest, SecretIsMarkedAndClearedAtExpiry) {
  auto secret = secret_state(1s);
  std::string text = "p\r\nw";
  ASSERT_TRUE(copy_secret_text(secret, text));
  EXPECT_TRUE(text.empty());
  const std::string targets = xclip_out("clipboard", "TARGETS");
  EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  EXPECT_EQ(xclip_out("clipboard", "x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(xclip_out("clipboard"), "p\nw");
  ASSERT_TRUE(await_lines(log, "clipboard expiry", 1));
  EXPECT_EQ(outcomes(log, "clipboard expiry"), std::vector<std::string>{"cleared"});
  EXPECT_EQ(xclip_out("clipboard"), "");
  EXPECT_EQ(run("xclip -selection clipboard -o").status == 0, false);  // nobody holds it any more
}

TEST_F(GtkClipboardTest, NewerSecretAndOrdinaryCopiesAreLeftInPlace) {
  // Two states over one slot: A's check comes long before B's.
  auto slot = std::make_shared<SecretSlot>();
  auto short_lived = secret_state(300ms, slot);
  auto long_lived = secret_state(2s, slot);
  std::string a = "A";
  std::string b = "B";
  ASSERT_TRUE(copy_secret_text(short_lived, a));
  ASSERT_TRUE(copy_secret_text(long_lived, b));
  ASSERT_TRUE(await_lines(log, "clipboard expiry", 1));
  EXPECT_EQ(outcomes(log, "clipboard expiry"), std::vector<std::string>{"replaced"});
  EXPECT_EQ(xclip_out("clipboard"), "B");
  ASSERT_TRUE(await_lines(log, "clipboard expiry", 2));
  EXPECT_EQ(outcomes(log, "clipboard expiry").back(), "cleared");
  EXPECT_EQ(xclip_out("clipboard"), "");

  // Ordinary text copied after a secret stays; so does an emptied clipboard.
  auto secret = secret_state(500ms);
  std::string c = "C";
  ASSERT_TRUE(copy_secret_text(secret, c));
  ASSERT_TRUE(copy_text(system(), "ordinary"));
  ASSERT_TRUE(await_lines(log, "clipboard expiry", 3));
  EXPECT_EQ(outcomes(log, "clipboard expiry").back(), "changed");
  EXPECT_EQ(xclip_out("clipboard"), "ordinary");

  std::string d = "D";
  ASSERT_TRUE(copy_secret_text(secret, d));
  ASSERT_TRUE(fresh()->clear());
  ASSERT_TRUE(await_lines(log, "clipboard expiry", 4));
  EXPECT_EQ(outcomes(log, "clipboard expiry").back(), "changed");
}

TEST_F(GtkClipboardTest, ExitClearsALiveSecretOnTheLoopThread) {
  auto secret = secret_state(1h);
  GtkLoop::get().on_loop([&] { clear_secret_on_exit(&secret); });
  EXPECT_EQ(log.count("clipboard expiry"), 0u);
  std::string text = "live";
  ASSERT_TRUE(copy_secret_text(secret, text));
  // The exit runs where the real one does: on the GTK thread, which must serve the exit thread.
  GtkLoop::get().on_loop([&] { clear_secret_on_exit(&secret); });
  EXPECT_EQ(outcomes(log, "clipboard expiry"), std::vector<std::string>{"cleared"});
  EXPECT_EQ(xclip_out("clipboard"), "");
}

// Kept last: GTK goes on waiting for the silent owner for a while after this test.
TEST_F(GtkClipboardTest, ExitWithASilentOwnerStillReturns) {
  auto secret = secret_state(1h);
  std::string text = "live";
  ASSERT_TRUE(copy_secret_text(secret, text));
  testing::SilentOwner owner;
  ASSERT_TRUE(owner.owns());
  GtkLoop::get().on_loop([&] { clear_secret_on_exit(&secret); });
  EXPECT_EQ(outcomes(log, "clipboard expiry"), std::vector<std::string>{"timed_out"});
  // The late check ends with the bounded wait of the backend.
  ASSERT_TRUE(await_lines(log, "clipboard expiry", 2));
  EXPECT_EQ(outcomes(log, "clipboard expiry").back(), "refused");
}

}  // namespace
}  // namespace tovel::clipboard
