/*
 * Builds the behaviour of AppError and IoError from a single variant table, included here three
 * times under different macros: as rows of constant data, as field visitors for the payload
 * structs, and as the named makers. A maker pairs a variant with its payload; the readers then
 * look up the row by variant and branch on its shape. Struct payloads pass through each_field,
 * which feeds message templates, debug text and serialised fields through one type-dispatched
 * helper each. message() and debug() describe the error's own layer, while kind_name(), detail()
 * and to_spec() first look through trace wrappers. source() and chain() walk nested errors by
 * pointer, so their results are valid only while the error they came from is alive and unchanged.
 */
#include "kernel/error/error.hpp"

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "kernel/error/serialized_error.hpp"

namespace tovel {


using detail::debug_quote;

namespace {

// ---------------------------------------------------------------------------------------------------
// The variant table as data.

enum class Shape : std::uint8_t { Unit, Action, Text, Io, Struct, Wrap };
// What a Text row serialises to: Detail sends the caller's text alone, Whole sends the prefix and
// text joined, Bare sends the kind with no field. Rows of other shapes carry a value here that is
// not read.
enum class TextSpec : std::uint8_t { Detail, Whole, Bare };

// Which columns count depends on the shape: `action` is read for Action rows and `text_spec` for
// Text rows, and elsewhere they hold fillers. Wrap rows are all given NotFound as `spec`, whatever
// they wrap.
struct Row {
  std::string_view name;
  Shape shape;
  SpecKind spec;
  TextSpec text_spec;
  AccountAction action;
  std::string_view message;  // the whole message, the prefix, or the template
};

// The rows come from the same include as AppError::Variant, so a row's index equals its variant's
// value. I/O rows use the variant's own name as their SpecKind, so an I/O variant needs a SpecKind
// member spelled the same.
constexpr Row kRows[] = {
#define TOVEL_ERROR_UNIT(V, s, K, M) {#V, Shape::Unit, SpecKind::K, TextSpec::Bare, AccountAction::Delete, M},
#define TOVEL_ERROR_ACTION(V, s, K, A, M) {#V, Shape::Action, SpecKind::K, TextSpec::Bare, AccountAction::A, M},
#define TOVEL_ERROR_TEXT(V, s, K, T, M) {#V, Shape::Text, SpecKind::K, TextSpec::T, AccountAction::Delete, M},
#define TOVEL_ERROR_IO(V, s, M) {#V, Shape::Io, SpecKind::V, TextSpec::Detail, AccountAction::Delete, M},
#define TOVEL_ERROR_STRUCT(V, s, K, M, F) {#V, Shape::Struct, SpecKind::K, TextSpec::Bare, AccountAction::Delete, M},
#define TOVEL_ERROR_WRAP(V, s, M, F) {#V, Shape::Wrap, SpecKind::NotFound, TextSpec::Bare, AccountAction::Delete, M},
#include "kernel/error/error_kinds.inc"
#undef TOVEL_ERROR_UNIT
#undef TOVEL_ERROR_ACTION
#undef TOVEL_ERROR_TEXT
#undef TOVEL_ERROR_IO
#undef TOVEL_ERROR_STRUCT
#undef TOVEL_ERROR_WRAP
};
// kVariantCount is written by hand in the header, so adding or removing a table entry without
// changing it stops the build here.
static_assert(std::size(kRows) == AppError::kVariantCount);

// The index has no range check; it relies on `v` being a real enumerator.
const Row& row_of(AppError::Variant v) { return kRows[static_cast<std::size_t>(v)]; }

// Field visitors for the struct payloads: fn(name, value) for each field in declaration order.
#define TOVEL_FIELD(Type, name) fn(#name, p.name);
// Variants without named fields expand to nothing, so no each_field overload exists for a string
// or an IoError. Callers that visit the payload variant must exclude those two types at compile
// time.
#define TOVEL_ERROR_UNIT(V, s, K, M)
#define TOVEL_ERROR_ACTION(V, s, K, A, M)
#define TOVEL_ERROR_TEXT(V, s, K, T, M)
#define TOVEL_ERROR_IO(V, s, M)
// Makes one each_field overload per payload struct, chosen by the payload's type. The visiting
// order is the table's field order, and to_spec() relies on it because serialised fields are
// positional.
#define TOVEL_ERROR_STRUCT(V, s, K, M, FIELDS) \
  template <class Fn>                          \
  void each_field(const err::V& p, Fn&& fn) {  \
    FIELDS                                     \
  }
// The extra V only fills the K parameter, which the struct expansion above ignores.
#define TOVEL_ERROR_WRAP(V, s, M, FIELDS) TOVEL_ERROR_STRUCT(V, s, V, M, FIELDS)
#include "kernel/error/error_kinds.inc"
#undef TOVEL_ERROR_UNIT
#undef TOVEL_ERROR_ACTION
#undef TOVEL_ERROR_TEXT
#undef TOVEL_ERROR_IO
#undef TOVEL_ERROR_STRUCT
#undef TOVEL_ERROR_WRAP
#undef TOVEL_FIELD

// ---------------------------------------------------------------------------------------------------
// Small enumerations: which value list they are and the text a message puts in for them.

template <class E>
constexpr ValueList list_of();
// The primary template has no body, so an enumeration used as an error field must get a
// specialisation here before it can be named or serialised.
template <>
constexpr ValueList list_of<VersionBehind>() { return ValueList::VersionBehind; }
template <>
constexpr ValueList list_of<AccountAction>() { return ValueList::AccountAction; }
template <>
constexpr ValueList list_of<ReservedFolder>() { return ValueList::ReservedFolder; }
template <>
constexpr ValueList list_of<RelayAddressProblem>() { return ValueList::RelayAddressProblem; }
template <>
constexpr ValueList list_of<TransferAction>() { return ValueList::TransferAction; }
template <>
constexpr ValueList list_of<HistoryStore>() { return ValueList::HistoryStore; }
template <>
constexpr ValueList list_of<ReopenStaleReason>() { return ValueList::ReopenStaleReason; }

// IoErrorKind is left out because it has no ValueList; its names are kept in IoError::debug().
template <class E>
constexpr bool is_list_enum = std::is_enum_v<E> && !std::is_same_v<E, IoErrorKind>;

// The enumerator's value is used as an index, so the names in the value list must stand in the
// same order as the enum's members.
template <class E>
std::string_view member_name(E value) {
  return value_members(list_of<E>())[static_cast<std::size_t>(value)];
}

// Wording for messages, kept apart from the member names used in debug text. VersionBehind and
// AccountAction have no overload, so a payload field of either type would not compile in
// message_value().
std::string_view message_text(HistoryStore v) {
  return v == HistoryStore::SyncHistory ? "sync history" : "revision history";
}
std::string_view message_text(ReopenStaleReason v) { return member_name(v); }
// The texts are indexed by enumerator value here and in the overloads below; reordering an enum
// without its array would silently swap the words.
std::string_view message_text(ReservedFolder v) {
  constexpr std::string_view texts[] = {"journal", "assets", "templates"};
  return texts[static_cast<std::size_t>(v)];
}
std::string_view message_text(RelayAddressProblem v) {
  constexpr std::string_view texts[] = {
      "the relay address is not a valid URL",
      "the relay address must start with https:// (http:// is only for a relay on this device)",
      "the relay address can't be used",
  };
  return texts[static_cast<std::size_t>(v)];
}
// The wording may differ from the member name: Recover reads as "recovery".
std::string_view message_text(TransferAction v) {
  constexpr std::string_view texts[] = {"export", "import", "recovery"};
  return texts[static_cast<std::size_t>(v)];
}

// ---------------------------------------------------------------------------------------------------
// Rendering field values.

std::string hex_id(const RootId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Each byte gives two digits, high half first: 0xA7 gives 10 and 7, hence "a7". The 16 bytes of
  // a RootId therefore fill exactly the 32 characters reserved.
  for (std::uint8_t b : id) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}


template <class T>
std::string message_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is tested before the integral branch, which would also accept it and print 1 or 0.
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (is_list_enum<T>) {
    return std::string(message_text(v));
  } else if constexpr (std::is_same_v<T, ErrorBox>) {
    // Recurses into the wrapped error, so a template can embed the full sentence of its source.
    return v->message();
  } else if constexpr (std::is_same_v<T, VoiceReasonSpec>) {
    return v.message();
  } else if constexpr (std::is_same_v<T, OptText>) {
    // An absent text leaves a gap in the sentence. Messages that must change their wording in that
    // case are built by functions of their own below.
    return v.value_or("");
  } else {
    return {};  // fields that no message shows (WireSkew, root ids)
  }
}

// Unlike message_value(), this has no silent fallback: a field type without a branch fails the
// static_assert, so a new type can't vanish from the logs.
template <class T>
std::string debug_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return debug_quote(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (is_list_enum<T>) {
    return std::string(member_name(v));
  } else if constexpr (std::is_same_v<T, ErrorBox>) {
    return v->debug();
  } else if constexpr (std::is_same_v<T, VoiceReasonSpec>) {
    return v.debug();
  } else if constexpr (std::is_same_v<T, WireSkew>) {
    // With relay 3 and app 5 the text starts "WireSkew { relay: Some(3), app: 5"; without an
    // announced version the first part is "relay: None".
    std::string out = "WireSkew { relay: ";
    out += v.relay ? "Some(" + std::to_string(*v.relay) + ")" : "None";
    out += ", app: " + std::to_string(v.app) + ", behind: " + std::string(member_name(v.behind)) + " }";
    return out;
  } else if constexpr (std::is_same_v<T, OptRootId>) {
    return v ? "Some(" + hex_id(*v) + ")" : "None";
  } else {
    static_assert(std::is_same_v<T, OptText>);
    return v ? "Some(" + debug_quote(*v) + ")" : "None";
  }
}

// Field values as spec values, for the variants whose serialised fields are their own fields.
template <class T>
void push_spec_value(std::vector<SpecValue>& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.emplace_back(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.emplace_back(v);
  } else if constexpr (std::is_integral_v<T>) {
    // Integers of every width are widened to the one integer alternative used for spec values.
    out.emplace_back(static_cast<std::uint64_t>(v));
  } else if constexpr (is_list_enum<T>) {
    out.emplace_back(ListValue{list_of<T>(), static_cast<std::uint8_t>(v)});
  } else if constexpr (std::is_same_v<T, OptText>) {
    if (v) {
      out.emplace_back(*v);
    } else {
      // An absent value still takes its place as monostate; leaving it out would shift the fields
      // after it, which are told apart by position.
      out.emplace_back(std::monostate{});
    }
  } else if constexpr (std::is_same_v<T, OptRootId>) {
    if (v) {
      out.emplace_back(hex_id(*v));
    } else {
      out.emplace_back(std::monostate{});
    }
  } else if constexpr (std::is_same_v<T, VoiceReasonSpec>) {
    out.emplace_back(Box<VoiceReasonSpec>(v));
  }
  // WireSkew and wrapped errors have serialised forms of their own (see to_spec).
}

// Fills a message template: each {name} takes the value of the field of that name.
template <class P>
std::string render_template(std::string_view tmpl, const P& payload) {
  std::string out;
  // `i` marks the end of what has been copied. For "a {name} b" with name "x", the first pass
  // finds the braces at 2 and 7, appends "a " and "x" and sets `i` to 8; the tail " b" is added
  // after the loop.
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) break;
    std::size_t close = tmpl.find('}', open);
    out.append(tmpl.substr(i, open - i));
    std::string_view name = tmpl.substr(open + 1, close - open - 1);
    // Tries each field against the name, since the payload has no lookup by name. A name that
    // matches no field adds nothing. Inserted values are not scanned again, so braces inside user
    // text stay as they are.
    each_field(payload, [&](std::string_view field, const auto& value) {
      if (field == name) out += message_value(value);
    });
    i = close + 1;
  }
  // Adds the text after the last placeholder, or the whole template when it has none.
  out.append(tmpl.substr(std::min(i, tmpl.size())));
  return out;
}

