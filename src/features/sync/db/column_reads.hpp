#pragma once
// Internal to the sync store: typed column reads that name the column in their failure. Text must
// be valid UTF-8; NULL is accepted only by the optional forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/db/types.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync::detail {

Result<std::string> text_column(const sqlite::Statement& stmt, int index, std::string_view name);
Result<std::optional<std::string>> optional_text_column(const sqlite::Statement& stmt, int index,
                                                        std::string_view name);
Result<Bytes> blob_column(const sqlite::Statement& stmt, int index, std::string_view name);
Result<std::optional<Bytes>> optional_blob_column(const sqlite::Statement& stmt, int index, std::string_view name);
Result<std::int64_t> int_column(const sqlite::Statement& stmt, int index, std::string_view name);
Result<std::optional<std::int64_t>> optional_int_column(const sqlite::Statement& stmt, int index,
                                                        std::string_view name);

}  // namespace tovel::sync::detail
