// An exported document opened by WebKitGTK as a file:// page: the pinned fold script runs, the
// inline image decodes, the inline sheet applies, the manifest reads as JSON, and handlers hidden
// in the front end's answers never run.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "export_fixtures.hpp"
#include "features/export/document.hpp"
#include "support/temp_dir.hpp"

namespace tovel::exports {
namespace {

using namespace std::chrono_literals;

// Written once in main before the test thread starts and only read after that, so it needs no
// lock.
bool g_gtk_up = false;

// Runs the work on the GTK main loop and blocks until it has finished, because GTK must be used
// from the thread that runs its loop while the tests run on another. The wait lets callers capture
// locals by reference. It must not be called from the loop's own thread, which would then wait for
// a callback it can no longer run.
void on_loop(std::function<void()> work) {
  std::promise<void> done;
  // g_idle_add passes on a single pointer, so the work and the promise's address travel together
  // in a heap pair, which the callback deletes.
  auto* call = new std::pair<std::function<void()>, std::promise<void>*>{std::move(work), &done};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data);
        c->first();
        c->second->set_value();
        delete c;
        // Takes the source off the loop; otherwise it would run again with a deleted pointer.
        return G_SOURCE_REMOVE;
      },
      call);
  done.get_future().wait();
}

// This is the body of an async function, which is why it can use await and return. A failed decode
// is caught and noted, so the other results still come back. The pause of 300 ms gives any handler
// that would change the title time to run before the title is read. The results return as one JSON
// string, and the page is scrolled back to the top for the screenshot.
constexpr const char* kChecks = R"JS(
const out = {};
const row = document.querySelector('li.ed-has-fold.ed-collapsed');
const list = row.querySelector(':scope > ul');
const button = row.querySelector(':scope > .ed-fold');
out.collapsedAtLoad = list.getAttribute('hidden') === 'until-found' && button.getAttribute('aria-expanded') === 'false';
button.click();
out.openedByClick = !row.classList.contains('ed-collapsed') && !list.hasAttribute('hidden') &&
    button.getAttribute('aria-expanded') === 'true';
button.click();
out.closedAgain = row.classList.contains('ed-collapsed') && list.getAttribute('hidden') === 'until-found';
const img = document.querySelector('img.ed-image-img');
img.scrollIntoView();
try { await img.decode(); } catch (e) { out.decodeError = String(e); }
out.naturalWidth = img.naturalWidth;
out.noteBorder = getComputedStyle(document.querySelector('.ex-note')).borderTopStyle;
out.manifestVersion = JSON.parse(document.querySelector('script[type="application/json"]').textContent).version;
await new Promise(resolve => setTimeout(resolve, 300));
out.title = document.title;
window.scrollTo(0, 0);
return JSON.stringify(out);
)JS";

// Shared by the test thread and the callbacks on the loop: the callbacks set the promises and the
// test waits on their futures. A promise can be set only once, so one Page serves one load, one
// script call and one snapshot.
struct Page {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::promise<void> loaded;
  std::promise<std::string> result;
  std::promise<bool> shot;
  std::string png;
};

