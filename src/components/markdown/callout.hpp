#pragma once
// Callouts: a quote whose first line opens with a header such as "[!warning]- Title".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/markdown/model.hpp"

namespace tovel::markdown {

enum class CalloutFold : std::uint8_t { Collapsed = 0, Expanded = 1, None = 2 };

// The canonical kinds the front end draws an icon for; Unlisted for any other written kind.
enum class CalloutKind : std::uint8_t {
  Note = 0,
  Abstract = 1,
  Info = 2,
  Todo = 3,
  Tip = 4,
  Success = 5,
  Question = 6,
  Warning = 7,
  Failure = 8,
  Danger = 9,
  Bug = 10,
  Example = 11,
  Quote = 12,
  Unlisted = 13,
};

struct Callout {
  std::string kind;                  // the written kind, lowercased
  std::optional<std::string> title;  // trimmed; none when empty
  std::size_t header_length = 0;     // "[!", the kind, "]" and the fold mark
  CalloutFold fold = CalloutFold::None;
  bool operator==(const Callout&) const = default;
};

// The header of a quote block's text, if it has one.
std::optional<Callout> parse_callout(std::string_view text);

// The canonical kind of a lowercased written kind.
CalloutKind callout_kind(std::string_view written);

// For a paragraph line made only of quote markers (">", "> >", ">>"): their number.
std::optional<std::uint8_t> bare_quote_depth(const Block& block);

}  // namespace tovel::markdown
