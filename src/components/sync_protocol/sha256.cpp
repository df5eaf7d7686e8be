#include "components/sync_protocol/sha256.hpp"

#include <openssl/evp.h>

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
  // One context per thread, set up again for each input: a fresh context per call costs as much as
  // hashing a short frame.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Hash out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1 ||
      (!bytes.empty() && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    contract_fault("sha-256 digest failed");
  }
  return out;
}

}  // namespace tovel::sync_protocol
