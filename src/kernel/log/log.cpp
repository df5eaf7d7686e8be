/*
 * Turns log records into single escaped lines, hands them to a logger's sinks and holds the
 * process-wide logger. A record reaches write_unfiltered after the filter check; its fields are
 * rendered once there, and compose joins them with the stamp, level, target and message into a
 * plain or a coloured line. Escaping happens while the pieces are rendered or joined, so the one
 * real newline is the one compose adds at the end. The current logger is an atomic raw pointer,
 * kept valid by a list of owners that never shrinks.
 */
#include "kernel/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tovel::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points that are written as "\u{...}" although they are valid: C1
// controls (U+0085 ends a line for some readers, U+009B opens a terminal
// sequence), the Unicode line and paragraph separators, and the bidirectional
// overrides and isolates that can make a line read differently from its bytes.
bool escaped_code_point(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Takes an unsigned byte so that the shift yields an index from 0 to 15; a negative char would
// index outside the table. 0x1B gives kHex[1] and kHex[11], written as \x1b.
void append_hex_byte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void append_code_point_escape(std::string& out, char32_t cp) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
}

// Walks the text by byte for ASCII and by whole sequence above it. The backslash is escaped even
// outside quotes, so a backslash and an n in the input (written \\n) stay distinct from a real
// newline (written \n).
void escape_into(std::string& out, std::string_view text, bool quoted) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"':
          if (quoted) {
            out += "\\\"";
          } else {
            out.push_back('"');
          }
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            append_hex_byte(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = detail::utf8_sequence(text, i, cp);
    if (len == 0) {
      // Skipping just one byte lets the scan pick up again at the next character: the bytes E2 41
      // become \xe2A, and the A is not swallowed by the broken sequence.
      append_hex_byte(out, b);
      ++i;
    } else {
      if (escaped_code_point(cp)) {
        append_code_point_escape(out, cp);
      } else {
        out.append(text.substr(i, len));
      }
      i += len;
    }
  }
}

// Must return true for whatever escape_into would change, because append_field_text copies the
// text untouched when this returns false. Space, '=' and empty text are added so that the end of a
// value can be told in name=value output; "é" needs no quotes, "a b" does.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == 0x7F || b == '"' || b == '=' || b == '\\') return true;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = detail::utf8_sequence(text, i, cp);
    if (len == 0 || escaped_code_point(cp)) return true;
    i += len;
  }
  return false;
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  // Reached just for a number outside the enum; the line then has no level colour.
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// A field whose name and value have been escaped already.
struct RenderedField {
  std::string name;
  std::string value;
};

