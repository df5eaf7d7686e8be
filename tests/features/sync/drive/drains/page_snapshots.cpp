/*
 * Gives the snapshot tests their writer-side setup and their reader-side probes. Pages are seeded
 * and sealed one at a time but uploaded as one batch, and any shortfall throws, so a test never
 * runs on a half-stored setup. The probes pick one page's legs out of the logged sync requests and
 * rebuild a page's text from B's store.
 */
#include "page_snapshots.hpp"

#include <stdexcept>

#include "components/sync_mappings/project.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/drive/blobs/page_blobs.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"

namespace tovel::sync::test {

void start_pages_from_snapshots(Writer& writer, std::span<const SnapshotText> pages) {
  std::vector<PageBlob> blobs;
  blobs.reserve(pages.size());
  for (const SnapshotText& page : pages) {
    writer.seeds[page.page] = page.text;
    // The seed has to be in place first: editing to the very text just seeded then changes
    // nothing, so any frame here means the seed was not used.
    if (!writer.edit(page.page, page.text).empty()) throw std::runtime_error("a seeded page minted frames");
    auto nonce = sync_protocol::fresh_nonce(writer.random);
    if (!nonce) throw std::runtime_error("snapshot nonce: " + nonce.error().message());
    PageBlob blob;
    blob.page = page.page;
    blob.nonce = *nonce;
    blob.sealed = seal_page_snapshot(writer.key.view(), *nonce, writer.vault, page.page, page.text);
    blobs.push_back(std::move(blob));
  }
  const BlobUploadReport report =
      upload_page_blobs(writer.context(), writer.db, "writer", writer.vault, BlobKind::Snapshot, std::move(blobs));
  if (report.error) throw std::runtime_error("snapshot upload: " + report.error->message());
  // The loop below sees only pages that got a verdict, so a page left out would otherwise pass
  // unnoticed.
  if (report.verdicts.size() != pages.size()) throw std::runtime_error("snapshot upload left pages without a verdict");
  for (const auto& [page, verdict] : report.verdicts) {
    if (verdict.kind != BlobUploadVerdict::Kind::Stored) {
      throw std::runtime_error("the relay did not store the snapshot of " + page_id_debug(page));
    }
  }
}

std::vector<json::Value> asks_for(Reader& b, const PageId& page) {
  std::vector<json::Value> out;
  for (auto& body : b.sync_requests()) {
    // A body without a mode reads as an empty string and is kept.
    if (body.value("mode", std::string()) == "poll") continue;
    for (const auto& leg : body["pages"])
      if (leg.value("page", json::Value()) == numbers(page)) out.push_back(leg);
  }
  return out;
}

std::string text_on(Reader& b, const PageId& page) {
  auto state = restore_page_state(b.r.sync, kLocal, b.r.vault, page, b.r.d.session.actor, key_of(7).view());
  if (!state) return "<no state: " + state.error().message() + ">";
  auto mapping = b.r.sync.load_page_mapping(kLocal, page);
  // A failed load and an absent mapping give the same marker.
  if (!mapping || !*mapping) return "<no mapping>";
  auto projected = sync_mappings::project_page(state->engine, (*mapping)->heritage);
  return projected ? projected->text : "<unprojectable>";
}

}  // namespace tovel::sync::test
