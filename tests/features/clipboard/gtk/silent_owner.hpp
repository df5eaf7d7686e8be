// A second X11 client that takes CLIPBOARD and never answers a request for it: a hanging owner.
// Xlib stays out of this header: its macros clash with ordinary names.
#pragma once

#include <memory>

namespace tovel::clipboard::testing {

class SilentOwner {
 public:
  SilentOwner();
  ~SilentOwner();
  SilentOwner(const SilentOwner&) = delete;
  SilentOwner& operator=(const SilentOwner&) = delete;
  // Whether the X server names this client as CLIPBOARD's owner.
  bool owns() const;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace tovel::clipboard::testing
