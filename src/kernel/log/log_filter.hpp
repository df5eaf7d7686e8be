#pragma once
// Levels and the directive filter of the log (the `TOVEL_LOG` text).
//
// A filter is a comma-separated list of directives, each a bare level
// ("info"), which applies to every record, or a target and a level
// ("tovel::kernel=debug"), which applies to records of that module path and
// of the paths below it ("tovel::kernel::store", not "tovel::kernelx"). The
// most specific matching directive decides; for the same target the later one
// wins. Levels: trace, debug, info, warn, error, off (any letter case).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::log {

// Ordered from the most to the least severe.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };
// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", ...
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

// Targets that the default filter names.
namespace targets {
// The schema-migration runner.
inline constexpr std::string_view schema_migrations = "tovel::kernel::migrations";
// The D-Bus client's proxy layer.
inline constexpr std::string_view dbus_proxy = "tovel::shell::dbus::proxy";
}  // namespace targets

class Filter {
 public:
  struct Directive {
    std::string target;  // empty for a bare level
    LevelFilter level;
  };

  // A filter without directives: nothing passes.
  Filter() = default;

  // Everything at info; the migration runner at warn; the D-Bus proxy layer at error.
  static Filter defaults();
  // Parses a directive list. Empty pieces are skipped, so "" and ",," give a
  // filter without directives. Nothing when any piece does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // The filter for the value of `TOVEL_LOG`: the defaults when unset, not
  // valid UTF-8 or not parsable.
  static Filter from_env_value(const std::optional<std::string>& value);

  bool enabled(std::string_view target, Level level) const noexcept {
    if (static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(max_)) return false;
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(level_for(target));
  }
  LevelFilter level_for(std::string_view target) const noexcept;

  // The directives in the order they are consulted: targets from the most
  // specific, then the bare level (when there is one).
  std::vector<Directive> directives() const;

 private:
  void add(Directive directive);

  std::vector<Directive> targeted_;  // longest target first, one per target
  std::optional<LevelFilter> bare_;
  LevelFilter max_ = LevelFilter::Off;
};

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

namespace detail {
// The length of the well-formed UTF-8 sequence at `text[i]` (with its code
// point in `cp`), or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp) noexcept;
}  // namespace detail

}  // namespace tovel::log
