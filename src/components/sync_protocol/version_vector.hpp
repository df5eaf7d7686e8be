#pragma once
// Per-actor counts of the contiguous frames held of a stream.

#include <expected>
#include <map>
#include <optional>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/errors.hpp"
#include "components/sync_protocol/ids.hpp"

namespace tovel::sync_protocol {

class VersionVector {
 public:
  using Map = std::map<ActorId, std::uint64_t>;

  VersionVector() = default;
  // A vector built from already-known entries (decoded, summed, gap counts).
  static VersionVector from_map(Map entries) {
    VersionVector v;
    v.entries_ = std::move(entries);
    return v;
  }

  std::optional<std::uint64_t> get(ActorId actor) const;
  // Records the next sequence number of an actor; anything but current + 1 is a
  // programming fault (callers check what the relay serves before recording).
  void record(ActorId actor, std::uint64_t seq);
  // Sum of all recorded sequence numbers, saturating at 2^64 - 1.
  std::uint64_t total() const;

  const Map& entries() const { return entries_; }
  Map& entries() { return entries_; }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const VersionVector&, const VersionVector&) = default;

 private:
  Map entries_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Merges `other` into `target`: per actor the larger sequence number; actors of either are kept.
void join_version_vectors(VersionVector& target, const VersionVector& other);
// Whether `a` holds at least `b`'s sequence number for every actor of `b`.
bool covers(const VersionVector& a, const VersionVector& b);

Bytes encode_version_vector(const VersionVector& vector);
void write_version_vector(Writer& w, const VersionVector& vector);
void write_optional_version_vector(Writer& w, const std::optional<VersionVector>& vector);
// Entries are taken in the order read; a repeated actor keeps its last value.
VersionVector read_version_vector(Reader& r);
std::optional<VersionVector> read_optional_version_vector(Reader& r);
// Whole input must be one vector; bytes after it are refused.
std::expected<VersionVector, BlobError> decode_version_vector(ByteView bytes);

}  // namespace tovel::sync_protocol
