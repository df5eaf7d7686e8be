#include "components/sync_protocol/sha256.hpp"

// The direct routines are marked deprecated in OpenSSL 3 in favour of the generic interface; they
// remain part of its API and are what a short one-shot digest needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tovel::sync_protocol {

// A hashing context that cannot be set up means the process is out of memory or
// OpenSSL is broken; neither is a condition a caller could handle.
namespace {

// Fetched once: naming the digest on every init makes OpenSSL look it up again under a lock, which
// costs more than hashing a short input.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (md == nullptr) contract_fault("sha-256 digest could not be fetched");
  return md;
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, sha256_md(), nullptr) != 1) {
    contract_fault("sha-256 context could not be set up");
  }
}

Sha256::~Sha256() {
  if (ctx_ && ctx_->md) EVP_MD_CTX_free(ctx_->md);
}

Sha256& Sha256::update(ByteView bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) {
    contract_fault("sha-256 update failed");
  }
  return *this;
}

Sha256& Sha256::update(std::string_view text) {
  return update(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Hash Sha256::finish() {
  Hash out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out.data(), &len) != 1 || len != out.size()) {
    contract_fault("sha-256 finish failed");
  }
  return out;
}

Hash sha256(ByteView bytes) {
  // The digest of one short input (a frame, an id) goes through the direct SHA-256 routines: the
  // generic digest interface spends more on setting up and finishing a context than on hashing
  // a 150-byte frame, and a restore hashes tens of thousands of them. Same digest, same CPU paths.
  SHA256_CTX ctx;
  Hash out{};
  if (SHA256_Init(&ctx) != 1 || (!bytes.empty() && SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1) ||
      SHA256_Final(out.data(), &ctx) != 1) {
    contract_fault("sha-256 digest failed");
  }
  // The input may be secret; its chaining state does not stay behind on the stack.
  OPENSSL_cleanse(&ctx, sizeof(ctx));
  return out;
}

}  // namespace tovel::sync_protocol
