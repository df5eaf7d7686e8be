/*
 * Reads a reply by table: the caller lists fields, each bound to a reader that stores into one of
 * the caller's places. read_body parses the text, read_record matches members to fields and calls
 * their readers, and Context carries the current path through the nested calls. version_vector
 * notes in the Context that its object may repeat keys, and read_body checks the parser's list of
 * repeats against those notes last. The readers hold references or spans, so the places must
 * outlive them; after a failure they may be partly filled.
 */
#include "features/sync/relay/wire_reader.hpp"

#include <algorithm>
#include <charconv>


namespace tovel::sync::wire {

bool Context::repeats_allowed_at(std::string_view pointer) const {
  return std::ranges::find(repeats_allowed_, pointer) != repeats_allowed_.end();
}

// Keeps the old length before appending, and the destructor cuts the path back to it, so guards
// must end in the reverse of the order they began.
Context::Step::Step(Context& context, std::string_view token) : context_(context), length_(context.path_.size()) {
  context_.path_ += '/';
  for (const char c : token) {
    // JSON Pointer escaping keeps a key apart from nesting: the key "a/b" becomes "/a~1b", where
    // "/a/b" would mean member b of a. repeats_allowed_at compares plain text, so the parser's
    // pointers must be spelled the same way.
    if (c == '~') context_.path_ += "~0";
    else if (c == '/') context_.path_ += "~1";
    else context_.path_ += c;
  }
}

namespace {

Status read_field(const Field& field, const json::Value& value, Context& context) {
  if (value.is_null()) {
    if (field.presence == Presence::Optional) return {};
    if (field.presence == Presence::Defaulted) {
      return std::unexpected(json::invalid_type(value, "`" + std::string(field.name) + "` to be present or absent"));
    }
  }
  // A null in a required field gets here too, which lets a reader made by optional take it as
  // none.
  return field.read(value, context);
}

}  // namespace

Status read_record(const json::Value& value, std::span<const Field> fields, Context& context) {
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      return std::unexpected(json::invalid_length(value.size(), "at most " + std::to_string(fields.size())));
    }
    // Each field left off the end must be able to do without a value. With required, defaulted,
    // required and an array of one, index 2 fails and the error asks for at least 3.
    for (std::size_t i = value.size(); i < fields.size(); ++i) {
      if (fields[i].presence == Presence::Required) {
        return std::unexpected(json::invalid_length(value.size(), "at least " + std::to_string(i + 1)));
      }
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      Context::Step step(context, std::to_string(i));
      if (auto s = read_field(fields[i], value[i], context); !s) return s;
    }
    return {};
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map or a sequence"));
  // The parse took a repeated key's last value; in a record that is refused whatever the member.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, member] : value.items()) {
    const auto it = std::ranges::find(fields, std::string_view(key), &Field::name);
    if (it == fields.end()) continue;
    const auto i = static_cast<std::size_t>(it - fields.begin());
    if (seen[i]) return std::unexpected(json::duplicate_field(key));
    seen[i] = true;
    Context::Step step(context, key);
    if (auto s = read_field(*it, member, context); !s) return s;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::Required) return std::unexpected(json::missing_field(fields[i].name));
  }
  return {};
}

Status read_body(std::string_view body, std::span<const Field> fields) {
  // The parser only notes where keys repeat, since the text alone doesn't show which objects are
  // version vectors. That is known once read_record has run, so the check has to follow it.
  std::vector<std::string> repeated_at;
  auto parsed = json::parse(body, {.repeated_keys_at = &repeated_at});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Context context;
  if (auto s = read_record(*parsed, fields, context); !s) return s;
  for (const std::string& pointer : repeated_at) {
    if (!context.repeats_allowed_at(pointer)) {
      return std::unexpected(json::ReadError{json::ReadErrorKind::DuplicateField, "duplicate field in `" + pointer + "`"});
    }
  }
  return {};
}

std::expected<void, AppError> read_reply(std::string_view body, std::span<const Field> fields) {
  if (read_body(body, fields)) return {};
  return std::unexpected(unreadable_reply());
}

AppError unreadable_reply() {
  return AppError::sync(
      "the relay answered, but its response couldn't be read. Check that the relay and the app are compatible "
      "versions");
}

