#pragma once
// Internal to the sync store: a cached statement with its values bound, refused before it runs
// when the statement's parameters and the values given differ in number.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kernel/store/sqlite.hpp"

namespace tovel::sync::detail {

struct Null {};
// Integers carry the value's 64 bits (sqlite::to_stored for unsigned values).
using Value = std::variant<std::int64_t, std::string_view, std::span<const std::uint8_t>, Null>;

Result<sqlite::Statement> bound(sqlite::Connection& conn, std::string_view sql, std::initializer_list<Value> values);
// bound() and run to the end.
Result<void> execute(sqlite::Connection& conn, std::string_view sql, std::initializer_list<Value> values);

// SQL over two expressions holding unsigned 64-bit values in signed columns (a negative integer is
// a value of 2^63 or more): whether a is above b, and the larger and smaller of the two.
std::string unsigned_greater(std::string_view a, std::string_view b);
std::string unsigned_max(std::string_view a, std::string_view b);
std::string unsigned_min(std::string_view a, std::string_view b);

// The sync-kind error "<what>: <detail>".
AppError sync_error(std::string_view what, std::string_view detail);

template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// An id or a byte string as the bytes of a BLOB value.
inline std::span<const std::uint8_t> blob(std::span<const std::uint8_t> bytes) { return bytes; }

}  // namespace tovel::sync::detail
