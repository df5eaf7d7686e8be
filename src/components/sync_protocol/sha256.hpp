/*
 * Offers SHA-256 either incrementally, through a context that chained update calls feed, or in one
 * call for input already in memory.
 */
#pragma once
// SHA-256 over OpenSSL's EVP interface.

#include <memory>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/ids.hpp"

namespace tovel::sync_protocol {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(ByteView bytes);
  Sha256& update(std::string_view text);
  // Finalises the context, so call it once and do not update afterwards.
  Hash finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Hash sha256(ByteView bytes);

}  // namespace tovel::sync_protocol
