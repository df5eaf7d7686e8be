// libFuzzer entry point for the envelope decoder.
#include "../fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tovel::sync_protocol::fuzz::fuzz_envelope(data, size);
}
