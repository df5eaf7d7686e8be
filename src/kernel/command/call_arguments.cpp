/*
 * Works out how large a command's body may be from the parameters in its table row, and parses the
 * body into JSON.
 */
#include "kernel/command/call_arguments.hpp"

#include <algorithm>
#include <iterator>

#include "kernel/json/strict_json.hpp"

namespace tovel {

// A command with one text and one optional u32 gets 65536 + 25165824 + 64 = 25231424 bytes.
std::size_t ipc_body_limit(const CommandTable& table, std::string_view command) {
  const CommandTable::Row* row = table.find(command);
  if (row == nullptr) return kIpcFraming;
  std::size_t limit = kIpcFraming;
  for (const auto& param : row->params) {
    // State and application parameters are supplied by the program, not the call, so they add
    // nothing.
    if (param.kind != CommandParam::Kind::Argument) continue;
    std::string_view type = param.type;
    // `CommandTable` appends this suffix to optional arguments; "u32, optional" must count as the
    // scalar u32.
    if (type.ends_with(", optional")) type.remove_suffix(std::string_view(", optional").size());
    constexpr std::string_view kScalars[] = {"bool", "u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "f32", "f64"};
    if (type == "bytes") {
      limit += 4 * kPasteInputCeiling;
    } else if (std::find(std::begin(kScalars), std::end(kScalars), type) != std::end(kScalars)) {
      limit += kIpcScalarArgumentBytes;
    } else {
      // Text lists and free-form values land here too.
      limit += kIpcTextArgumentBytes;
    }
  }
  return limit;
}

std::string body_too_large_text(std::string_view command, std::size_t limit) {
  return "the call's body is larger than the " + std::to_string(limit) + " bytes command " + std::string(command) +
         " takes";
}

std::expected<Json, std::string> read_call_arguments(std::string_view body) {
  if (body.empty()) return Json::object();
  // The kind of the top-level value is not checked here; `decode_argument` later reports a missing
  // key when it is no object.
  auto value = json::parse(body);
  // The reader quotes the bytes it stopped at, which need not be UTF-8.
  if (!value) return std::unexpected("the call's arguments are not JSON: " + json::to_valid_utf8(value.error().message));
  return std::move(*value);
}

}  // namespace tovel
