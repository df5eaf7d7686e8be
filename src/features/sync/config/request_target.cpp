#include "features/sync/config/request_target.hpp"

#include <cstddef>

namespace tovel::sync {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every character of `text` is in the class, or is the start of a well-formed percent escape when
// escapes are allowed.
template <class Allowed>
bool all_of(std::string_view text, Allowed allowed, bool escapes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (allowed(c)) continue;
    if (escapes && c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool is_pchar(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }
bool valid_path(std::string_view path) {
  return all_of(path, [](char c) { return is_pchar(c) || c == '/'; }, true);
}
bool valid_query(std::string_view text) {
  return all_of(text, [](char c) { return is_pchar(c) || c == '/' || c == '?'; }, true);
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  return all_of(scheme, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; },
                false);
}

// The part after the authority: path, then "?query", then "#fragment".
bool read_tail(std::string_view tail, RequestTarget& out) {
  if (const std::size_t hash = tail.find('#'); hash != std::string_view::npos) {
    out.fragment = tail.substr(hash + 1);
    if (!valid_query(*out.fragment)) return false;
    tail = tail.substr(0, hash);
  }
  if (const std::size_t mark = tail.find('?'); mark != std::string_view::npos) {
    out.query = tail.substr(mark + 1);
    if (!valid_query(*out.query)) return false;
    tail = tail.substr(0, mark);
  }
  out.path = tail;
  return valid_path(tail);
}

std::optional<std::uint16_t> read_port(std::string_view digits, bool& ok) {
  ok = true;
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) {
      ok = false;
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      ok = false;
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

// [ userinfo "@" ] host [ ":" port ], the host a bracketed literal or a registered name.
std::optional<UriAuthority> read_authority(std::string_view text) {
  UriAuthority out;
  if (const std::size_t at = text.find('@'); at != std::string_view::npos) {
    out.userinfo = text.substr(0, at);
    if (!all_of(*out.userinfo, [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }, true)) {
      return std::nullopt;
    }
    text = text.substr(at + 1);
  }
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    // No check of the address grammar here: the caller reads the literal by its own rules.
    if (!all_of(text.substr(1, close - 1), [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; },
                false)) {
      return std::nullopt;
    }
    out.host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    out.host = text.substr(0, colon);
    if (!all_of(out.host, [](char c) { return is_unreserved(c) || is_sub_delim(c); }, true)) return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    bool ok = false;
    out.port = read_port(rest.substr(1), ok);
    if (!ok) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<RequestTarget> parse_request_target(std::string_view text) {
  if (text.empty()) return std::nullopt;
  RequestTarget out;

  // Path alone (origin form) or the asterisk form.
  if (text.front() == '/') {
    if (!read_tail(text, out)) return std::nullopt;
    return out;
  }
  if (text == "*") {
    out.path = text;
    return out;
  }

  // scheme "://" authority path-abempty [ "?" query ] [ "#" fragment ]
  const std::size_t colon = text.find(':');
  const bool has_scheme = colon != std::string_view::npos && valid_scheme(text.substr(0, colon));
  if (has_scheme && text.substr(colon + 1).starts_with("//")) {
    out.scheme = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 3);
    const std::size_t end = rest.find_first_of("/?#");
    auto authority = read_authority(rest.substr(0, end));
    if (!authority) return std::nullopt;
    out.authority = *authority;
    if (end != std::string_view::npos && !read_tail(rest.substr(end), out)) return std::nullopt;
    return out;
  }

  // Authority alone (the form of a CONNECT target): "relay.example.com:8443" reads as a host and a
  // port, not as a scheme "relay.example.com" with a path.
  if (auto authority = read_authority(text)) {
    out.authority = *authority;
    return out;
  }

  // scheme ":" path-rootless / path-absolute / path-empty, with no authority.
  if (has_scheme) {
    out.scheme = text.substr(0, colon);
    if (!read_tail(text.substr(colon + 1), out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace tovel::sync
