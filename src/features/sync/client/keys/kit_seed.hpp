#pragma once
// The recovery-kit seed as the account keeps it on the relay: sealed under the account's wrapping
// key for its kit generation (`wrap_kit_seed`), and a fresh one minted for a first kit.

#include <cstdint>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The seed sealed with a fresh nonce under the recovery-seed role of `kit_generation`, laid out as
// the lead byte, the nonce and the sealed bytes.
Result<sync_protocol::Bytes> wrap_kit_seed(sync_protocol::KeyView wrapping_key, std::uint64_t kit_generation,
                                           sync_protocol::KeyView seed, sync_protocol::RandomBytes& random);
// The wrapped seed's plain seed, when it opens under the key for that generation.
std::optional<sync_protocol::Key32> open_kit_seed(sync_protocol::KeyView wrapping_key, std::uint64_t kit_generation,
                                                  sync_protocol::ByteView wrapped);

// A fresh seed wrapped for generation 0. The plain seed is drawn into `seed` and wiped there before
// the call returns, whatever happens; the first form keeps that slot on its own stack.
Result<sync_protocol::Bytes> mint_kit_seed(sync_protocol::KeyView wrapping_key, sync_protocol::RandomBytes& random);
Result<sync_protocol::Bytes> mint_kit_seed(sync_protocol::KeyView wrapping_key, sync_protocol::RandomBytes& random,
                                           sync_protocol::Key32& seed);

}  // namespace tovel::sync
