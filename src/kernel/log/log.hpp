#pragma once
// Structured logging: every record has a target (the module path of the code
// that writes it), a level, a fixed lower-case message and named fields.
//
//   log::info("tovel::app", "resolved tovel paths", {{"version", version}, {"paths", report}});
//
// The filter is consulted before any field value is formatted, so a record that
// is filtered out costs one check. Work that is expensive even to prepare goes
// behind `log::enabled(target, level)`.
//
// Every text of a record (message, target, field names and values) is written
// with control characters, line and paragraph separators, bidirectional
// overrides and invalid UTF-8 escaped, so text that came from outside (a message
// of the front end, a file name, a library's log line) can never start a line
// of its own or drive the terminal. Values that need it are quoted.

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kernel/log/log_filter.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::log {

// One field value. It refers to the caller's object and formats it only when the
// record passes the filter; a `Field` must not outlive the call it is passed to.
class Value {
 public:
  Value(std::string_view s) noexcept : kind_(Kind::Text), text_(s) {}
  Value(const char* s) noexcept : kind_(Kind::Text), text_(s ? std::string_view(s) : std::string_view()) {}
  Value(const std::string& s) noexcept : kind_(Kind::Text), text_(s) {}
  Value(bool b) noexcept : kind_(Kind::Bool), bool_(b) {}

  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) noexcept {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      signed_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::Unsigned;
      unsigned_ = static_cast<std::uint64_t>(v);
    }
  }

  template <std::floating_point T>
  Value(T v) noexcept : kind_(Kind::Float), float_(static_cast<double>(v)) {}

  // Any other type that fmt can format (a type's own formatter gives its debug form).
  template <typename T>
    requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
             !std::is_pointer_v<T> && fmt::is_formattable<T>::value)
  Value(const T& v) noexcept : kind_(Kind::Custom), custom_{&v, &format_custom<T>} {}

  // Appends the value's plain text (not yet escaped or quoted).
  void append_raw(std::string& out) const;
  // True for text and custom values, whose text may need quoting.
  bool is_textual() const noexcept { return kind_ == Kind::Text || kind_ == Kind::Custom; }

 private:
  enum class Kind : std::uint8_t { Text, Bool, Signed, Unsigned, Float, Custom };
  struct Custom {
    const void* object;
    void (*format)(std::string&, const void*);
  };

  template <typename T>
  static void format_custom(std::string& out, const void* object) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(object));
  }

  Kind kind_ = Kind::Text;
  union {
    std::string_view text_;
    bool bool_;
    std::int64_t signed_;
    std::uint64_t unsigned_;
    double float_;
    Custom custom_;
  };
};

struct Field {
  Field(std::string_view n, Value v) noexcept : name(n), value(v) {}
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

// Receives finished lines (each ending in "\n").
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether the sink wants lines with ANSI colour codes.
  virtual bool wants_colour() const { return false; }
  // `when` is the record's time; a sink that switches files by date uses it.
  virtual void write(std::string_view line, std::chrono::system_clock::time_point when) = 0;
};

// Where the log reports its own trouble (standard error by default): one line,
// no trailing newline.
using ErrorReport = std::function<void(std::string_view)>;
void report_to_stderr(std::string_view line);

class Logger {
 public:
  // `clock` must outlive the logger.
  Logger(Filter filter, std::vector<std::shared_ptr<Sink>> sinks, const Clock& clock = system_clock());

  bool enabled(std::string_view target, Level level) const noexcept { return filter_.enabled(target, level); }
  const Filter& filter() const noexcept { return filter_; }

  // Filters, then formats and hands the record to every sink.
  void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {}) {
    if (enabled(target, level)) write_unfiltered(level, target, message, fields);
  }
  void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
  }
  // For callers that have already asked `enabled`.
  void write_unfiltered(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields);

 private:
  Filter filter_;
  std::vector<std::shared_ptr<Sink>> sinks_;
  const Clock* clock_;
};

// Builds one line of a record. Exposed for sinks and tests.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour);

// "2025-03-14T10:11:12.123456Z"
std::string format_timestamp(std::chrono::system_clock::time_point when);

// Appends `text` with every control character (C0, DEL, C1), U+2028, U+2029,
// bidirectional overrides and isolates, invalid UTF-8 and the backslash
// written as escapes ("\n", "\t", "\r", "\\", "\x1b", "\u{2028}").
void append_escaped(std::string& out, std::string_view text);
// As above, and in double quotes (with '"' escaped) when the text is empty or
// holds a space, '=', '"' or anything that needs an escape.
void append_field_text(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

// ---- the process-wide logger -------------------------------------------------

namespace detail {
extern std::atomic<Logger*> current_logger;
}

// The installed logger, or null before set-up (records are then dropped).
inline Logger* current() noexcept { return detail::current_logger.load(std::memory_order_acquire); }

// Makes `logger` the process-wide one. It is kept alive until the process ends,
// so a thread that still holds the previous one never sees it freed.
void install(std::shared_ptr<Logger> logger);

// Installs a logger for a scope and puts the previous one back; for tests.
class ScopedLogger {
 public:
  explicit ScopedLogger(std::shared_ptr<Logger> logger);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  Logger* previous_;
};

inline bool enabled(std::string_view target, Level level) noexcept {
  Logger* logger = current();
  return logger != nullptr && logger->enabled(target, level);
}

inline void emit(Level level, std::string_view target, std::string_view message, Fields fields = {}) {
  Logger* logger = current();
  if (logger != nullptr && logger->enabled(target, level)) {
    logger->write_unfiltered(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
  }
}

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Trace, target, message, fields);
}

}  // namespace tovel::log
