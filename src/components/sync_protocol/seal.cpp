/*
 * Seals and opens byte strings with libsodium, and gives each kind of record its own associated
 * data. The per-role functions build that data from the caller's coordinates and pass it to seal,
 * open_sealed or open_key32; both open functions work through open_in_place on a private copy. The
 * coordinates are not stored in the output, so the opener has to supply the same ones again.
 * Wrapped keys and lineage markers also have a byte form, in which the nonce travels beside the
 * sealed bytes.
 */
#include "components/sync_protocol/seal.hpp"

#include <sodium.h>

#include <algorithm>

namespace tovel::sync_protocol {
namespace {

// libsodium receives bare pointers below and cannot check lengths, so a key, nonce or tag size
// that differs from its own has to stop the build here.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == std::tuple_size_v<Nonce>);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSealTagSize);

// sodium_init returns 0 on first success, 1 if the library was already initialised and -1 on
// failure, so either non-negative result counts as ready.
void ensure_sodium() {
  // sodium_init is thread-safe and idempotent; it only picks the fastest code paths.
  static const bool ready = sodium_init() >= 0;
  if (!ready) contract_fault("libsodium could not be initialised");
}

// Opens into `buffer` (a copy of the sealed bytes, decrypted in place). Returns the
// plaintext length, or nothing with the buffer wiped.
std::optional<std::size_t> open_in_place(KeyView key, const Nonce& nonce, ByteView aad,
                                         std::span<std::uint8_t> buffer) {
  // Exactly 16 bytes is a valid length: it is a sealed empty plaintext, a tag with nothing before
  // it.
  if (buffer.size() < kSealTagSize) return std::nullopt;
  ensure_sodium();
  unsigned long long plain_len = 0;
  // Verifies the tag (constant time) before anything is decrypted.
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      buffer.data(), &plain_len, nullptr, buffer.data(), buffer.size(), aad.empty() ? nullptr : aad.data(),
      aad.size(), nonce.data(), key.data());
  if (rc != 0) {
    wipe(buffer);
    return std::nullopt;
  }
  // The buffer keeps its full size, so its last 16 bytes are not plaintext; callers must use only
  // the returned length.
  return static_cast<std::size_t>(plain_len);
}

}  // namespace

// The plaintext is copied into the output and encrypted there in place, which libsodium permits. A
// 5-byte plaintext gives 21 bytes, the last 16 being the tag.
Bytes seal(KeyView key, const Nonce& nonce, ByteView aad, ByteView plaintext) {
  ensure_sodium();
  Bytes out(plaintext.size() + kSealTagSize);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  unsigned long long sealed_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data(), &sealed_len, out.data(), plaintext.size(), aad.empty() ? nullptr : aad.data(), aad.size(),
      nullptr, nonce.data(), key.data());
  if (rc != 0 || sealed_len != out.size()) {
    contract_fault("XChaCha20-Poly1305 sealing of an in-memory payload cannot fail");
  }
  return out;
}

// Decryption overwrites its buffer, so it runs on a copy and the caller's sealed bytes stay as
// they were. The final resize cuts off the tag area.
std::optional<Bytes> open_sealed(KeyView key, const Nonce& nonce, ByteView aad, ByteView sealed) {
  if (sealed.size() < kSealTagSize) return std::nullopt;
  Bytes buffer(sealed.begin(), sealed.end());
  const auto len = open_in_place(key, nonce, aad, buffer);
  if (!len) return std::nullopt;
  buffer.resize(*len);
  return buffer;
}

// Unlike open_sealed, this never returns the working buffer: the key is copied into a Key32, which
// wipes itself, and the buffer is cleared before returning.
std::optional<Key32> open_key32(KeyView key, const Nonce& nonce, ByteView aad, ByteView sealed) {
  if (sealed.size() < kSealTagSize) return std::nullopt;
  Bytes buffer(sealed.begin(), sealed.end());
  const auto len = open_in_place(key, nonce, aad, buffer);
  std::optional<Key32> result;
  // Authentic bytes may still have the wrong length. Only a 48-byte sealed input yields the 32
  // bytes that the fixed-size KeyView requires.
  if (len && *len == kKeySize) {
    result.emplace(KeyView(buffer.data(), kKeySize));
  }
  wipe(buffer);  // the whole buffer, tag area included, whatever the outcome
  return result;
}

