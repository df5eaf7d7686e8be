// A real drag from another program onto a web view: the shell's hook hands the dropped files to the
// core, which classifies them and announces "editor-file-drop".
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "components/images/codec.hpp"
#include "harness/harness.hpp"
#include "shell/window_events.hpp"
#include "support/file_bytes.hpp"

namespace tovel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs work on GTK's loop and waits until it is done. The pair owns the moved work but just points
// at the promise; this frame stays blocked until the promise is set, so the pointer holds. Calling
// this from the loop's own thread would wait for ever.
void on_loop(std::function<void()> work) {
  std::promise<void> done;
  auto* call = new std::pair<std::function<void()>, std::promise<void>*>{std::move(work), &done};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data);
        c->first();
        c->second->set_value();
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
  done.get_future().wait();
}

// Whether main() brought GTK up; the web view must live on the thread that runs the loop and ends
// the process, so GTK keeps the main thread and the tests run on another.
bool g_gtk_up = false;

int xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }

TEST(FileDrop, FilesDraggedFromAnotherProgramReachTheCore) {
  if (!g_gtk_up) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool (scripts/setup installs it)";
  tovel::testing::Harness h;

  const fs::path png = h.root() / "picture.png";
  // The pixel data is 4 x 3 x 3 = 36 bytes.
  const auto bytes = images::encode_png(images::Bitmap{4, 3, 3, std::vector<std::uint8_t>(36, 90)});
  ASSERT_TRUE(bytes);
  tovel::testing::spit(png, std::string(bytes->begin(), bytes->end()));
  const fs::path text = h.root() / "notes.txt";
  tovel::testing::spit(text, "words");

  GtkWidget* window = nullptr;
  on_loop([&] {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 300);
    // Clear of the drag source, which fills 0 to 100 at the corner. The moves below end at x = 50
    // + 20 * 20 = 450 and y = 50 + 20 * 3 = 110, inside this window's 300 to 600 by 0 to 300.
    gtk_window_move(GTK_WINDOW(window), 300, 0);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    install_window_events(window, view, h.app(), "main");
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<html><body>drop here</body></html>", nullptr);
    gtk_widget_show_all(window);
  });

  const std::string command = std::string(DRAG_SOURCE) + " '" + png.string() + "' '" + text.string() + "'";
  FILE* source = popen(command.c_str(), "r");
  ASSERT_TRUE(source);
  char line[16] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, source));
  EXPECT_STREQ(line, "ready\n");
  std::this_thread::sleep_for(300ms);  // let both windows settle on the X server

  ASSERT_EQ(xdotool("mousemove 50 50 mousedown 1"), 0);
  // Small steps with pauses, since GTK starts a drag after the pointer has moved past a threshold,
  // and the target must see motion before the drop.
  for (int step = 1; step <= 20; ++step) {
    xdotool("mousemove " + std::to_string(50 + step * 20) + " " + std::to_string(50 + step * 3));
    std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(xdotool("mouseup 1"), 0);

  Json payload;
  // Waits about 10 s at most: 500 rounds of 20 ms.
  for (int i = 0; i < 500 && payload.is_null(); ++i) {
    for (const auto& e : h.take_events()) {
      if (e.name == "editor-file-drop") payload = e.payload;
    }
    if (payload.is_null()) std::this_thread::sleep_for(20ms);
  }
  // Cleaned up before the checks below, as a failed ASSERT leaves the test at once. pclose waits
  // for the source to exit.
  on_loop([&] { gtk_widget_destroy(window); });
  pclose(source);

  ASSERT_FALSE(payload.is_null()) << "no editor-file-drop event";
  EXPECT_EQ(payload["token"].get<std::string>().size(), 32u);
  EXPECT_TRUE(payload["x"].is_number());
  // The files come in command line order; the text file carries no mime type or size.
  EXPECT_EQ(payload["files"], Json::parse(R"([{"kind":"image","mime":"image/png","size":)" +
                                          std::to_string(bytes->size()) + R"(},{"kind":"other"}])"));
}

}  // namespace
}  // namespace tovel::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tovel::shell::g_gtk_up = std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr);
  if (!tovel::shell::g_gtk_up) return RUN_ALL_TESTS();
  int status = 1;
  std::thread tests([&status] {
    status = RUN_ALL_TESTS();
    // Posted to the loop instead of called here: gtk_main_quit must act on a running loop, and an
    // idle call waits in the queue if the tests end before gtk_main starts.
    g_idle_add(+[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
  gtk_main();
  // The join makes the thread's write to status visible before it is returned.
  tests.join();
  return status;
}
