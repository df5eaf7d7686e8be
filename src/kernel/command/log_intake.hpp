#pragma once
// What the front end writes into the program's log (`log_frontend`), and the bookkeeping record the
// capture intake keeps per picture it tries to decode (`DecodeFailures`), stored inside the staged
// capture record under "decodeFailures".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/command/command.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel {

enum class FrontendLogLevel : std::uint8_t { Error, Warn, Info };

// "error", "warn", "info"; nothing for any other text (letter case counts).
std::optional<FrontendLogLevel> parse_frontend_log_level(std::string_view text);

template <>
struct ArgTraits<FrontendLogLevel> {
  static constexpr std::string_view type_name = "value";
  static std::expected<FrontendLogLevel, std::string> decode(const Json& value);
};

// Front-end messages longer than this (in bytes) are cut at a character boundary; the record then
// carries the original length in `truncated_from`, so a page cannot grow the log without bound.
inline constexpr std::size_t kFrontendLogMessageLimit = 16 * 1024;

// Logs `message` at `level` under the diagnostics target with the field `source` ("frontend" when
// absent). The log escapes control characters, so the text cannot forge lines of its own.
void log_frontend(FrontendLogLevel level, std::string message, std::optional<std::string> source);

// Registers log_frontend (answered in place).
void register_log_intake_commands(CommandTable& table);

// Decode attempts of one picture of a staged capture.
struct DecodeFailures {
  std::uint32_t tries = 0;
  std::uint64_t first_ms = 0;
  std::uint64_t last_ms = 0;
  bool unanswered = false;
  std::uint32_t deaths_past_the_bound = 0;
  friend bool operator==(const DecodeFailures&, const DecodeFailures&) = default;
};

// {"tries", "firstMs", "lastMs", "unanswered", "deathsPastTheBound"} in that order.
json::Value decode_failures_to_json(const DecodeFailures& record);
// `tries`, `firstMs` and `lastMs` are required; `unanswered` and `deathsPastTheBound` default to false
// and 0. Unknown members are ignored.
json::ReadResult<DecodeFailures> read_decode_failures(const json::Value& value);
// Parses and reads one record; a repeated member is a "duplicate field" error.
json::ReadResult<DecodeFailures> parse_decode_failures(std::string_view text);

}  // namespace tovel
