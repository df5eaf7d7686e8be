/*
 * Turns GTK signals into events for paste::on_window_event. A drop from another program passes
 * through three handlers in order: motion offers a copy, the drop notes its position and requests
 * the data, and the data's arrival sends the event. They share one WindowEvents per installed
 * window, and its flag ties an arriving selection to the request made here.
 */
#include "shell/window_events.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

#include "features/files/paste/commands.hpp"

namespace tovel::shell {

namespace {

struct WindowEvents {
  AppHandle* app = nullptr;
  std::string label;
  // The drop whose data was asked for, with its position.
  bool awaiting_data = false;
  double x = 0;
  double y = 0;
};

// A drag that started in this process (the page's own) is left to the web view.
bool foreign_drag(GdkDragContext* context) { return gtk_drag_get_source_widget(context) == nullptr; }

// The outer loop follows our order, not the source's: a source listing text/plain before
// text/uri-list still gives text/uri-list. GDK_NONE means it offers nothing we read.
GdkAtom pick_target(GdkDragContext* context) {
  static const char* const kPreferred[] = {"text/uri-list", "text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};
  for (const char* name : kPreferred) {
    const GdkAtom wanted = gdk_atom_intern_static_string(name);
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
      if (GDK_POINTER_TO_ATOM(t->data) == wanted) return wanted;
    }
  }
  return GDK_NONE;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  // FALSE lets the signal go on to the web view; TRUE ends it here, so the copy status set below
  // stands.
  if (!foreign_drag(context) || pick_target(context) == GDK_NONE) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* events = static_cast<WindowEvents*>(data);
  if (!foreign_drag(context)) return FALSE;
  const GdkAtom target = pick_target(context);
  if (target == GDK_NONE) return FALSE;
  // Set before the request, since on_drag_data_received ignores any selection that arrives without
  // it.
  events->awaiting_data = true;
  events->x = x;
  events->y = y;
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto* events = static_cast<WindowEvents*>(data);
  // Data not requested by on_drag_drop is left to the web view's own handling.
  if (!events->awaiting_data) return;
  events->awaiting_data = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> items;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri; ++uri) {
      // A local file arrives as its path; anything else as the text it came as.
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        items.emplace_back(path);
        g_free(path);
      } else {
        items.emplace_back(*uri);
      }
    }
    g_strfreev(uris);
  } else if (guchar* text = gtk_selection_data_get_text(selection)) {
    items.emplace_back(reinterpret_cast<const char*>(text));
    g_free(text);
  }
  // The source is told of success only if something was read, and FALSE for deletion keeps its
  // data even then. The drag ends before the core is called.
  gtk_drag_finish(context, !items.empty(), FALSE, time);
  if (items.empty()) return;
  paste::on_window_event(*events->app, paste::WindowEvent{paste::WindowEvent::Kind::Drop, events->label, std::move(items),
                                                          events->x, events->y, false});
}

// Serves both focus signals, told apart by event->in; FALSE lets GTK's own focus handling
// continue.
gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* events = static_cast<WindowEvents*>(data);
  paste::on_window_event(*events->app, paste::WindowEvent{paste::WindowEvent::Kind::Focus, events->label, {}, 0, 0,
                                                          event->in != 0});
  return FALSE;
}

}  // namespace

void install_window_events(void* gtk_window, void* web_view, AppHandle& app, std::string label) {
  auto* events = new WindowEvents{&app, std::move(label)};
  GtkWidget* view = GTK_WIDGET(web_view);
  // Connected before the web view's own handlers run, so a foreign drop never reaches the page as a
  // navigation.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), events);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), events);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), events);
  GtkWidget* window = GTK_WIDGET(gtk_window);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), events);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), events);
  // The window owns the shared state from here on and deletes it when its object data is cleared.
  g_object_set_data_full(G_OBJECT(window), "tovel-window-events", events,
                         +[](gpointer p) { delete static_cast<WindowEvents*>(p); });
}

}  // namespace tovel::shell
