#include "features/sync/relay/refusal_bodies.hpp"

#include <array>
#include <functional>
#include <vector>

#include "kernel/json/strict_json.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kUnreadable =
    "the relay answered, but its response couldn't be read. Check that the relay and the app are compatible versions";

AppError unreadable() { return AppError::sync(std::string(kUnreadable)); }

// One member of a shape: its name, whether it must be there, and how its value is taken (false
// refuses the shape).
struct Member {
  std::string_view name;
  bool required;
  std::function<bool(const json::Value&)> read;
};

// The members from an object in any order (unknown ones skipped, a repeated one refused) or from an
// array of their values in order, where only the last `optional_tail` may be left off.
bool read_shape(const json::Value& body, std::span<const Member> members, std::size_t optional_tail = 0) {
  if (body.is_array()) {
    if (body.size() > members.size() || body.size() + optional_tail < members.size()) return false;
    for (std::size_t i = 0; i < body.size(); ++i)
      if (!members[i].read(body[i])) return false;
    return true;
  }
  if (!body.is_object()) return false;
  std::vector<bool> seen(members.size(), false);
  for (const auto& [key, value] : body.items()) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].name != key) continue;
      if (seen[i] || !members[i].read(value)) return false;
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].required && !seen[i]) return false;
  return true;
}

auto u64_into(std::uint64_t& out) {
  return [&out](const json::Value& v) {
    auto n = json::read_u64(v);
    if (n) out = *n;
    return n.has_value();
  };
}

auto i64_into(std::int64_t& out) {
  return [&out](const json::Value& v) {
    auto n = json::read_i64(v);
    if (n) out = *n;
    return n.has_value();
  };
}

bool read_root(const json::Value& v, RootId& out) {
  if (!v.is_array() || v.size() != out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto n = json::read_unsigned(v[i], 255, "a byte");
    if (!n) return false;
    out[i] = static_cast<std::uint8_t>(*n);
  }
  return true;
}

auto optional_root_into(std::optional<RootId>& out) {
  return [&out](const json::Value& v) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    RootId id{};
    if (!read_root(v, id)) return false;
    out = id;
    return true;
  };
}

// A "kind" member read as one of the names given; its index.
auto kind_into(std::size_t& out, std::span<const std::string_view> names) {
  return [&out, names](const json::Value& v) {
    auto text = json::read_string(v);
    if (!text) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *text) {
        out = i;
        return true;
      }
    }
    return false;
  };
}

constexpr std::array<std::string_view, 4> kKitKinds{"generation", "wrap_required", "seed_required", "seed_conflict"};
constexpr std::array<std::string_view, 3> kLineageKinds{"certificate_required", "certificate_malformed",
                                                        "certificate_differs"};

std::optional<AppError> kit_refusal(const json::Value& body) {
  std::size_t kind = 0;
  std::uint64_t generation = 0;
  const Member members[] = {{"kind", true, kind_into(kind, kKitKinds)},
                            {"current_kit_generation", true, u64_into(generation)}};
  if (!read_shape(body, members)) return std::nullopt;
  switch (kind) {
    case 1: return AppError::kit_wrap_required();
    case 2: return AppError::kit_seed_required();
    default: return AppError::kit_generation_stale({.current = generation});
  }
}

std::optional<AppError> lineage_refusal(const json::Value& body) {
  std::size_t kind = 0;
  const Member members[] = {{"kind", true, kind_into(kind, kLineageKinds)}};
  if (!read_shape(body, members)) return std::nullopt;
  return AppError::lineage_refused({.code = std::string(kLineageKinds[kind])});
}

std::optional<AppError> root_mismatch(const json::Value& body) {
  err::RootMismatch m;
  const Member members[] = {{"current", false, optional_root_into(m.current)},
                            {"epoch", true, u64_into(m.epoch)},
                            {"successor", false, optional_root_into(m.successor)}};
  if (!read_shape(body, members, 1)) return std::nullopt;
  return AppError::root_mismatch(std::move(m));
}

std::optional<WrapRefusal> key_epoch_changing(const json::Value& body) {
  WrapRefusal r{.kind = WrapRefusal::Kind::KeyEpochChanging};
  const Member members[] = {{"key_epoch", true, u64_into(r.key_epoch)}, {"began_at", true, i64_into(r.began_at)}};
  if (!read_shape(body, members)) return std::nullopt;
  return r;
}

std::optional<WrapRefusal> no_change_declared(const json::Value& body) {
  WrapRefusal r{.kind = WrapRefusal::Kind::NoChangeDeclared};
  const Member members[] = {{"key_epoch", true, u64_into(r.key_epoch)}};
  if (!read_shape(body, members)) return std::nullopt;
  return r;
}

std::optional<WrapRefusal> key_epoch_conflict(const json::Value& body) {
  WrapRefusal r{.kind = WrapRefusal::Kind::KeyEpochConflict};
  const Member members[] = {{"current_key_epoch", true, u64_into(r.key_epoch)}};
  if (!read_shape(body, members)) return std::nullopt;
  return r;
}

std::optional<BoundRootConflict> bound_root_conflict(const json::Value& body) {
  BoundRootConflict c;
  const Member members[] = {{"bound_root", true, [&c](const json::Value& v) { return read_root(v, c.bound_root); }}};
  if (!read_shape(body, members)) return std::nullopt;
  return c;
}

std::optional<PredecessorConflict> predecessor_conflict(const json::Value& body) {
  PredecessorConflict c;
  const Member members[] = {{"successor", false, optional_root_into(c.successor)}};
  if (!read_shape(body, members, 1)) return std::nullopt;
  return c;
}

bool has_kind(const std::optional<json::Value>& body) { return body && body->is_object() && body->contains("kind"); }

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
      if (has_kind(body)) return std::unexpected(unreadable());
      continue;
    }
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
      case ConflictStep::HasKind: break;
    }
  }
  if (steps.ends_unreadable) return std::unexpected(unreadable());
  return std::nullopt;
}

std::expected<WrapRefusal, AppError> read_wrap_refusal(std::string_view body) {
  auto read = read_conflict_body(body, conflict_steps::key_epoch_start);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::get<WrapRefusal>(**read);
}

std::optional<AppError> read_root_mismatch(const RelayHttpAnswer& answer) {
  if (answer.status != 409 || answer.end != BodyEnd::Complete) return std::nullopt;
  const auto body = parse_body(answer.body);
  if (!body || has_kind(body)) return std::nullopt;
  return root_mismatch(*body);
}

}  // namespace tovel::sync
