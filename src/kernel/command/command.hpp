// The vocabulary of the front end's named commands: an invocation, its one-shot reply, the
// application handle a command runs against, and the table each feature registers its commands in.
//
// A command is an ordinary function whose parameters say what it needs:
//   Result<std::string> read_file(std::string vault_id, std::string rel_path);
//   Result<void> set_collapsed(std::string vault_id, ..., CacheDb& cache, AppState& state);
// registered with its keys in parameter order:
//   table.add("set_collapsed", CommandRun::InPlace, {"vaultId", ..., "cache", "state"}, &set_collapsed);
// Arguments are decoded from the call's JSON object by key (ArgTraits), managed state is looked up in
// the state registry by type (a type registers its table name with TOVEL_MANAGED_STATE), and
// `AppHandle&` gives the application itself. The table derives each row's description from the
// function's signature, so a row cannot disagree with the handler it runs.
//
// This header pulls in nlohmann/json: include it only where commands are defined or dispatched.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/error/command_error.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/state_registry.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel {

using Json = nlohmann::ordered_json;

enum class CommandRun : std::uint8_t {
  InPlace,          // on the delivering thread, answered before dispatch returns
  Spawned,          // moved into a task on the asynchronous runtime
  SpawnedBlocking,  // spawned, with its body on the blocking pool
};

std::string_view command_run_label(CommandRun run);

// A raw byte body, for the commands that take bytes instead of a JSON object.
struct RawBody {
  std::vector<std::uint8_t> bytes;
};

using IpcPayload = std::variant<Json, RawBody>;

// One-shot answer channel. Exactly one of resolve/reject is delivered; a second answer is a
// programming error, logged and dropped.
class ReplyHandle {
 public:
  using Deliver = std::function<void(bool resolved, Json value)>;

  ReplyHandle() = default;
  explicit ReplyHandle(Deliver deliver);

  void resolve(Json value) { answer(true, std::move(value)); }
  void reject(Json value) { answer(false, std::move(value)); }
  bool answered() const;

 private:
  struct Channel {
    Deliver deliver;
    std::atomic<bool> used{false};
  };
  void answer(bool resolved, Json value);
  std::shared_ptr<Channel> channel_;
};

// Error texts quote at most this many bytes of an argument, so a 10 MB value never comes back
// whole in a message; no error text at all is longer than kLongestErrorText.
inline constexpr std::size_t kQuotedArgumentBytes = 200;
inline constexpr std::size_t kLongestErrorText = 4096;

// The payload's texts (at any depth) longer than kQuotedArgumentBytes, in the forms an error can
// quote them: as they are and with the escapes of a debug quotation.
std::vector<std::string> long_argument_texts(const IpcPayload& payload);
// In every text of a rejection, each quotation of one of `long_texts` that runs past the bound
// becomes its first bytes (cut on a character boundary) and "…"; a text still longer than
// kLongestErrorText is cut the same way.
void shorten_quoted_arguments(Json& rejection, const std::vector<std::string>& long_texts);

// Receives the events the core emits ("vault://changed", "config://changed", …). The shell's sends
// them to the web view; tests and the command-line tools record or print them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// The application as commands see it: its version, managed state, event sink and task runtime.
class AppHandle {
 public:
  AppHandle(std::string version, std::shared_ptr<EventSink> events);

  std::string_view version() const { return version_; }
  StateRegistry& states() { return states_; }
  EventSink& events() { return *events_; }
  // The sink itself, for a thread that may outlive a call.
  std::shared_ptr<EventSink> shared_events() const { return events_; }
  TaskRuntime& runtime() { return runtime_; }
  // Sends the event to the sink, then to the application's own listeners of that name.
  void emit(std::string_view event, const Json& payload);

  using EventListener = std::function<void(const Json& payload)>;
  // Calls `listener` with the payload of every later emission of `event`.
  void listen(std::string_view event, EventListener listener);

 private:
  std::string version_;
  StateRegistry states_;
  std::shared_ptr<EventSink> events_;
  std::mutex listeners_mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<const EventListener>>> listeners_;
  TaskRuntime runtime_;
};

