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
#include "components/sync_protocol/engine_state.hpp"
#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/heartbeat.hpp"
#include "components/sync_protocol/history.hpp"
#include "components/sync_protocol/op_payload.hpp"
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

inline int fuzz_envelope(const std::uint8_t* data, std::size_t size) {
  return round_trip(
      std::span<const std::uint8_t>(data, size), [](ByteView b) { return Envelope::decode(b); },
      [](const Envelope& e) { return e.encode(); });
}

// An op payload: decode, run every check against a small page state, apply it when the checks
// pass, and round-trip version-2 ops (a version-1 trash has no version-2 form).
inline int fuzz_op_payload(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto decoded = decode_op_payload(input);
  if (!decoded) return 0;
  if (decoded->from_v2) {
    auto again = decode_op_payload(encode_op_payload(decoded->op));
    if (!again || !(*again == *decoded)) std::abort();
  }
  auto engine = sync_engine::Engine::create(sync_engine::ActorId{7});
  if (!engine) std::abort();
  const sync_engine::BlockId block{1};
  if (!engine->apply_text_splice(block, 0, 0, "ab", 1)) std::abort();
  if (!check_op_against_frame(decoded->op, decoded->op.id.actor.value)) return 0;
  if (!check_op_against_state(decoded->op, *engine)) return 0;
  // An engine error is a value, never a crash; an op that passed the checks and applied leaves a
  // state that validates and loads back to itself.
  if (!apply_op(*engine, *decoded, 2)) return 0;
  const sync_engine::EngineSnapshot after = engine->snapshot();
  if (!validate_engine_state(after)) std::abort();
  auto reread = decode_compaction_state(encode_compaction_blob(after));
  if (!reread || !(*reread == after)) std::abort();
  auto loaded = sync_engine::Engine::load_snapshot(after);
  if (!loaded || !(loaded->snapshot() == after)) std::abort();
  return 0;
}

// An engine-state blob: decode, re-encode and decode again; when it validates, load it and
// require the loaded engine's snapshot to load back to the same snapshot.
inline int fuzz_engine_state(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto decoded = decode_compaction_state(input);
  if (!decoded) return 0;
  if (decoded->from_v2) {
    auto again = decode_compaction_state(encode_compaction_blob(*decoded));
    if (!again || !(*again == *decoded)) std::abort();
  }
  if (!validate_engine_state(*decoded)) return 0;
  auto engine = sync_engine::Engine::load_snapshot(*decoded);
  if (!engine) return 0;
  const sync_engine::EngineSnapshot canonical = engine->snapshot();
  // A valid version-2 state loads back to itself (a version-1 state is upgraded on the way).
  if (decoded->from_v2 && !(canonical == *decoded)) std::abort();
  // What the page writes next can always be read back.
  auto reread = decode_compaction_state(encode_compaction_blob(canonical));
  if (!reread || !(*reread == canonical)) std::abort();
  auto reloaded = sync_engine::Engine::load_snapshot(canonical);
  if (!reloaded || !(reloaded->snapshot() == canonical)) std::abort();
  // Another device resumes from the state, edits a block and reloads what it wrote.
  auto resumed = sync_engine::Engine::resume_from_snapshot(sync_engine::ActorId{decoded->actor.value + 1}, canonical);
  if (resumed && resumed->drain_buffered() &&
      resumed->apply_text_splice(sync_engine::BlockId{1}, 0, 0, "x", canonical.clock.physical + 1)) {
    const sync_engine::EngineSnapshot edited = resumed->snapshot();
    auto again = sync_engine::Engine::load_snapshot(edited);
    if (!again || !(again->snapshot() == edited)) std::abort();
  }
  (void)engine->drain_buffered();
  return 0;
}

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t*, std::size_t);
};

inline constexpr Target kTargets[] = {
    {"version_vector", fuzz_version_vector}, {"heartbeat", fuzz_heartbeat},
    {"history_record", fuzz_history_record}, {"sealed_history", fuzz_sealed_history},
    {"asset_entry", fuzz_asset_entry},       {"blob_container", fuzz_blob_container},
    {"blob_reference", fuzz_blob_reference}, {"lineage_chain", fuzz_lineage_chain},
    {"page_register", fuzz_page_register},   {"envelope", fuzz_envelope},
    {"op_payload", fuzz_op_payload},         {"engine_state", fuzz_engine_state},
};

}  // namespace tovel::sync_protocol::fuzz
