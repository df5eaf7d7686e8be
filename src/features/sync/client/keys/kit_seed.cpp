/*
 * Seals, opens and mints the recovery-kit seed. The kit generation goes into the associated data
 * on both sides, so a seed sealed for one generation does not open as another's. Minting draws a
 * seed, wraps it through the same path and hands back just the sealed form.
 */
#include "features/sync/client/keys/kit_seed.hpp"

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/seal.hpp"

namespace tovel::sync {
namespace {

AppError random_failure(const sync_protocol::RandomError& error) {
  return AppError::sync("the system's random source failed: " + error.message());
}

}  // namespace

Result<sync_protocol::Bytes> wrap_kit_seed(sync_protocol::KeyView wrapping_key, std::uint64_t kit_generation,
                                           sync_protocol::KeyView seed, sync_protocol::RandomBytes& random) {
  auto nonce = sync_protocol::fresh_nonce(random);
  if (!nonce) return std::unexpected(random_failure(nonce.error()));
  sync_protocol::SealedItem item;
  // The nonce travels with the sealed bytes because open_kit_seed has no other source for it.
  item.nonce = *nonce;
  item.sealed = sync_protocol::seal(wrapping_key, *nonce, sync_protocol::recovery_seed_aad(kit_generation), seed);
  return sync_protocol::encode_sealed_item(item);
}

std::optional<sync_protocol::Key32> open_kit_seed(sync_protocol::KeyView wrapping_key, std::uint64_t kit_generation,
                                                  sync_protocol::ByteView wrapped) {
  // Malformed bytes and a failed opening both give an empty result, so callers cannot tell a
  // damaged record from a wrong key or generation.
  auto item = sync_protocol::decode_sealed_item(wrapped, sync_protocol::kSealedItemLead);
  if (!item) return std::nullopt;
  return sync_protocol::open_key32(wrapping_key, item->nonce, sync_protocol::recovery_seed_aad(kit_generation),
                                   item->sealed);
}

Result<sync_protocol::Bytes> mint_kit_seed(sync_protocol::KeyView wrapping_key, sync_protocol::RandomBytes& random,
                                           sync_protocol::Key32& seed) {
  // The return value is built before this destructor runs, so wrapping still sees the live seed. A
  // caller who needs the plain seed later must open the result with generation 0.
  struct Wipe {
    sync_protocol::Key32& seed;
    ~Wipe() { sync_protocol::wipe(seed.writable()); }
  } wipe{seed};
  auto drawn = sync_protocol::fresh_key(random);
  if (!drawn) return std::unexpected(random_failure(drawn.error()));
  seed = std::move(*drawn);  // the move wipes the drawn copy
  return wrap_kit_seed(wrapping_key, 0, seed.view(), random);
}

Result<sync_protocol::Bytes> mint_kit_seed(sync_protocol::KeyView wrapping_key, sync_protocol::RandomBytes& random) {
  sync_protocol::Key32 seed;
  return mint_kit_seed(wrapping_key, random, seed);
}

}  // namespace tovel::sync
