#pragma once
// Device A starting pages from text it found already written, as a device that owes the pages'
// snapshots does: each page seeded from its text (no frame minted), the text sealed as the page's
// snapshot under a fresh nonce, and the batch sent through the page blob upload.

#include <span>
#include <string>

#include "incoming_rig.hpp"

namespace tovel::sync::test {

struct SnapshotText {
  PageId page{};
  std::string text;
};

// Throws when the upload stops or the relay does not store a page's snapshot.
void start_pages_from_snapshots(Writer& writer, std::span<const SnapshotText> pages);

inline void start_page_from_snapshot(Writer& writer, const PageId& page, std::string text) {
  const SnapshotText one{page, std::move(text)};
  start_pages_from_snapshots(writer, std::span<const SnapshotText>(&one, 1));
}

// The page legs of B's targeted asks (POST /sync bodies other than polls) naming the page since the
// last read of the relay's log.
std::vector<json::Value> asks_for(Reader& b, const PageId& page);

// The text B's stored state of the page projects to, or a marker of what is missing.
std::string text_on(Reader& b, const PageId& page);

}  // namespace tovel::sync::test