std::string vault_adoptable_message(const err::VaultAdoptable& p) {
  std::string out;
  // The detailed wording needs both the name and the time; if either is missing, the general
  // sentence is used. The ending with the folder is common to both.
  if (p.vault && p.last_seen) {
    out = "this folder is the vault “" + *p.vault + "”, which Tovel last saw at " + *p.last_seen;
  } else {
    out = "this folder is a vault that was closed on this device";
  }
  out += ": Tovel still holds its history and sync state. Keep them, or open " + p.folder +
         " as a new vault, which starts an empty history and leaves the old one where it is?";
  return out;
}

// Built by hand because the ": " may appear only when there is a sentence to follow it, which a
// template can't express.
std::string account_suspended_message(const err::AccountSuspended& p) {
  std::string out = "this account is suspended. The relay's operator can restore it";
  if (p.sentence) out += ": " + *p.sentence;
  return out;
}

}  // namespace

// -----------------------------------------------------------------------------------------------------
// IoError

namespace {
// Several numbers share a kind, such as EACCES and EPERM, and unlisted ones become Other.
// from_errno() keeps the number itself in os_error, so the exact cause is not lost.
IoErrorKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
  }
}
// Primary SQLite result codes. Compare them with the low byte of a stored code, since sqlite_code
// holds the extended form.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteNotADb = 26;
}  // namespace

