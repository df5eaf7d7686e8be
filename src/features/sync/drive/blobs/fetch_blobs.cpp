/*
 * Downloads blobs in a loop over one work queue: up to 512 refs are taken from its front and asked
 * in one request, and the answers go to a Fetch, which holds accepted blobs, page failures and
 * items to ask again. Those items return to the front of the queue until it runs dry, and only
 * then does finish choose between the blobs and the first page failure. Errors that concern the
 * whole request return at once and drop what was held.
 */
#include "features/sync/drive/blobs/fetch_blobs.hpp"

#include <deque>
#include <string>
#include <utility>

#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"

namespace tovel::sync {
namespace {

using WorkItem = BlobWork;

std::string page_and_kind(const PageId& page, BlobKind kind) {
  return page_id_debug(page) + "/" + std::string(sync_protocol::blob_kind_label(kind));
}

// The served blob is the one issued under the ref: same seal, nonce, version vector (both absent
// or both equal) and length.
bool matches_ref(const FetchedPageBlob& blob, const BlobRef& ref) {
  // Comparing the length as well turns away bytes that were cut or padded although seal and nonce
  // agree with the ref.
  return blob.seal == ref.blob && blob.nonce == ref.nonce && blob.cut == ref.cut &&
         blob.bytes.size() == ref.total_length;
}

AppError contradicting_blob_error(const PageId& page) {
  return AppError::sync("relay served page " + page_id_debug(page) + " a blob that contradicts the ref it was issued under");
}

// The state of one fetch across its batches. A page failure is recorded rather than returned, so
// the remaining items are still asked, yet a single failure is enough for finish to hand back no
// blobs.
class Fetch {
 public:
  // What one answer leads to for its item.
  void served(const WorkItem& item, FetchedPageBlob blob) {
    if (!matches_ref(blob, item.ref)) {
      failures_.emplace_back(item.page, contradicting_blob_error(item.page));
      return;
    }
    // The page's earlier result goes first, so that the tally never counts two blobs of one page.
    std::erase_if(results_, [&](const FetchedBlob& held) { return held.page == item.page; });
    // The length has to be read before the blob is moved into the result below.
    const std::uint64_t length = blob.bytes.size();
    FetchedBlob accepted{item.page, item.ref.kind, std::move(blob), nullptr};
    accepted.tally = std::make_unique<HeldTransferBytes>(sync_protocol::saturating_add(length, length));
    results_.push_back(std::move(accepted));
  }

  void replaced(const WorkItem& item, const std::optional<BlobRef>& by) {
    // Without a new reference the page has no blob any more: nothing is recorded, neither a
    // failure nor a re-ask, so the page adds nothing to the result.
    if (!by) return;
    // churn_ lives as long as the fetch, so replacements of a page add up across batches; once the
    // report returns an error, the page fails instead of being asked again.
    auto again = report_download_churn(churn_, item.page, WorkItem{item.page, *by});
    if (!again) {
      failures_.emplace_back(item.page, std::move(again.error()));
      return;
    }
    reask_.push_back(std::move(*again));
  }

  void later(const WorkItem& item) { reask_.push_back(item); }

  // Leaves an empty queue behind, so the re-asks of one batch are not handed out again with the
  // next.
  std::deque<WorkItem> take_reasks() { return std::exchange(reask_, {}); }

  Result<std::vector<FetchedBlob>> finish() {
    if (!failures_.empty()) {
      // Dropping the results also takes their tallies off the transfer count.
      results_.clear();
      return std::unexpected(std::move(failures_.front().second));
    }
    return std::move(results_);
  }

