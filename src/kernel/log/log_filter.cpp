/*
 * Parses directive lists into a Filter and decides which level a target may log at; it also holds
 * the UTF-8 decoder that the log's escaping uses. Parsing feeds directives one by one to add,
 * which keeps the targeted ones sorted longest first and max_ equal to the highest level among
 * them and the bare one. Lookups rely on both: level_for takes the first match, and enabled uses
 * max_ to refuse a record before searching.
 */
#include "kernel/log/log_filter.hpp"

#include <algorithm>

namespace tovel::log {

namespace {

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.';
}

// The remainder must be empty or start with "::", so a match ends at a path boundary:
// "tovel::kernel" leaves "::store" of "tovel::kernel::store" and matches. A directive ending in
// "::" does not match the paths below it, since "tovel::" leaves just "kernel".
bool matches(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

// Names stay within five characters because the line layout pads them to that width.
std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// Folds ASCII letters by hand, independent of the locale. Surrounding space is not accepted here;
// Filter::parse trims first.
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
  std::string lower;
  for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "trace") return LevelFilter::Trace;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "warn") return LevelFilter::Warn;
  if (lower == "error") return LevelFilter::Error;
  if (lower == "off") return LevelFilter::Off;
  return std::nullopt;
}

void Filter::add(Directive directive) {
  if (directive.target.empty()) {
    bare_ = directive.level;
  } else {
    auto same = std::find_if(targeted_.begin(), targeted_.end(),
                             [&](const Directive& d) { return d.target == directive.target; });
    if (same != targeted_.end()) {
      same->level = directive.level;  // the later directive wins
    } else {
      targeted_.push_back(std::move(directive));
      // Length stands for specificity: two directives matching one target are both prefixes of it,
      // so the longer is the deeper path. Different targets of equal length can never match the
      // same record.
      std::stable_sort(targeted_.begin(), targeted_.end(),
                       [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    }
  }
  // Recomputed from scratch because a replacement can lower a level: after "info,a=trace" it is
  // Trace, and a following "a=warn" brings it back to Info.
  max_ = bare_.value_or(LevelFilter::Off);
  for (const Directive& d : targeted_) max_ = std::max(max_, d.level);
}

Filter Filter::defaults() {
  Filter filter;
  filter.add({"", LevelFilter::Info});
  filter.add({std::string(targets::schema_migrations), LevelFilter::Warn});
  filter.add({std::string(targets::dbus_proxy), LevelFilter::Error});
  return filter;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      // Splits at the first '=', so "a=b=info" leaves "b=info" as the level and is refused.
      // "=info" is refused too, not taken as a bare level.
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level_filter(piece);
        if (!level) return std::nullopt;
        filter.add({"", *level});
      } else {
        const std::string_view target = trim(piece.substr(0, eq));
        const auto level = parse_level_filter(trim(piece.substr(eq + 1)));
        if (!level || target.empty() || !std::all_of(target.begin(), target.end(), is_target_char)) {
          return std::nullopt;
        }
        filter.add({std::string(target), *level});
      }
    }
    // Must come before the advance: npos + 1 wraps to 0, which would remove nothing and parse the
    // last piece forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

// A value that is set but empty parses to a filter without directives and silences the log,
// whereas an unset one gives the defaults.
Filter Filter::from_env_value(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return defaults();
  if (auto parsed = parse(*value)) return std::move(*parsed);
  return defaults();
}

LevelFilter Filter::level_for(std::string_view target) const noexcept {
  for (const Directive& d : targeted_) {
    if (matches(d.target, target)) return d.level;
  }
  return bare_.value_or(LevelFilter::Off);
}

std::vector<Filter::Directive> Filter::directives() const {
  std::vector<Directive> out = targeted_;
  if (bare_) out.push_back({"", *bare_});
  return out;
}

namespace detail {

// Needs i < text.size(). On a return of 0, cp may hold a partial value and must not be used. The
// bytes E2 80 A8 start with 0x2, grow to 0x80 and end as 0x2028 with length 3.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t len;
  // C0 and C1 are left out because they could encode nothing above 0x7F, so two-byte sequences
  // need no overlong check later.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses longer encodings than needed, values past U+10FFFF and surrogates: E0 80 80 decodes to
  // 0 and ED A0 80 to 0xD800, though their bytes have the right shape.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace detail

bool is_valid_utf8(std::string_view text) noexcept {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = detail::utf8_sequence(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace tovel::log
