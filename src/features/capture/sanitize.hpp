#pragma once
// Making text from outside inert before it is written into a note: control
// characters become spaces, single brackets cannot open a link, destinations
// are percent-encoded, and a line is accepted only when it parses back as the
// one plain bullet it was meant to be. Also the checks on the asset paths a
// capture's images were placed at.

#include <optional>
#include <string>
#include <string_view>

namespace tovel::capture {

// C0 controls, DEL and C1 controls (tabs and line breaks included) become spaces; the result is
// trimmed of white space.
std::string blank_control_characters(std::string_view text);

// "[" becomes "(", "]" becomes ")", control characters become spaces; then trimmed.
std::string neutralize_link_brackets(std::string_view text);

// Percent-encodes (upper-case hex, per UTF-8 byte) the double quote, "(", ")", "<", ">", the
// backslash, control characters and every white-space character; the rest stays as it is.
std::string escape_link_destination(std::string_view url);

// Whether the scheme (the text before the first ":") is "http" or "https", in any ASCII case.
bool is_web_url(std::string_view url);

// Whether "- " + text + LF parses as exactly one plain top-level bullet whose text is `text`.
bool is_plain_bullet_line(std::string_view text);

// `text` when "- " + text + suffix is a plain bullet line, else "\" + text when that is one, else nothing.
std::optional<std::string> make_line_safe(std::string_view text, std::string_view suffix);

// Every embed "![[" becomes "! [[" and a trailing block anchor " ^id" becomes " \^id": text from outside
// can neither pull a vault file in nor give a block an anchor (the capture's own id included).
std::string defuse_embeds_and_anchor(std::string text);

// One line of captured text as it may be filed: control characters blanked, lone brackets turned
// into parentheses (pairs "[[" and "]]" stay), embeds "![[" defused as "! [[" and a trailing block
// anchor escaped with a backslash before its caret. Empty when nothing remains.
std::string defuse_captured_line(std::string_view line);

// The name after "assets/" when the text is "assets/<name>" with a name that is not empty, not "."
// or "..", and holds no "/"; else nothing.
std::optional<std::string_view> parse_asset_link_path(std::string_view text);

// An asset link path whose name holds neither "[[" nor "]]" nor a control character: safe inside "![[…]]".
bool is_fileable_asset_link(std::string_view text);

}  // namespace tovel::capture
