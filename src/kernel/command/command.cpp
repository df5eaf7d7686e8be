/*
 * Implements the parts of the command layer that need no templates: one-shot replies, event
 * delivery, the wording of argument errors and the name lookup of the table. A reply's state lives
 * in a shared channel, so the first answer through any copy of a handle wins. Long arguments are
 * collected from a payload first and then cut out of a rejection's texts. The table keeps its rows
 * in a vector, with an index from name to position.
 */
#include "kernel/command/command.hpp"

#include <fmt/format.h>

#include "kernel/error/debug_quote.hpp"
#include "kernel/log/log.hpp"

namespace tovel {

std::string_view command_run_label(CommandRun run) {
  switch (run) {
    case CommandRun::InPlace: return "in place";
    case CommandRun::Spawned: return "spawned";
    case CommandRun::SpawnedBlocking: return "spawned, blocking pool";
  }
  // Reached only by a value outside the enumeration.
  return "in place";
}

// Copies of the handle share this channel, and with it the `used` flag.
ReplyHandle::ReplyHandle(Deliver deliver) : channel_(std::make_shared<Channel>()) {
  channel_->deliver = std::move(deliver);
}

bool ReplyHandle::answered() const { return channel_ && channel_->used.load(std::memory_order_acquire); }

void ReplyHandle::answer(bool resolved, Json value) {
  if (!channel_) {
    log::error("tovel::kernel::command", "a command was answered without a reply channel; dropping the answer");
    return;
  }
  // The exchange lets exactly one of several racing threads through. The flag is set before
  // delivery, so an answer made from inside `deliver` is dropped as well.
  if (channel_->used.exchange(true, std::memory_order_acq_rel)) {
    log::error("tovel::kernel::command", "a command was answered twice; dropping the second answer");
    return;
  }
  if (channel_->deliver) channel_->deliver(resolved, std::move(value));
}

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The first `bytes` bytes of `text`, moved back to the start of a character.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  // Past this check `text[bytes]` exists; it is the first byte to be cut off. While it is a UTF-8
  // continuation byte the cut moves left: "aé" cut at 2 would split the é, so it becomes "a".
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

void collect_long_texts(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() <= kQuotedArgumentBytes) return;
    out.push_back(text);
    std::string quoted = detail::debug_quote(text);
    // Drops the quotation marks around the debug form, since an error may quote the text within
    // other marks.
    quoted = quoted.substr(1, quoted.size() - 2);
    if (quoted != text) out.push_back(std::move(quoted));
  } else if (value.is_structured()) {
    // For an object this visits the values, not the keys.
    for (const auto& item : value) collect_long_texts(item, out);
  }
}

void shorten_text(std::string& text, const std::vector<std::string>& long_texts) {
  for (const std::string& quoted : long_texts) {
    // One byte more than the bound, so a quotation of exactly 200 bytes or fewer never matches and
    // stays whole.
    const std::string_view needle = std::string_view(quoted).substr(0, kQuotedArgumentBytes + 1);
    const std::string replacement = std::string(utf8_prefix(quoted, kQuotedArgumentBytes)) + std::string(kEllipsis);
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos)) {
      // The match grows for as long as the message agrees with the argument. A message quoting
      // 10000 letters "a" matches 201 at first, grows to 10000, and ends up as 200 letters and the
      // ellipsis.
      std::size_t length = needle.size();
      while (pos + length < text.size() && length < quoted.size() && text[pos + length] == quoted[length]) ++length;
      text.replace(pos, length, replacement);
      // The search goes on behind the replacement, so inserted text is not examined again for this
      // argument.
      pos += replacement.size();
    }
  }
  if (text.size() > kLongestErrorText) text = std::string(utf8_prefix(text, kLongestErrorText)) + std::string(kEllipsis);
}

}  // namespace

std::vector<std::string> long_argument_texts(const IpcPayload& payload) {
  std::vector<std::string> out;
  // A raw byte body has no texts to collect and gives an empty list.
  if (const Json* json = std::get_if<Json>(&payload)) collect_long_texts(*json, out);
  return out;
}

void shorten_quoted_arguments(Json& rejection, const std::vector<std::string>& long_texts) {
  if (rejection.is_string()) {
    shorten_text(rejection.get_ref<std::string&>(), long_texts);
  } else if (rejection.is_structured()) {
    // Items are changed in place, at any depth; object keys stay as they are.
    for (auto& item : rejection) shorten_quoted_arguments(item, long_texts);
  }
}

AppHandle::AppHandle(std::string version, std::shared_ptr<EventSink> events)
    : version_(std::move(version)), events_(std::move(events)) {}

// The sink must not be null. Listeners are gathered under the lock and called after its release,
// so one may call `emit` or `listen` itself without a deadlock. A listener added during the calls
// does not receive this emission.
void AppHandle::emit(std::string_view event, const Json& payload) {
  events_->emit(event, payload);
  std::vector<std::shared_ptr<const EventListener>> matching;
  {
    std::lock_guard hold(listeners_mutex_);
    for (const auto& [name, listener] : listeners_) {
      if (name == event) matching.push_back(listener);
    }
  }
  for (const auto& listener : matching) (*listener)(payload);
}

void AppHandle::listen(std::string_view event, EventListener listener) {
  std::lock_guard hold(listeners_mutex_);
  // Held by shared pointer, so `emit` copies pointers rather than the callables.
  listeners_.emplace_back(std::string(event), std::make_shared<const EventListener>(std::move(listener)));
}

namespace detail {

std::string json_kind_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: return "nothing";
  }
  return "value";
}

// The value is of the wrong kind: the text "5" for a u32 gives: invalid type: string "5", expected
// u32.
std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind_text(value), expected);
}

// The kind is right but the value out of range: 300 for a u8 gives: invalid value: integer `300`,
// expected u8.
std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json_kind_text(value), expected);
}

}  // namespace detail

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_state_text(std::string_view command, std::string_view key) {
  // The message names the key before the command, the reverse of the parameter order.
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command);
}

void CommandTable::add_row(Row row) {
  // The stored position is the one `push_back` fills below. A refused duplicate adds neither a row
  // nor an index entry, so the two stay aligned.
  auto [it, inserted] = index_.try_emplace(row.name, rows_.size());
  if (!inserted) {
    log::error("tovel::kernel::command", "command registered twice; keeping the first", {{"command", row.name}});
    return;
  }
  rows_.push_back(std::move(row));
}

// The pointer goes into the `rows_` vector, and a later `add_row` may move the rows; keep it only
// while no more commands are registered.
const CommandTable::Row* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &rows_[it->second];
}

}  // namespace tovel