// Runs before compose so that a record going to both plain and coloured sinks has its values
// formatted once. Numbers and booleans skip the quoting step, since their text holds nothing to
// escape; text and custom values go through the raw buffer, which is reused between fields.
std::vector<RenderedField> render_fields(std::span<const Field> fields) {
  std::vector<RenderedField> out;
  out.reserve(fields.size());
  std::string raw;
  for (const Field& f : fields) {
    RenderedField r;
    append_escaped(r.name, f.name);
    if (f.value.is_textual()) {
      raw.clear();
      f.value.append_raw(raw);
      append_field_text(r.value, raw);
    } else {
      f.value.append_raw(r.value);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Escapes the target and message itself but appends the stamp, field names and field values as
// they are, so fields must come from render_fields. The colour codes are added around escaped text
// and are therefore the sole raw escape sequences in the line.
std::string compose(std::string_view stamp, Level level, std::string_view target, std::string_view message,
                    const std::vector<RenderedField>& fields, bool colour) {
  std::string line;
  line.reserve(64 + target.size() + message.size() + fields.size() * 24);
  const std::string_view name = level_name(level);
  if (colour) {
    line += kDim;
    line += stamp;
    line += kReset;
    line += ' ';
    // Right-aligns the level in five columns: WARN gets one space, ERROR none. A level name longer
    // than five characters would wrap this unsigned subtraction to a huge count.
    line.append(5 - name.size(), ' ');
    line += level_colour(level);
    line += name;
    line += kReset;
    line += ' ';
    line += kDim;
    append_escaped(line, target);
    line += ':';
    line += kReset;
  } else {
    line += stamp;
    line += ' ';
    line.append(5 - name.size(), ' ');
    line += name;
    line += ' ';
    append_escaped(line, target);
    line += ':';
  }
  line += ' ';
  append_escaped(line, message);
  for (const RenderedField& f : fields) {
    line += ' ';
    if (colour) {
      line += kItalic;
      line += f.name;
      line += kReset;
      line += kDim;
      line += '=';
      line += kReset;
    } else {
      line += f.name;
      line += '=';
    }
    line += f.value;
  }
  line += '\n';
  return line;
}

}  // namespace

// kind_ tells which union member was set by the constructor, and no other may be read. For a
// custom value the function stored beside the pointer knows the real type to cast back to.
void Value::append_raw(std::string& out) const {
  switch (kind_) {
    case Kind::Text: out.append(text_); break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    case Kind::Signed: fmt::format_to(std::back_inserter(out), "{}", signed_); break;
    case Kind::Unsigned: fmt::format_to(std::back_inserter(out), "{}", unsigned_); break;
    case Kind::Float: fmt::format_to(std::back_inserter(out), "{}", float_); break;
    case Kind::Custom: custom_.format(out, custom_.object); break;
  }
}

void append_escaped(std::string& out, std::string_view text) { escape_into(out, text, false); }

void append_field_text(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out.append(text);
    return;
  }
  out.push_back('"');
  escape_into(out, text, true);
  out.push_back('"');
}

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day non-negative before 1970 too: one
  // microsecond before the epoch gives 1969-12-31T23:59:59.999999Z, where truncation would give a
  // negative remainder.
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour) {
  return compose(format_timestamp(when), level, target, message, render_fields(fields), colour);
}

// Adds the newline before writing, so line and newline normally go out in one call. A partial
// write continues with the rest and an interrupted one is retried; on another failure the text is
// dropped, as there is nowhere left to report it.
void report_to_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Logger::Logger(Filter filter, std::vector<std::shared_ptr<Sink>> sinks, const Clock& clock)
    : filter_(std::move(filter)), sinks_(std::move(sinks)), clock_(&clock) {}

void Logger::write_unfiltered(Level level, std::string_view target, std::string_view message,
                              std::span<const Field> fields) {
  if (sinks_.empty()) return;
  // Read once, so the stamp in the line and the time given to the sinks agree for the whole
  // record.
  const auto when = clock_->now();
  const std::string stamp = format_timestamp(when);
  const std::vector<RenderedField> rendered = render_fields(fields);
  std::string plain;
  std::string coloured;
  for (const auto& sink : sinks_) {
    std::string& line = sink->wants_colour() ? coloured : plain;
    // An empty string marks a form not composed yet. That works because compose ends its result
    // with a newline and so never returns an empty one; sinks wanting the same form share the
    // line.
    if (line.empty()) line = compose(stamp, level, target, message, rendered, sink->wants_colour());
    sink->write(line, when);
  }
}

// ---- the process-wide logger -------------------------------------------------

namespace detail {
std::atomic<Logger*> current_logger{nullptr};
}

namespace {

// Built on first use, so install also works when called during static initialisation.
std::mutex& keep_alive_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::shared_ptr<Logger>>& kept_alive() {
  static auto* loggers = new std::vector<std::shared_ptr<Logger>>();  // never freed: threads may log at exit
  return *loggers;
}

}  // namespace

// The owner is stored before the pointer is published, so a thread that loads it finds a logger
// that stays alive. The release store pairs with the acquire load in current(), making the
// finished logger visible to that thread. A null logger is published as well and turns logging
// off.
void install(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(keep_alive_mutex());
  Logger* raw = logger.get();
  if (logger) kept_alive().push_back(std::move(logger));
  detail::current_logger.store(raw, std::memory_order_release);
}

ScopedLogger::ScopedLogger(std::shared_ptr<Logger> logger) : previous_(current()) { install(std::move(logger)); }

// Restores the bare pointer without taking ownership, which holds because install never drops a
// logger. Nested scopes must end in reverse order, or an inner logger would be put back after its
// scope.
ScopedLogger::~ScopedLogger() { detail::current_logger.store(previous_, std::memory_order_release); }

}  // namespace tovel::log
