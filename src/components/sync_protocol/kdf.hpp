#pragma once
// Labelled key derivation: every sync key that is not drawn at random derives from
// another 32-byte key by HKDF-SHA256's expand step (no extract, no salt), with the
// role's label, and for some roles extra bytes, as the info.

#include <span>
#include <string_view>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/secret.hpp"

namespace tovel::sync_protocol {

// RFC 5869's expand step with SHA-256: fills `out` (at most 255 * 32 bytes) from the
// pseudorandom key and the info. False when OpenSSL refuses the inputs.
bool hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);

// One labelled derivation: expand(key, label || extra) to 32 bytes. A refusal is a
// broken invariant (a 32-byte key is always a valid PRK) and stops with `fault`.
Key32 derive_labelled(KeyView key, std::string_view label, ByteView extra, const char* fault);

// From a vault's root key.
Key32 derive_generation_key(KeyView root_key, const VaultId& generation);
Key32 derive_history_key(KeyView root_key);
Key32 derive_lineage_key(KeyView root_key);
Key32 derive_handover_key(KeyView root_key);
// From a generation key: authorises writes to that vault generation at the relay.
Key32 derive_write_capability(KeyView generation_key);
// From a recovery-kit seed.
Key32 derive_recovery_kit_key(KeyView kit_seed);
// From the account wrapping key and the canonical relay origin.
Key32 derive_account_write(KeyView wrapping_key, ByteView context);

}  // namespace tovel::sync_protocol
