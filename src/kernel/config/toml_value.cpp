// Plain TOML values, their canonical spelling and the small helpers of the public header.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "kernel/config/toml_value.hpp"

namespace tovel::toml {

// Scans the pairs in file order, so a lookup is linear and the first of two equal keys wins. The
// pointer refers into this value's own table, so it lasts only until that table changes or goes
// away.
const Value* Value::find(std::string_view key) const {
  const Table* t = as_table();
  if (!t) return nullptr;
  for (const auto& [k, v] : *t)
    if (k == key) return &v;
  return nullptr;
}

// The type check comes first because the float branch dereferences b.as_float(), which is null for
// other types. Arrays and tables compare element by element through this same operator, so the NaN
// rule also holds at depth. Tables are vectors of pairs, so the same members in a different order
// are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (const double* x = a.as_float()) {
    const double y = *b.as_float();
    if (std::isnan(*x) || std::isnan(y)) return std::isnan(*x) && std::isnan(y);
    // The sign test keeps 0.0 and -0.0 apart, which == alone treats as equal.
    return *x == y && std::signbit(*x) == std::signbit(y);
  }
  return a.v_ == b.v_;
}

namespace {

// Writes a basic TOML string for values and for keys that can't be bare. Bytes from 0x80 up are
// copied unchanged, so UTF-8 text stays readable.
void quote(std::string_view s, std::string& out) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Pads with zeros on the left and never cuts: 7 at width 2 gives 07, while 12345 at width 4 stays
// whole.
void pad(std::string& out, long v, int width) {
  std::string d = std::to_string(v);
  if (static_cast<int>(d.size()) < width) out.append(static_cast<std::size_t>(width) - d.size(), '0');
  out += d;
}

void write_datetime(const DateTime& dt, std::string& out) {
  if (dt.date) {
    pad(out, dt.date->year, 4);
    out += '-';
    pad(out, dt.date->month, 2);
    out += '-';
    pad(out, dt.date->day, 2);
    if (dt.time) out += 'T';
  }
  if (dt.time) {
    pad(out, dt.time->hour, 2);
    out += ':';
    pad(out, dt.time->minute, 2);
    out += ':';
    pad(out, dt.time->second, 2);
    if (dt.time->nanosecond) {
      std::string f;
      // All nine digits are needed before trimming, since leading zeros carry the scale: 5000000
      // becomes 005000000, then 005. The nonzero test above guarantees that a digit remains after
      // the point.
      pad(f, dt.time->nanosecond, 9);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += '.';
      out += f;
    }
    if (dt.date && dt.offset_minutes) {
      int off = *dt.offset_minutes;
      if (off == 0) {
        out += 'Z';
      } else {
        out += off < 0 ? '-' : '+';
        // The sign is written first and then dropped, because / and % would otherwise both give
        // negative parts. An offset of -330 becomes -05:30.
        off = off < 0 ? -off : off;
        pad(out, off / 60, 2);
        out += ':';
        pad(out, off % 60, 2);
      }
    }
  }
}

void write_value(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::Type::String:
      quote(*v.as_string(), out);
      return;
    case Value::Type::Integer:
      out += std::to_string(*v.as_integer());
      return;
    case Value::Type::Float: {
      double d = *v.as_float();
      if (std::isnan(d)) {
        out += "nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
      } else {
        char buf[64];
        // Without a precision, to_chars gives the shortest text that reads back as the same
        // double.
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        std::string s(buf, r.ptr);
        // A float must not read back as an integer: 1.0 comes out as 1 and gains .0, while 1e+30
        // already has an exponent and stays.
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        out += s;
      }
      return;
    }
    case Value::Type::Boolean:
      out += *v.as_bool() ? "true" : "false";
      return;
    case Value::Type::DateTime:
      write_datetime(*v.as_datetime(), out);
      return;
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        write_value(e, out);
      }
      out += ']';
      return;
    }
    case Value::Type::Table: {
      const auto& t = *v.as_table();
      if (t.empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      bool first = true;
      for (const auto& [k, e] : t) {
        if (!first) out += ", ";
        first = false;
        // Keys go through the bare-or-quoted choice, so a member named a.b is not written as a
        // dotted key.
        out += key_to_toml(k);
        out += " = ";
        write_value(e, out);
      }
      out += " }";
      return;
    }
  }
}

}  // namespace

// A plain value doesn't record how a file defined it, so a table always reports InlineTable and an
// array of tables is just Array.
Kind kind_of(const Value& v) {
  switch (v.type()) {
    case Value::Type::String: return Kind::String;
    case Value::Type::Integer: return Kind::Integer;
    case Value::Type::Float: return Kind::Float;
    case Value::Type::Boolean: return Kind::Boolean;
    case Value::Type::DateTime: {
      const auto& dt = *v.as_datetime();
      // The offset counts only when both date and time are present, matching what write_datetime
      // prints.
      if (dt.date && dt.time) return dt.offset_minutes ? Kind::OffsetDateTime : Kind::LocalDateTime;
      return dt.date ? Kind::LocalDate : Kind::LocalTime;
    }
    case Value::Type::Array: return Kind::Array;
    case Value::Type::Table: return Kind::InlineTable;
  }
  return Kind::Missing;
}

std::string to_toml(const Value& value) {
  std::string out;
  write_value(value, out);
  return out;
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_bare_key(std::string_view key) {
  // An empty key has to be quoted, and the loop below would accept it.
  if (key.empty()) return false;
  for (char c : key)
    if (!is_bare_key_char(c)) return false;
  return true;
}

std::string key_to_toml(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  std::string out;
  quote(key, out);
  return out;
}

bool is_table(Kind kind) {
  return kind == Kind::Table || kind == Kind::ImplicitTable || kind == Kind::DottedTable ||
         kind == Kind::InlineTable;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Missing: return "missing";
    case Kind::Table: return "table";
    case Kind::ImplicitTable: return "implicit table";
    case Kind::DottedTable: return "dotted-key table";
    case Kind::InlineTable: return "inline table";
    case Kind::ArrayOfTables: return "array of tables";
    case Kind::Array: return "array";
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::OffsetDateTime: return "offset date-time";
    case Kind::LocalDateTime: return "local date-time";
    case Kind::LocalDate: return "local date";
    case Kind::LocalTime: return "local time";
  }
  return "value";
}

}  // namespace tovel::toml
