/*
 * Derives 32-byte keys from other 32-byte keys with OpenSSL's HKDF in expand-only mode. The named
 * functions each pick a label and go through derive_labelled, which builds the info and calls
 * hkdf_sha256_expand. The output depends only on the inputs, so devices holding the same key
 * compute the same results and need not exchange them.
 */
#include "components/sync_protocol/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

#include "components/sync_protocol/labels.hpp"

namespace tovel::sync_protocol {
namespace {

// One deleter with two overloads serves both OpenSSL handle types.
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

}  // namespace

bool hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // The params array stores pointers to mode, digest, key and info, so these must stay alive until
  // EVP_KDF_derive returns.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  // OpenSSL's parameter array takes non-const pointers; it only reads through them.
  auto* key = const_cast<std::uint8_t*>(prk.data());
  auto* info_bytes = const_cast<std::uint8_t*>(info.data());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_bytes, info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // A failed derivation may have written part of the output, so it is cleared before false is
    // returned.
    wipe(out);
    return false;
  }
  return true;
}

Key32 derive_labelled(KeyView key, std::string_view label, ByteView extra, const char* fault) {
  Bytes info;
  info.reserve(label.size() + extra.size());
  // Label and extra are joined with no separator or length, so no label used here may be the
  // beginning of another.
  info.insert(info.end(), label.begin(), label.end());
  info.insert(info.end(), extra.begin(), extra.end());
  Key32 out;
  if (!hkdf_sha256_expand(key, info, out.writable())) contract_fault(fault);
  return out;
}

namespace {
constexpr const char* kRootPrk = "a 32-byte root key is a valid SHA-256 PRK";
}

// The info is the 23-byte label plus the 16-byte generation, 39 bytes in all, so each generation
// under one root gets its own key.
Key32 derive_generation_key(KeyView root_key, const VaultId& generation) {
  return derive_labelled(root_key, labels::kKdfGeneration, generation, kRootPrk);
}

// No generation goes in, so this key stays the same across all generations under one root.
Key32 derive_history_key(KeyView root_key) {
  return derive_labelled(root_key, labels::kKdfHistory, {}, kRootPrk);
}

Key32 derive_lineage_key(KeyView root_key) {
  return derive_labelled(root_key, labels::kKdfLineage, {}, kRootPrk);
}

Key32 derive_handover_key(KeyView root_key) {
  return derive_labelled(root_key, labels::kKdfHandover, {}, kRootPrk);
}

// Second step of a chain from root key to generation key to capability: the generation key's
// holder can compute the capability, but HKDF does not let the capability lead back to the key.
Key32 derive_write_capability(KeyView generation_key) {
  return derive_labelled(generation_key, labels::kKdfWriteCapability, {},
                         "a 32-byte generation key is a valid SHA-256 PRK");
}

Key32 derive_recovery_kit_key(KeyView kit_seed) {
  return derive_labelled(kit_seed, labels::kKdfRecoveryKit, {}, "a 32-byte kit seed is a valid SHA-256 PRK");
}

// The context is part of the info, so callers must pass identical bytes to get the same key again.
Key32 derive_account_write(KeyView wrapping_key, ByteView context) {
  return derive_labelled(wrapping_key, labels::kKdfAccountWrite, context,
                         "a 32-byte wrapping key is a valid SHA-256 PRK");
}

}  // namespace tovel::sync_protocol
