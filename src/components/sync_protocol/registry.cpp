/*
 * Keeps one register per page, where the greatest clock wins and the actor breaks ties, and
 * converts registers to and from bytes. Incoming registers pass through offer, which inserts,
 * replaces or rejects them. The live page set and the digest are then computed from the map's
 * entries in page order.
 */
#include "components/sync_protocol/registry.hpp"

#include <utility>

#include "components/sync_protocol/sha256.hpp"

namespace tovel::sync_protocol {
namespace {

constexpr std::uint8_t kRegisterBlobFormat = 1;
constexpr std::uint8_t kRegisterLayout = 1;

// Shared by the stored blob and registry_digest, so a change to the fields or their order alters
// both.
void write_register_body(Writer& w, const PageRegister& reg) {
  w.varint(reg.clock.physical);
  w.varint(reg.clock.logical);
  w.varint(reg.actor);
  w.flag(reg.deleted);
  w.fixed(reg.page);
  w.text(reg.path);
}

// True when `a` wins over `b`: greater clock, then greater actor.
bool wins(const PageRegister& a, const PageRegister& b) {
  if (a.clock != b.clock) return a.clock > b.clock;
  return a.actor > b.actor;
}

}  // namespace

Bytes encode_page_register(const PageRegister& reg) {
  Writer w;
  w.u8(kRegisterBlobFormat);
  w.u8(kRegisterLayout);
  write_register_body(w, reg);
  return std::move(w).take();
}

std::expected<PageRegister, BlobError> decode_page_register(ByteView bytes) {
  if (bytes.empty()) return std::unexpected(BlobError::unsupported(std::nullopt));
  if (bytes[0] != kRegisterBlobFormat) return std::unexpected(BlobError::unsupported(bytes[0]));
  // The format byte is known but the layout byte is absent, so there is no number to report.
  if (bytes.size() < 2) return std::unexpected(BlobError::unsupported(std::nullopt));
  if (bytes[1] != kRegisterLayout) return std::unexpected(BlobError::unsupported(bytes[1]));
  Reader r(bytes.subspan(2));
  PageRegister reg;
  reg.clock.physical = r.varint();
  reg.clock.logical = r.varint();
  reg.actor = r.varint();
  reg.deleted = r.flag();
  reg.page = r.fixed<16>();
  reg.path = r.text();
  if (!r.ok()) return std::unexpected(BlobError::undecodable());
  return reg;
}

template <typename Reg>
bool RegistryMap::offer(Reg&& reg) {
  // False here means out of bounds, but callers get the same false for a register that lost to the
  // stored one.
  if (reg.clock.physical >= kClockBound || reg.clock.logical >= kClockBound) return false;
  // A page above every stored one (a restore offers them in ascending order) goes in at the end
  // without a walk; any other takes one walk that also gives the place to insert.
  if (entries_.empty() || entries_.rbegin()->first < reg.page) {
    // The key is copied first so that it does not refer into a register that is being moved from.
    const PageId page = reg.page;
    entries_.emplace_hint(entries_.end(), page, std::forward<Reg>(reg));
    return true;
  }
  auto it = entries_.lower_bound(reg.page);
  if (it == entries_.end() || it->first != reg.page) {
    const PageId page = reg.page;
    entries_.emplace_hint(it, page, std::forward<Reg>(reg));
    return true;
  }
  // An equal clock and actor does not win, so offering the same register twice returns false the
  // second time.
  if (!wins(reg, it->second)) return false;
  it->second = std::forward<Reg>(reg);
  return true;
}

bool RegistryMap::insert_if_newer(const PageRegister& reg) { return offer(reg); }

bool RegistryMap::insert_if_newer(PageRegister&& reg) { return offer(std::move(reg)); }

const PageRegister* RegistryMap::find(const PageId& page) const {
  auto it = entries_.find(page);
  return it == entries_.end() ? nullptr : &it->second;
}

std::set<PageId> live_page_ids(const RegistryMap& map) {
  std::set<PageId> out;
  for (const auto& [page, reg] : map.entries()) {
    // Pages arrive in ascending order, so the end hint is right for each insertion and spares a
    // search.
    if (!reg.deleted) out.insert(out.end(), page);
  }
  return out;
}

// Deleted pages count too. Because entries are visited in page order, two maps with the same
// registers give the same digest whatever order they were inserted in.
Hash registry_digest(const RegistryMap& map) {
  Writer w;
  w.varint(map.entries().size());
  for (const auto& [page, reg] : map.entries()) {
    w.fixed(page);
    write_register_body(w, reg);
  }
  return sha256(w.data());
}

}  // namespace tovel::sync_protocol
