// Holding the system clipboard's image and committing it, with xclip putting a PNG on a real X
// clipboard. GTK runs on a main-loop thread of the test; the commands call it from theirs.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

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

namespace tovel::paste {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Feeds input to a shell command and returns the wait status from pclose: 0 when the command exits
// with 0, -1 when popen fails. The command's output goes to /dev/null because xclip leaves a child
// running, which would otherwise keep the test's own stdout and stderr open.
int run_with_input(const std::string& command, const std::string& input) {
  FILE* pipe = popen((command + " >/dev/null 2>&1").c_str(), "w");
  if (!pipe) return -1;
  std::fwrite(input.data(), 1, input.size(), pipe);
  // pclose closes the writing end first, so the command sees the end of its input, and then waits
  // for it to exit.
  return pclose(pipe);
}

// A command that can't be started, fails or prints nothing gives an empty string; the exit status
// is dropped.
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

// xclip's serving child takes the selection after its parent returned: wait until it offers `target`.
void xclip_in(const std::string& data, const std::string& target) {
  // The ASSERT macros need a function that returns void, and a failing one leaves this helper
  // only, not the test that called it.
  ASSERT_EQ(run_with_input("xclip -selection clipboard -t " + target + " -i", data), 0);
  const std::string offered = "TARGETS\n" + target + "\n";
  // Up to 500 polls with 10 ms between them, so at least five seconds before giving up. The whole
  // list of targets is compared: while the earlier image/png owner still answers, a wait for
  // UTF8_STRING goes on.
  for (int i = 0; i < 500 && run_output("xclip -selection clipboard -o -t TARGETS") != offered; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(run_output("xclip -selection clipboard -o -t TARGETS"), offered);
}

// GTK on its own thread for the whole program.
class GtkLoop {
 public:
  static GtkLoop& get() {
    static GtkLoop loop;
    return loop;
  }
  bool up() const { return up_; }
  // Runs work on the GTK thread and blocks until it has finished, so work may capture the caller's
  // locals by reference. Call it only when up() is true, and not from the loop thread, which would
  // wait for a callback that it has to run itself.
  void on_loop(std::function<void()> work) {
    std::promise<void> done;
    // An idle callback takes a single pointer, so the work and the promise travel as a heap pair
    // that the callback deletes.
    auto* call = new std::pair<std::function<void()>, std::promise<void>*>{std::move(work), &done};
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* c = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data);
          c->first();
          // From here the waiting caller may return and destroy the promise, so only the pair is
          // touched afterwards.
          c->second->set_value();
          delete c;
          // Removing the source makes the call run once; a second run would use the deleted pair.
          return G_SOURCE_REMOVE;
        },
        call);
    done.get_future().wait();
  }

 private:
  GtkLoop() {
    // The thread holds a reference to this local, which is valid because the constructor doesn't
    // return before started.get() has its answer.
    std::promise<bool> ready;
    auto started = ready.get_future();
    std::thread([&ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      // Reported before gtk_main, which blocks for as long as the loop runs.
      ready.set_value(true);
      gtk_main();
    }).detach();
    up_ = started.get();
  }
  bool up_ = false;
};

TEST(ClipboardHold, AnImageFromAnotherProgramIsHeldAndCommitted) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  if (run_output("command -v xclip").empty()) GTEST_SKIP() << "needs xclip (scripts/setup installs it)";
  ASSERT_TRUE(GtkLoop::get().up());
  tovel::testing::Harness h;
  auto system = h.app().states().get<clipboard::SystemClipboard>();
  // Connected on the loop thread, since GTK is used from the thread that initialised it.
  GtkLoop::get().on_loop([&] { shell::connect_gtk_clipboard(*system, 2s); });
  fs::create_directories(h.root() / "vault");
  auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
  ASSERT_TRUE(vault) << vault.error().message();

  images::Bitmap picture{6, 4, 4, {}};
  // 24 pixels fill the 6 by 4 picture. Red runs from 0 to 230 in steps of 10, so no two pixels are
  // equal and a misplaced one shows.
  for (int i = 0; i < 24; ++i) picture.pixels.insert(picture.pixels.end(), {std::uint8_t(i * 10), 50, 200, 255});
  const auto png = images::encode_png(picture);
  ASSERT_TRUE(png);
  xclip_in(std::string(png->begin(), png->end()), "image/png");

  const auto held = h.invoke("hold_clipboard_image", {{"vaultId", vault->id}});
  ASSERT_TRUE(held.ok) << held.value.dump();
  ASSERT_EQ(held.value["kind"], "image");
  const auto committed = h.invoke("commit_paste_hold", {{"vaultId", vault->id}, {"token", held.value["token"]}, {"base", "clip"}});
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  EXPECT_EQ(committed.value["rel"], "assets/clip.png");
  const std::string stored = tovel::testing::slurp(h.root() / "vault" / "assets" / "clip.png");
  auto decoded = images::decode_image(images::ByteView(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 6u);
  EXPECT_EQ(decoded->height, 4u);
  // Pixels are compared rather than file bytes, so the test doesn't depend on how the PNG was
  // encoded.
  EXPECT_EQ(decoded->pixels, picture.pixels);

  // A clipboard without an image is an ordinary answer of the command, not a failure.
  xclip_in("only words", "UTF8_STRING");
  const auto text = h.invoke("hold_clipboard_image", {{"vaultId", vault->id}});
  ASSERT_TRUE(text.ok) << text.value.dump();
  EXPECT_EQ(text.value, Json::parse(R"({"kind":"unavailable"})"));
}

}  // namespace
}  // namespace tovel::paste
