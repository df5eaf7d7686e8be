/*
 * Keeps the highest sequence number seen for each actor, and merges, compares and serialises those
 * maps. An actor without an entry counts as being at 0 when vectors are compared or advanced. The
 * read functions report failure through the Reader they are given, while decode_version_vector
 * turns leftover input into an error.
 */
#include "components/sync_protocol/version_vector.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace tovel::sync_protocol {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Testing against max - b avoids the overflow itself: that subtraction cannot wrap, whereas a +
  // b could.
  return a > max - b ? max : a + b;
}

// Takes the larger number per actor, so {1:3, 2:5} joined with {1:4, 3:1} becomes {1:4, 2:5, 3:1}.
// Repeating a join changes nothing.
void join_version_vectors(VersionVector& target, const VersionVector& other) {
  for (const auto& [actor, seq] : other.entries()) {
    auto [it, inserted] = target.entries().try_emplace(actor, seq);
    if (!inserted) it->second = std::max(it->second, seq);
  }
}

// Only the actors in b matter; extra ones in a are ignored, and an empty b is covered by any
// vector.
bool covers(const VersionVector& a, const VersionVector& b) {
  for (const auto& [actor, seq] : b.entries()) {
    if (a.get(actor).value_or(0) < seq) return false;
  }
  return true;
}

std::optional<std::uint64_t> VersionVector::get(ActorId actor) const {
  auto it = entries_.find(actor);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void VersionVector::record(ActorId actor, std::uint64_t seq) {
  const std::uint64_t current = get(actor).value_or(0);
  // Numbers must arrive without gaps or repeats, starting at 1 for a new actor. The maximum is
  // tested first because current + 1 would wrap to 0 there.
  if (current == std::numeric_limits<std::uint64_t>::max() || seq != current + 1) {
    contract_fault("version vector recorded out of order: actor " + std::to_string(actor) + " at " +
                   std::to_string(current) + ", got " + std::to_string(seq));
  }
  entries_[actor] = seq;
}

std::uint64_t VersionVector::total() const {
  std::uint64_t sum = 0;
  for (const auto& [actor, seq] : entries_) sum = saturating_add(sum, seq);
  return sum;
}

void write_version_vector(Writer& w, const VersionVector& vector) {
  w.varint(vector.entries().size());
  for (const auto& [actor, seq] : vector.entries()) {
    w.varint(actor);
    w.varint(seq);
  }
}

Bytes encode_version_vector(const VersionVector& vector) {
  Writer w;
  write_version_vector(w, vector);
  return std::move(w).take();
}

void write_optional_version_vector(Writer& w, const std::optional<VersionVector>& vector) {
  w.tag(vector.has_value());
  if (vector) write_version_vector(w, *vector);
}

VersionVector read_version_vector(Reader& r) {
  VersionVector::Map map;
  // An entry is two varints of at least one byte each, hence the minimum of 2 per element.
  const std::size_t n = r.count(2);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    const ActorId actor = r.varint();
    const std::uint64_t seq = r.varint();
    // A value from a failed read is not stored. If an actor appears twice, the later entry
    // replaces the earlier one.
    if (r.ok()) map[actor] = seq;
  }
  // A failed read gives an empty vector, which is also a valid value, so the caller must check the
  // reader to tell them apart.
  if (!r.ok()) return {};
  return VersionVector::from_map(std::move(map));
}

std::optional<VersionVector> read_optional_version_vector(Reader& r) {
  if (!r.tag()) return std::nullopt;
  return read_version_vector(r);
}

std::expected<VersionVector, BlobError> decode_version_vector(ByteView bytes) {
  Reader r(bytes);
  VersionVector v = read_version_vector(r);
  if (!r.at_end()) return std::unexpected(BlobError::undecodable());
  return v;
}

}  // namespace tovel::sync_protocol
