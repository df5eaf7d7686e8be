/*
 * Wraps the SQLite C library in owning types that give errors back as values. A Connection owns
 * the database handle and a cache of compiled statements. The statements it hands out point back
 * to it for their error texts, so it must outlive them and not be moved while they are in use. A
 * statement is bound, stepped and read by column, then finalized or returned to the cache when
 * released. A Transaction drives the same connection through plain SQL and rolls back on
 * destruction if it was neither committed nor rolled back.
 */
#include "kernel/store/sqlite.hpp"

#include <sqlite3.h>

#include <bit>
#include <climits>
#include <unordered_map>

#include "kernel/fs/fs.hpp"

namespace tovel::sqlite {

// These constants are declared apart from sqlite3.h; the build stops if a value differs from
// SQLite's own.
static_assert(kMismatch == SQLITE_MISMATCH && kRange == SQLITE_RANGE && kCorrupt == SQLITE_CORRUPT && kNotADb == SQLITE_NOTADB && kFull == SQLITE_FULL &&
              kBusy == SQLITE_BUSY && kLocked == SQLITE_LOCKED && kCantOpen == SQLITE_CANTOPEN &&
              kError == SQLITE_ERROR);
// NOMUTEX opens a connection without its own lock, so two threads must not use one connection at
// the same time. URI lets a path starting with "file:" be read as a URI.
static_assert(kOpenReadWriteCreate ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(kOpenReadWrite == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(kOpenReadOnly == (SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

AppError failure(int extended_code, std::string message) {
  return AppError::io(IoError::sqlite(extended_code, std::move(message)));
}

AppError no_rows_failure() {
  return AppError::io(IoError::with_message(IoErrorKind::Other, "query returned no rows"));
}

AppError invalid_column_type_failure(int index, std::string_view name, StorageType found) {
  static constexpr std::string_view kNames[] = {"Integer", "Real", "Text", "Blob", "Null"};
  const auto type = static_cast<std::size_t>(found);
  // SQLite numbers its storage types from 1, so type 3 picks kNames[2], "Text". A number outside 1
  // to 5 gives "Unknown" instead of reading past the table.
  const std::string_view type_name = type >= 1 && type <= 5 ? kNames[type - 1] : "Unknown";
  return failure(SQLITE_MISMATCH, "invalid column type " + std::string(type_name) + " at index " +
                                      std::to_string(index) + ", name " + std::string(name));
}

AppError invalid_parameter_count_failure(int given, int expected) {
  return failure(SQLITE_RANGE, "invalid parameter count: " + std::to_string(given) + " given, the statement takes " +
                                   std::to_string(expected));
}

// The bits are kept, not the number: 18446744073709551615 is stored as -1 and comes back whole.
// Values from 2^63 up are negative in the database, so SQL comparison and sorting do not follow
// their unsigned order.
std::int64_t to_stored(std::uint64_t value) { return std::bit_cast<std::int64_t>(value); }
std::uint64_t from_stored(std::int64_t value) { return std::bit_cast<std::uint64_t>(value); }

// Compiled statements kept per connection, by SQL text.
struct StatementCache {
  // Once 64 texts are held, nothing is evicted; further texts are compiled afresh at each call.
  static constexpr std::size_t kCapacity = 64;
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    // True while a Statement holds the entry. That Statement keeps a pointer to this flag, which
    // stays valid as the map grows because unordered_map does not move its elements.
    bool in_use = false;
  };
  std::unordered_map<std::string, Entry> entries;

  void finalize_all() {
    // Finalizes entries whether or not they are lent out, so lent statements must be released
    // before the connection closes.
    for (auto& [sql, entry] : entries) sqlite3_finalize(entry.stmt);
    entries.clear();
  }
};

int extended_code_of(const AppError& error) {
  const IoError* io = error.find_io_error();
  // 0 stands for an error that carries no I/O error.
  return io ? io->sqlite_code : 0;
}

// ---- Connection ------------------------------------------------------------------------------

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle and its cached statements are let go before the new ones overwrite them.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Connection::close() {
  // Cached statements go first, since they belong to the handle. With close_v2, a statement still
  // held outside the cache keeps the database alive inside SQLite until it is finalized. Clearing
  // db_ makes a second call harmless.
  if (cache_) cache_->finalize_all();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  // SQLite reads the path as a C string, so a NUL inside it would cut it short and name another
  // file.
  if (auto r = refuse_nul_in_path(path); !r) return std::unexpected(std::move(r.error()));
  // Without the memory statistics nothing reads, every allocation of every connection would take
  // one process-wide lock; threads writing to different databases then wait on each other. Takes
  // effect only before SQLite's first use, which is the first open.
  static const bool statistics_off = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)statistics_off;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the details. Code and message are
    // copied out before the close frees them; without a handle, only `rc` is left to describe the
    // failure.
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(failure(code, std::move(message)));
  }
  // From here on, calls return extended codes, which tell apart the causes behind one primary
  // code.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

AppError Connection::error(int rc) const {
  if (db_ == nullptr) return failure(rc, sqlite3_errstr(rc));
  const int code = sqlite3_extended_errcode(db_);
  // The connection's last code can lag behind `rc` (e.g. after a reset); keep the primary of `rc`.
  const int extended = (code & 0xFF) == (rc & 0xFF) ? code : rc;
  return failure(extended, sqlite3_errmsg(db_));
}

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise. The text may hold several
  // statements; rows they produce are dropped.
  std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // The length is passed to SQLite as an int, so a longer text is refused before the cast.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(failure(SQLITE_TOOBIG, "statement too long"));
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of the text is compiled; the null tail pointer means that what
  // follows it is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error(rc));
  }
  // Text that is empty or only a comment compiles without an error but yields no statement.
  if (stmt == nullptr) return std::unexpected(failure(SQLITE_MISUSE, "empty statement"));
  return Statement(stmt, this);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  // A default-constructed or moved-from connection has no cache yet.
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  if (auto it = cache_->entries.find(std::string(sql)); it != cache_->entries.end()) {
    // One compiled statement can be at only one place in its rows, so a nested use of the same
    // text gets its own uncached copy, finalized on release.
    if (it->second.in_use) return prepare(sql);
    it->second.in_use = true;
    return Statement(it->second.stmt, this, &it->second.in_use);
  }
  if (cache_->entries.size() >= StatementCache::kCapacity) return prepare(sql);
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(failure(SQLITE_TOOBIG, "statement too long"));
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error(rc));
  }
  if (stmt == nullptr) return std::unexpected(failure(SQLITE_MISUSE, "empty statement"));
  // The entry is created already marked as lent, because it goes straight to the caller.
  auto [it, inserted] = cache_->entries.emplace(std::string(sql), StatementCache::Entry{stmt, true});
  return Statement(it->second.stmt, this, &it->second.in_use);
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::int64_t Connection::total_changes() const { return db_ ? sqlite3_total_changes64(db_) : 0; }

// SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK, including a rollback it makes
// itself after some errors.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::optional<std::filesystem::path> Connection::file() const {
  const char* name = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
  // In-memory and temporary databases have no file and give an empty name.
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::filesystem::path(name);
}

// ---- Statement -------------------------------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    conn_ = std::exchange(other.conn_, nullptr);
    // The pointer moves along with the statement, so only one object gives the entry back to the
    // cache.
    cached_in_use_ = std::exchange(other.cached_in_use_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// The flag pointer decides the path: set, the statement is lent and the cache still owns it; null,
// this object owns it. A moved-from statement takes the second path, where finalizing null does
// nothing.
void Statement::release() {
  if (cached_in_use_ != nullptr) {
    // A lent statement goes back to the cache clean: no pending step, no old values.
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps bound values, so they are cleared separately; otherwise the next
    // borrower would run with them wherever it left a parameter unbound.
    sqlite3_clear_bindings(stmt_);
    *cached_in_use_ = false;
    cached_in_use_ = nullptr;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(conn_->error(rc));
  return {};
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(failure(SQLITE_TOOBIG, "value too long"));
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // right after. The "" stands in for a null pointer, which would bind NULL.
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data() ? bytes.data() : "", bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(failure(SQLITE_TOOBIG, "value too long"));
  // An empty view may have a null data pointer, which SQLite would store as NULL.
  const char* data = text.data() ? text.data() : "";
  return check_bind(sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_unowned(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(failure(SQLITE_TOOBIG, "value too long"));
  const char* data = text.data() ? text.data() : "";
  // SQLITE_STATIC makes no copy: the text must stay alive and unchanged until the parameter is
  // bound anew or the statement is released. This saves the copy that `bind` makes.
  return check_bind(sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_STATIC));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  // A missing value becomes NULL, while an empty string stays empty text.
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(failure(SQLITE_TOOBIG, "value too long"));
  // An empty span may have a null data pointer, which SQLite would store as NULL; a zero-length blob
  // is not NULL.
  if (bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_optional_blob(int index, const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return bind_null(index);
  return bind_blob(index, *bytes);
}

Result<void> Statement::expect_parameters(int count) const {
  // SQLite counts up to the highest parameter number, so a statement using only ?5 takes 5. A
  // parameter left unbound would quietly count as NULL, which this check helps to catch.
  const int expected = parameter_count();
  if (expected != count) return std::unexpected(invalid_parameter_count_failure(count, expected));
  return {};
}

// True means a row is ready for the column calls, false that the statement has finished. What the
// column calls read belongs to the current row and changes with the next step.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->error(rc));
}

// Steps to the end and drops any rows. The statement is not reset, so call reset() before binding
// new values for another run.
Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

Result<void> Statement::reset() {
  // sqlite3_reset repeats the error of the last failed step, so a failure here can be that earlier
  // one. Bound values stay in place.
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(conn_->error(rc));
  return {};
}

// Ask for the type before reading the value: a read that converts the column leaves its reported
// type undefined.
bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
bool Statement::column_is_integer(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_INTEGER; }
bool Statement::column_is_text(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_TEXT; }

bool Statement::column_is_blob(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_BLOB; }

std::string Statement::column_blob(int index) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // NULL and a zero-length blob both come out as an empty string; column_is_null tells them apart.
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// SQLite converts what it finds: the text "12" reads as 12 and NULL as 0. column_int_strict
// refuses both.
std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before its size, because the fetch may convert the value and the size must
  // count the converted bytes.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The view points into SQLite's memory and ends with the next step, reset or release of the
// statement, or with a read that converts the same column. Use column_text for a copy that lasts.
std::string_view Statement::column_text_view(int index) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

Result<std::string> Statement::column_text_strict(int index) const {
  if (!column_is_text(index)) {
    return std::unexpected(failure(SQLITE_MISMATCH, "column " + std::to_string(index) + " does not hold text"));
  }
  return column_text(index);
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

StorageType Statement::column_type(int index) const {
  return static_cast<StorageType>(sqlite3_column_type(stmt_, index));
}

std::vector<std::uint8_t> Statement::column_bytes(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

namespace {
std::string_view column_name_of(sqlite3_stmt* stmt, int index) {
  const char* name = sqlite3_column_name(stmt, index);
  // SQLite gives no name for an index out of range or when memory runs out; "?" keeps the error
  // text whole.
  return name ? std::string_view(name) : std::string_view("?");
}
}  // namespace

// The span is borrowed from the current row and must be used before the next step, reset or
// release. NULL is a type error here, while a zero-length blob gives an empty span.
Result<std::span<const std::uint8_t>> Statement::column_blob_view_strict(int index) const {
  // The column's value is fetched once and read through: each column call looks the column up
  // again, and a scan of many rows pays for that three times a column.
  sqlite3_value* value = sqlite3_column_value(stmt_, index);
  const auto type = static_cast<StorageType>(sqlite3_value_type(value));
  if (type != StorageType::Blob) {
    return std::unexpected(invalid_column_type_failure(index, column_name_of(stmt_, index), type));
  }
  // The pointer first, then its size, the order SQLite gives for a value read in place.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
  const int size = sqlite3_value_bytes(value);
  if (data == nullptr || size <= 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(data, static_cast<std::size_t>(size));
}

Result<std::vector<std::uint8_t>> Statement::column_blob_strict(int index) const {
  auto view = column_blob_view_strict(index);
  if (!view) return std::unexpected(std::move(view.error()));
  // The copy lets the bytes outlive the current row.
  return std::vector<std::uint8_t>(view->begin(), view->end());
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::column_optional_blob(int index) const {
  const StorageType type = column_type(index);
  // Only NULL gives no value; a zero-length blob gives an empty vector.
  if (type == StorageType::Null) return std::optional<std::vector<std::uint8_t>>();
  if (type != StorageType::Blob) {
    return std::unexpected(invalid_column_type_failure(index, column_name_of(stmt_, index), type));
  }
  return std::optional<std::vector<std::uint8_t>>(column_bytes(index));
}

Result<std::int64_t> Statement::column_int_strict(int index) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, index);
  const auto type = static_cast<StorageType>(sqlite3_value_type(value));
  // No conversion takes place: a column holding the text "12" fails here with a mismatch that
  // names the column.
  if (type != StorageType::Integer) {
    return std::unexpected(invalid_column_type_failure(index, column_name_of(stmt_, index), type));
  }
  return sqlite3_value_int64(value);
}

Result<std::uint64_t> Statement::column_u64(int index) const {
  auto value = column_int_strict(index);
  if (!value) return std::unexpected(std::move(value.error()));
  // Undoes to_stored, so a stored -1 reads as 18446744073709551615.
  return from_stored(*value);
}

// ---- Transaction -----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn) {
  if (auto r = conn.exec("BEGIN"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(&conn);
}

Result<Transaction> Transaction::begin_deferred(Connection& conn) {
  // Takes no lock yet; the first read or write does, so a busy database shows up there and not
  // here.
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(&conn);
}

Result<Transaction> Transaction::begin_immediate(Connection& conn) {
  // Takes the write lock at once, so a competing writer makes this call fail before any work is
  // done.
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself after an error, and a second ROLLBACK would
  // fail, hence the check. A failure has nowhere to go in a destructor and is dropped.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  // Giving up the pointer first makes the destructor do nothing afterwards and a second commit
  // return success without running SQL.
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return {};
  auto r = conn->exec("COMMIT");
  // A failed COMMIT can leave the transaction open; close it so the connection stays usable.
  if (!r && conn->in_transaction()) (void)conn->exec("ROLLBACK");
  return r;
}

Result<void> Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  // Already finished, or rolled back by SQLite itself: nothing is left to undo, which counts as
  // success.
  if (conn == nullptr || !conn->in_transaction()) return {};
  return conn->exec("ROLLBACK");
}

Result<std::int64_t> query_single_int(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_rows_failure());
  // Only the first column of the first row is read. No row is an error, but a row holding NULL,
  // such as max() over an empty table, gives 0.
  return stmt->column_int(0);
}

}  // namespace tovel::sqlite