TEST(ExportBrowserTest, TheDocumentFoldsShowsItsImageAndRunsNothingElse) {
  if (!g_gtk_up) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  testing::TempDir dir("tovel-export-browser");
  const auto blocks = fixtures::rich_blocks(fixtures::tiny_png());
  ExportModel model;
  model.rel_path = "rich.md";
  model.title = "Rich";
  model.content_hash = "0123abcd" + std::string(56, 'e');
  model.exported_at = "2025-03-14T09:26:53+00:00";
  // The model holds only a pointer, so blocks must outlive the call that writes the document.
  model.blocks = &blocks;
  const auto doc = write_export_document(model, fixtures::rich_answers(), std::nullopt, {true, true, true, true, true, true});
  ASSERT_TRUE(doc);
  const auto path = dir.path() / "rich.html";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // view opens it.
  std::ofstream(path, std::ios::binary) << doc->html;

  Page page;
  page.png = std::string(SCREENSHOT_DIR) + "/export_browser.png";
  auto loaded = page.loaded.get_future();
  on_loop([&] {
    page.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(page.window), 900, 1200);
    page.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(page.window), GTK_WIDGET(page.view));
    // Connected before the load starts, so the event cannot be missed. The signal fires for
    // several stages of a load, and only the last one may set the promise.
    g_signal_connect(page.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<Page*>(data)->loaded.set_value();
                     }),
                     &page);
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    webkit_web_view_load_uri(page.view, uri);
    g_free(uri);
    gtk_widget_show_all(page.window);
  });
  // A wait with a limit turns a page that hangs into a test failure and not a run that never ends.
  ASSERT_EQ(loaded.wait_for(60s), std::future_status::ready) << "the page did not load";

  auto result = page.result.get_future();
  // on_loop returns once the script has been started, not when it is done; the callback delivers
  // the result later, which is why there is a second wait below.
  on_loop([&] {
    webkit_web_view_call_async_javascript_function(
        page.view, kChecks, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          auto* p = static_cast<Page*>(data);
          // The error text is sent as the result, so the waiting test is released at once. It
          // isn't a JSON object, so the check below fails and prints it.
          if (value == nullptr) {
            p->result.set_value(std::string("error: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            return;
          }
          gchar* text = jsc_value_to_string(value);
          p->result.set_value(text);
          // Both the string and the value belong to the caller of these functions and have to be
          // released here.
          g_free(text);
          g_object_unref(value);
        },
        &page);
  });
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  const std::string text = result.get();
  // With exceptions turned off, bad input gives a discarded value that is not an object, so the
  // next line fails and shows the raw text.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(json.is_object()) << text;
  // Each default is a value that fails its check, so a missing key counts as a failure too.
  EXPECT_EQ(json.value("collapsedAtLoad", false), true) << text;
  EXPECT_EQ(json.value("openedByClick", false), true) << text;
  EXPECT_EQ(json.value("closedAgain", false), true) << text;
  EXPECT_GT(json.value("naturalWidth", 0), 0) << text;
  EXPECT_EQ(json.value("noteBorder", ""), "dashed") << text;
  EXPECT_EQ(json.value("manifestVersion", 0), 1) << text;
  EXPECT_EQ(json.value("title", ""), "Rich") << text;

  auto shot = page.shot.get_future();
  on_loop([&] {
    // Takes the whole document, not just the part that fits in the 900 by 1200 window.
    webkit_web_view_get_snapshot(
        page.view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Page*>(data);
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          bool ok = surface != nullptr && cairo_surface_write_to_png(surface, p->png.c_str()) == CAIRO_STATUS_SUCCESS;
          if (surface) cairo_surface_destroy(surface);
          p->shot.set_value(ok);
        },
        &page);
  });
  ASSERT_EQ(shot.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(shot.get()) << page.png;
  // The window is destroyed on the loop's thread as well, and takes the view inside it along.
  on_loop([&] { gtk_widget_destroy(page.window); });
}

}  // namespace
}  // namespace tovel::exports

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without DISPLAY the second half is not evaluated, so GTK is never started. The tests then run
  // on the main thread and the browser test skips itself.
  tovel::exports::g_gtk_up = std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr);
  if (!tovel::exports::g_gtk_up) return RUN_ALL_TESTS();
  int status = 1;
  // The main thread has to stay in gtk_main to serve on_loop, so the tests get a thread of their
  // own.
  std::thread tests([&status] {
    status = RUN_ALL_TESTS();
    // The quit is queued and not called directly, so it also works if the tests finish before
    // gtk_main has started: it runs once the loop does.
    g_idle_add(+[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
  gtk_main();
  // The join must come before status is read, since the test thread writes it.
  tests.join();
  return status;
}