// One command call as the shell hands it over.
struct Invocation {
  std::string name;
  IpcPayload payload = Json::object();
  AppHandle* app = nullptr;
  void* window = nullptr;                   // the sending window (the shell's own type)
  std::shared_ptr<const void> access;       // the shell's access resolution, passed along unchanged
  ReplyHandle reply;
};

// What one argument decoder receives.
struct ArgumentRequest {
  std::string_view command;
  std::string_view key;
  const IpcPayload& payload;
};

// ---------------------------------------------------------------------------------------------
// Argument types. ArgTraits<T>::decode reads a present, non-null member; the failure text is the
// JSON reader's message that ends up inside "invalid args `{key}` for command `{name}`: {detail}".

template <class T>
struct ArgTraits;

namespace detail {
std::string json_kind_text(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

template <class Int>
std::expected<Int, std::string> decode_integer(const Json& v, std::string_view label) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::unexpected(invalid_value(v, label));
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (s < 0) return std::unexpected(invalid_value(v, label));
      if (static_cast<std::uint64_t>(s) > std::numeric_limits<Int>::max()) return std::unexpected(invalid_value(v, label));
    } else {
      if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max())
        return std::unexpected(invalid_value(v, label));
    }
    return static_cast<Int>(s);
  }
  return std::unexpected(invalid_type(v, label));
}
}  // namespace detail

