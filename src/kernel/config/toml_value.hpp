// Plain TOML values without layout, the kinds of what a path names, and their canonical spelling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovel::toml {

struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

struct Time {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// Offset date-time (date, time and offset), local date-time (date and time), local date or local time.
struct DateTime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<int> offset_minutes;  // present only with date and time; "Z" is 0
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A plain TOML value without layout: what reads return and what edits write.
class Value {
 public:
  using Array = std::vector<Value>;
  using Table = std::vector<std::pair<std::string, Value>>;  // in file order
  enum class Type { String, Integer, Float, Boolean, DateTime, Array, Table };

  Value() : v_(Table{}) {}  // an empty table
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(bool b) : v_(b) {}
  Value(DateTime d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Table t) : v_(std::move(t)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_float() const { return std::get_if<double>(&v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const DateTime* as_datetime() const { return std::get_if<DateTime>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Table* as_table() const { return std::get_if<Table>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Table* as_table() { return std::get_if<Table>(&v_); }
  // The member `key` of a table, or null (also when this is not a table).
  const Value* find(std::string_view key) const;

  // Equality on values; floats compare NaN equal to NaN so that parsed documents can be compared.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::string, std::int64_t, double, bool, DateTime, Array, Table> v_;
};

// The canonical TOML spelling of a value (tables as inline tables) and of a key (bare when possible).
std::string to_toml(const Value& value);
std::string key_to_toml(std::string_view key);

// What a path names. The three table kinds differ in how the file defines them: a `[header]`
// (also each entry of an array of tables, and the root), only implicitly as the parent of a header
// such as `[a.b]`, or by dotted keys such as `a.b = 1`.
enum class Kind {
  Missing,
  Table,
  ImplicitTable,
  DottedTable,
  InlineTable,
  ArrayOfTables,
  Array,
  String,
  Integer,
  Float,
  Boolean,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
};
// True for Table, ImplicitTable, DottedTable and InlineTable.
bool is_table(Kind kind);
const char* kind_name(Kind kind);  // "table", "inline table", "array of tables", "integer", …

// The kind of a plain value: a scalar kind, Array, or InlineTable for a table.
Kind kind_of(const Value& value);

// Whether a byte may appear in a bare key, and whether a key can be written bare (A-Z, a-z, 0-9, "-" and "_", not empty).
bool is_bare_key_char(char c);
bool is_bare_key(std::string_view key);

}  // namespace tovel::toml
