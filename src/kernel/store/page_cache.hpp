#pragma once
// A connection's page cache size, read and set: bulk writers raise it for one long transaction
// and put the value they found back afterwards. The setting lives in the connection alone.

#include <cstdint>

#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sqlite {

// As SQLite gives it: negative in KiB, positive in pages.
Result<std::int64_t> page_cache_size(Connection& conn);
Result<void> set_page_cache_size(Connection& conn, std::int64_t size);

}  // namespace tovel::sqlite
