/*
 * Turns page-history records and sealed history blobs into bytes and back, and derives the page id
 * that history travels under. Encoding writes a version byte and then the fields in a fixed order;
 * decoding checks that byte and reads the same fields in the same order. Nothing in the bytes
 * names a field, so a write and its matching read must change together. A choice between
 * alternatives is stored as the variant's index, which ties the format to the order of
 * alternatives declared in the header.
 */
#include "components/sync_protocol/history.hpp"

#include <algorithm>

#include "components/sync_protocol/sha256.hpp"

namespace tovel::sync_protocol {
namespace {

// The index goes first: Inline is 0, Blob 1, None 2. None has no fields, so its index is its whole
// encoding. Reordering the std::variant would change these bytes without any compile error here.
void write_content(Writer& w, const HistoryContent& content) {
  w.variant(static_cast<std::uint32_t>(content.value.index()));
  if (const auto* in = std::get_if<HistoryContent::Inline>(&content.value)) {
    w.bytes(in->bytes);
    w.flag(in->utf8);
  } else if (const auto* blob = std::get_if<HistoryContent::Blob>(&content.value)) {
    // A blob's content is not in the record, only what is needed to describe and check it: length,
    // hash, utf8 flag and seal nonce.
    w.varint(blob->length);
    w.fixed(blob->sha256);
    w.flag(blob->utf8);
    w.fixed(blob->nonce);
  }
}

HistoryContent read_content(Reader& r) {
  HistoryContent content;
  switch (r.variant(3)) {
    case 0: {
      HistoryContent::Inline in;
      in.bytes = r.bytes();
      in.utf8 = r.flag();
      content.value = std::move(in);
      break;
    }
    case 1: {
      HistoryContent::Blob blob;
      blob.length = r.varint();
      blob.sha256 = r.fixed<32>();
      blob.utf8 = r.flag();
      blob.nonce = r.fixed<24>();
      content.value = blob;
      break;
    }
    // None is index 2 and shares the default branch, so this function never reports an error
    // itself; the caller's at_end test decides whether the input stands.
    default:
      content.value = HistoryContent::None{};
      break;
  }
  return content;
}

// Only Restore carries fields, naming the page, actor and sequence number restored from; Observed
// (0) and Recovery (2) are the index alone.
void write_provenance(Writer& w, const HistoryProvenance& p) {
  w.variant(static_cast<std::uint32_t>(p.value.index()));
  if (const auto* restore = std::get_if<HistoryProvenance::Restore>(&p.value)) {
    w.fixed(restore->source_page);
    w.varint(restore->source_actor);
    w.varint(restore->source_seq);
  }
}

HistoryProvenance read_provenance(Reader& r) {
  HistoryProvenance p;
  switch (r.variant(3)) {
    case 1: {
      HistoryProvenance::Restore restore;
      restore.source_page = r.fixed<16>();
      restore.source_actor = r.varint();
      restore.source_seq = r.varint();
      p.value = restore;
      break;
    }
    case 2: p.value = HistoryProvenance::Recovery{}; break;
    default: p.value = HistoryProvenance::Observed{}; break;
  }
  return p;
}

}  // namespace

Bytes encode_history_record(const HistoryRecord& record) {
  Writer w;
  w.u8(kHistoryRecordVersion);
  w.varint(record.minted_at_ms);
  w.variant(static_cast<std::uint32_t>(record.body.index()));
  if (const auto* rev = std::get_if<HistoryRevision>(&record.body)) {
    w.fixed(rev->page);
    w.text(rev->path);
    w.variant(rev->revision_kind);
    w.varint(rev->actors.size());
    for (ActorId a : rev->actors) w.varint(a);
    write_provenance(w, rev->provenance);
    write_content(w, rev->content);
  } else if (const auto* bind = std::get_if<HistoryBind>(&record.body)) {
    w.fixed(bind->page);
    w.fixed(bind->generation);
    w.fixed(bind->sync_page);
  } else if (const auto* cp = std::get_if<HistoryCheckpoint>(&record.body)) {
    w.fixed(cp->checkpoint);
    w.fixed(cp->page);
    w.varint(cp->at_ms);
    write_content(w, cp->content);
    // The tag keeps a missing label apart from an empty one: without a label nothing follows the
    // tag, while an empty label still writes its text.
    w.tag(cp->label.has_value());
    if (cp->label) w.text(*cp->label);
  } else if (const auto* forget = std::get_if<HistoryForget>(&record.body)) {
    w.fixed(forget->page);
  }
  return std::move(w).take();
}

std::expected<HistoryRecord, BlobError> decode_history_record(ByteView bytes) {
  if (auto bad = check_version(bytes, kHistoryRecordVersion)) return std::unexpected(BlobError::unsupported(bad->found));
  Reader r(bytes.subspan(1));
  HistoryRecord record;
  record.minted_at_ms = r.varint();
  switch (r.variant(4)) {
    case 0: {
      HistoryRevision rev;
      rev.page = r.fixed<16>();
      rev.path = r.text();
      rev.revision_kind = r.variant(kRevisionKindCount);
      const std::size_t n = r.count(1);
      rev.actors.reserve(Reader::reserve_for(n, sizeof(ActorId)));
      // The count comes from the input, so the loop also watches r.ok(): a count larger than the
      // bytes behind it ends at the failed read instead of running on to n.
      for (std::size_t i = 0; i < n && r.ok(); ++i) rev.actors.push_back(r.varint());
      rev.provenance = read_provenance(r);
      rev.content = read_content(r);
      record.body = std::move(rev);
      break;
    }
    case 1: {
      HistoryBind bind;
      bind.page = r.fixed<16>();
      bind.generation = r.fixed<16>();
      bind.sync_page = r.fixed<16>();
      record.body = bind;
      break;
    }
    case 2: {
      HistoryCheckpoint cp;
      cp.checkpoint = r.fixed<16>();
      cp.page = r.fixed<16>();
      cp.at_ms = r.varint();
      cp.content = read_content(r);
      if (r.tag()) cp.label = r.text();
      record.body = std::move(cp);
      break;
    }
    default: {
      HistoryForget forget;
      forget.page = r.fixed<16>();
      record.body = forget;
      break;
    }
  }
  // The reads above are not tested one by one; this is the single point where the record is
  // accepted or refused, so it must stay after the last read.
  if (!r.at_end()) return std::unexpected(BlobError::undecodable());
  return record;
}

Bytes encode_sealed_history(const SealedHistory& sealed) {
  Writer w;
  w.u8(kSealedHistoryVersion);
  // The nonce stays outside the sealed bytes because opening them needs it first.
  w.fixed(sealed.nonce);
  w.bytes(sealed.sealed);
  return std::move(w).take();
}

std::expected<SealedHistory, BlobError> decode_sealed_history(ByteView bytes) {
  if (auto bad = check_version(bytes, kSealedHistoryVersion)) return std::unexpected(BlobError::unsupported(bad->found));
  Reader r(bytes.subspan(1));
  SealedHistory out;
  out.nonce = r.fixed<24>();
  out.sealed = r.bytes();
  if (!r.at_end()) return std::unexpected(BlobError::undecodable());
  return out;
}

// Hashes label, generation and page in that order and keeps the first 16 of the 32 digest bytes.
// The result is the same on every device, and the same page gets a different id in another
// generation.
PageId derive_history_page_id(const Id16& generation, const PageId& page) {
  const Hash digest = Sha256().update(kHistoryPageLabel).update(generation).update(page).finish();
  PageId out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

}  // namespace tovel::sync_protocol
