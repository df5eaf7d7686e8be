/*
 * Converts history values to and from their stored bytes and text labels. Actors go both ways as
 * fixed 8-byte blobs, while actor lists are only encoded here. Unknown revision labels are kept as
 * text, but unknown provenance labels fall back to "observed".
 */
#include "features/history/types.hpp"

#include <array>

namespace tovel::history {
namespace {

// The position is the RevisionKindTag value, in both directions; Other lies just past the end.
constexpr std::array<std::string_view, 8> kKindLabels = {"save",     "mode-change", "external", "adopted",
                                                          "created",  "restore",     "recovery", "projection"};

// Low seven bits go first, with the high bit set while more follow: 300 becomes AC 02, and 0 is a
// single zero byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

std::string actor_blob(std::uint64_t actor) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, actor >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(actor & 0xFF);
  return out;
}

std::optional<std::uint64_t> actor_of_blob(std::string_view blob) {
  if (blob.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  // The cast stops a negative char from sign-extending over the bytes already gathered.
  for (char c : blob) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

std::string encode_actor_list(std::span<const std::uint64_t> actors) {
  std::string out;
  put_varint(out, actors.size());
  for (std::uint64_t a : actors) put_varint(out, a);
  return out;
}

std::string_view RevisionKind::label() const {
  // Must precede the table lookup, which has no entry for Other. The view is into this object's
  // own string.
  if (tag == RevisionKindTag::Other) return other;
  return kKindLabels[static_cast<std::size_t>(tag)];
}

RevisionKind parse_revision_source(std::string_view label) {
  for (std::size_t i = 0; i < kKindLabels.size(); ++i) {
    if (kKindLabels[i] == label) return RevisionKind{static_cast<RevisionKindTag>(i), {}};
  }
  return RevisionKind{RevisionKindTag::Other, std::string(label)};
}

std::string_view Provenance::label() const {
  switch (kind) {
    case Kind::Restore: return "restore";
    case Kind::Recovery: return "recovery";
    case Kind::Observed: break;
  }
  return "observed";
}

Provenance Provenance::from_label(std::string_view label, std::optional<RestoreSource> source) {
  if (label == "recovery") return Provenance{Kind::Recovery, {}};
  if (label == "restore" && source) return Provenance{Kind::Restore, *source};
  return Provenance{};
}

}  // namespace tovel::history
