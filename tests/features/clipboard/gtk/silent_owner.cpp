/*
 * Takes the X11 CLIPBOARD selection over a connection of its own and runs no event loop, so a
 * program asking for the contents gets no reply until the destructor destroys the window.
 */
#include "features/clipboard/gtk/silent_owner.hpp"

#include <X11/Xlib.h>

namespace tovel::clipboard::testing {

struct SilentOwner::Connection {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0;
};

SilentOwner::SilentOwner() : connection_(std::make_unique<Connection>()) {
  connection_->display = XOpenDisplay(nullptr);
  if (!connection_->display) return;
  Display* d = connection_->display;
  connection_->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  connection_->clipboard = XInternAtom(d, "CLIPBOARD", False);
  // Its events are never read, so requests for the selection go unanswered.
  XSetSelectionOwner(d, connection_->clipboard, connection_->window, CurrentTime);
  // Waits until the server has handled the requests, so ownership is settled when the constructor
  // returns.
  XSync(d, False);
}

SilentOwner::~SilentOwner() {
  if (!connection_->display) return;
  XDestroyWindow(connection_->display, connection_->window);
  XCloseDisplay(connection_->display);
}

bool SilentOwner::owns() const {
  return connection_->display &&
         XGetSelectionOwner(connection_->display, connection_->clipboard) == connection_->window;
}

}  // namespace tovel::clipboard::testing
