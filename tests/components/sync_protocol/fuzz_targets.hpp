#pragma once
// One body per decoder, shared by the libFuzzer entry points in fuzz/ and by the
// tests that replay the seed corpus and random inputs. A body decodes the input;
// when that succeeds it re-encodes the value and requires the bytes to decode to
// the same value again. Any mismatch aborts, which the fuzzer reports as a crash.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "components/sync_protocol/assets.hpp"
#include "components/sync_protocol/blobs.hpp"
#include "components/sync_protocol/heartbeat.hpp"
#include "components/sync_protocol/history.hpp"
#include "components/sync_protocol/registry.hpp"
#include "components/sync_protocol/version_vector.hpp"

namespace tovel::sync_protocol::fuzz {

template <typename Decode, typename Encode>
inline int round_trip(std::span<const std::uint8_t> input, Decode decode, Encode encode) {
  auto first = decode(input);
  if (!first) return 0;
  const Bytes again = encode(*first);
  auto second = decode(again);
  if (!second || !(*second == *first)) std::abort();
  return 0;
}

#define TOVEL_SYNC_FUZZ_TARGET(name, decoder, encoder)                                          \
  inline int name(const std::uint8_t* data, std::size_t size) {                                 \
    return round_trip(                                                                          \
        std::span<const std::uint8_t>(data, size), [](ByteView b) { return decoder(b); },       \
        [](const auto& v) { return encoder(v); });                                              \
  }

TOVEL_SYNC_FUZZ_TARGET(fuzz_version_vector, decode_version_vector, encode_version_vector)
TOVEL_SYNC_FUZZ_TARGET(fuzz_heartbeat, decode_heartbeat, encode_heartbeat)
TOVEL_SYNC_FUZZ_TARGET(fuzz_history_record, decode_history_record, encode_history_record)
TOVEL_SYNC_FUZZ_TARGET(fuzz_sealed_history, decode_sealed_history, encode_sealed_history)
TOVEL_SYNC_FUZZ_TARGET(fuzz_asset_entry, decode_asset_entry, encode_asset_entry)
TOVEL_SYNC_FUZZ_TARGET(fuzz_blob_container, decode_blob_container, encode_blob_container)
TOVEL_SYNC_FUZZ_TARGET(fuzz_blob_reference, decode_blob_reference, encode_blob_reference)
TOVEL_SYNC_FUZZ_TARGET(fuzz_lineage_chain, decode_lineage_chain, encode_lineage_chain)
TOVEL_SYNC_FUZZ_TARGET(fuzz_page_register, decode_page_register, encode_page_register)

#undef TOVEL_SYNC_FUZZ_TARGET

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t*, std::size_t);
};

inline constexpr Target kTargets[] = {
    {"version_vector", fuzz_version_vector}, {"heartbeat", fuzz_heartbeat},
    {"history_record", fuzz_history_record}, {"sealed_history", fuzz_sealed_history},
    {"asset_entry", fuzz_asset_entry},       {"blob_container", fuzz_blob_container},
    {"blob_reference", fuzz_blob_reference}, {"lineage_chain", fuzz_lineage_chain},
    {"page_register", fuzz_page_register},
};

}  // namespace tovel::sync_protocol::fuzz
