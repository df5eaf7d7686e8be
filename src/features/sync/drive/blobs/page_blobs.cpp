/*
 * Uploads a batch of sealed blobs in two passes that write into one report. The first posts the
 * packed containers, and one that proves too big once encoded adds its blobs to the staged list;
 * the second works through that list and leaves each blob under a part session's token. An
 * ordinary failure becomes refused verdicts for the pages it concerns, while one that stops_upload
 * recognises ends the call with the verdicts reached so far.
 */
#include "features/sync/drive/blobs/page_blobs.hpp"

#include <map>

#include "components/sync_protocol/blobs.hpp"
#include "features/sync/drive/blobs/blob_errors.hpp"
#include "features/sync/drive/blobs/blob_grouping.hpp"
#include "features/sync/drive/blobs/post_blobs.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::blobs";

using Kind = BlobUploadVerdict::Kind;

// Tells failures that would meet the remaining pages too from those charged only to the pages at
// hand.
bool stops_upload(const AppError& error) { return is_round_scoped_failure(error) || is_vault_replaced_error(error); }

Kind verdict_of(batch::StoreOutcome outcome) {
  switch (outcome) {
    case batch::StoreOutcome::Stored: return Kind::Stored;
    case batch::StoreOutcome::Superseded: return Kind::Superseded;
    case batch::StoreOutcome::Refused: break;
  }
  // A refused outcome leaves through here, and so would a value outside the enum, so nothing
  // unknown passes for stored.
  return Kind::Refused;
}

// The container's entries own the sealed bytes only while it is encoded; they go back to their
// blobs afterwards, since a container over the cap stages them.
Bytes encode_container(std::vector<PageBlob>& blobs, const std::vector<std::size_t>& group, BlobKind kind) {
  sync_protocol::BlobContainer container;
  container.blobs.reserve(group.size());
  for (const std::size_t i : group) {
    PageBlob& blob = blobs[i];
    container.blobs.push_back({blob.page, kind, blob.nonce, blob.cut, std::move(blob.sealed)});
  }
  Bytes encoded = sync_protocol::encode_blob_container(container);
  // The container's entries follow the order of the group, so position k gives each blob its own
  // bytes back. Without this step, a container over the cap would stage blobs whose bytes had been
  // moved away.
  for (std::size_t k = 0; k < group.size(); ++k) blobs[group[k]].sealed = std::move(container.blobs[k].sealed);
  return encoded;
}

// The token of a covered session, or the parts put under the stored token, or under a fresh one
// when the relay no longer knows the stored one (once), or under a fresh one for a new blob.
std::expected<std::string, AppError> stage_blob(RelayVaultContext& context, SyncDb& db, std::string_view vault_local,
                                                const VaultId& vault, BlobKind kind, const PageBlob& blob) {
  if (blob.staged_session) {
    // A covered session needs no parts put again; its token alone is the result.
    if (blob.staged_session->covered) return blob.staged_session->token;
    auto put = put_page_part(context, db, vault_local, vault, kind, blob, blob.staged_session->token);
    // Only an expired token falls through to a new session. That happens once: the put at the end
    // returns its error as it is, even if it is another expiry.
    if (put || !is_upload_expired_error(put.error())) return put;
    log::warn(kTarget, "the staged upload token is stale; re-opening a generation over the same bytes",
              {{"local_id", vault_local}, {"page", encode_hex(blob.page)}});
  }
  auto token = open_part_session(context, db, vault_local, vault, kind, blob);
  if (!token) return token;
  return put_page_part(context, db, vault_local, vault, kind, blob, std::move(*token));
}

}  // namespace

std::size_t estimate_packed_blob_size(const PageBlob& blob, BlobKind kind) {
  // If this entry without bytes encodes to 120 bytes and the blob has 5,000 sealed bytes, the
  // estimate is 5,128.
  const sync_protocol::BlobContainer header{{{blob.page, kind, blob.nonce, blob.cut, {}}}};
  return sync_protocol::encode_blob_container(header).size() + blob.sealed.size() + 8;
}

BlobUploadReport upload_page_blobs(RelayVaultContext& context, SyncDb& db, std::string_view vault_local,
                                   const VaultId& vault, BlobKind kind, std::vector<PageBlob> blobs) {
  BlobUploadReport report;
  std::vector<BlobSizing> sizing;
  sizing.reserve(blobs.size());
  for (const PageBlob& blob : blobs)
    sizing.push_back({estimate_packed_blob_size(blob, kind), blob.staged_session.has_value()});
  // The sizes are in the order of the blobs, so the positions in the plan index the blobs
  // directly.
  BlobGrouping plan = group_page_blobs(sizing);

  for (std::size_t g = 0; g < plan.containers.size(); ++g) {
    const Bytes encoded = encode_container(blobs, plan.containers[g], kind);
    // The pages of a container over the cap get no verdict in this pass. Their blobs are now on
    // the staged list, which is why the staged pass has to come after this loop.
    if (!admit_container(plan, g, encoded.size())) continue;
    const std::vector<std::size_t>& group = plan.containers[g];
    auto entries = post_blobs(context, vault, encoded);
    if (!entries) {
      if (stops_upload(entries.error())) {
        report.error = std::move(entries.error());
        return report;
      }
      log::warn(kTarget, "a blob container was refused; isolating its pages",
                {{"local_id", vault_local}, {"error", entries.error().message()}, {"blobs", group.size()}});
      // A default verdict is Refused, so these pages are settled and the next container still goes
      // out.
      for (const std::size_t i : group) report.verdicts.emplace_back(blobs[i].page, BlobUploadVerdict{});
      continue;
    }
    // Only entries of this call's kind answer for its pages; a page named twice takes the later one.
    std::map<PageId, batch::StoreOutcome> outcomes;
    for (const BlobStoreEntry& entry : *entries)
      if (entry.kind == kind) outcomes.insert_or_assign(entry.page, entry.outcome);
    for (const std::size_t i : group) {
      const auto found = outcomes.find(blobs[i].page);
      // A page that the reply leaves out counts as refused, so a gap in the answer is not taken
      // for a stored blob.
      const Kind verdict = found == outcomes.end() ? Kind::Refused : verdict_of(found->second);
      report.verdicts.emplace_back(blobs[i].page, BlobUploadVerdict{verdict, {}});
    }
  }

  for (const std::size_t i : plan.staged) {
    const PageBlob& blob = blobs[i];
    auto token = stage_blob(context, db, vault_local, vault, kind, blob);
    if (token) {
      report.verdicts.emplace_back(blob.page, BlobUploadVerdict::staged(std::move(*token)));
      continue;
    }
    if (stops_upload(token.error())) {
      report.error = std::move(token.error());
      return report;
    }
    log::warn(kTarget, "a staged blob upload failed; isolating the page",
              {{"local_id", vault_local}, {"page", encode_hex(blob.page)}, {"error", token.error().message()}});
    report.verdicts.emplace_back(blob.page, BlobUploadVerdict{});
  }
  return report;
}

}  // namespace tovel::sync
