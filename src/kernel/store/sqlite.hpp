#pragma once
// A thin RAII layer over the SQLite C API: a connection, a prepared statement
// with bind / step / column reads, and a transaction that rolls back unless
// committed. Every SQLite failure becomes an `Io` error whose IoError carries
// the extended result code and SQLite's message, so that callers can test for
// a corrupt database or a full disk along the error chain.
//
// SQL text handed to `exec` and `prepare` is always fixed text of the program;
// values from outside go through the bind calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tovel::sqlite {

// SQLite's own values, so that callers need not include <sqlite3.h>.
inline constexpr int kError = 1;
inline constexpr int kBusy = 5;
inline constexpr int kLocked = 6;
inline constexpr int kCorrupt = 11;
inline constexpr int kCantOpen = 14;
inline constexpr int kFull = 13;
inline constexpr int kNotADb = 26;
inline constexpr int kMismatch = 20;
inline constexpr int kRange = 25;

// SQLite's storage classes, as sqlite3_column_type answers them.
enum class StorageType : int { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// SQLITE_OPEN_READWRITE | CREATE | URI | NOMUTEX: every store's way in.
inline constexpr int kOpenReadWriteCreate = 0x8046;
// SQLITE_OPEN_READWRITE | URI | NOMUTEX: an existing file only.
inline constexpr int kOpenReadWrite = 0x8042;
// SQLITE_OPEN_READONLY | URI | NOMUTEX.
inline constexpr int kOpenReadOnly = 0x8041;

// An `Io` error carrying a SQLite failure (kind from the code: full disk, corrupt, other).
AppError failure(int extended_code, std::string message);
// The binding's "no rows" answer to a query that had to return one.
AppError no_rows_failure();
// A column read whose stored type is not the one asked for.
AppError invalid_column_type_failure(int index, std::string_view name, StorageType found);
// A statement run with another number of values than it has parameters.
AppError invalid_parameter_count_failure(int given, int expected);

// Unsigned 64-bit values are stored as SQLite's signed integers with the same bits.
std::int64_t to_stored(std::uint64_t value);
std::uint64_t from_stored(std::int64_t value);

// The SQLite extended / primary result code carried by the error's chain, 0 when none.
int extended_code_of(const AppError& error);
inline int primary_code_of(const AppError& error) { return extended_code_of(error) & 0xFF; }

class Statement;
struct StatementCache;

class Connection {
 public:
  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with `flags`. A path holding a NUL byte is refused (InvalidPath).
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  void close();

  // Runs fixed SQL (one or more statements, no parameters).
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Like prepare, but keeps the compiled statement for the next call with the same text
  // (SQLITE_PREPARE_PERSISTENT); the statement is reset and its bindings cleared when the returned
  // handle goes. A text already in use gets a fresh statement of its own. The handle must not
  // outlive the connection.
  Result<Statement> prepare_cached(std::string_view sql);
  Result<void> set_busy_timeout(int milliseconds);
  // SQLite's running total of rows changed through this connection.
  std::int64_t total_changes() const;
  bool in_transaction() const;
  // The file of the main database; none for a memory or temporary one.
  std::optional<std::filesystem::path> file() const;

  // The failure for result code `rc` with this connection's message.
  AppError error(int rc) const;

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)),
        conn_(std::exchange(other.conn_, nullptr)),
        cached_in_use_(std::exchange(other.cached_in_use_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;

  // Parameters are numbered from 1, as in "?1".
  Result<void> bind(int index, std::string_view text);
  // Without a copy: the bytes must stay put until the statement has run and been reset.
  Result<void> bind_unowned(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, const std::optional<std::string>& text);
  Result<void> bind_null(int index);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  Result<void> bind_optional_blob(int index, const std::optional<std::vector<std::uint8_t>>& bytes);
  Result<void> bind_u64(int index, std::uint64_t value) { return bind(index, to_stored(value)); }
  // Fails with the invalid-parameter-count error unless the statement has exactly `count` parameters.
  Result<void> expect_parameters(int count) const;
  // Bytes as a BLOB (an empty view binds a zero-length BLOB, not NULL).
  Result<void> bind_blob(int index, std::string_view bytes);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Result<void> run();
  Result<void> reset();

  // Column reads of the current row; indexes from 0.
  bool column_is_null(int index) const;
  bool column_is_integer(int index) const;
  bool column_is_text(int index) const;
  bool column_is_blob(int index) const;
  std::int64_t column_int(int index) const;
  double column_double(int index) const;
  // The column as text (NULL reads as empty).
  std::string column_text(int index) const;
  // The column as text, or a failure unless it holds text.
  Result<std::string> column_text_strict(int index) const;
  // The column's text without a copy: valid until the statement steps, resets or reads the column
  // as another type. For scans that only look at a short text.
  std::string_view column_text_view(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  StorageType column_type(int index) const;
  // The column's bytes; NULL reads as empty.
  std::vector<std::uint8_t> column_bytes(int index) const;
  // The column's bytes, or the invalid-column-type error unless it holds a BLOB.
  Result<std::vector<std::uint8_t>> column_blob_strict(int index) const;
  // The column's bytes without a copy, or the invalid-column-type error unless it holds a BLOB (a
  // zero-length BLOB is an empty view). Valid until the statement steps, resets or reads the column
  // as another type: for scans that look at each row's bytes once.
  Result<std::span<const std::uint8_t>> column_blob_view_strict(int index) const;
  // NULL reads as none; anything but a BLOB or NULL is the invalid-column-type error.
  Result<std::optional<std::vector<std::uint8_t>>> column_optional_blob(int index) const;
  // The column as an integer, or the invalid-column-type error.
  Result<std::int64_t> column_int_strict(int index) const;
  Result<std::uint64_t> column_u64(int index) const;
  // The column's bytes as SQLite holds them (NULL reads as empty).
  std::string column_blob(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, const Connection* conn, bool* cached_in_use = nullptr)
      : stmt_(stmt), conn_(conn), cached_in_use_(cached_in_use) {}
  Result<void> check_bind(int rc);
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  const Connection* conn_ = nullptr;
  bool* cached_in_use_ = nullptr;  // set for a statement lent by the connection's cache
};

// BEGIN on creation; ROLLBACK on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  static Result<Transaction> begin_immediate(Connection& conn);
  static Result<Transaction> begin_deferred(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Connection& connection() const { return *conn_; }
  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

// The one integer a query must answer (a count, a maximum, an EXISTS); no row is an error.
Result<std::int64_t> query_single_int(Connection& conn, std::string_view sql);

}  // namespace tovel::sqlite
