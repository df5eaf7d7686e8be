// Exact reads and whole writes on a file descriptor, the only two ways the Ogg code touches a file.
#pragma once

#include <cstdint>
#include <span>

#include "kernel/error/error.hpp"

namespace tovel::voice {

// Reads exactly out.size() bytes at `offset`; a file that ends first is an UnexpectedEof error.
Result<void> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// Reads up to out.size() bytes at `offset`; the count read (short only at the end of the file).
Result<std::size_t> read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// Writes all of `bytes` at the file's current offset.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace tovel::voice
