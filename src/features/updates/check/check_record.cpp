/*
 * Keeps the count of failing checks on disk between runs of the program. Reading loads the file,
 * splits it at white space and accepts it only when both pieces parse as numbers; whatever goes
 * wrong on the way ends in the same empty answer, so callers have a single "no record" case to
 * handle. Writing produces a text that the parser takes back unchanged.
 */
#include "features/updates/check/check_record.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::updates {

namespace {

template <class Int>
std::optional<Int> parse_decimal(std::string_view token) {
  // `from_chars` takes no leading plus, so one is dropped first: "+7" reads as 7, while "+" alone
  // becomes empty and is refused.
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  Int value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // A number too large for `Int` is refused rather than wrapped: a failure count of 4294967296
  // makes the whole record unreadable.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<CheckRecord> parse_check_record(std::string_view text) {
  // Text that is not valid UTF-8 changes in the lossy conversion and so fails this comparison.
  if (utf8_lossy(text) != text) return std::nullopt;
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  if (tokens.size() != 2) return std::nullopt;
  auto day = parse_decimal<std::uint64_t>(tokens[0]);
  auto failures = parse_decimal<std::uint32_t>(tokens[1]);
  if (!day || !failures) return std::nullopt;
  return CheckRecord{*day, *failures};
}

std::optional<CheckRecord> read_check_record(const std::filesystem::path& path) {
  auto text = read_file_if_present(path);
  if (!text || !*text) return std::nullopt;
  return parse_check_record(**text);
}

Result<void> write_check_record(const std::filesystem::path& path, const CheckRecord& record) {
  return write_file_atomically(path, std::to_string(record.day) + " " + std::to_string(record.failures) + "\n", false);
}

std::filesystem::path check_record_path(const std::filesystem::path& session_file) {
  return session_file.parent_path() / "update-check-day";
}

}  // namespace tovel::updates
