// The system clipboard as the secret clipboard uses it: every operation opens a fresh connection and
// releases it afterwards, so no connection is ever shared between its threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "features/clipboard/system_clipboard.hpp"

namespace tovel::clipboard {

class LiveBoard {
 public:
  explicit LiveBoard(std::shared_ptr<SystemClipboard> system);

  // CLIPBOARD, marked for clipboard managers to leave out of their history.
  Result<void> write_secret(std::string_view text);
  // CLIPBOARD's text; nothing when it holds no text. The caller wipes what it gets.
  Result<std::optional<std::string>> read_text();
  Result<void> clear();
  // Lets the clipboard's owning thread serve calls while it waits for them.
  void serve_pending() const;

 private:
  std::shared_ptr<SystemClipboard> system_;
};

}  // namespace tovel::clipboard
