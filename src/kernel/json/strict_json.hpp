// A strict JSON reader for data that comes from outside (stored rows, files, peers).
//
// parse() builds an ordered value over nlohmann's SAX interface and refuses what nlohmann's own parser
// lets through: repeated object keys (the last one would silently win) and nesting deeper than a limit.
// Numbers keep their JSON nature: a non-negative integer is number_unsigned, a negative one
// number_integer, and a fraction, an exponent or an integer too large for 64 bits number_float. The
// read_* helpers take values out with range checks; never use get<uint32_t>() and the like on outside
// data, it wraps silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovel::json {

using Value = nlohmann::ordered_json;

enum class ReadErrorKind : std::uint8_t {
  Syntax,          // not JSON, or trailing characters
  TooDeep,         // nesting beyond the limit
  InvalidType,     // a value of the wrong JSON type
  InvalidValue,    // the right type but a value out of range or not allowed
  InvalidLength,   // an array with too few or too many elements
  MissingField,
  DuplicateField,  // a repeated object key or field
  UnknownVariant,  // a tag or name that is not in the list
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::Syntax;
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

struct ParseOptions {
  std::size_t max_depth = 128;
  // Null refuses every repeated key. Set, a repeated key is taken instead (its last value wins, in
  // its first place) and the JSON pointer of the object holding it is added here, once per object,
  // so a reader can refuse the repeat everywhere but where it takes the last value.
  std::vector<std::string>* repeated_keys_at = nullptr;
};

// Parses exactly one JSON value; white space may surround it, anything else may not.
ReadResult<Value> parse(std::string_view text, const ParseOptions& options = {});

// What a value is, for failure messages: null, boolean `true`, integer `-1`, floating point `1.5`,
// string "x", map, sequence.
std::string describe(const Value& value);

// The standard failures, with their messages.
ReadError invalid_type(const Value& got, std::string_view expected);
ReadError invalid_value(std::string_view got, std::string_view expected);
ReadError invalid_length(std::size_t got, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError unknown_variant(std::string_view got, std::span<const std::string_view> expected);

// Range-checked readers. An unsigned reader refuses a negative integer as an invalid value and a
// fraction, an exponent, an out-of-range integer or any other type as an invalid type; `expected`
// names the wanted type in the failure.
ReadResult<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view expected);
inline ReadResult<std::uint64_t> read_u64(const Value& value) {
  return read_unsigned(value, UINT64_MAX, "u64");
}
ReadResult<std::uint32_t> read_u32(const Value& value);
ReadResult<std::uint16_t> read_u16(const Value& value);
ReadResult<std::int64_t> read_i64(const Value& value);
ReadResult<bool> read_bool(const Value& value);
ReadResult<std::string> read_string(const Value& value);

// Text as valid UTF-8: invalid sequences become U+FFFD. Outgoing JSON must be valid UTF-8, while paths
// and other texts from the platform need not be.
std::string to_valid_utf8(std::string_view text);

// Appends `text` as a JSON string: UTF-8 (invalid sequences replaced), with only the quotation mark,
// the backslash and control characters escaped (\b \t \n \f \r, else \u00xx in lowercase).
void write_string(std::string& out, std::string_view text);

}  // namespace tovel::json
