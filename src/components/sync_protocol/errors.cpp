/*
 * Builds the sentence for each sync decode or validation error. The three struct errors choose
 * between a version sentence, which carries the byte found, and one fixed sentence for everything
 * else. PayloadError is a plain enum, so its text comes from a free function with one case per
 * value.
 */
#include "components/sync_protocol/errors.hpp"

#include "components/sync_protocol/encoding.hpp"

namespace tovel::sync_protocol {

std::string BlobError::message() const {
  // version may be empty, when the input had no first byte, so the optional itself goes to
  // debug_byte and is not dereferenced here.
  if (kind == Kind::UnsupportedVersion) return "unsupported blob version " + debug_byte(version);
  return "blob payload does not decode";
}

std::string EnvelopeError::message() const {
  if (kind == Kind::UnsupportedVersion) {
    // Unlike a BlobError, this names the accepted version too, taken from the member that whoever
    // builds the error fills in.
    return "unsupported envelope version " + debug_byte(version) + " (expected " + std::to_string(expected) + ")";
  }
  return "envelope frame does not decode";
}

std::string AssetEntryError::message() const {
  if (kind == Kind::UnsupportedVersion) {
    return "unsupported asset entry version " + debug_byte(version) + " (expected " + std::to_string(expected) +
           ")";
  }
  return "asset entry frame does not decode";
}

std::string message(PayloadError error) {
  switch (error) {
    case PayloadError::Undecodable: return "payload does not decode";
    case PayloadError::BaselineActor: return "op id minted by the BASELINE actor";
    case PayloadError::ClockBound: return "HLC at a numeric bound";
    case PayloadError::CounterCeiling: return "element counter past its sanctioned ceiling";
    case PayloadError::DuplicateElement: return "duplicate text element id";
    case PayloadError::BufferedNotApplied: return "buffered op absent from the snapshot's applied set";
    case PayloadError::AnchorShape: return "anchor shape the sequence cannot hold";
    case PayloadError::MoveLogOrder: return "move log not strictly ascending";
    case PayloadError::WrongBlock: return "text op addressed under the wrong block";
    case PayloadError::CoordinateMismatch: return "payload disagrees with its envelope coordinates";
    case PayloadError::TrashParent: return "create or move names the trash as its parent";
    case PayloadError::FrontierOrder: return "frontier not strictly ascending";
    case PayloadError::FrontierTooLong:
      // The number is built from the constant, so the text follows a changed limit.
      return "delete frontier past " + std::to_string(kDeleteFrontierLimit) + " entries";
    case PayloadError::NonCanonical: return "snapshot list not in canonical form";
  }
  // Reached only by a value outside the enumerators; each listed case returns above.
  return "payload does not decode";
}

}  // namespace tovel::sync_protocol
