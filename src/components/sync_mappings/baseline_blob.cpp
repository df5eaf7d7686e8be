/*
 * Writes a page mapping as a version byte followed by three counted lists, heritage, base and
 * floors, and reads it back. Nothing in the blob names its fields, so the reader has to take them
 * in exactly the order the writer put them. The reader does not check after every field; it lets
 * the Reader remember a failure and turns that into one error at the end.
 */
#include "components/sync_mappings/baseline_blob.hpp"

namespace tovel::sync_mappings {

namespace sp = sync_protocol;

namespace {

// Smallest encoded sizes, so that a list count can be checked against the input.
constexpr std::size_t kMinMapped = 7;  // id, four empty texts, absent parent, depth
constexpr std::size_t kMinBase = 5;    // id, three empty texts, absent parent
constexpr std::size_t kMinFloor = 3;   // actor, physical, logical

// The leading flag keeps a missing parent distinct from a parent whose id is 0.
void write_parent(sp::Writer& w, const std::optional<BlockId>& parent) {
    w.tag(parent.has_value());
    if (parent) w.varint(parent->value);
}

std::optional<BlockId> read_parent(sp::Reader& r) {
    if (!r.tag()) return std::nullopt;
    return BlockId{r.varint()};
}

}  // namespace

// The order of the writes below is the stored format. A changed order or a new field needs a new
// version number and a matching branch in the decoder.
sp::Bytes encode_mapping_baseline(const PageMapping& m) {
    // The texts and a little for the numbers: a page's blob grows its buffer once, if at all.
    std::size_t size = 16 + 24 * m.floors.size();
    for (const MappedBlock& b : m.heritage) size += 16 + b.label.size() + b.text.size() + b.lead.size() + b.trail.size();
    for (const BaseBlock& b : m.base) size += 16 + b.rendered.size() + b.text.size() + b.label.size();
    sp::Writer w;
    w.reserve(size);
    w.u8(kMappingBaselineVersion);
    w.varint(m.heritage.size());
    for (const MappedBlock& b : m.heritage) {
        w.varint(b.id.value);
        w.text(b.label);
        w.text(b.text);
        write_parent(w, b.parent);
        w.varint(b.depth);
        w.text(b.lead);
        w.text(b.trail);
    }
    w.varint(m.base.size());
    for (const BaseBlock& b : m.base) {
        w.varint(b.id.value);
        w.text(b.rendered);
        w.text(b.text);
        w.text(b.label);
        write_parent(w, b.parent);
    }
    w.varint(m.floors.size());
    for (const auto& [actor, clock] : m.floors) {
        w.varint(actor.value);
        w.varint(clock.physical);
        w.varint(clock.logical);
    }
    return std::move(w).take();
}

std::expected<PageMapping, sp::BlobError> decode_mapping_baseline(sp::ByteView blob) {
    if (blob.empty()) return std::unexpected(sp::BlobError::unsupported(std::nullopt));
    const std::uint8_t version = blob[0];
    if (version != kMappingBaselineVersion && version != kMappingBaselineLegacyVersion) {
        return std::unexpected(sp::BlobError::unsupported(version));
    }
    sp::Reader r(blob.subspan(1));
    PageMapping m;
    // The count comes from the blob, so it is checked against the smallest size an entry can have
    // before it drives a reservation and a loop.
    const std::size_t heritage = r.count(kMinMapped);
    m.heritage.reserve(sp::Reader::reserve_for(heritage, sizeof(MappedBlock)));
    // Stops as soon as a read fails. The entry read last may then be incomplete, which does no
    // harm because the whole mapping is dropped at the end.
    for (std::size_t i = 0; i < heritage && r.ok(); ++i) {
        MappedBlock b;
        b.id = BlockId{r.varint()};
        b.label = r.text();
        b.text = r.text();
        b.parent = read_parent(r);
        b.depth = r.varint();
        b.lead = r.text();
        b.trail = r.text();
        m.heritage.push_back(std::move(b));
    }
    const std::size_t base = r.count(kMinBase);
    m.base.reserve(sp::Reader::reserve_for(base, sizeof(BaseBlock)));
    for (std::size_t i = 0; i < base && r.ok(); ++i) {
        BaseBlock b;
        b.id = BlockId{r.varint()};
        b.rendered = r.text();
        b.text = r.text();
        b.label = r.text();
        b.parent = read_parent(r);
        m.base.push_back(std::move(b));
    }
    // A version 1 blob ends before this list, so its floors stay empty.
    if (version == kMappingBaselineVersion) {
        const std::size_t floors = r.count(kMinFloor);
        for (std::size_t i = 0; i < floors && r.ok(); ++i) {
            const ActorId actor{r.varint()};
            Hlc clock;
            clock.physical = r.varint();
            clock.logical = r.varint();
            // The map is written ascending by actor; anything else is not a map this format made.
            if (!m.floors.empty() && !(m.floors.rbegin()->first < actor)) r.fail();
            // A failure noted just above does not leave the loop by itself; the insertion still
            // runs, and the next loop test stops. With actors 3, 7, 7 the second 7 fails the blob,
            // since 7 is not below 7.
            m.floors.emplace(actor, clock);
        }
    }
    // The single place where failures of any of the reads above surface.
    if (!r.ok()) return std::unexpected(sp::BlobError::undecodable());
    return m;
}

}  // namespace tovel::sync_mappings
