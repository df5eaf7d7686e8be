#pragma once
// A large read of cache.db split into parts read side by side: the first on the caller's
// connection, each other on a thread and a read-only connection of its own to the same file, all
// under one read transaction of the caller's connection. While that transaction holds the file's
// shared lock no writer can commit (cache.db keeps a rollback journal), so every connection reads
// the same rows.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

// How many parts a large read is split into on this machine: half its cores, 1 to 8.
std::size_t side_by_side_parts();

// The caller's transaction, or a read transaction of its own held until the end.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(sqlite::Connection& conn);
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  sqlite::Connection& conn_;
  bool own_;
};

// The file other connections can read what `conn` reads from: none for a memory database, or while
// `conn` has a write transaction open, whose changes no other connection sees.
std::optional<std::filesystem::path> file_read_alike(const sqlite::Connection& conn);

// Opens a read-only connection to `file` on a thread named `thread_name` and runs `read` on it;
// false when the connection could not be opened or `read` failed.
bool read_apart(const std::filesystem::path& file, std::string_view thread_name,
                const std::function<Result<void>(sqlite::Connection&)>& read);

// Runs `read(connection, part)` for each of `parts`: part 0 here on `conn`, the others side by side
// on connections of their own (`read_apart`). A part that fails apart is read again here, in part
// order once the others are done, so that an error comes out as reading every part here gives it.
// `read` starts its part's output afresh each time. Call it inside a `ReadSnapshot` of `conn`; with
// one part nothing is read apart and `file` is not used.
template <class Read>
Result<void> read_parts_side_by_side(sqlite::Connection& conn, const std::filesystem::path& file, std::size_t parts,
                                     std::string_view thread_name, Read&& read) {
  std::vector<char> done(parts, 0);
  {
    std::vector<std::jthread> apart;
    for (std::size_t part = 1; part < parts; ++part) {
      apart.emplace_back([&, part] {
        done[part] = read_apart(file, thread_name, [&](sqlite::Connection& own) { return read(own, part); });
      });
    }
    if (parts > 0) {
      if (auto r = read(conn, std::size_t{0}); !r) return r;
    }
  }
  for (std::size_t part = 1; part < parts; ++part) {
    if (done[part]) continue;
    if (auto r = read(conn, part); !r) return r;
  }
  return {};
}

}  // namespace tovel::derived
