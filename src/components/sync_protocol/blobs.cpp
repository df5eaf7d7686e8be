/*
 * Converts blob containers, blob references and root chains to and from bytes, and blob kinds to
 * and from text. Each decoder runs a Reader over the whole input without stopping to test single
 * fields, then accepts the result only if the reader is still good and stands exactly at the end.
 * Only the container starts with a version byte.
 */
#include "components/sync_protocol/blobs.hpp"

namespace tovel::sync_protocol {

std::string_view blob_kind_text(BlobKind kind) { return kind == BlobKind::Snapshot ? "snapshot" : "compaction"; }

std::optional<BlobKind> parse_blob_kind(std::string_view text) {
  if (text == "snapshot") return BlobKind::Snapshot;
  if (text == "compaction") return BlobKind::Compaction;
  return std::nullopt;
}

std::string_view blob_kind_label(BlobKind kind) { return kind == BlobKind::Snapshot ? "Snapshot" : "Compaction"; }


Bytes encode_blob_container(const BlobContainer& container) {
  Writer w;
  w.u8(kBlobContainerVersion);
  w.varint(container.blobs.size());
  for (const ContainedBlob& b : container.blobs) {
    w.fixed(b.page);
    w.u8(static_cast<std::uint8_t>(b.kind));
    w.fixed(b.nonce);
    write_optional_version_vector(w, b.cut);
    w.bytes(b.sealed);
  }
  return std::move(w).take();
}

std::expected<BlobContainer, BlobError> decode_blob_container(ByteView bytes) {
  if (auto bad = check_version(bytes, kBlobContainerVersion)) return std::unexpected(BlobError::unsupported(bad->found));
  Reader r(bytes.subspan(1));
  BlobContainer out;
  // A blob takes at least 16 + 1 + 24 + 1 + 1 bytes.
  const std::size_t n = r.count(43);
  // The count is outside input, so the reservation is capped; a longer list still decodes and
  // grows as it is filled.
  out.blobs.reserve(Reader::reserve_for(n, sizeof(ContainedBlob)));
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    ContainedBlob b;
    b.page = r.fixed<16>();
    const std::uint8_t kind = r.u8();
    // The first blob accepted sets the kind for the rest. After fail() the remaining reads return
    // neutral values, and the mask on the next line keeps the cast within the two enumerators.
    if (kind > 1 || (!out.blobs.empty() && static_cast<std::uint8_t>(out.blobs.front().kind) != kind)) r.fail();
    b.kind = static_cast<BlobKind>(kind & 1);
    b.nonce = r.fixed<24>();
    b.cut = read_optional_version_vector(r);
    b.sealed = r.bytes();
    // Keeps a partly read blob out of the list.
    if (r.ok()) out.blobs.push_back(std::move(b));
  }
  if (!r.at_end()) return std::unexpected(BlobError::undecodable());
  return out;
}

void write_blob_reference(Writer& w, const BlobReference& ref) {
  w.variant(static_cast<std::uint32_t>(ref.kind));
  w.fixed(ref.blob);
  w.varint(ref.total_length);
  write_optional_version_vector(w, ref.cut);
  w.fixed(ref.nonce);
}

// Reports failure only through the reader, so the caller must check r before using the result.
// This lets a reference be embedded in a larger format.
BlobReference read_blob_reference(Reader& r) {
  BlobReference ref;
  ref.kind = static_cast<BlobKind>(r.variant(2));
  ref.blob = r.fixed<16>();
  ref.total_length = r.varint();
  ref.cut = read_optional_version_vector(r);
  ref.nonce = r.fixed<24>();
  return ref;
}

Bytes encode_blob_reference(const BlobReference& ref) {
  Writer w;
  write_blob_reference(w, ref);
  return std::move(w).take();
}

std::expected<BlobReference, BlobError> decode_blob_reference(ByteView bytes) {
  Reader r(bytes);
  BlobReference ref = read_blob_reference(r);
  if (!r.at_end()) return std::unexpected(BlobError::undecodable());
  return ref;
}

Bytes encode_lineage_chain(const std::vector<RootId>& chain) {
  Writer w;
  w.varint(chain.size());
  for (const RootId& root : chain) w.fixed(root);
  return std::move(w).take();
}

std::expected<std::vector<RootId>, BlobError> decode_lineage_chain(ByteView bytes) {
  Reader r(bytes);
  // Each root takes 16 bytes, so with 40 bytes left a count above 2 is refused before anything is
  // allocated.
  const std::size_t n = r.count(16);
  std::vector<RootId> chain;
  chain.reserve(Reader::reserve_for(n, sizeof(RootId)));
  for (std::size_t i = 0; i < n && r.ok(); ++i) chain.push_back(r.fixed<16>());
  if (!r.at_end()) return std::unexpected(BlobError::undecodable());
  return chain;
}

}  // namespace tovel::sync_protocol
