// Runs inside the window's web process. The page calls __TOVEL_RELEASE_MEMORY__() some time after a
// long note closed: what the engine freed stays in the C library's heaps and counts against the
// process until it is handed back, and only code in this process can do that.
//
// The function is put on our own page's window rather than answering a message from the shell: the
// page alone knows when a note closed, so a message would need a command for the page to ask the
// shell for it, only to come straight back here.
#include <malloc.h>

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

namespace {

constexpr const char* kFunctionName = "__TOVEL_RELEASE_MEMORY__";
// Only the program's own page gets the function (the shell lets no other page load, all the same).
constexpr const char* kAppOrigin = "tovel://localhost/";

// Releases run in this process so far: the function's answer, which tells a caller it reached here.
unsigned releases = 0;

unsigned release_memory(gpointer context) {
  // A collection first, so that what the page has let go is freed before the heaps are trimmed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  JSGarbageCollect(static_cast<JSContextRef>(context));
#pragma GCC diagnostic pop
  malloc_trim(0);
  return ++releases;
}

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  const char* uri = webkit_frame_get_uri(frame);
  if (!webkit_frame_is_main_frame(frame) || !uri || std::strncmp(uri, kAppOrigin, std::strlen(kAppOrigin)) != 0) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  // The function lives in this window, so the window's context outlives every call of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  JSGlobalContextRef global = webkit_frame_get_javascript_context_for_script_world(frame, world);
#pragma GCC diagnostic pop
  JSCValue* function = jsc_value_new_function(context, kFunctionName, G_CALLBACK(release_memory), global, nullptr,
                                              G_TYPE_UINT, 0);
  jsc_context_set_value(context, kFunctionName, function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared),
                   nullptr);
}
