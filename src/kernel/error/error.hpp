// AppError, the one error type of the core, and Result<T>.
//
// Every fallible operation returns Result<T>. An AppError owns its whole payload (wrapped errors included)
// and can move to another thread. Its message is the user's sentence; its serialised form, kind name and
// failure class come from CommandErrorSpec (kernel/error/serialized_error.hpp). The variants live in one table,
// kernel/error/error_kinds.inc. This header stays free of JSON and fmt: it is included nearly everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/error/box.hpp"
#include "kernel/error/debug_quote.hpp"
#include "kernel/error/voice_reason.hpp"

namespace tovel {


class AppError;
class CommandErrorSpec;

template <class T>
using Result = std::expected<T, AppError>;

// Small enumerations carried by error fields, members in their fixed order.
enum class HistoryStore : std::uint8_t { SyncHistory, RevisionHistory };
enum class ReopenStaleReason : std::uint8_t { Gone, Unreadable, AlreadyOpen, OtherVault };
enum class ReservedFolder : std::uint8_t { Journal, Assets, Templates };
enum class RelayAddressProblem : std::uint8_t { NotAUrl, HttpsRequired, Unusable };
enum class TransferAction : std::uint8_t { Export, Import, Recover };
enum class VersionBehind : std::uint8_t { Relay, App, Unknown };
enum class AccountAction : std::uint8_t { Delete, Move, ChangePassword, Lineage };

// A protocol version disagreement with the relay.
struct WireSkew {
  std::optional<std::uint32_t> relay;  // the version the relay announced, when it did
  std::uint32_t app = 0;               // the version this program speaks
  VersionBehind behind = VersionBehind::Unknown;
  friend bool operator==(const WireSkew&, const WireSkew&) = default;
};

using RootId = std::array<std::uint8_t, 16>;
using OptRootId = std::optional<RootId>;
using Text = std::string;
using OptText = std::optional<std::string>;

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  StorageFull,
  ReadOnlyFilesystem,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  Other,
};

// The typed wrappers that an I/O error can carry around another error. A wrapper is a link of the
// error chain of its own, so that a caller finds it by type and never by message text.
enum class IoWrapKind : std::uint8_t {
  None,
  StoreDamage,     // the sync store holds damaged data; the message is the inner error's
  ReseedRequired,  // the sync store could not be opened, checked or migrated
};

// An I/O error of the platform: its kind, its message and, when known, the OS error number or the SQLite
// result code it came from (so that callers can test for a full disk or a corrupt database). A wrapper
// (kind Other) carries a boxed inner error instead; its message is fixed when it is made.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_error = 0;     // errno, 0 when not from the OS
  int sqlite_code = 0;  // extended SQLite result code, 0 when not from SQLite
  IoWrapKind wrap = IoWrapKind::None;
  Box<AppError> inner;  // set exactly when `wrap` is not None

  // The system's description of the error number followed by " (os error N)".
  static IoError from_errno(int errno_value);
  static IoError from_error_code(const std::error_code& ec);
  static IoError with_message(IoErrorKind kind, std::string message);
  // A SQLite failure; the message is SQLite's own text.
  static IoError sqlite(int extended_code, std::string message);
  // A wrapper of kind `wrap` (not None) around `inner`.
  static IoError wrapping(IoWrapKind wrap, AppError inner);

  bool is_wrapper() const { return wrap != IoWrapKind::None; }

  bool is_not_found() const { return kind == IoErrorKind::NotFound; }
  bool is_storage_full() const;
  bool is_database_corrupt() const;  // "database disk image is malformed" or "file is not a database"
  std::string debug() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

using ErrorBox = Box<AppError>;

// Payloads of the variants with named fields, one struct each, named as the variant.
namespace err {
#define TOVEL_FIELD(Type, name) Type name{};
#define TOVEL_ERROR_UNIT(V, s, K, M)
#define TOVEL_ERROR_ACTION(V, s, K, A, M)
#define TOVEL_ERROR_TEXT(V, s, K, T, M)
#define TOVEL_ERROR_IO(V, s, M)
#define TOVEL_ERROR_STRUCT(V, s, K, M, FIELDS)      \
  struct V {                                        \
    FIELDS                                          \
    friend bool operator==(const V&, const V&) = default; \
  };
#define TOVEL_ERROR_WRAP(V, s, M, FIELDS) TOVEL_ERROR_STRUCT(V, s, V, M, FIELDS)
#include "kernel/error/error_kinds.inc"
#undef TOVEL_ERROR_UNIT
#undef TOVEL_ERROR_ACTION
#undef TOVEL_ERROR_TEXT
#undef TOVEL_ERROR_IO
#undef TOVEL_ERROR_WRAP
#undef TOVEL_ERROR_STRUCT
#undef TOVEL_FIELD
}  // namespace err

// One element of an error chain: an AppError or the I/O error at its end.
struct ErrorLink {
  const AppError* app = nullptr;
  const IoError* io = nullptr;
  std::string message() const;
  std::string debug() const;
};

