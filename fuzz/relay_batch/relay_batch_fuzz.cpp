// Feeds arbitrary bytes to the batch answer reader: each reading is an answer or a read error,
// never a crash, the same bytes read the same way twice, and no byte string holds room for more
// bytes than the body had characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/sync/client/batch/batch_response.hpp"

namespace batch = tovel::sync::batch;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_room(const std::vector<std::uint8_t>& bytes, std::size_t body) { check(bytes.capacity() <= body); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = batch::read_batch_response(body);
  auto second = batch::read_batch_response(body);
  check(first.has_value() == second.has_value());
  if (!first) {
    check(first.error() == second.error());
    return 0;
  }
  check(*first == *second);
  for (const auto& page : first->pages) {
    for (const auto& envelope : page.download) check_room(envelope.ciphertext, size);
  }
  if (first->history) {
    for (const auto& row : first->history->records) check_room(row.ciphertext, size);
  }
  if (first->assets) {
    for (const auto& record : first->assets->records) check_room(record.ciphertext, size);
  }
  return 0;
}
