// Feeds arbitrary bytes to the decoders of the relay's binary blob-read and blob-part answers: each
// is a value or unreadable, never a crash, and no byte string holds room for more bytes than the
// answer had.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "features/sync/client/blobs/blob_decoding.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tovel::sync_protocol::ByteView body(data, size);
  if (auto reads = tovel::sync::decode_blob_read_reply(body)) {
    check(reads->size() <= size);
    for (const auto& result : *reads) check(result.outcome.bytes.capacity() <= size);
  }
  if (auto part = tovel::sync::decode_blob_part_reply(body)) check(part->bytes.capacity() <= size);
  return 0;
}