 private:
  DownloadChurn churn_;
  std::vector<std::pair<PageId, AppError>> failures_;
  std::deque<WorkItem> reask_;
  std::vector<FetchedBlob> results_;
};

}  // namespace

Result<std::vector<BlobReadResult>> RelayBlobSource::read(std::span<const BlobReadRef> refs) {
  return post_blob_reads(context_, vault_, refs);
}

Result<BlobDownload> RelayBlobSource::parts(const PageId& page, const BlobRef& ref) {
  return get_blob_part(context_, vault_, page, ref);
}

Result<std::vector<FetchedBlob>> fetch_page_blobs(BlobSource& source, std::span<const BlobWork> work) {
  Fetch fetch;
  std::deque<WorkItem> queue(work.begin(), work.end());
  while (!queue.empty()) {
    const std::size_t take = std::min(queue.size(), kBlobReadBatch);
    // Keeps the items in request order, since the answers are paired with them by position.
    std::vector<WorkItem> sent(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    std::vector<BlobReadRef> refs;
    refs.reserve(sent.size());
    for (const WorkItem& item : sent) refs.push_back(BlobReadRef{item.page, item.ref.kind, item.ref.blob});

    auto answers = source.read(refs);
    if (!answers) return std::unexpected(std::move(answers.error()));
    // Must come before the loop, which indexes the answers by the positions of the sent items.
    if (answers->size() != sent.size()) {
      return std::unexpected(AppError::sync("relay answered " + std::to_string(answers->size()) + " of " +
                                            std::to_string(sent.size()) + " requested blob refs"));
    }
    bool progress = false;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const WorkItem& item = sent[i];
      BlobReadResult& answer = (*answers)[i];
      // Only page and kind are compared here; matches_ref judges the seal, nonce, cut and length
      // of bytes that were served.
      if (answer.page != item.page || answer.kind != item.ref.kind) {
        return std::unexpected(AppError::sync("relay answered " + page_and_kind(answer.page, answer.kind) +
                                              " where " + page_and_kind(item.page, item.ref.kind) + " was asked"));
      }
      BlobReadOutcome& outcome = answer.outcome;
      switch (outcome.kind) {
        case BlobReadOutcome::Kind::Inline:
          fetch.served(item, FetchedPageBlob{std::move(outcome.bytes), outcome.seal, outcome.nonce, std::move(outcome.cut)});
          break;
        case BlobReadOutcome::Kind::Replaced:
          fetch.replaced(item, outcome.ref);
          break;
        case BlobReadOutcome::Kind::Ranged: {
          // A ranged answer always names its reference; one without is read as the ref asked.
          const BlobRef& ranged = outcome.ref ? *outcome.ref : item.ref;
          auto download = source.parts(item.page, ranged);
          if (!download) return std::unexpected(std::move(download.error()));
          if (auto* replaced = std::get_if<BlobReplaced>(&*download)) {
            fetch.replaced(item, replaced->by);
          } else {
            // Whatever reference the parts were read under, the blob is held against the ref that
            // was asked, so bytes that fit only another ref end as a page failure.
            fetch.served(item, std::move(std::get<FetchedPageBlob>(*download)));
          }
          break;
        }
        case BlobReadOutcome::Kind::CutShort:
          fetch.later(item);
          break;
      }
      // A replacement or a failed page counts as progress too, as it settles the item or adds to
      // its churn.
      progress = progress || outcome.kind != BlobReadOutcome::Kind::CutShort;
    }
    std::deque<WorkItem> next = fetch.take_reasks();
    // With 512 refs sent and one served, the 511 others are asked again; with all 512 cut short
    // the fetch ends here.
    if (!next.empty() && !progress) {
      return std::unexpected(AppError::sync("the relay cut short all " + std::to_string(next.size()) +
                                            " requested downloads, so the download isn't making progress"));
    }
    // Re-asked items go ahead of those not yet sent.
    next.insert(next.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue = std::move(next);
  }
  return fetch.finish();
}

Result<std::optional<FetchedBlob>> fetch_page_blobs(BlobSource& source, const PageId& page, const BlobRef& ref) {
  const BlobWork work{page, ref};
  auto fetched = fetch_page_blobs(source, std::span<const BlobWork>(&work, 1));
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (fetched->empty()) return std::nullopt;
  // Accepting a blob removes the page's earlier one, so a single page leaves at most one result.
  return std::move(fetched->back());
}

Result<std::optional<FetchedBlob>> fetch_page_blobs(RelayVaultContext& context, const VaultId& vault,
                                                    const PageId& page, const BlobRef& ref) {
  RelayBlobSource source(context, vault);
  return fetch_page_blobs(source, page, ref);
}

}  // namespace tovel::sync
