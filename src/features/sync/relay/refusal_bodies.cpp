/*
 * Turns the body of a refused write into an error, a value the caller can act on, or nothing.
 * read_conflict_body parses the text once and then tries shape readers in the order its
 * ConflictSteps gives, the first fit deciding the result. Each shape reader fills local variables
 * through wire fields and returns them only if the whole record reads, so a partly read body
 * leaves no trace. The order matters because some shapes share members or require very few.
 */
#include "features/sync/relay/refusal_bodies.hpp"

#include <array>
#include <vector>

#include "features/sync/relay/wire_reader.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::sync {
namespace {

AppError unreadable() { return wire::unreadable_reply(); }

using wire::Field;
using wire::Presence;

// A shape read from the body already parsed; false when the body does not have it.
bool read_shape(const json::Value& body, std::span<const Field> fields) {
  // The context lives only for this call and the reader's error is dropped: a body that does not
  // fit is an expected result that sends the caller to the next step.
  wire::Context context;
  return wire::read_record(body, fields, context).has_value();
}

wire::ValueReader optional_root(std::optional<RootId>& out) {
  return wire::optional(out, [](RootId& id) { return wire::fixed_bytes(id); });
}

// The positions are what kit_refusal switches on, so reordering or inserting a name here changes
// which error comes out.
constexpr std::array<std::string_view, 4> kKitKinds{"generation", "wrap_required", "seed_required", "seed_conflict"};
constexpr std::array<std::string_view, 3> kLineageKinds{"certificate_required", "certificate_malformed",
                                                        "certificate_differs"};

// Both members are required whatever the kind. With kind "seed_required" the index is 2 and the
// seed error results; "generation" (0) and "seed_conflict" (3) share the default and report the
// relay's current generation as stale.
std::optional<AppError> kit_refusal(const json::Value& body) {
  std::size_t kind = 0;
  std::uint64_t generation = 0;
  const Field fields[] = {{"kind", Presence::Required, wire::enumeration_index(kind, kKitKinds)},
                          {"current_kit_generation", Presence::Required, wire::u64(generation)}};
  if (!read_shape(body, fields)) return std::nullopt;
  switch (kind) {
    case 1: return AppError::kit_wrap_required();
    case 2: return AppError::kit_seed_required();
    default: return AppError::kit_generation_stale({.current = generation});
  }
}

std::optional<AppError> lineage_refusal(const json::Value& body) {
  std::size_t kind = 0;
  const Field fields[] = {{"kind", Presence::Required, wire::enumeration_index(kind, kLineageKinds)}};
  if (!read_shape(body, fields)) return std::nullopt;
  // The index is turned back into text from the table, so the code is one of the three listed
  // names.
  return AppError::lineage_refused({.code = std::string(kLineageKinds[kind])});
}

std::optional<AppError> root_mismatch(const json::Value& body) {
  err::RootMismatch m;
  const Field fields[] = {{"current", Presence::Optional, optional_root(m.current)},
                          {"epoch", Presence::Required, wire::u64(m.epoch)},
                          {"successor", Presence::Optional, optional_root(m.successor)}};
  if (!read_shape(body, fields)) return std::nullopt;
  return AppError::root_mismatch(std::move(m));
}

// Shares key_epoch with no_change_declared and differs by also requiring began_at. Step lists that
// hold both try this one first; a body with key_epoch 7 alone fails here and is then read as no
// change declared with epoch 7.
std::optional<WrapRefusal> key_epoch_changing(const json::Value& body) {
  WrapRefusal r{.kind = WrapRefusal::Kind::KeyEpochChanging};
  const Field fields[] = {{"key_epoch", Presence::Required, wire::u64(r.key_epoch)},
                          {"began_at", Presence::Required, wire::i64(r.began_at)}};
  if (!read_shape(body, fields)) return std::nullopt;
  return r;
}

std::optional<WrapRefusal> no_change_declared(const json::Value& body) {
  WrapRefusal r{.kind = WrapRefusal::Kind::NoChangeDeclared};
  const Field fields[] = {{"key_epoch", Presence::Required, wire::u64(r.key_epoch)}};
  if (!read_shape(body, fields)) return std::nullopt;
  return r;
}

std::optional<WrapRefusal> key_epoch_conflict(const json::Value& body) {
  WrapRefusal r{.kind = WrapRefusal::Kind::KeyEpochConflict};
  const Field fields[] = {{"current_key_epoch", Presence::Required, wire::u64(r.key_epoch)}};
  if (!read_shape(body, fields)) return std::nullopt;
  return r;
}

std::optional<BoundRootConflict> bound_root_conflict(const json::Value& body) {
  BoundRootConflict c;
  const Field fields[] = {{"bound_root", Presence::Required, wire::fixed_bytes(c.bound_root)}};
  if (!read_shape(body, fields)) return std::nullopt;
  return c;
}

// Its single member is optional, so an object without any members fits too and gives a conflict
// with no successor. That is why this shape belongs at the end of a step list.
std::optional<PredecessorConflict> predecessor_conflict(const json::Value& body) {
  PredecessorConflict c;
  const Field fields[] = {{"successor", Presence::Optional, optional_root(c.successor)}};
  if (!read_shape(body, fields)) return std::nullopt;
  return c;
}

bool has_kind(const std::optional<json::Value>& body) { return body && body->is_object() && body->contains("kind"); }

// Text that does not parse becomes none, which the callers treat as fitting no shape and having no
// kind.
std::optional<json::Value> parse_body(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

bool refusal_has_kind(std::string_view body) { return has_kind(parse_body(body)); }

ConflictReading read_conflict_body(std::string_view text, const ConflictSteps& steps) {
  // A body that is not JSON fits no shape.
  const std::optional<json::Value> body = parse_body(text);
  for (const ConflictStep step : steps.steps) {
    if (step == ConflictStep::HasKind) {
      // The shapes tried after this step have no kind member, so a kind that the earlier steps did
      // not accept ends the reading instead of being matched by its other members. A kit refusal
      // lacking current_kit_generation ends here, for example.
      if (has_kind(body)) return std::unexpected(unreadable());
      continue;
    }
    // Skipping instead of returning lets ends_unreadable decide what an unparsed body means for
    // this operation.
    if (!body) continue;
    switch (step) {
      case ConflictStep::KitRefusal:
        if (auto e = kit_refusal(*body)) return std::unexpected(std::move(*e));
        break;
      case ConflictStep::LineageRefusal:
        if (auto e = lineage_refusal(*body)) return std::unexpected(std::move(*e));
        break;
      case ConflictStep::RootMismatch:
        if (auto e = root_mismatch(*body)) return std::unexpected(std::move(*e));
        break;
      case ConflictStep::KeyEpochChanging:
        // The epoch and conflict shapes come back as values, unlike the three refusals above,
        // which end the operation as errors.
        if (auto r = key_epoch_changing(*body)) return ConflictOutcome(*r);
        break;
      case ConflictStep::NoChangeDeclared:
        if (auto r = no_change_declared(*body)) return ConflictOutcome(*r);
        break;
      case ConflictStep::KeyEpochConflict:
        if (auto r = key_epoch_conflict(*body)) return ConflictOutcome(*r);
        break;
      case ConflictStep::BoundRootConflict:
        if (auto r = bound_root_conflict(*body)) return ConflictOutcome(*r);
        break;
      case ConflictStep::PredecessorConflict:
        if (auto r = predecessor_conflict(*body)) return ConflictOutcome(*r);
        break;
      // Already handled before the switch; listed so that the switch names each enumerator.
      case ConflictStep::HasKind: break;
    }
  }
  if (steps.ends_unreadable) return std::unexpected(unreadable());
  return std::nullopt;
}

std::expected<WrapRefusal, AppError> read_wrap_refusal(std::string_view body) {
  auto read = read_conflict_body(body, conflict_steps::key_epoch_start);
  if (!read) return std::unexpected(std::move(read.error()));
  // The double dereference relies on key_epoch_start ending unreadable, so an empty optional
  // cannot get here. std::get relies on its value steps giving only WrapRefusal; adding another
  // outcome to that list would make it throw.
  return std::get<WrapRefusal>(**read);
}

std::optional<AppError> read_root_mismatch(const RelayHttpAnswer& answer) {
  // A cut or over-long body is not parsed at all, since only a complete one can be trusted to show
  // whether a kind is present.
  if (answer.status != 409 || answer.end != BodyEnd::Complete) return std::nullopt;
  const auto body = parse_body(answer.body);
  if (!body || has_kind(body)) return std::nullopt;
  return root_mismatch(*body);
}

}  // namespace tovel::sync