// For ENOENT (2) the result has kind NotFound, os_error 2 and, in the usual English text, the
// message "No such file or directory (os error 2)".
IoError IoError::from_errno(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  IoError e;
  e.kind = kind_of_errno(errno_value);
  e.os_error = errno_value;
  e.message = std::string(text) + " (os error " + std::to_string(errno_value) + ")";
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Only these two categories are read as errno values. Another category numbers its errors its
  // own way, so just its text is kept and os_error stays 0.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return with_message(IoErrorKind::Other, ec.message());
}

IoError IoError::with_message(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

IoError IoError::sqlite(int extended_code, std::string message) {
  IoError e;
  // The low byte of an extended code is the primary code: 267 is 256 + 11, so it counts as corrupt
  // and becomes InvalidData. The full 267 is still stored in sqlite_code.
  int primary = extended_code & 0xFF;
  e.kind = primary == kSqliteFull                                   ? IoErrorKind::StorageFull
           : (primary == kSqliteCorrupt || primary == kSqliteNotADb) ? IoErrorKind::InvalidData
                                                                     : IoErrorKind::Other;
  e.sqlite_code = extended_code;
  e.message = std::move(message);
  return e;
}

IoError IoError::wrapping(IoWrapKind wrap, AppError inner) {
  IoError e;
  e.kind = IoErrorKind::Other;
  e.wrap = wrap;
  // The message is taken here, before `inner` is moved into its box at the end; after the move
  // `inner` may no longer be read.
  switch (wrap) {
    case IoWrapKind::None:
    case IoWrapKind::StoreDamage: e.message = inner.message(); break;
    case IoWrapKind::ReseedRequired:
      e.message = "this vault's sync data can't be used. Rebuild sync state: " + inner.message();
      break;
  }
  e.inner = Box<AppError>(std::move(inner));
  return e;
}

// Any one sign is enough: an error made by with_message() has a kind but no number. An exceeded
// disk quota (EDQUOT) counts as full too. An unset sqlite_code of 0 matches none of the codes.
bool IoError::is_storage_full() const {
  return kind == IoErrorKind::StorageFull || os_error == ENOSPC || os_error == EDQUOT ||
         (sqlite_code & 0xFF) == kSqliteFull;
}

// Judges by the SQLite code alone, so an InvalidData error from another origin does not count as a
// corrupt database.
bool IoError::is_database_corrupt() const {
  int primary = sqlite_code & 0xFF;
  return primary == kSqliteCorrupt || primary == kSqliteNotADb;
}

std::string IoError::debug() const {
  // A wrapper shows its name around the inner error's debug form and omits its own message, which
  // is derived from that same inner error.
  if (inner) {
    const std::string_view name = wrap == IoWrapKind::StoreDamage ? "StoreDamage" : "ReseedRequired";
    return std::string(name) + "(" + inner->debug() + ")";
  }
  // Indexed by IoErrorKind, so the names must follow the order of that enum.
  static constexpr std::string_view kKinds[] = {"NotFound",   "PermissionDenied", "AlreadyExists",
                                                "StorageFull", "ReadOnlyFilesystem", "InvalidInput",
                                                "InvalidData", "UnexpectedEof",   "Interrupted",
                                                "Other"};
  std::string out = "IoError { kind: " + std::string(kKinds[static_cast<std::size_t>(kind)]);
  if (os_error != 0) out += ", os_error: " + std::to_string(os_error);
  if (sqlite_code != 0) out += ", sqlite_code: " + std::to_string(sqlite_code);
  out += ", message: " + debug_quote(message) + " }";
  return out;
}

// -----------------------------------------------------------------------------------------------------
// VoiceReasonSpec from an error (the rest of the type is with the spec types)

VoiceReasonSpec VoiceReasonSpec::host_error(const AppError& error) { return host_error(error.to_spec()); }

// -----------------------------------------------------------------------------------------------------
// ErrorLink

std::string ErrorLink::message() const {
  // An application error takes precedence over an I/O error; a link with neither pointer set gives
  // an empty string.
  if (app) return app->message();
  return io ? io->message : std::string();
}

std::string ErrorLink::debug() const {
  if (app) return app->debug();
  return io ? io->debug() : std::string();
}

// -----------------------------------------------------------------------------------------------------
// AppError: makers

AppError::AppError(Variant v, std::unique_ptr<Payload> p) : variant_(v), payload_(std::move(p)) {}

// The macros now generate the maker definitions. Unit variants have no payload at all, so readers
// must allow for a null payload_.
#define TOVEL_ERROR_UNIT(V, s, K, M) \
  AppError AppError::s() { return AppError(Variant::V, nullptr); }
// The account action stays in the table row and is not stored in the error, so this maker is the
// same as a unit one.
#define TOVEL_ERROR_ACTION(V, s, K, A, M) TOVEL_ERROR_UNIT(V, s, K, M)
#define TOVEL_ERROR_TEXT(V, s, K, T, M)                                                       \
  AppError AppError::s(std::string text) {                                                    \
    return AppError(Variant::V, std::make_unique<Payload>(Payload{std::move(text)}));          \
  }
// Each I/O variant gets two makers; the std::error_code one converts and then calls the other, so
// both store an IoError.
#define TOVEL_ERROR_IO(V, s, M)                                                               \
  AppError AppError::s(IoError error) {                                                       \
    return AppError(Variant::V, std::make_unique<Payload>(Payload{std::move(error)}));         \
  }                                                                                           \
  AppError AppError::s(const std::error_code& ec) { return s(IoError::from_error_code(ec)); }
#define TOVEL_ERROR_STRUCT(V, s, K, M, F)                                                     \
  AppError AppError::s(err::V payload) {                                                      \
    return AppError(Variant::V, std::make_unique<Payload>(Payload{std::move(payload)}));       \
  }
#define TOVEL_ERROR_WRAP(V, s, M, F) TOVEL_ERROR_STRUCT(V, s, V, M, F)
#include "kernel/error/error_kinds.inc"
#undef TOVEL_ERROR_UNIT
#undef TOVEL_ERROR_ACTION
#undef TOVEL_ERROR_TEXT
#undef TOVEL_ERROR_IO
#undef TOVEL_ERROR_STRUCT
#undef TOVEL_ERROR_WRAP

// Boxes the source and passes the struct to the maker of the same name generated from the table.
// The next two functions work the same way.
AppError AppError::traced(std::string trace_id, AppError source) {
  return traced(err::Traced{std::move(trace_id), ErrorBox(std::move(source))});
}

AppError AppError::start_over_incomplete(AppError source) {
  return start_over_incomplete(err::StartOverIncomplete{ErrorBox(std::move(source))});
}

AppError AppError::transcription_failed(VoiceReasonSpec reason) {
  return transcription_failed(err::TranscriptionFailed{std::move(reason)});
}

AppError AppError::io_errno(int errno_value) { return io(IoError::from_errno(errno_value)); }

// Gives the copy a payload of its own instead of sharing one; the null test covers unit variants.
AppError::AppError(const AppError& other)
    : variant_(other.variant_), payload_(other.payload_ ? std::make_unique<Payload>(*other.payload_) : nullptr) {}
// A move leaves variant_ as it was but payload_ null, so a moved-from error no longer matches its
// shape and reading it could dereference null.
AppError::AppError(AppError&& other) noexcept = default;
AppError& AppError::operator=(const AppError& other) {
  // Copies into a temporary first and then moves it in, so if the copy throws, this error keeps
  // its old value.
  if (this != &other) *this = AppError(other);
  return *this;
}
AppError& AppError::operator=(AppError&& other) noexcept = default;
AppError::~AppError() = default;

// -----------------------------------------------------------------------------------------------------
// AppError: reading

const AppError& AppError::innermost() const {
  // Steps through any number of nested Traced layers and stops at the first other variant; a
  // StartOverIncomplete is not opened. The result refers into this error and must not outlive it.
  const AppError* e = this;
  while (const auto* t = e->payload<err::Traced>()) e = t->source.get();
  return *e;
}

const std::string* AppError::text() const { return payload<std::string>(); }
const IoError* AppError::io_error() const { return payload<IoError>(); }

const std::string* AppError::trace_id() const {
  const auto* t = payload<err::Traced>();
  return t ? &t->trace_id : nullptr;
}

std::string_view AppError::variant_name(Variant v) { return row_of(v).name; }
// Names this layer, so a trace wrapper reports its own name and not that of the error inside.
std::string_view AppError::variant_name() const { return row_of(variant_).name; }

std::string AppError::message() const {
  const Row& row = row_of(variant_);
  switch (row.shape) {
    case Shape::Unit:
    case Shape::Action: return std::string(row.message);
    // text() may be dereferenced because the maker of a Text variant always stores a string; the
    // Io case relies on its maker in the same way.
    case Shape::Text: return std::string(row.message) + *text();
    case Shape::Io: return std::string(row.message) + io_error()->message;
    case Shape::Struct:
    case Shape::Wrap: break;
  }
  // These three don't use their row's template: the first two depend on optional fields, and the
  // third takes its whole sentence from the reason.
  if (const auto* p = payload<err::VaultAdoptable>()) return vault_adoptable_message(*p);
  if (const auto* p = payload<err::AccountSuspended>()) return account_suspended_message(*p);
  if (const auto* p = payload<err::TranscriptionFailed>()) return p->reason.message();
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // Struct and Wrap errors don't hold these two types, but std::visit compiles the lambda
        // for every alternative and each_field has no overload for them.
        if constexpr (std::is_same_v<P, std::string> || std::is_same_v<P, IoError>) {
          return {};
        } else {
          return render_template(row.message, p);
        }
      },
      payload_->value);
}

