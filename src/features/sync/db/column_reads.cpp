/*
 * Reads one column of the current row and checks its storage class before fetching the value, so a
 * wrong type becomes a failure naming the column. The optional readers test for NULL and then hand
 * over to their strict counterparts, which keeps the type rules in one place.
 */
#include "features/sync/db/column_reads.hpp"

#include "components/sync_protocol/encoding.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync::detail {
namespace {

using detail::fail;
using sqlite::StorageType;

// SQLite's own column getters convert silently, so an integer 5 read as text would come out as
// "5". Comparing the storage class first turns that into an error.
Result<void> expect_type(const sqlite::Statement& stmt, int index, std::string_view name, StorageType type) {
  const StorageType found = stmt.column_type(index);
  if (found != type) return fail<void>(sqlite::invalid_column_type_failure(index, name, found));
  return {};
}

}  // namespace

Result<std::string> text_column(const sqlite::Statement& stmt, int index, std::string_view name) {
  if (auto r = expect_type(stmt, index, name, StorageType::Text); !r) return fail<std::string>(std::move(r.error()));
  std::string text = stmt.column_text(index);
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  // SQLite does not validate the encoding of text it stores, so a Text storage class alone does
  // not prove the bytes are UTF-8.
  if (!sync_protocol::is_utf8(std::span<const std::uint8_t>(data, text.size()))) {
    return fail<std::string>(sqlite::failure(sqlite::kMismatch, "column " + std::to_string(index) + " (" +
                                                                    std::string(name) + ") holds text that is not UTF-8"));
  }
  return text;
}

Result<std::optional<std::string>> optional_text_column(const sqlite::Statement& stmt, int index,
                                                        std::string_view name) {
  using Answer = std::optional<std::string>;
  // NULL has to be caught before text_column, whose type check would reject it. An empty string is
  // not NULL and goes on to the strict read.
  if (stmt.column_is_null(index)) return Answer();
  auto text = text_column(stmt, index, name);
  if (!text) return fail<Answer>(std::move(text.error()));
  return Answer(std::move(*text));
}

Result<Bytes> blob_column(const sqlite::Statement& stmt, int index, std::string_view name) {
  if (auto r = expect_type(stmt, index, name, StorageType::Blob); !r) return fail<Bytes>(std::move(r.error()));
  return stmt.column_bytes(index);
}

Result<std::optional<Bytes>> optional_blob_column(const sqlite::Statement& stmt, int index, std::string_view name) {
  using Answer = std::optional<Bytes>;
  // A zero-length blob is not NULL either, so it takes the strict path instead of becoming none.
  if (stmt.column_is_null(index)) return Answer();
  auto bytes = blob_column(stmt, index, name);
  if (!bytes) return fail<Answer>(std::move(bytes.error()));
  return Answer(std::move(*bytes));
}

Result<std::int64_t> int_column(const sqlite::Statement& stmt, int index, std::string_view name) {
  // The text '12' fails here rather than being converted to 12.
  if (auto r = expect_type(stmt, index, name, StorageType::Integer); !r) return fail<std::int64_t>(std::move(r.error()));
  return stmt.column_int(index);
}

Result<std::optional<std::int64_t>> optional_int_column(const sqlite::Statement& stmt, int index,
                                                        std::string_view name) {
  using Answer = std::optional<std::int64_t>;
  if (stmt.column_is_null(index)) return Answer();
  auto value = int_column(stmt, index, name);
  if (!value) return fail<Answer>(std::move(value.error()));
  return Answer(*value);
}

}  // namespace tovel::sync::detail
