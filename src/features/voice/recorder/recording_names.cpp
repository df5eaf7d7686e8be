/*
 * Builds the time-stamped base name of a recording, splits a file name back into that base and its
 * number, and gives the calendar day for a UTC offset. Building a name and finding a day share one
 * split of whole seconds into date and clock fields. Splitting a name compares bytes alone and
 * checks no date.
 */
#include "features/voice/recorder/recording_names.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tovel::voice {

namespace {

constexpr std::size_t kStemBytes = 21;  // "voice-YYYYMMDD-HHMMSS"

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil civil_of(std::chrono::sys_seconds t) {
  // Rounding down keeps t - days between 0 and 86399 seconds, also before 1970, so the clock
  // fields are never negative.
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{t - days};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(hms.hours().count()),
          unsigned(hms.minutes().count()), unsigned(hms.seconds().count())};
}

std::chrono::sys_seconds whole_seconds(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  return secs.time_since_epoch().count() < 0 ? std::chrono::sys_seconds{} : secs;
}

}  // namespace

std::string recording_stem(std::chrono::system_clock::time_point now) {
  const Civil c = civil_of(whole_seconds(now));
  return fmt::format("voice-{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::pair<std::string, std::uint32_t> parse_recording_file_name(std::string_view name) {
  if (name.ends_with(".ogg")) name.remove_suffix(4);
  // Byte 21 starts a character when it is not a UTF-8 continuation byte.
  if (name.size() > kStemBytes && (static_cast<unsigned char>(name[kStemBytes]) & 0xC0) != 0x80) {
    std::string_view rest = name.substr(kStemBytes);
    if (rest.starts_with('-')) {
      rest.remove_prefix(1);
      // std::from_chars takes no plus sign, so one is dropped here: "-+3" reads as 3.
      if (rest.starts_with('+')) rest.remove_prefix(1);
      std::uint32_t n = 0;
      const auto* end = rest.data() + rest.size();
      const auto [ptr, ec] = std::from_chars(rest.data(), end, n);
      // Digits must fill the rest: "-2" gives 2, but "-2b", a bare "-" or "-4294967296" returns
      // the whole name with 0.
      if (!rest.empty() && ec == std::errc() && ptr == end) return {std::string(name.substr(0, kStemBytes)), n};
    }
  }
  return {std::string(name), 0};
}

std::string day_at_offset(std::chrono::system_clock::time_point now, std::optional<std::int32_t> offset_minutes) {
  // 23:30 UTC with an offset of 120 minutes becomes 01:30, so the next day is returned.
  const auto shifted = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::minutes(offset_minutes.value_or(0));
  const Civil c = civil_of(shifted);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace tovel::voice