std::string_view AppError::kind_name() const {
  const AppError& e = innermost();
  const Row& row = row_of(e.variant_);
  // Only the general Io variant turns into NotFound when its file is missing; other I/O variants
  // keep their row's kind. to_spec() applies the same rule, and the two must agree.
  if (row.shape == Shape::Io && e.variant_ == Variant::Io && e.io_error()->is_not_found()) return "NotFound";
  return spec_kind_info(row.spec).name;
}

std::string AppError::detail() const {
  const AppError& e = innermost();
  const Row& row = row_of(e.variant_);
  // Gives the bare text without the row's prefix. Whole and Bare rows fall through to the full
  // message at the end.
  if (row.shape == Shape::Text && row.text_spec == TextSpec::Detail) return *e.text();
  if (row.shape == Shape::Io) return e.io_error()->message;
  if (const auto* p = e.payload<err::VersionMismatch>()) return p->message;
  return e.message();
}

// Serialises the innermost error, so a trace id does not show in the result. Simple shapes are
// settled in the switch, then payloads with a special form, and what remains sends its own fields.
CommandErrorSpec AppError::to_spec() const {
  const AppError& e = innermost();
  const Row& row = row_of(e.variant_);
  switch (row.shape) {
    case Shape::Unit: return CommandErrorSpec(row.spec);
    case Shape::Action:
      return CommandErrorSpec(row.spec, {ListValue{ValueList::AccountAction, static_cast<std::uint8_t>(row.action)}});
    case Shape::Text:
      switch (row.text_spec) {
        case TextSpec::Detail: return CommandErrorSpec(row.spec, {*e.text()});
        case TextSpec::Whole: return CommandErrorSpec(row.spec, {e.message()});
        case TextSpec::Bare: return CommandErrorSpec(row.spec);
      }
      break;
    case Shape::Io: {
      const IoError& io = *e.io_error();
      SpecKind kind = row.spec;
      if (e.variant_ == Variant::Io && io.is_not_found()) kind = SpecKind::NotFound;
      return CommandErrorSpec(kind, {io.message});
    }
    case Shape::Struct:
    case Shape::Wrap: break;
  }
  // The payloads tested from here on must come before the general field visit, because what they
  // serialise differs from their own fields: one member of the skew, nothing, the source's detail,
  // or a converted size.
  if (const auto* p = e.payload<err::VersionMismatch>()) {
    return CommandErrorSpec(row.spec,
                            {ListValue{ValueList::VersionBehind, static_cast<std::uint8_t>(p->skew.behind)}});
  }
  if (e.payload<err::RelayRefused>()) return CommandErrorSpec(row.spec);
  if (const auto* p = e.payload<err::StartOverIncomplete>()) return CommandErrorSpec(row.spec, {p->source->detail()});
  if (const auto* p = e.payload<err::ImageTooLarge>()) {
    // Turns bytes into whole MiB, rounding down: 10485760 gives 10, and 1572864 gives 1.
    return CommandErrorSpec(row.spec, {static_cast<std::uint64_t>(p->max_bytes / 1048576)});
  }
  std::vector<SpecValue> fields;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (!std::is_same_v<P, std::string> && !std::is_same_v<P, IoError>) {
          // The field name is dropped; a value is known by its position alone, so reordering
          // fields in the table changes the serialised form.
          each_field(p, [&](std::string_view, const auto& value) { push_spec_value(fields, value); });
        }
      },
      e.payload_->value);
  return CommandErrorSpec(row.spec, std::move(fields));
}

