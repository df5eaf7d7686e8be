/*
 * Turns an Envelope into its byte frame and back, and maps frame kinds to and from their text
 * names. encode and decode walk the members in the same order, so a change on one side needs the
 * same change on the other.
 */
#include "components/sync_protocol/envelope.hpp"

namespace tovel::sync_protocol {

namespace {

// Indexed by the FrameKind number, so the order must follow the enum.
constexpr std::string_view kKindNames[] = {"Op", "Snapshot", "Register", "Compaction"};

EnvelopeError envelope_error(EnvelopeError::Kind kind, std::optional<std::uint8_t> version = std::nullopt) {
  return EnvelopeError{kind, version, kEnvelopeVersion};
}

}  // namespace

// The mask keeps the index inside the four names: a value of 5 would give entry 1.
std::string_view frame_kind_name(FrameKind kind) { return kKindNames[static_cast<std::size_t>(kind) & 3]; }

std::optional<FrameKind> parse_frame_kind(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i) {
    if (kKindNames[i] == name) return static_cast<FrameKind>(i);
  }
  return std::nullopt;
}

Bytes Envelope::encode() const {
  Writer w;
  w.u8(kEnvelopeVersion);
  w.fixed(vault);
  w.fixed(page);
  w.varint(actor);
  w.varint(seq);
  w.u8(static_cast<std::uint8_t>(kind));
  w.fixed(nonce);
  w.bytes(ciphertext);
  return std::move(w).take();
}

std::expected<Envelope, EnvelopeError> Envelope::decode(ByteView bytes) {
  if (auto bad = check_version(bytes, kEnvelopeVersion)) {
    return std::unexpected(envelope_error(EnvelopeError::Kind::UnsupportedVersion, bad->found));
  }
  Reader r(bytes.subspan(1));
  Envelope e;
  e.vault = r.fixed<16>();
  e.page = r.fixed<16>();
  e.actor = r.varint();
  e.seq = r.varint();
  const std::uint8_t kind = r.u8();
  // The cast below would accept any byte, so a kind of 4 or more fails the reader here and is
  // refused at the at_end check.
  if (kind > static_cast<std::uint8_t>(FrameKind::Compaction)) r.fail();
  e.kind = static_cast<FrameKind>(kind);
  e.nonce = r.fixed<24>();
  e.ciphertext = r.bytes();
  if (!r.at_end()) return std::unexpected(envelope_error(EnvelopeError::Kind::Undecodable));
  return e;
}

}  // namespace tovel::sync_protocol
