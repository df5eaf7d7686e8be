#pragma once
// Last-writer-wins registers of page paths and deletions, the registry map that
// holds them, and the digest that heartbeats carry.

#include <expected>
#include <map>
#include <set>
#include <string>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/errors.hpp"
#include "components/sync_protocol/ids.hpp"

namespace tovel::sync_protocol {

// Clock values at or above this are refused wherever they are validated.
inline constexpr std::uint64_t kClockBound = std::uint64_t{1} << 61;

// A hybrid logical clock value as registers carry it: (physical, logical).
struct RegisterClock {
  std::uint64_t physical = 0;
  std::uint64_t logical = 0;
  friend auto operator<=>(const RegisterClock&, const RegisterClock&) = default;
};

struct PageRegister {
  RegisterClock clock;
  ActorId actor = 0;
  bool deleted = false;
  PageId page{};
  std::string path;
  friend bool operator==(const PageRegister&, const PageRegister&) = default;
};

Bytes encode_page_register(const PageRegister& reg);
// Bytes after the path are ignored.
std::expected<PageRegister, BlobError> decode_page_register(ByteView bytes);

class RegistryMap {
 public:
  using Map = std::map<PageId, PageRegister>;

  // Inserts or replaces the page's register unless the stored one wins; returns
  // whether the map changed. Registers with a clock part at or above 2^61 are dropped.
  bool insert_if_newer(const PageRegister& reg);
  // The same, taking the register's path instead of copying it.
  bool insert_if_newer(PageRegister&& reg);

  const Map& entries() const { return entries_; }
  const PageRegister* find(const PageId& page) const;
  std::size_t size() const { return entries_.size(); }

 private:
  template <typename Reg>
  bool offer(Reg&& reg);

  Map entries_;
};

std::set<PageId> live_page_ids(const RegistryMap& map);
Hash registry_digest(const RegistryMap& map);

}  // namespace tovel::sync_protocol