// Built on to_spec(), so a traced error is classed by the error it wraps.
bool AppError::is_failure() const { return to_spec().is_failure(); }

// Keeps every layer, unlike to_spec(): a wrapper prints its own name and fields, and the boxed
// error is printed inside through debug_value().
std::string AppError::debug() const {
  const Row& row = row_of(variant_);
  std::string out(row.name);
  switch (row.shape) {
    case Shape::Unit:
    case Shape::Action: return out;
    case Shape::Text: return out + "(" + debug_quote(*text()) + ")";
    case Shape::Io: return out + "(" + io_error()->debug() + ")";
    case Shape::Struct:
    case Shape::Wrap: break;
  }
  // Written as a name with the reason in parentheses, without the braces and field name that other
  // structs get.
  if (const auto* p = payload<err::TranscriptionFailed>()) return out + "(" + p->reason.debug() + ")";
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (!std::is_same_v<P, std::string> && !std::is_same_v<P, IoError>) {
          bool first = true;
          out += " { ";
          each_field(p, [&](std::string_view name, const auto& value) {
            if (!first) out += ", ";
            first = false;
            out += std::string(name) + ": " + debug_value(value);
          });
          out += " }";
        }
      },
      payload_->value);
  return out;
}

std::optional<ErrorLink> AppError::source() const {
  // At most one of these tests can succeed, since a payload holds a single alternative. Other
  // variants end the chain.
  if (const IoError* io = io_error()) return ErrorLink{nullptr, io};
  if (const auto* t = payload<err::Traced>()) return ErrorLink{t->source.get(), nullptr};
  if (const auto* s = payload<err::StartOverIncomplete>()) return ErrorLink{s->source.get(), nullptr};
  return std::nullopt;
}

