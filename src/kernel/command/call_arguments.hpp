// Reading a call's arguments from outside: the limits of a call's body and the one strict reading
// of it. The window's command door and the headless harness share them, so a call refused by one is
// refused by the other with the same words.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "kernel/command/command.hpp"

namespace tovel {

// The paste input ceiling: the largest byte argument a call carries.
inline constexpr std::size_t kPasteInputCeiling = 64u * 1024 * 1024;
// Room for the JSON around the arguments.
inline constexpr std::size_t kIpcFraming = 64u * 1024;
// A text or free-form argument: a whole note's text with every character escaped.
inline constexpr std::size_t kIpcTextArgumentBytes = 24u * 1024 * 1024;
// A number or a switch.
inline constexpr std::size_t kIpcScalarArgumentBytes = 64;

// The largest body a call of `command` may send, from its row's parameters: a byte argument is sent
// as a JSON array (up to four characters a byte) or as the raw body, bounded by the paste input
// ceiling; an unknown command gets only the framing.
std::size_t ipc_body_limit(const CommandTable& table, std::string_view command);

// The refusal of a body larger than `limit`.
std::string body_too_large_text(std::string_view command, std::size_t limit);

// The arguments of a call sent as JSON text (an empty body is {}), read with the strict reader:
// repeated keys, raw NUL bytes and nesting beyond the reader's limit are refused. The refusal's
// text is valid UTF-8 whatever bytes the body held.
std::expected<Json, std::string> read_call_arguments(std::string_view body);

}  // namespace tovel
