// Feeds arbitrary bytes to the 409 body reader under every operation's step list: each reading is a
// value, an error or nothing, never a crash, and reading the same body again gives the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/sync/relay/refusal_bodies.hpp"

namespace relay = tovel::sync;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(const relay::ConflictReading& a, const relay::ConflictReading& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  namespace steps = relay::conflict_steps;
  for (const auto* list : {&steps::kit_seed_write, &steps::key_epoch_start, &steps::root_publish, &steps::root_bind,
                           &steps::lineage, &steps::supersede_vault, &steps::rebind}) {
    const auto first = relay::read_conflict_body(body, *list);
    check(same(first, relay::read_conflict_body(body, *list)));
    // A list that ends unreadable always comes to a value or an error.
    if (list->ends_unreadable) check(!first || first->has_value());
  }
  (void)relay::refusal_has_kind(body);
  return 0;
}
