// Feeds arbitrary bytes to the history frame decoder (first byte 'F') or to the history refusal
// reader (anything else, the bytes after the first): each gives a value or nothing, never a crash,
// and a frame never holds room for more bytes than the answer had.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/sync/client/history/history_frames.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const tovel::sync_protocol::ByteView rest(data + 1, size - 1);
  if (data[0] == 'F') {
    if (auto frame = tovel::sync::decode_history_frame(rest)) {
      check(frame->bytes.capacity() <= rest.size());
      check(frame->kind == tovel::sync::HistoryFrame::Kind::Piece || frame->bytes.empty());
    }
    return 0;
  }
  const std::string_view body(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (auto refusal = tovel::sync::read_history_blob_refusal(body)) check(refusal->sentence.size() <= 256);
  if (auto outcome = tovel::sync::read_history_commit_outcome(body)) check(outcome->sentence.size() <= 256);
  return 0;
}