// Stores only after the value has been read, so a failure leaves the place as it was; i64, boolean
// and text work the same way.
ValueReader u64(std::uint64_t& out) {
  return [&out](const json::Value& v, Context&) -> Status {
    auto n = json::read_u64(v);
    if (!n) return std::unexpected(std::move(n.error()));
    out = *n;
    return {};
  };
}

ValueReader i64(std::int64_t& out) {
  return [&out](const json::Value& v, Context&) -> Status {
    auto n = json::read_i64(v);
    if (!n) return std::unexpected(std::move(n.error()));
    out = *n;
    return {};
  };
}

ValueReader boolean(bool& out) {
  return [&out](const json::Value& v, Context&) -> Status {
    auto b = json::read_bool(v);
    if (!b) return std::unexpected(std::move(b.error()));
    out = *b;
    return {};
  };
}

ValueReader text(std::string& out) {
  return [&out](const json::Value& v, Context&) -> Status {
    auto t = json::read_string(v);
    if (!t) return std::unexpected(std::move(t.error()));
    out = std::move(*t);
    return {};
  };
}

namespace {

// The caller must have matched out to the array's size. Bytes are written as they are read: [1, 2,
// 300] stores 1 and 2 before 300 is refused.
Status read_byte_array(const json::Value& v, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto n = json::read_unsigned(v[i], 255, "a byte");
    if (!n) return std::unexpected(std::move(n.error()));
    out[i] = static_cast<std::uint8_t>(*n);
  }
  return {};
}

}  // namespace

ValueReader bytes(std::vector<std::uint8_t>& out) {
  return [&out](const json::Value& v, Context&) -> Status {
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a byte sequence"));
    out.assign(v.size(), 0);
    return read_byte_array(v, out);
  };
}

ValueReader fixed_bytes(std::span<std::uint8_t> out) {
  return [out](const json::Value& v, Context&) -> Status {
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a byte sequence"));
    if (v.size() != out.size()) {
      return std::unexpected(json::invalid_length(v.size(), std::to_string(out.size()) + " bytes"));
    }
    return read_byte_array(v, out);
  };
}

ValueReader version_vector(std::map<std::uint64_t, std::uint64_t>& out) {
  return [&out](const json::Value& v, Context& c) -> Status {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a version vector"));
    // Records the current path, so it must run while the path still names this object.
    c.allow_repeats_here();
    out.clear();
    for (const auto& [key, seq] : v.items()) {
      std::uint64_t actor = 0;
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), actor);
      // The whole key has to be the number: from_chars stops at the x in "7x", refuses a sign and
      // reports a value over 64 bits.
      if (key.empty() || ec != std::errc{} || end != key.data() + key.size()) {
        return std::unexpected(json::invalid_value(key, "a decimal actor id"));
      }
      auto n = json::read_u64(seq);
      if (!n) return std::unexpected(std::move(n.error()));
      // Two spellings of one actor ("7", "07") are one actor given twice: the later wins.
      out[actor] = *n;
    }
    return {};
  };
}

ValueReader key_source(KeySource& out) {
  return [&out](const json::Value& v, Context&) -> Status {
    auto name = json::read_string(v);
    if (!name) return std::unexpected(std::move(name.error()));
    auto source = parse_key_source(*name);
    if (!source) return std::unexpected(json::unknown_variant(*name, std::array{kDerivedKeySource}));
    out = *source;
    return {};
  };
}

ValueReader enumeration_index(std::size_t& out, std::span<const std::string_view> names) {
  // Holds the span, not the names, which must therefore outlive the reader. enumeration meets this
  // by making its labels and calling the reader within one call.
  return [&out, names](const json::Value& v, Context&) -> Status {
    const std::string* name = nullptr;
    if (v.is_string()) {
      name = &v.get_ref<const std::string&>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
      name = &v.begin().key();
    } else {
      return std::unexpected(json::invalid_type(v, "a name or a map of one name to null"));
    }
    // The match is exact, case included: with the names "open" and "closed", "closed" gives 1 and
    // "Closed" is refused.
    const auto it = std::ranges::find(names, std::string_view(*name));
    if (it == names.end()) return std::unexpected(json::unknown_variant(*name, names));
    out = static_cast<std::size_t>(it - names.begin());
    return {};
  };
}

}  // namespace tovel::sync::wire
