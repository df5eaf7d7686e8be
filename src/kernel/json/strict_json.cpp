/*
 * Reads JSON text into a Value under stricter rules than the library's default parser, takes typed
 * numbers, booleans and strings out of a Value, and writes escaped JSON strings. parse feeds
 * nlohmann's SAX events to a StrictBuilder, which keeps a stack of open containers and stops the
 * reader by returning false at the first error. The read functions then check single values and
 * report mismatches as ReadErrors worded with the help of describe. Writing is separate and
 * accepts arbitrary bytes, replacing those that are not valid UTF-8.
 */
#include "kernel/json/strict_json.hpp"

#include <unordered_map>
#include <vector>

namespace tovel::json {

namespace {

// Builds a Value from nlohmann's SAX events, refusing repeated keys and deep nesting.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // A null repeated_keys_at makes a repeated key an error. Otherwise the list receives the
  // pointers of the objects concerned and reading goes on; the builder does not own it, so it must
  // outlive the builder.
  StrictBuilder(std::size_t max_depth, std::vector<std::string>* repeated_keys_at)
      : max_depth_(max_depth), repeated_keys_at_(repeated_keys_at) {}

  bool null() { return put(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Value(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Value(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(Value(v)) != nullptr; }
  bool string(string_t& v) { return put(Value(std::move(v))) != nullptr; }
  bool binary(binary_t& /*v*/) { return fail(ReadErrorKind::Syntax, "binary values are not JSON"); }

  bool start_object(std::size_t /*size*/) { return open(Value::object()); }
  // A new key is mapped to the current member count, which is the place its value will take; a
  // repeated key gets back the place of the first one. For {"a":1,"b":2,"a":3} the places are 0, 1
  // and 0, so the result is {"a":3,"b":2}. This relies on each value being stored before the next
  // key arrives.
  bool key(string_t& k) {
    Frame& frame = frames_.back();
    const auto [at, added] = frame.keys.try_emplace(k, frame.container->size());
    if (!added) {
      if (!repeated_keys_at_) return fail(ReadErrorKind::DuplicateField, "duplicate field `" + k + "`");
      // An object is listed once, however many of its keys repeat.
      if (!frame.repeated) {
        frame.repeated = true;
        repeated_keys_at_->push_back(pointer());
      }
    }
    slot_ = at->second;
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    // The root container has no token in path_, so closing it pops a frame and nothing else.
    if (!frames_.empty()) path_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(Value::array()); }
  bool end_array() {
    frames_.pop_back();
    if (!frames_.empty()) path_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    // An error already recorded is kept, so the first cause is the one reported.
    if (!error_) error_ = ReadError{ReadErrorKind::Syntax, ex.what()};
    return false;
  }

  std::optional<ReadError>& error() { return error_; }
  Value& root() { return root_; }

 private:
  struct Frame {
    Value* container;
    // Each key of an object and its place among the members: the ordered object's own lookup is a
    // linear search, which would make reading an object quadratic in its keys.
    std::unordered_map<std::string, std::size_t> keys;
    bool repeated = false;
  };

  // The JSON pointer of the innermost open container.
  std::string pointer() const {
    // Escapes follow JSON Pointer: an object under the root key "a/b" gives "/a~1b", and the root
    // gives an empty string. In [10,{"x":1,"x":2}] the object with the repeated key is "/1".
    std::string out;
    for (const std::string& token : path_) {
      out += '/';
      for (const char c : token) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
      }
    }
    return out;
  }

  bool fail(ReadErrorKind kind, std::string message) {
    if (!error_) error_ = ReadError{kind, std::move(message)};
    return false;
  }

  bool open(Value container) {
    // Only containers count. With a limit of 2, [[1]] is read and [[[1]]] is refused at the third
    // bracket.
    if (frames_.size() >= max_depth_) {
      return fail(ReadErrorKind::TooDeep, "nesting deeper than " + std::to_string(max_depth_) + " levels");
    }
    if (!frames_.empty()) {
      const Value& parent = *frames_.back().container;
      // The token must be taken before put adds the child: the array's size is then still the
      // child's own index. For an object, key_ is still the child's key, because none of the keys
      // inside it have been read yet.
      path_.push_back(parent.is_array() ? std::to_string(parent.size()) : key_);
    }
    Value* slot = put(std::move(container));
    // The frame points at the container where put stored it, so later events fill it in place.
    frames_.push_back(Frame{slot, {}});
    return true;
  }

  // Places a value in the open container (or as the root). A parent is never changed while a child is
  // open, so the pointers held in frames_ stay valid.
  Value* put(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& container = *frames_.back().container;
    if (container.is_array()) {
      container.push_back(std::move(v));
      return &container.back();
    }
    // The members as the list they are: the ordered object's own lookup and insertion search it.
    auto& list = static_cast<Value::object_t::Container&>(container.get_ref<Value::object_t&>());
    if (slot_ < list.size()) {  // a repeated key: its last value, in its first place
      list[slot_].second = std::move(v);
      return &list[slot_].second;
    }
    // For a new key slot_ equals list.size(), so appending lands exactly at the place recorded in
    // the frame's keys.
    list.emplace_back(key_, std::move(v));
    return &list.back().second;
  }

  std::size_t max_depth_;
  std::vector<std::string>* repeated_keys_at_;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;  // one token per open container below the root
  std::string key_;
  std::size_t slot_ = 0;  // the place of key_ among its object's members
  Value root_;
  std::optional<ReadError> error_;
};

std::string number_text(const Value& v) { return v.dump(); }

}  // namespace

ReadResult<Value> parse(std::string_view text, const ParseOptions& options) {
  // nlohmann's reader takes a NUL byte for the end of the input and would ignore what follows it;
  // a raw NUL is never valid JSON (inside a string it must be escaped).
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // The position in the message counts from one: a NUL at index 2 is reported as byte 3.
    return std::unexpected(
        ReadError{ReadErrorKind::Syntax, "syntax error: raw NUL byte at byte " + std::to_string(nul + 1)});
  }
  StrictBuilder builder(options.max_depth, options.repeated_keys_at);
  bool ok = false;
  try {
    // The last argument makes the reader insist on the end of the input, so "1 2" is an error
    // rather than the value 1.
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(ReadError{ReadErrorKind::Syntax, ex.what()});
  }
  if (!ok || builder.error()) {
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    return std::unexpected(ReadError{ReadErrorKind::Syntax, "malformed JSON"});
  }
  return std::move(builder.root());
}

// The wording goes into error messages. String contents are inserted whole and unescaped, so the
// result is not itself JSON.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer `" + number_text(value) + "`";
    case Value::value_t::number_float: return "floating point `" + number_text(value) + "`";
    case Value::value_t::string: return "string \"" + value.get_ref<const std::string&>() + "\"";
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

ReadError invalid_type(const Value& got, std::string_view expected) {
  return {ReadErrorKind::InvalidType, "invalid type: " + describe(got) + ", expected " + std::string(expected)};
}

// For a value of the right kind but out of range, where invalid_type is for the wrong kind.
// read_u16 on 65536 gives "invalid value: integer `65536`, expected u16"; on 1.5 it gives "invalid
// type: floating point `1.5`, expected u16".
ReadError invalid_value(std::string_view got, std::string_view expected) {
  return {ReadErrorKind::InvalidValue, "invalid value: " + std::string(got) + ", expected " + std::string(expected)};
}

ReadError invalid_length(std::size_t got, std::string_view expected) {
  return {ReadErrorKind::InvalidLength,
          "invalid length " + std::to_string(got) + ", expected " + std::string(expected)};
}

ReadError missing_field(std::string_view name) {
  return {ReadErrorKind::MissingField, "missing field `" + std::string(name) + "`"};
}

ReadError duplicate_field(std::string_view name) {
  return {ReadErrorKind::DuplicateField, "duplicate field `" + std::string(name) + "`"};
}

// One allowed name reads "expected `a`", two read "expected one of `a`, `b`".
ReadError unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  std::string message = "unknown variant `" + std::string(got) + "`, expected ";
  if (expected.size() != 1) message += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) message += ", ";
    message += "`" + std::string(expected[i]) + "`";
  }
  return {ReadErrorKind::UnknownVariant, std::move(message)};
}