// The links are plain pointers into this error. A Traced around an Io error whose IoError wraps a
// text error gives four links: the trace, the Io error, its IoError and the text error.
std::vector<ErrorLink> AppError::chain() const {
  std::vector<ErrorLink> links{ErrorLink{this, nullptr}};
  for (;;) {
    const ErrorLink& last = links.back();
    if (last.io) {
      // A wrapper's inner error continues the chain.
      if (!last.io->inner) break;
      // `last` refers into `links`, and push_back may move the elements. The new link is therefore
      // built from `last` first, and `last` is bound afresh on the next turn.
      links.push_back(ErrorLink{last.io->inner.get(), nullptr});
      continue;
    }
    auto next = last.app->source();
    if (!next) break;
    links.push_back(*next);
  }
  return links;
}

const IoError* AppError::find_io_error() const {
  for (const ErrorLink& link : chain()) {
    // Passing over a wrapper does not end the search, because chain() continues into its inner
    // error. The pointer returned belongs to this error, not to the temporary list.
    if (link.io && !link.io->is_wrapper()) return link.io;
  }
  return nullptr;
}

const AppError* AppError::find_wrapped(IoWrapKind wrap) const {
  for (const ErrorLink& link : chain()) {
    if (link.io && link.io->wrap == wrap && link.io->inner) return link.io->inner.get();
  }
  return nullptr;
}

bool operator==(const AppError& a, const AppError& b) {
  // The variant must be compared as well as the payload, since all Text variants store the same
  // type and could hold equal text.
  if (a.variant_ != b.variant_) return false;
  // Two errors without payloads are equal once their variants match; one with and one without are
  // not. This also keeps the next line from dereferencing null.
  if (!a.payload_ || !b.payload_) return !a.payload_ && !b.payload_;
  return a.payload_->value == b.payload_->value;
}

}  // namespace tovel