template <>
struct ArgTraits<std::string> {
  static constexpr std::string_view type_name = "text";
  static std::expected<std::string, std::string> decode(const Json& v) {
    if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct ArgTraits<bool> {
  static constexpr std::string_view type_name = "bool";
  static std::expected<bool, std::string> decode(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(detail::invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

#define TOVEL_INTEGER_ARG(Type, Label)                                                  \
  template <>                                                                           \
  struct ArgTraits<Type> {                                                              \
    static constexpr std::string_view type_name = Label;                                \
    static std::expected<Type, std::string> decode(const Json& v) {                     \
      return detail::decode_integer<Type>(v, Label);                                    \
    }                                                                                   \
  };
TOVEL_INTEGER_ARG(std::uint32_t, "u32")
TOVEL_INTEGER_ARG(std::int32_t, "i32")
TOVEL_INTEGER_ARG(std::int64_t, "i64")
TOVEL_INTEGER_ARG(std::uint64_t, "u64")
#undef TOVEL_INTEGER_ARG

template <>
struct ArgTraits<std::vector<std::string>> {
  static constexpr std::string_view type_name = "text list";
  static std::expected<std::vector<std::string>, std::string> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) return std::unexpected(detail::invalid_type(item, "a string"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }
};

template <>
struct ArgTraits<std::vector<std::uint8_t>> {
  static constexpr std::string_view type_name = "bytes";
  static std::expected<std::vector<std::uint8_t>, std::string> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto byte = detail::decode_integer<std::uint8_t>(item, "u8");
      if (!byte) return std::unexpected(byte.error());
      out.push_back(*byte);
    }
    return out;
  }
};

// A structured value whose shape the command checks itself.
template <>
struct ArgTraits<Json> {
  static constexpr std::string_view type_name = "value";
  static std::expected<Json, std::string> decode(const Json& v) { return v; }
};

template <class T>
  requires requires { ArgTraits<T>::type_name; }
struct ArgTraits<std::optional<T>> {
  static constexpr bool optional = true;
  static constexpr std::string_view inner_name = ArgTraits<T>::type_name;
  static std::expected<std::optional<T>, std::string> decode(const Json& v) {
    auto inner = ArgTraits<T>::decode(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

// ---------------------------------------------------------------------------------------------
// Managed state: a type becomes a command parameter once its table name is declared.

template <class T>
struct ManagedStateName;

// The table name of a state type: its name without namespaces.
constexpr std::string_view unqualified_name(std::string_view name) {
  const auto colon = name.rfind("::");
  return colon == std::string_view::npos ? name : name.substr(colon + 2);
}

#define TOVEL_MANAGED_STATE(Type)                                        \
  template <>                                                            \
  struct tovel::ManagedStateName<Type> {                                 \
    static constexpr std::string_view value = tovel::unqualified_name(#Type); \
  }

template <class T>
concept ManagedState = requires { ManagedStateName<T>::value; };

template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<std::expected<T, AppError>> = true;

template <class T>
concept CommandArgument = requires { ArgTraits<T>::decode; };

// The texts of Part-independent failures, as the front end receives them.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);
std::string missing_state_text(std::string_view command, std::string_view key);

// Decodes one keyed argument, applying the absent / null / bytes-body rules.
template <class T>
std::expected<T, std::string> decode_argument(const ArgumentRequest& req) {
  constexpr bool optional = requires { ArgTraits<T>::optional; };
  if (req.key.empty()) {
    if constexpr (optional) return T{};
    return std::unexpected(invalid_args_text(
        req.command, req.key,
        "command " + std::string(req.command) + " has an argument with no name with a non-optional value"));
  }
  const Json* object = std::get_if<Json>(&req.payload);
  if (!object) {
    return std::unexpected(invalid_args_text(req.command, req.key,
                                             "command " + std::string(req.command) + " expected a value for key " +
                                                 std::string(req.key) + " but the IPC call used a bytes payload"));
  }
  const Json* member = nullptr;
  if (object->is_object()) {
    auto it = object->find(req.key);
    if (it != object->end()) member = &*it;
  }
  if (!member || (optional && member->is_null())) {
    if constexpr (optional) {
      return T{};
    } else {
      return std::unexpected(invalid_args_text(
          req.command, req.key,
          "command " + std::string(req.command) + " missing required key " + std::string(req.key)));
    }
  }
  auto value = ArgTraits<T>::decode(*member);
  if (!value) return std::unexpected(invalid_args_text(req.command, req.key, value.error()));
  return std::move(*value);
}

// ---------------------------------------------------------------------------------------------
// The command table.

struct CommandParam {
  std::string key;
  std::string type;  // an argument's JSON type ("text", "u32, optional", …) or a state's table name
  enum class Kind : std::uint8_t { Argument, State, App } kind;
};

class CommandTable {
 public:
  // Decodes the parameters described by the row, runs the command and answers.
  using Runner = std::function<void(Invocation&, const std::vector<CommandParam>&)>;
  struct Row {
    std::string name;
    CommandRun run;
    std::vector<CommandParam> params;
    Runner runner;
  };

  template <class R, class... P>
  void add(std::string_view name, CommandRun run, const std::string_view (&keys)[sizeof...(P)], R (*fn)(P...)) {
    add_row(Row{std::string(name), run, describe<P...>(keys), make_runner<R, P...>(fn)});
  }
  template <class R>
  void add(std::string_view name, CommandRun run, R (*fn)()) {
    add_row(Row{std::string(name), run, {}, make_runner<R>(fn)});
  }

  const Row* find(std::string_view name) const;
  const std::vector<Row>& rows() const { return rows_; }

 private:
  void add_row(Row row);

  template <class P>
  static CommandParam describe_one(std::string_view key) {
    using D = std::remove_cvref_t<P>;
    if constexpr (std::same_as<D, AppHandle>) {
      return {std::string(key), "app", CommandParam::Kind::App};
    } else if constexpr (ManagedState<D>) {
      return {std::string(key), std::string(ManagedStateName<D>::value), CommandParam::Kind::State};
    } else if constexpr (requires { ArgTraits<D>::optional; }) {
      return {std::string(key), std::string(ArgTraits<D>::inner_name) + ", optional", CommandParam::Kind::Argument};
    } else {
      static_assert(CommandArgument<D>, "command parameter is neither an argument type nor managed state");
      return {std::string(key), std::string(ArgTraits<D>::type_name), CommandParam::Kind::Argument};
    }
  }

  template <class... P>
  static std::vector<CommandParam> describe(const std::string_view (&keys)[sizeof...(P)]) {
    return describe_impl<P...>(keys, std::index_sequence_for<P...>{});
  }
  template <class... P, std::size_t... I>
  static std::vector<CommandParam> describe_impl(const std::string_view (&keys)[sizeof...(P)], std::index_sequence<I...>) {
    return {describe_one<P>(keys[I])...};
  }

  // What a parameter holds while the command runs.
  template <class P>
  struct Slot {
    using D = std::remove_cvref_t<P>;
    using type = std::conditional_t<std::same_as<D, AppHandle>, AppHandle*,
                                    std::conditional_t<ManagedState<D>, std::shared_ptr<D>, D>>;
  };

  template <class P>
  static std::expected<typename Slot<P>::type, std::string> obtain(Invocation& inv, std::string_view key) {
    using D = std::remove_cvref_t<P>;
    if constexpr (std::same_as<D, AppHandle>) {
      return inv.app;
    } else if constexpr (ManagedState<D>) {
      auto state = inv.app ? inv.app->states().template get<D>() : nullptr;
      if (!state) return std::unexpected(missing_state_text(inv.name, key));
      return state;
    } else {
      return decode_argument<D>(ArgumentRequest{inv.name, key, inv.payload});
    }
  }

  template <class P>
  static decltype(auto) unwrap(typename Slot<P>::type& slot) {
    using D = std::remove_cvref_t<P>;
    if constexpr (std::same_as<D, AppHandle> || ManagedState<D>) {
      return *slot;
    } else if constexpr (std::is_lvalue_reference_v<P>) {
      return (slot);
    } else {
      return std::move(slot);
    }
  }

  template <class T>
  static Json to_reply(T&& value) {
    if constexpr (std::same_as<std::remove_cvref_t<T>, Json>) {
      return std::forward<T>(value);
    } else if constexpr (std::same_as<std::remove_cvref_t<T>, RawBody>) {
      // A bytes reply travels as a JSON binary value; the shell sends it as a raw body.
      return Json::binary(std::vector<std::uint8_t>(std::forward<T>(value).bytes));
    } else {
      return Json(std::forward<T>(value));
    }
  }

  template <class R>
  static void answer(Invocation& inv, R&& result) {
    using D = std::remove_cvref_t<R>;
    if constexpr (is_result<D>) {
      if (!result) {
        inv.reply.reject(Json(command_error_to_json(result.error())));
      } else if constexpr (std::is_void_v<typename D::value_type>) {
        inv.reply.resolve(nullptr);
      } else {
        inv.reply.resolve(to_reply(std::move(*result)));
      }
    } else {
      inv.reply.resolve(to_reply(std::forward<R>(result)));
    }
  }

  template <class R, class... P>
  static Runner make_runner(R (*fn)(P...)) {
    return [fn](Invocation& inv, const std::vector<CommandParam>& params) {
      run_command<R, P...>(inv, params, fn, std::index_sequence_for<P...>{});
    };
  }

  template <class R, class... P, std::size_t... I>
  static void run_command(Invocation& inv, [[maybe_unused]] const std::vector<CommandParam>& params, R (*fn)(P...),
                          std::index_sequence<I...>);

  std::vector<Row> rows_;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

template <class R, class... P, std::size_t... I>
void CommandTable::run_command(Invocation& inv, [[maybe_unused]] const std::vector<CommandParam>& params, R (*fn)(P...),
                               std::index_sequence<I...>) {
  std::tuple<std::optional<typename Slot<P>::type>...> slots;
  std::string failure;
  [[maybe_unused]] auto step = [&]<std::size_t K>() -> bool {
    using PK = std::tuple_element_t<K, std::tuple<P...>>;
    auto got = obtain<PK>(inv, params[K].key);
    if (!got) {
      failure = std::move(got.error());
      return false;
    }
    std::get<K>(slots).emplace(std::move(*got));
    return true;
  };
  if (!(true && ... && step.template operator()<I>())) {
    inv.reply.reject(Json(failure));
    return;
  }
  if constexpr (std::is_void_v<R>) {
    fn(unwrap<P>(*std::get<I>(slots))...);
    inv.reply.resolve(nullptr);
  } else {
    answer(inv, fn(unwrap<P>(*std::get<I>(slots))...));
  }
}

}  // namespace tovel
