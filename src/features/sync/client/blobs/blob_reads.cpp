/*
 * Reads page blobs back from the relay and purges pages. Each operation supplies a builder for its
 * HTTP request and a judge that turns the answer into a typed value or a fault, and hands both to
 * the shared vault runner. The two reads count their calls in the caller's round and flag a
 * follow-up once blob bytes have come in; the purge makes a context with its own meter. A large
 * blob is gathered by asking for the offset equal to the bytes held so far, until the length in
 * the reference is reached.
 */
#include "features/sync/client/blobs/blob_reads.hpp"

#include <new>

#include "features/sync/client/batch/batch_request.hpp"
#include "features/sync/client/blobs/part_uploads.hpp"
#include "features/sync/client/blobs/transfer_bytes.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/relay/wire_reader.hpp"

namespace tovel::sync {
namespace {

// The view borrows the string's storage, so the string must outlive the decoding.
sync_protocol::ByteView as_bytes(const std::string& body) {
  return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

}  // namespace

std::expected<std::vector<BlobReadResult>, AppError> post_blob_reads(RelayVaultContext& context, const VaultId& vault,
                                                                     std::span<const BlobReadRef> refs) {
  // Counted before the operation runs, so a call that fails still counts.
  ++context.round.relay_calls;
  const RelayOperation& op = relay_ops::post_blob_reads;
  // The builder captures by reference and moves nothing out of its captures, so building again
  // would list the same refs.
  RelayBuild build = [&](const RelayClient& client, const std::optional<std::string>& bearer) {
    RelayHttpRequest http = client.post(relay_url(client.base_url, vault_path(vault, "/blobs/read")), op.fresh_connection);
    add_vault_headers(http, context, *bearer, nullptr);
    http.header("content-type", std::string(kJsonBodyType));
    WireWriter w;
    w.begin_object().key("refs").begin_array();
    for (const BlobReadRef& ref : refs) {
      w.begin_object().key("page").bytes(ref.page);
      write_upload_kind_field(w, ref.kind);
      w.key("seal").bytes(ref.seal).end_object();
    }
    http.body = w.end_array().end_object().take();
    // The cap ignores its argument: one limit holds whichever value it is called with.
    http.body_cap = [](long) { return kBlobReadsCap; };
    return http;
  };
  using Results = std::vector<BlobReadResult>;
  RelayJudge<Results> judge = [&](RelayClient& client,
                                  const RelayHttpAnswer& answer) -> std::expected<Results, RelayFault> {
    auto body = judge_upload_answer(client, op, answer, *context.pacing.clock);
    if (!body) return std::unexpected(std::move(body.error()));
    auto results = decode_blob_read_reply(as_bytes(*body));
    // A body that doesn't decode is a terminal fault, and none of its results are kept.
    if (!results) return std::unexpected(RelayFault::terminal(wire::unreadable_reply()));
    return std::move(*results);
  };
  auto results = run_vault_operation<Results>(context, op, build, judge);
  if (!results) return results;
  // Inline results alone carry blob bytes. A reply made up of Replaced, Ranged and CutShort leaves
  // the flag as it was.
  for (const BlobReadResult& result : *results)
    if (result.outcome.kind == BlobReadOutcome::Kind::Inline) context.round.follow_up = true;
  return results;
}

std::expected<BlobDownload, AppError> get_blob_part(RelayVaultContext& context, const VaultId& vault,
                                                    const PageId& page, const BlobRef& ref) {
  // Twice the blob's length, added with saturation so that a huge length in the reference can't
  // wrap round to a small figure. The object lives until the function returns.
  const HeldTransferBytes held(sync_protocol::saturating_add(ref.total_length, ref.total_length));
  // Nothing to fetch, so no request is made and no call counted; seal, nonce and cut come from the
  // reference.
  if (ref.total_length == 0) return FetchedPageBlob{{}, ref.blob, ref.nonce, ref.cut};
  const auto no_memory = [&] {
    return AppError::sync("there isn't enough memory to download note " + page_id_debug(page));
  };
  Bytes assembled;
  try {
    // Room for the whole blob ahead only up to what one reply may carry; a reference naming more
    // grows as its parts arrive.
    assembled.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(ref.total_length, kBatchReplyCap)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory());
  }
  const RelayOperation& op = relay_ops::get_blob_part;
  const std::string kind = std::string(sync_protocol::blob_kind_text(ref.kind));
  // The seal in the query pins the parts to one blob; only the offset at the end changes from
  // request to request.
  const std::string base = vault_path(vault, "/pages/" + encode_hex(page) + "/blob-part?kind=" + kind +
                                                 "&seal=" + encode_hex(ref.blob) + "&offset=");
  // The bytes held are the next offset. For a length of 5,000,000 and parts of 2,000,000 bytes,
  // the requests ask for offsets 0, 2,000,000 and 4,000,000, and the last part brings 1,000,000.
  while (assembled.size() < ref.total_length) {
    ++context.round.relay_calls;
    const std::string path = base + std::to_string(assembled.size());
    RelayBuild build = [&](const RelayClient& client, const std::optional<std::string>& bearer) {
      RelayHttpRequest http = client.get(relay_url(client.base_url, path), op.fresh_connection);
      add_vault_headers(http, context, *bearer, nullptr);
      http.body_cap = [](long) { return kBlobPartCap; };
      return http;
    };
    RelayJudge<BlobPartReply> judge = [&](RelayClient& client,
                                          const RelayHttpAnswer& answer) -> std::expected<BlobPartReply, RelayFault> {
      auto body = judge_upload_answer(client, op, answer, *context.pacing.clock);
      if (!body) return std::unexpected(std::move(body.error()));
      auto reply = decode_blob_part_reply(as_bytes(*body));
      if (!reply) return std::unexpected(RelayFault::terminal(wire::unreadable_reply()));
      return std::move(*reply);
    };
    auto reply = run_vault_operation<BlobPartReply>(context, op, build, judge);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Must come before the seal check, because a Replaced reply leaves seal, offset and length at
    // their defaults and would fail it. This is a successful outcome, even after some parts have
    // arrived; those bytes are dropped.
    if (reply->kind == BlobPartReply::Kind::Replaced) return BlobReplaced{std::move(reply->replaced_by)};
    context.round.follow_up = true;
    // The part has to belong to the same blob, start exactly where the held bytes end and agree on
    // the whole length. Otherwise bytes of two blobs could be joined, or a gap or overlap left
    // between parts.
    if (reply->seal != ref.blob || reply->offset != assembled.size() || reply->total_len != ref.total_length) {
      return std::unexpected(
          AppError::sync("relay served page " + page_id_debug(page) + " a part outside the cover it promised"));
    }
    // An empty part would leave the size unchanged, and the loop would ask for the same offset
    // without end.
    if (reply->bytes.empty()) {
      return std::unexpected(AppError::sync("the relay sent an empty part for note " + page_id_debug(page) +
                                            ", so it can't be completed"));
    }
    try {
      // The insert can still allocate when the blob is larger than the room reserved above, so
      // running out of memory is turned into an error here as well.
      assembled.insert(assembled.end(), reply->bytes.begin(), reply->bytes.end());
    } catch (const std::bad_alloc&) {
      return std::unexpected(no_memory());
    }
  }
  // The loop also ends when the last part runs past the length: a final part of 1,000,001 bytes in
  // the example above makes 5,000,001 and is refused here.
  if (assembled.size() != ref.total_length) {
    return std::unexpected(AppError::sync("page " + page_id_debug(page) + " assembled " +
                                          std::to_string(assembled.size()) + " bytes against a " +
                                          std::to_string(ref.total_length) + " -byte cover"));
  }
  // Part replies carry no nonce or cut, so both are taken from the reference the blob was asked
  // under.
  return FetchedPageBlob{std::move(assembled), ref.blob, ref.nonce, ref.cut};
}

std::expected<void, AppError> relay_purge_page(RelayClient& client, const VaultId& vault,
                                               const std::optional<RootId>& root,
                                               std::span<const std::uint8_t, 32> write_capability, const PageId& page,
                                               RelayPacing pacing) {
  // The purge counts against no round; it runs under a meter of its own.
  RoundClock unmetered(*pacing.clock);
  // The meter above reads the clock through `pacing`, so it has to be built before `pacing` is
  // moved from. From here on the clock is reached through the context.
  RelayVaultContext context(client, unmetered, write_capability, root, std::move(pacing));
  // Built once outside the builder, which passes its address with the request; the two reads above
  // pass null in its place.
  const CapabilityHeaderText write(context.write_capability);
  const RelayOperation& op = relay_ops::purge_page;
  const std::string path = vault_path(vault, "/pages/" + encode_hex(page));
  RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest http = c.del(relay_url(c.base_url, path), op.fresh_connection);
    add_vault_headers(http, context, *bearer, &write);
    return http;
  };
  RelayJudge<bool> judge = [&](RelayClient& c, const RelayHttpAnswer& answer) -> std::expected<bool, RelayFault> {
    // Success is settled on the status alone, before the general judging, so the body of a 2xx
    // answer plays no part.
    if (answer.status >= 200 && answer.status <= 299) return true;
    auto body = judge_relay_answer(c, op, answer, *context.pacing.clock, true);
    if (!body) return std::unexpected(std::move(body.error()));
    return true;
  };
  auto purged = run_vault_operation<bool>(context, op, build, judge);
  if (!purged) return std::unexpected(std::move(purged.error()));
  return {};
}

}  // namespace tovel::sync