class AppError {
 public:
  enum class Variant : std::uint8_t {
#define TOVEL_ERROR_UNIT(V, s, K, M) V,
#define TOVEL_ERROR_ACTION(V, s, K, A, M) V,
#define TOVEL_ERROR_TEXT(V, s, K, T, M) V,
#define TOVEL_ERROR_IO(V, s, M) V,
#define TOVEL_ERROR_STRUCT(V, s, K, M, F) V,
#define TOVEL_ERROR_WRAP(V, s, M, F) V,
#include "kernel/error/error_kinds.inc"
  };
  static constexpr std::size_t kVariantCount = 144;

  // Named makers, one per variant: unit variants take nothing, text variants their text, I/O variants
  // their I/O error, struct variants their payload (designated initialisers read well:
  // AppError::folder_name_taken({.name = "x"})).
#undef TOVEL_ERROR_UNIT
#undef TOVEL_ERROR_ACTION
#undef TOVEL_ERROR_TEXT
#undef TOVEL_ERROR_IO
#undef TOVEL_ERROR_STRUCT
#undef TOVEL_ERROR_WRAP
#define TOVEL_ERROR_UNIT(V, s, K, M) static AppError s();
#define TOVEL_ERROR_ACTION(V, s, K, A, M) static AppError s();
#define TOVEL_ERROR_TEXT(V, s, K, T, M) static AppError s(std::string text);
#define TOVEL_ERROR_IO(V, s, M)            \
  static AppError s(IoError error);        \
  static AppError s(const std::error_code& ec);
#define TOVEL_ERROR_STRUCT(V, s, K, M, F) static AppError s(err::V payload);
#define TOVEL_ERROR_WRAP(V, s, M, F) static AppError s(err::V payload);
#include "kernel/error/error_kinds.inc"
#undef TOVEL_ERROR_UNIT
#undef TOVEL_ERROR_ACTION
#undef TOVEL_ERROR_TEXT
#undef TOVEL_ERROR_IO
#undef TOVEL_ERROR_STRUCT
#undef TOVEL_ERROR_WRAP

  // Wraps `source` with the trace id of the failed relay request.
  static AppError traced(std::string trace_id, AppError source);
  static AppError start_over_incomplete(AppError source);
  static AppError transcription_failed(VoiceReasonSpec reason);
  // Io from an errno value (the usual way to report a failed system call).
  static AppError io_errno(int errno_value);

  // A moved-from AppError may only be assigned to or destroyed.
  AppError(const AppError& other);
  AppError(AppError&& other) noexcept;
  AppError& operator=(const AppError& other);
  AppError& operator=(AppError&& other) noexcept;
  ~AppError();

  // This layer's variant. Tests of "which error is it" should use is() or innermost(), which look
  // through trace wrappers.
  Variant variant() const { return variant_; }
  const AppError& innermost() const;
  bool is(Variant v) const { return innermost().variant_ == v; }

  // This layer's payload: the struct of a struct variant, the text of a text variant, the I/O error of
  // an I/O variant; null otherwise.
  template <class P>
  const P* payload() const;
  const std::string* text() const;
  const IoError* io_error() const;

  std::string message() const;         // the user's sentence
  void fmt(std::string& sink) const { sink += message(); }
  void fmt_debug(std::string& sink) const { sink += debug(); }
  std::string_view kind_name() const;  // the serialised kind, e.g. "NotFound"
  std::string detail() const;
  CommandErrorSpec to_spec() const;
  bool is_failure() const;             // fault (true) or refusal (false), from the serialised form
  std::string debug() const;           // the form used in log records
  std::string_view variant_name() const;
  static std::string_view variant_name(Variant v);

  // The trace id of this error when it is itself a trace wrapper.
  const std::string* trace_id() const;

  // The next element of the error chain, or none.
  std::optional<ErrorLink> source() const;
  // The whole chain, this error first.
  std::vector<ErrorLink> chain() const;
  // The I/O error found along the chain, if any; wrappers are passed over, so this is the failure
  // itself.
  const IoError* find_io_error() const;
  // The inner error of the first wrapper of kind `wrap` along the chain, or null.
  const AppError* find_wrapped(IoWrapKind wrap) const;

  friend bool operator==(const AppError& a, const AppError& b);

 private:
  struct Payload;
  AppError(Variant v, std::unique_ptr<Payload> p);

  Variant variant_;
  std::unique_ptr<Payload> payload_;  // null for unit variants
};

struct AppError::Payload {
  std::variant<std::string, IoError
#define TOVEL_ERROR_UNIT(V, s, K, M)
#define TOVEL_ERROR_ACTION(V, s, K, A, M)
#define TOVEL_ERROR_TEXT(V, s, K, T, M)
#define TOVEL_ERROR_IO(V, s, M)
#define TOVEL_ERROR_STRUCT(V, s, K, M, F) , err::V
#define TOVEL_ERROR_WRAP(V, s, M, F) , err::V
#include "kernel/error/error_kinds.inc"
#undef TOVEL_ERROR_UNIT
#undef TOVEL_ERROR_ACTION
#undef TOVEL_ERROR_TEXT
#undef TOVEL_ERROR_IO
#undef TOVEL_ERROR_STRUCT
#undef TOVEL_ERROR_WRAP
               >
      value;
};

template <class P>
const P* AppError::payload() const {
  return payload_ ? std::get_if<P>(&payload_->value) : nullptr;
}

}  // namespace tovel
