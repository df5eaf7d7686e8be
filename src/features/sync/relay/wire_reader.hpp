// The one reader of relay replies: lenient in form, strict in type. A record comes from an object
// (members in any order, unknown ones skipped) or from the array of its members' values in
// declaration order, where trailing members with a default may be left off. A repeated or missing
// required member, a null where the member takes none, an unknown enumeration name, a fixed-size
// value of another length or a number out of range refuses the whole body; nothing half-read is used.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/key_source.hpp"
#include "kernel/error/error.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::sync::wire {

// Where the reader is in the body, and which objects may repeat a key (version vectors).
class Context {
 public:
  const std::string& path() const { return path_; }
  void allow_repeats_here() { repeats_allowed_.push_back(path_); }
  bool repeats_allowed_at(std::string_view pointer) const;

  // Enters a member or an element for the lifetime of the guard.
  class Step {
   public:
    Step(Context& context, std::string_view token);
    ~Step() { context_.path_.resize(length_); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Context& context_;
    std::size_t length_;
  };

 private:
  std::string path_;
  std::vector<std::string> repeats_allowed_;
};

using Status = json::ReadResult<void>;
// Reads one present value into the place it was made for.
using ValueReader = std::function<Status(const json::Value&, Context&)>;

enum class Presence : std::uint8_t {
  Required,   // must be there; null only if its value reader takes null
  Optional,   // absent or null: left as it is (none)
  Defaulted,  // absent: left as it is (its default); null refused
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
  ValueReader read;
};

// The fields from `value` into the places their readers hold. The places start at their defaults.
Status read_record(const json::Value& value, std::span<const Field> fields, Context& context);

// A whole reply body: exactly one JSON value (white space around it only), read as a record. Keys may
// repeat only inside version vectors.
Status read_body(std::string_view body, std::span<const Field> fields);
// The same with any failure as the relay's unreadable-response error.
std::expected<void, AppError> read_reply(std::string_view body, std::span<const Field> fields);
// The relay's unreadable-response error: a reply this build cannot read, whole.
AppError unreadable_reply();

// Value readers.
ValueReader u64(std::uint64_t& out);
ValueReader i64(std::int64_t& out);
ValueReader boolean(bool& out);
ValueReader text(std::string& out);
ValueReader bytes(std::vector<std::uint8_t>& out);
ValueReader fixed_bytes(std::span<std::uint8_t> out);
template <std::size_t N>
ValueReader fixed_bytes(std::array<std::uint8_t, N>& out) {
  return fixed_bytes(std::span<std::uint8_t>(out));
}
// An object keyed by decimal actor ids; a repeated actor keeps its last value.
ValueReader version_vector(std::map<std::uint64_t, std::uint64_t>& out);
// The vault key's source, by its stored name ("derived"); any other text refuses the record.
ValueReader key_source(KeySource& out);

// An enumeration written as "name" or as {"name":null}; a name not in the list refuses the record.
template <class E>
struct EnumName {
  std::string_view name;
  E value;
};
ValueReader enumeration_index(std::size_t& out, std::span<const std::string_view> names);
template <class E, std::size_t N>
ValueReader enumeration(E& out, const std::array<EnumName<E>, N>& names) {
  return [&out, names](const json::Value& v, Context& c) -> Status {
    std::array<std::string_view, N> labels;
    for (std::size_t i = 0; i < N; ++i) labels[i] = names[i].name;
    std::size_t index = 0;
    if (auto s = enumeration_index(index, labels)(v, c); !s) return s;
    out = names[index].value;
    return {};
  };
}

// A value that may be none: `make` gives the reader of one present value.
template <class T, class Make>
ValueReader optional(std::optional<T>& out, Make make) {
  return [&out, make](const json::Value& v, Context& c) -> Status {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto s = make(value)(v, c); !s) return s;
    out = std::move(value);
    return {};
  };
}

// An array of values, each read by the reader `make` gives.
template <class T, class Make>
ValueReader list(std::vector<T>& out, Make make) {
  return [&out, make](const json::Value& v, Context& c) -> Status {
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      Context::Step step(c, std::to_string(i));
      T value{};
      if (auto s = make(value)(v[i], c); !s) return s;
      out.push_back(std::move(value));
    }
    return {};
  };
}

}  // namespace tovel::sync::wire
