/*
 * Turns the relay's two binary replies into typed values with one forward pass of a reader: the
 * version byte, then the fields in wire order, where a tag settles which fields follow. Single
 * reads aren't checked; the end-of-body test of each decoder decides whether its value is handed
 * out.
 */
#include "features/sync/client/blobs/blob_decoding.hpp"

namespace tovel::sync {
namespace {

constexpr std::uint8_t kBlobReplyVersion = 1;

std::optional<BlobRef> optional_ref(sync_protocol::Reader& r) {
  if (!r.tag()) return std::nullopt;
  return sync_protocol::read_blob_reference(r);
}

}  // namespace

std::optional<std::vector<BlobReadResult>> decode_blob_read_reply(sync_protocol::ByteView body) {
  sync_protocol::Reader r(body);
  // The byte is read before the reader's state is asked, so an empty body is refused here too.
  if (r.u8() != kBlobReplyVersion || !r.ok()) return std::nullopt;
  // The least a result takes: page, kind and tag.
  const std::size_t count = r.count(18);
  std::vector<BlobReadResult> out;
  out.reserve(sync_protocol::Reader::reserve_for(count, sizeof(BlobReadResult)));
  for (std::size_t i = 0; i < count && r.ok(); ++i) {
    BlobReadResult result;
    result.page = r.fixed<16>();
    result.kind = static_cast<BlobKind>(r.variant(2));
    auto& o = result.outcome;
    // The cast relies on the enum's numbers being the wire tags: tag 2 selects Ranged, which must
    // carry a reference.
    o.kind = static_cast<BlobReadOutcome::Kind>(r.variant(4));
    switch (o.kind) {
      case BlobReadOutcome::Kind::Inline:
        o.seal = r.fixed<16>();
        o.nonce = r.fixed<24>();
        o.cut = sync_protocol::read_optional_version_vector(r);
        o.bytes = r.bytes();
        break;
      case BlobReadOutcome::Kind::Replaced: o.ref = optional_ref(r); break;
      case BlobReadOutcome::Kind::Ranged: o.ref = sync_protocol::read_blob_reference(r); break;
      case BlobReadOutcome::Kind::CutShort: break;
    }
    out.push_back(std::move(result));
  }
  // A failed read ends the loop with a half-filled result already in the list, so the list mustn't
  // be returned before this test.
  if (!r.at_end()) return std::nullopt;
  return out;
}

std::optional<BlobPartReply> decode_blob_part_reply(sync_protocol::ByteView body) {
  sync_protocol::Reader r(body);
  if (r.u8() != kBlobReplyVersion || !r.ok()) return std::nullopt;
  BlobPartReply reply;
  reply.kind = static_cast<BlobPartReply::Kind>(r.variant(2));
  if (reply.kind == BlobPartReply::Kind::Part) {
    reply.seal = r.fixed<16>();
    reply.offset = r.varint();
    reply.total_len = r.varint();
    reply.bytes = r.bytes();
  } else {
    reply.replaced_by = optional_ref(r);
  }
  if (!r.at_end()) return std::nullopt;
  return reply;
}

}  // namespace tovel::sync