// The kind, vault, page, actor and seq are authenticated but not written to the result, so
// open_frame_payload must learn them from elsewhere and pass the same values.
Bytes seal_frame_payload(KeyView key, const Nonce& nonce, FrameAadKind kind, const VaultId& vault,
                         const PageId& page, ActorId actor, std::uint64_t seq, ByteView plaintext) {
  return seal(key, nonce, frame_aad(kind, vault, page, actor, seq), plaintext);
}

std::optional<Bytes> open_frame_payload(KeyView key, const Nonce& nonce, FrameAadKind kind,
                                        const VaultId& vault, const PageId& page, ActorId actor,
                                        std::uint64_t seq, ByteView sealed) {
  return open_sealed(key, nonce, frame_aad(kind, vault, page, actor, seq), sealed);
}

// The cut is part of the associated data, so a reader needs the same version vector, not just the
// vault and page, to open the result.
Bytes seal_compaction(KeyView key, const Nonce& nonce, const VaultId& vault, const PageId& page,
                      const VersionVector& cut, ByteView plaintext) {
  return seal(key, nonce, compaction_aad(vault, page, cut), plaintext);
}

std::optional<Bytes> open_compaction(KeyView key, const Nonce& nonce, const VaultId& vault,
                                     const PageId& page, const VersionVector& cut, ByteView sealed) {
  return open_sealed(key, nonce, compaction_aad(vault, page, cut), sealed);
}

// The counter comes before the actor here, while the frame functions take the actor before the
// seq. Both are integers, so swapped arguments would compile and only show up as a failed open.
Bytes seal_asset(KeyView key, const Nonce& nonce, AssetAadKind kind, const VaultId& vault,
                 const AssetId& asset, std::uint64_t counter, ActorId actor, ByteView plaintext) {
  return seal(key, nonce, asset_aad(kind, vault, asset, counter, actor), plaintext);
}

std::optional<Bytes> open_asset(KeyView key, const Nonce& nonce, AssetAadKind kind, const VaultId& vault,
                                const AssetId& asset, std::uint64_t counter, ActorId actor, ByteView sealed) {
  return open_sealed(key, nonce, asset_aad(kind, vault, asset, counter, actor), sealed);
}

Bytes seal_attestation(KeyView key, const Nonce& nonce, ActorId actor, ByteView plaintext) {
  return seal(key, nonce, attest_aad(actor), plaintext);
}

Bytes seal_history_blob(KeyView key, const Nonce& nonce, const HistoryPlaneId& plane, const BlobId& blob,
                        ByteView plaintext) {
  return seal(key, nonce, history_blob_aad(plane, blob), plaintext);
}

// The nonce is kept in the record because unwrap_dek takes no nonce of its own. The vault is not
// kept, so the caller has to name it when unwrapping.
WrappedKey wrap_dek(KeyView wrapping_key, const Nonce& nonce, const VaultId& vault, KeyView data_key) {
  return WrappedKey{seal(wrapping_key, nonce, dek_aad(vault), data_key), nonce, kWrappedDataKind};
}

WrappedKey wrap_root(KeyView wrapping_key, const Nonce& nonce, const RootId& root, KeyView root_key) {
  return WrappedKey{seal(wrapping_key, nonce, root_aad(root), root_key), nonce, kWrappedRootKind};
}

std::optional<Key32> unwrap_dek(KeyView wrapping_key, const VaultId& vault, const WrappedKey& wrapped) {
  if (wrapped.kind != kWrappedDataKind) return std::nullopt;
  return open_key32(wrapping_key, wrapped.nonce, dek_aad(vault), wrapped.ciphertext);
}

std::optional<Key32> unwrap_root(KeyView wrapping_key, const RootId& root, const WrappedKey& wrapped) {
  if (wrapped.kind != kWrappedRootKind) return std::nullopt;
  return open_key32(wrapping_key, wrapped.nonce, root_aad(root), wrapped.ciphertext);
}

// The expected kind is the same as in unwrap_root, so the kind cannot tell the two records apart;
// the associated data is what differs between them.
std::optional<Key32> unwrap_recovery_root(KeyView kit_key, const RootId& root, const WrappedKey& wrapped) {
  if (wrapped.kind != kWrappedRootKind) return std::nullopt;
  return open_key32(kit_key, wrapped.nonce, recovery_root_aad(root), wrapped.ciphertext);
}

