/*
 * Turns log requests from the front end into records in the program's log, and converts the decode
 * bookkeeping record to and from JSON. A request's level text is decoded first; log_frontend then
 * maps the level, drops what the log would not take, and shortens long messages before emitting.
 * The JSON half is independent of that path: parsing hands its value to the reader, which rejects
 * the first bad member it meets and checks for the required ones last.
 */
#include "kernel/command/log_intake.hpp"

#include <array>

#include "kernel/log/log.hpp"

namespace tovel {

namespace {

constexpr std::string_view kTarget = "tovel::kernel::diagnostics";
// The order must match the enumerators of FrontendLogLevel, because parsing casts the index found
// here straight to the enum: "warn" sits at 1 and becomes Warn.
constexpr std::array<std::string_view, 3> kLevelTexts = {"error", "warn", "info"};
constexpr std::string_view kRecordType = "struct DecodeFailures";

log::Level log_level(FrontendLogLevel level) {
  switch (level) {
    case FrontendLogLevel::Error:
      return log::Level::Error;
    case FrontendLogLevel::Warn:
      return log::Level::Warn;
    case FrontendLogLevel::Info:
      break;
  }
  return log::Level::Info;
}

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  // Besides keeping short text whole, this return guarantees that text[cut] below is in range,
  // since cut starts at limit.
  if (text.size() <= limit) return text.size();
  // The loop steps back while the first dropped byte is a continuation byte (10xxxxxx). For "abc€"
  // with limit 4, byte 4 is 0x82, so cut moves to 3, where the lead byte 0xE2 stops it, and "abc"
  // remains.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::optional<FrontendLogLevel> parse_frontend_log_level(std::string_view text) {
  for (std::size_t i = 0; i < kLevelTexts.size(); ++i) {
    if (text == kLevelTexts[i]) return static_cast<FrontendLogLevel>(i);
  }
  return std::nullopt;
}

std::expected<FrontendLogLevel, std::string> ArgTraits<FrontendLogLevel>::decode(const Json& value) {
  if (!value.is_string()) return std::unexpected(detail::invalid_type(value, "a string"));
  const std::string text = value.get<std::string>();
  if (auto level = parse_frontend_log_level(text)) return *level;
  return std::unexpected(json::unknown_variant(text, kLevelTexts).message);
}

void log_frontend(FrontendLogLevel level, std::string message, std::optional<std::string> source) {
  const std::string source_text = source ? std::move(*source) : std::string("frontend");
  const log::Level at = log_level(level);
  if (!log::enabled(kTarget, at)) return;
  const std::size_t cut = cut_point(message, kFrontendLogMessageLimit);
  // Equality means nothing was cut: a message over the limit gets a cut no larger than the limit,
  // hence below its size.
  if (cut == message.size()) {
    log::emit(at, kTarget, message, {{"source", source_text}});
  } else {
    log::emit(at, kTarget, std::string_view(message).substr(0, cut),
              {{"source", source_text}, {"truncated_from", message.size()}});
  }
}

void register_log_intake_commands(CommandTable& table) {
  // The argument names stand in the order of log_frontend's parameters.
  table.add("log_frontend", CommandRun::InPlace, {"level", "message", "source"}, &log_frontend);
}

json::Value decode_failures_to_json(const DecodeFailures& record) {
  json::Value out = json::Value::object();
  out["tries"] = record.tries;
  out["firstMs"] = record.first_ms;
  out["lastMs"] = record.last_ms;
  out["unanswered"] = record.unanswered;
  out["deathsPastTheBound"] = record.deaths_past_the_bound;
  return out;
}

json::ReadResult<DecodeFailures> read_decode_failures(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, kRecordType));
  DecodeFailures record;
  // Zero is a valid value for these fields, so presence is tracked apart from the record.
  bool has_tries = false, has_first = false, has_last = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "tries") {
      auto v = json::read_u32(*it);
      if (!v) return std::unexpected(v.error());
      record.tries = *v;
      has_tries = true;
    } else if (key == "firstMs") {
      auto v = json::read_u64(*it);
      if (!v) return std::unexpected(v.error());
      record.first_ms = *v;
      has_first = true;
    } else if (key == "lastMs") {
      auto v = json::read_u64(*it);
      if (!v) return std::unexpected(v.error());
      record.last_ms = *v;
      has_last = true;
    } else if (key == "unanswered") {
      auto v = json::read_bool(*it);
      if (!v) return std::unexpected(v.error());
      record.unanswered = *v;
    } else if (key == "deathsPastTheBound") {
      auto v = json::read_u32(*it);
      if (!v) return std::unexpected(v.error());
      record.deaths_past_the_bound = *v;
    }
  }
  // With several required members absent, only the first in this order is reported; an empty
  // object yields "tries".
  if (!has_tries) return std::unexpected(json::missing_field("tries"));
  if (!has_first) return std::unexpected(json::missing_field("firstMs"));
  if (!has_last) return std::unexpected(json::missing_field("lastMs"));
  return record;
}

json::ReadResult<DecodeFailures> parse_decode_failures(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return read_decode_failures(*value);
}

}  // namespace tovel
