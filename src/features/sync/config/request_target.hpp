// A small RFC 3986 reader in the request-target flavour of HTTP: an absolute URI (with or without
// an authority), an authority alone ("host:port") or a path alone ("/…", "*"). It only splits and
// checks characters; what the parts mean is the caller's business.
//
// Kept free of <expected> and of the kernel so that the fuzz target can build it with any compiler.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovel::sync {

struct UriAuthority {
  std::optional<std::string_view> userinfo;
  // As written: brackets of an IP literal included; may be empty.
  std::string_view host;
  // The decimal port as written; absent when the authority names none (an empty port counts as none).
  std::optional<std::uint16_t> port;
};

struct RequestTarget {
  std::optional<std::string_view> scheme;
  std::optional<UriAuthority> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// Nothing when the text is not a request target: the empty text, a character outside the grammar,
// a broken percent escape, an unbalanced bracket, or a port that is not a number below 65536.
std::optional<RequestTarget> parse_request_target(std::string_view text);

}  // namespace tovel::sync
