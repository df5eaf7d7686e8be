#pragma once
// The account's keys from its e-mail address and master password: Argon2id (version
// 0x13) with a 32-byte salt digested from the normalised address, then three labelled
// derivations of the Argon2 tag. The cost of each KDF version is fixed by its row in
// the table; callers record the version a credential was made with.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/secret.hpp"

namespace tovel::sync_protocol {

inline constexpr std::uint8_t kCurrentKdfVersion = 1;

struct KdfParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// A failure of the password KDF; the callers report message() as a sync error.
struct KdfError {
  enum class Kind : std::uint8_t { UnknownVersion, InvalidParameters };
  Kind kind = Kind::InvalidParameters;
  std::uint8_t version = 0;  // UnknownVersion only
  std::string message() const;
  friend bool operator==(const KdfError&, const KdfError&) = default;
};

std::expected<KdfParams, KdfError> kdf_params(std::uint8_t version);

// Argon2id as RFC 9106 defines it, for the KDF and its known-answer checks. The
// working memory is wiped before it is freed.
struct Argon2Input {
  ByteView password;
  ByteView salt;
  ByteView secret;
  ByteView associated;
  KdfParams params;
};
std::expected<Key32, KdfError> argon2id_32(const Argon2Input& input);

struct AccountKeys {
  Key32 auth_hash;     // checked by the relay at sign-in; bound to the relay origin
  Key32 wrapping_key;  // wraps root keys, data keys and the recovery-kit seed
  Key32 attest_key;    // seals this device's attestations
};

// `context` is the canonical relay origin, or empty for a caller that needs only the
// wrapping key. An unknown version fails before any Argon2 work.
std::expected<AccountKeys, KdfError> derive_account_keys(std::string_view email, std::string_view password,
                                                         std::uint8_t version, ByteView context);

// Leading and trailing Unicode white space removed, the rest in NFC; the case is kept.
std::string normalize_account_email(std::string_view email);

}  // namespace tovel::sync_protocol
