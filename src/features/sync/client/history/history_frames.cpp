/*
 * Decodes three kinds of reply from the history blob endpoints: a JSON refusal, a JSON commit
 * outcome and a binary frame. Each decoder returns none for input it can't read in full, leaving
 * the caller to choose the error. The JSON decoders look a name up in a table and cast its
 * position to an enum.
 */
#include "features/sync/client/history/history_frames.hpp"

#include <algorithm>
#include <array>

#include "components/sync_protocol/relay_text.hpp"
#include "features/sync/relay/wire_reader.hpp"

namespace tovel::sync {
namespace {

// The order must match `HistoryBlobRefusal::Kind`, since the index is cast to it: "quota" is at 4,
// and so is `Quota`. A name inserted in only one of them would shift the meanings after it.
constexpr std::array<std::string_view, 9> kRefusalKinds{"unbound_vault", "blob_named", "blob_differs",
                                                        "part_conflict", "quota",      "capped",
                                                        "staged_cap",    "reset_window", "other"};
// Also tied to its enum by position, 0 to 4. `Other` is 5 and has no entry, because it arrives as
// an object and not as a plain name.
constexpr std::array<std::string_view, 5> kUnitOutcomes{"committed", "missing_parts", "hash_mismatch", "refused",
                                                        "replayed"};
constexpr std::size_t kReserveStep = 1'048'576;

}  // namespace

std::optional<HistoryBlobRefusal> read_history_blob_refusal(std::string_view body) {
  std::size_t kind = 0;
  std::string sentence;
  const wire::Field fields[] = {{"kind", wire::Presence::Required, wire::enumeration_index(kind, kRefusalKinds)},
                                {"sentence", wire::Presence::Required, wire::text(sentence)}};
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (!wire::read_body(body, fields)) return std::nullopt;
  return HistoryBlobRefusal{static_cast<HistoryBlobRefusal::Kind>(kind), sync_protocol::truncate_utf8_256(sentence)};
}

std::optional<HistoryCommitOutcome> read_history_commit_outcome(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::nullopt;
  // Exactly one key is allowed here. An object of another shape falls through to the name lookup.
  if (value->is_object() && value->size() == 1 && value->contains("other")) {
    std::string sentence;
    const wire::Field fields[] = {{"sentence", wire::Presence::Required, wire::text(sentence)}};
    wire::Context context;
    if (!wire::read_record((*value)["other"], fields, context)) return std::nullopt;
    return HistoryCommitOutcome{HistoryCommitOutcome::Kind::Other, sync_protocol::truncate_utf8_256(sentence)};
  }
  std::size_t index = 0;
  wire::Context context;
  if (!wire::enumeration_index(index, kUnitOutcomes)(*value, context)) return std::nullopt;
  return HistoryCommitOutcome{static_cast<HistoryCommitOutcome::Kind>(index), {}};
}

std::optional<HistoryFrame> decode_history_frame(sync_protocol::ByteView body) {
  sync_protocol::Reader r(body);
  if (r.u8() != 1 || !r.ok()) return std::nullopt;
  HistoryFrame frame;
  const std::uint32_t variant = r.varint32();
  if (!r.ok() || variant > 1) return std::nullopt;
  // The frame still has its default kind, `NoPiece`, and is complete at this point, so further
  // bytes make it invalid.
  if (variant == 1) {
    if (!r.at_end()) return std::nullopt;
    return frame;
  }
  frame.kind = HistoryFrame::Kind::Piece;
  frame.offset = r.varint();
  frame.total_len = r.varint();
  frame.nonce = r.fixed<24>();
  // The count has to agree with the input both ways: a count of 5 is refused with 4 bytes left and
  // with 6.
  const std::uint64_t count = r.varint();
  // Nothing may follow the bytes, so they are exactly what is left.
  if (!r.ok() || count != r.remaining()) return std::nullopt;
  const auto bytes = body.subspan(body.size() - r.remaining());
  // Copies in steps of at most 1,048,576 bytes: 2,000,000 bytes take one full step and one of
  // 951,424. An empty piece skips the loop.
  for (std::size_t at = 0; at < bytes.size(); at += kReserveStep) {
    const std::size_t n = std::min(kReserveStep, bytes.size() - at);
    frame.bytes.reserve(frame.bytes.size() + n);
    frame.bytes.insert(frame.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return frame;
}

}  // namespace tovel::sync
