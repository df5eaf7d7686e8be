/*
 * Opens a connection of its own for each clipboard operation through the shared SystemClipboard,
 * hands an opening error back unchanged, and otherwise makes a single backend call on it.
 */
#include "features/clipboard/secret/live.hpp"

namespace tovel::clipboard {

LiveBoard::LiveBoard(std::shared_ptr<SystemClipboard> system) : system_(std::move(system)) {}

Result<void> LiveBoard::write_secret(std::string_view text) {
  auto connection = system_->open_fresh();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The local handle outlives this call, so the connection stays open until the result exists.
  return (*connection)->write_text(text, WriteOptions{Selection::Clipboard, true});
}

Result<std::optional<std::string>> LiveBoard::read_text() {
  auto connection = system_->open_fresh();
  if (!connection) return std::unexpected(std::move(connection.error()));
  return (*connection)->read_text(Selection::Clipboard);
}

Result<void> LiveBoard::clear() {
  auto connection = system_->open_fresh();
  if (!connection) return std::unexpected(std::move(connection.error()));
  return (*connection)->clear();
}

void LiveBoard::serve_pending() const { system_->serve_pending(); }

}  // namespace tovel::clipboard
