/*
 * Takes GLib's structured log records and writes them as records of our own log. GLib calls the
 * registered writer with a level and an array of key/value fields; a first pass picks out domain
 * and message, the logger's filter then decides on level and target, and a second pass copies the
 * other fields only for a record that passed.
 */
#include "app/glib_log_bridge.hpp"

#include <glib.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace tovel::app {

namespace {

// A negative length marks a zero-terminated text; otherwise exactly that many bytes count, and no
// terminator is needed. The view borrows the field's memory and must not outlive the record.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

// GLib's own keys that are either used above or not written (source positions are not logged).
bool dropped_key(std::string_view key) {
  constexpr std::array<std::string_view, 8> keys = {"MESSAGE",   "GLIB_DOMAIN", "PRIORITY",         "CODE_FILE",
                                                    "CODE_LINE", "CODE_FUNC",   "GLIB_OLD_LOG_API", "SYSLOG_IDENTIFIER"};
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

GLogWriterOutput write_to_current_logger(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  log::Logger* logger = log::current();
  if (logger == nullptr) return G_LOG_WRITER_UNHANDLED;
  forward_glib_record(*logger, static_cast<unsigned>(level), fields, n_fields);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

log::Level glib_log_level(unsigned level_flags) noexcept {
  // Tests run from gravest to mildest, so a record with several bits takes the gravest: warning
  // with debug gives Warn. The fatal and recursion bits are tested nowhere and change nothing.
  if (level_flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (level_flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (level_flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  if (level_flags & G_LOG_LEVEL_DEBUG) return log::Level::Debug;
  return log::Level::Info;  // a library's own level
}

std::string glib_log_target(std::string_view domain) {
  if (domain.empty()) return "glib";
  std::string target = "glib::";
  target.append(domain);
  return target;
}

void forward_glib_record(log::Logger& logger, unsigned level_flags, const _GLogField* fields, std::size_t n_fields) {
  const log::Level level = glib_log_level(level_flags);
  std::string_view domain;
  std::string_view message;
  for (std::size_t i = 0; i < n_fields; ++i) {
    if (fields[i].key == nullptr) continue;
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
  }
  const std::string target = glib_log_target(domain);
  if (!logger.enabled(target, level)) return;

  std::vector<std::string> names;
  names.reserve(n_fields);  // no reallocation: the fields below refer to these strings
  std::vector<log::Field> extra;
  extra.reserve(n_fields);
  for (std::size_t i = 0; i < n_fields; ++i) {
    if (fields[i].key == nullptr || dropped_key(fields[i].key)) continue;
    std::string& name = names.emplace_back(fields[i].key);
    // ASCII-only folding, so the name does not depend on the process's locale.
    for (char& c : name) c = static_cast<char>(g_ascii_tolower(c));
    extra.emplace_back(name, log::Value(field_text(fields[i])));
  }
  // The filter has already passed this level and target, so it is not asked again.
  logger.write_unfiltered(level, target, message, extra);
}

void install_glib_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_to_current_logger, nullptr, nullptr); });
}

}  // namespace tovel::app
