// Feeds arbitrary bytes to the 409 body reader under every operation's step list and to the reply
// reader over a record of every member kind: each reading is a value, an error or nothing, never a
// crash, and reading the same body again gives the same result.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/sync/relay/refusal_bodies.hpp"
#include "features/sync/relay/wire_reader.hpp"

namespace relay = tovel::sync;
namespace wire = tovel::sync::wire;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Presence is compared first, so error() is called only when both readings failed and the values
// are compared only when both succeeded.
bool same(const relay::ConflictReading& a, const relay::ConflictReading& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return *a == *b;
}

enum class Shade : std::uint8_t { Light, Dark };
constexpr std::array<wire::EnumName<Shade>, 2> kShades{{{"light", Shade::Light}, {"dark", Shade::Dark}}};

// Element type of Record's list, with one required and one optional member, so the nested reader
// meets both cases.
struct Item {
  std::uint64_t n = 0;
  std::optional<std::string> label;
  friend bool operator==(const Item&, const Item&) = default;
};

// The defaulted comparison covers every member, so a new one joins the repeat check by itself, but
// it is filled only once read_record has a row for it.
struct Record {
  std::array<std::uint8_t, 16> id{};
  std::optional<std::array<std::uint8_t, 16>> other;
  std::vector<std::uint8_t> data;
  Shade shade = Shade::Light;
  std::map<std::uint64_t, std::uint64_t> vv;
  std::optional<relay::KeySource> source;
  std::int64_t at = 0;
  bool flag = false;
  std::vector<Item> items;
  friend bool operator==(const Record&, const Record&) = default;
};

// Each row's reader is bound to a member of r and writes straight into it, so r has to outlive the
// table. When the body is refused, r is dropped whole and a half-filled record never reaches the
// caller.
std::optional<Record> read_record(std::string_view body) {
  Record r;
  const wire::Field fields[] = {
      {"id", wire::Presence::Required, wire::fixed_bytes(r.id)},
      {"other", wire::Presence::Optional, wire::optional(r.other, [](auto& v) { return wire::fixed_bytes(v); })},
      {"data", wire::Presence::Defaulted, wire::bytes(r.data)},
      {"shade", wire::Presence::Defaulted, wire::enumeration(r.shade, kShades)},
      {"vv", wire::Presence::Defaulted, wire::version_vector(r.vv)},
      {"source", wire::Presence::Optional, wire::optional(r.source, [](auto& v) { return wire::key_source(v); })},
      {"at", wire::Presence::Defaulted, wire::i64(r.at)},
      {"flag", wire::Presence::Defaulted, wire::boolean(r.flag)},
      {"items", wire::Presence::Defaulted, wire::list(r.items, [](Item& item) -> wire::ValueReader {
         // The reader keeps a reference to its item, so it must run while that item is still in
         // place. The inner table is built anew for each element and lives until the nested read
         // returns. That read starts from a value already parsed, unlike the function around it,
         // which starts from text.
         return [&item](const tovel::json::Value& v, wire::Context& c) {
           const wire::Field inner[] = {
               {"n", wire::Presence::Required, wire::u64(item.n)},
               {"label", wire::Presence::Optional, wire::optional(item.label, [](auto& t) { return wire::text(t); })}};
           return wire::read_record(v, inner, c);
         };
       })},
  };
  if (!wire::read_body(body, fields)) return std::nullopt;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  namespace steps = relay::conflict_steps;
  // The body is tried under each list in turn, since the same bytes may be read differently
  // depending on the steps. A list that is not named here is not exercised.
  for (const auto* list : {&steps::kit_seed_write, &steps::key_epoch_start, &steps::root_publish, &steps::root_bind,
                           &steps::lineage, &steps::supersede_vault, &steps::rebind}) {
    const auto first = relay::read_conflict_body(body, *list);
    check(same(first, relay::read_conflict_body(body, *list)));
    // A list that ends unreadable always comes to a value or an error.
    if (list->ends_unreadable) check(!first || first->has_value());
  }
  (void)relay::refusal_has_kind(body);
  // Each call fills a fresh Record, so nothing carries over from the first to the second. Two
  // refusals compare equal as empty optionals; a refusal beside a record, or two records differing
  // in one member, aborts.
  check(read_record(body) == read_record(body));
  return 0;
}
