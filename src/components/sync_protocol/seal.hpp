#pragma once
// Sealing with XChaCha20-Poly1305 (IETF construction, 24-byte nonce, 16-byte tag
// appended) under role-bound associated data, the per-role seal and open functions,
// wrapped keys, and the two structured sealed items read here: the lineage marker
// and the vault label.
//
// Nonces come from the caller, drawn fresh for every seal (fresh_nonce); nothing here
// counts or remembers them. An open that fails is an empty optional and says nothing
// about why: a wrong key, changed bytes, another role and other coordinates look alike.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/secret.hpp"
#include "components/sync_protocol/version_vector.hpp"

namespace tovel::sync_protocol {

inline constexpr std::size_t kSealTagSize = 16;

// The primitive. Sealed bytes are the ciphertext followed by the tag: always the
// plaintext's length plus 16.
Bytes seal(KeyView key, const Nonce& nonce, ByteView aad, ByteView plaintext);
std::optional<Bytes> open_sealed(KeyView key, const Nonce& nonce, ByteView aad, ByteView sealed);
// Opens a sealed 32-byte key; any other plaintext length refuses. The opened bytes
// never stay behind in a buffer.
std::optional<Key32> open_key32(KeyView key, const Nonce& nonce, ByteView aad, ByteView sealed);

// Frames (op, snapshot, register) under the vault's generation key.
Bytes seal_frame_payload(KeyView key, const Nonce& nonce, FrameAadKind kind, const VaultId& vault,
                         const PageId& page, ActorId actor, std::uint64_t seq, ByteView plaintext);
std::optional<Bytes> open_frame_payload(KeyView key, const Nonce& nonce, FrameAadKind kind,
                                        const VaultId& vault, const PageId& page, ActorId actor,
                                        std::uint64_t seq, ByteView sealed);

Bytes seal_compaction(KeyView key, const Nonce& nonce, const VaultId& vault, const PageId& page,
                      const VersionVector& cut, ByteView plaintext);
std::optional<Bytes> open_compaction(KeyView key, const Nonce& nonce, const VaultId& vault,
                                     const PageId& page, const VersionVector& cut, ByteView sealed);

Bytes seal_asset(KeyView key, const Nonce& nonce, AssetAadKind kind, const VaultId& vault,
                 const AssetId& asset, std::uint64_t counter, ActorId actor, ByteView plaintext);
std::optional<Bytes> open_asset(KeyView key, const Nonce& nonce, AssetAadKind kind, const VaultId& vault,
                                const AssetId& asset, std::uint64_t counter, ActorId actor, ByteView sealed);

Bytes seal_attestation(KeyView key, const Nonce& nonce, ActorId actor, ByteView plaintext);
Bytes seal_history_blob(KeyView key, const Nonce& nonce, const HistoryPlaneId& plane, const BlobId& blob,
                        ByteView plaintext);

// A sealed 32-byte key (or the sealed vault label, which has the same shape).
inline constexpr std::uint8_t kWrappedRootKind = 1;  // root key, also the vault label
inline constexpr std::uint8_t kWrappedDataKind = 2;  // a vault's generation key
struct WrappedKey {
  Bytes ciphertext;  // 48 bytes for a key: 32 plus the tag
  Nonce nonce{};
  std::uint8_t kind = 0;
  friend bool operator==(const WrappedKey&, const WrappedKey&) = default;
};

WrappedKey wrap_dek(KeyView wrapping_key, const Nonce& nonce, const VaultId& vault, KeyView data_key);
WrappedKey wrap_root(KeyView wrapping_key, const Nonce& nonce, const RootId& root, KeyView root_key);
// Each checks the record's kind before trying to open it.
std::optional<Key32> unwrap_dek(KeyView wrapping_key, const VaultId& vault, const WrappedKey& wrapped);
std::optional<Key32> unwrap_root(KeyView wrapping_key, const RootId& root, const WrappedKey& wrapped);
std::optional<Key32> unwrap_recovery_root(KeyView kit_key, const RootId& root, const WrappedKey& wrapped);

WrappedKey seal_vault_label(KeyView key, const Nonce& nonce, const VaultId& vault, std::string_view label);
// The label's text; refuses a record of another kind and a plaintext that is not UTF-8.
std::optional<std::string> open_vault_label(KeyView key, const VaultId& vault, const WrappedKey& wrapped);

// A sealed item that travels alone: one leading byte (a wrapped key's kind; 1 for
// every other such item), the nonce as 24 raw bytes, the sealed bytes as a byte string.
inline constexpr std::uint8_t kSealedItemLead = 1;
struct SealedItem {
  std::uint8_t lead = kSealedItemLead;
  Nonce nonce{};
  Bytes sealed;
  friend bool operator==(const SealedItem&, const SealedItem&) = default;
};
Bytes encode_sealed_item(const SealedItem& item);
// Refuses another leading byte, a short container and bytes left after it.
std::optional<SealedItem> decode_sealed_item(ByteView bytes, std::uint8_t expected_lead);
Bytes encode_wrapped_key(const WrappedKey& wrapped);
std::optional<WrappedKey> decode_wrapped_key(ByteView bytes, std::uint8_t expected_kind);

// The lineage of a root or vault: the ids from oldest to newest, the last being the head.
inline constexpr std::size_t kLineageChainLimit = 64;
struct LineageMarker {
  LineageSubject subject;
  Id16 head{};
  std::vector<Id16> chain;
  friend bool operator==(const LineageMarker&, const LineageMarker&) = default;
};
Bytes encode_lineage_marker(const LineageMarker& marker);
// The marker sealed under the lineage key, in its standalone item form.
Bytes seal_lineage_marker(KeyView lineage_key, const Nonce& nonce, const LineageMarker& marker);
// Opens and checks a marker: the subject must be the expected one, the chain must
// hold 1 to 64 distinct ids and end with the head.
std::optional<LineageMarker> open_lineage_marker(KeyView lineage_key, const LineageSubject& expected,
                                                 ByteView marker_bytes);

}  // namespace tovel::sync_protocol