ReadResult<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view expected) {
  // This test must come first: is_number_integer is also true for unsigned values, and the signed
  // branch would read one above INT64_MAX as negative.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max) return std::unexpected(invalid_value(describe(value), expected));
    return v;
  }
  if (value.is_number_integer()) {  // a signed integer: negative, or written as -0
    auto v = value.get<std::int64_t>();
    if (v < 0) return std::unexpected(invalid_value(describe(value), expected));
    if (static_cast<std::uint64_t>(v) > max) return std::unexpected(invalid_value(describe(value), expected));
    return static_cast<std::uint64_t>(v);
  }
  return std::unexpected(invalid_type(value, expected));
}

ReadResult<std::uint32_t> read_u32(const Value& value) {
  auto v = read_unsigned(value, UINT32_MAX, "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

ReadResult<std::uint16_t> read_u16(const Value& value) {
  auto v = read_unsigned(value, UINT16_MAX, "u16");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

ReadResult<std::int64_t> read_i64(const Value& value) {
  // The parser stores non-negative numbers as unsigned, so the upper limit is checked here:
  // 9223372036854775808 is refused. A value held as signed already fits.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(invalid_value(describe(value), "i64"));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

ReadResult<bool> read_bool(const Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type(value, "a boolean"));
}

ReadResult<std::string> read_string(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type(value, "a string"));
}

namespace {
// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s) {
  // The first byte is read unchecked, so `s` must not be empty; the loop in to_valid_utf8 ensures
  // that.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  // These bounds apply to the second byte only; later bytes may be anything from 0x80 to 0xBF. The
  // narrowed cases refuse overlong forms, such as E0 80 80, and code points above U+10FFFF, such
  // as F4 90 80 80.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a truncated
  // sequence.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}
}  // namespace

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      // Each bad byte becomes its own U+FFFD and the scan moves on by one, so the loop always
      // advances. The bytes E2 82 61 give two replacements and then "a". One byte turns into three
      // here, so the output can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string valid = to_valid_utf8(text);
  out.push_back('"');
  for (char ch : valid) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test for control
    // characters and index kDigits out of bounds.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace tovel::json