// The label shares kind 1 with root keys, and label_aad marks its role. Its ciphertext is the
// label's byte length plus 16, so it is not fixed at 48 bytes as a key's is.
WrappedKey seal_vault_label(KeyView key, const Nonce& nonce, const VaultId& vault, std::string_view label) {
  const ByteView text(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  return WrappedKey{seal(key, nonce, label_aad(vault), text), nonce, kWrappedRootKind};
}

std::optional<std::string> open_vault_label(KeyView key, const VaultId& vault, const WrappedKey& wrapped) {
  if (wrapped.kind != kWrappedRootKind) return std::nullopt;
  auto plain = open_sealed(key, wrapped.nonce, label_aad(vault), wrapped.ciphertext);
  // A valid tag shows that the bytes are unchanged, not that they are well-formed text, so the
  // encoding is checked separately.
  if (!plain || !is_utf8(*plain)) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

// The field order is the wire format: decode_sealed_item reads lead, nonce and sealed bytes in
// this same sequence, so both must change together.
Bytes encode_sealed_item(const SealedItem& item) {
  Writer w;
  w.u8(item.lead);
  w.fixed(item.nonce);
  w.bytes(item.sealed);
  return std::move(w).take();
}

std::optional<SealedItem> decode_sealed_item(ByteView bytes, std::uint8_t expected_lead) {
  // The emptiness test must come first, since bytes[0] does not exist in an empty view.
  if (bytes.empty() || bytes[0] != expected_lead) return std::nullopt;
  Reader r(bytes);
  SealedItem item;
  item.lead = r.u8();
  item.nonce = r.fixed<std::tuple_size_v<Nonce>>();
  item.sealed = r.bytes();
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return item;
}

// The kind takes the place of the leading byte, so decode_wrapped_key can refuse a record of
// another kind before parsing the rest.
Bytes encode_wrapped_key(const WrappedKey& wrapped) {
  return encode_sealed_item(SealedItem{wrapped.kind, wrapped.nonce, wrapped.ciphertext});
}

std::optional<WrappedKey> decode_wrapped_key(ByteView bytes, std::uint8_t expected_kind) {
  auto item = decode_sealed_item(bytes, expected_kind);
  if (!item) return std::nullopt;
  return WrappedKey{std::move(item->sealed), item->nonce, item->lead};
}

// Writes the subject, the head, the chain length and then the ids, the order in which
// open_lineage_marker reads them. The chain rules are not checked here, so the caller must supply
// a marker that meets them or it will not open again.
Bytes encode_lineage_marker(const LineageMarker& marker) {
  Writer w;
  w.variant(static_cast<std::uint32_t>(marker.subject.kind));
  w.fixed(marker.subject.id);
  w.fixed(marker.head);
  w.varint(marker.chain.size());
  for (const auto& id : marker.chain) w.fixed(id);
  return std::move(w).take();
}

Bytes seal_lineage_marker(KeyView lineage_key, const Nonce& nonce, const LineageMarker& marker) {
  const Bytes sealed = seal(lineage_key, nonce, lineage_aad(marker.subject), encode_lineage_marker(marker));
  return encode_sealed_item(SealedItem{kSealedItemLead, nonce, sealed});
}

// The expected subject is used twice: it forms the associated data for opening, and it is compared
// with the subject written inside the plaintext.
std::optional<LineageMarker> open_lineage_marker(KeyView lineage_key, const LineageSubject& expected,
                                                 ByteView marker_bytes) {
  const auto item = decode_sealed_item(marker_bytes, kSealedItemLead);
  if (!item) return std::nullopt;
  const auto plain = open_sealed(lineage_key, item->nonce, lineage_aad(expected), item->sealed);
  if (!plain) return std::nullopt;

  Reader r(*plain);
  LineageMarker marker;
  marker.subject.kind = static_cast<LineageSubjectKind>(r.variant(2));
  marker.subject.id = r.fixed<16>();
  marker.head = r.fixed<16>();
  // Each chain entry takes 16 bytes, the element size that the count and the reservation are
  // given.
  const std::size_t n = r.count(16);
  marker.chain.reserve(Reader::reserve_for(n, 16));
  for (std::size_t i = 0; i < n && r.ok(); ++i) marker.chain.push_back(r.fixed<16>());
  if (!r.ok()) return std::nullopt;

  if (!(marker.subject == expected)) return std::nullopt;
  // The emptiness test also protects the next line, because back() on an empty vector is
  // undefined.
  if (marker.chain.empty() || marker.chain.size() > kLineageChainLimit) return std::nullopt;
  if (marker.chain.back() != marker.head) return std::nullopt;
  // Sorting a copy puts equal ids side by side while the marker keeps its oldest-to-newest order.
  // A chain A, B, A sorts to A, A, B and is refused.
  std::vector<Id16> sorted = marker.chain;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  return marker;
}

}  // namespace tovel::sync_protocol
