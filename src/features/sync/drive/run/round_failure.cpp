/*
 * Sorts an error into one that ends the round or one that costs only its item, by lost session,
 * variant, opening words and SQLite code in turn. Whatever the variant does not settle falls
 * through to the store-fault test, which can also be called alone.
 */
#include "features/sync/drive/run/round_failure.hpp"

#include <array>
#include <string_view>

#include "features/sync/relay/relay_fault.hpp"
#include "features/sync/relay/wire_reader.hpp"

namespace tovel::sync {
namespace {

// SQLite's primary result codes for a database another connection holds.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;

bool relay_text_is_round_scoped(std::string_view text) {
  // The unreadable-answer sentence is the reader's own, so that the two never drift apart.
  static const AppError unreadable = wire::unreadable_reply();
  static constexpr std::array<std::string_view, 2> kBeginnings{"the relay hit a server error",
                                                               "the relay is busy handling other requests"};
  for (const std::string_view beginning : kBeginnings)
    if (text.starts_with(beginning)) return true;
  return unreadable.text() != nullptr && text.starts_with(*unreadable.text());
}

}  // namespace

bool is_transient_store_fault(const AppError& error) {
  const AppError& inner = error.innermost();
  // Searched in the whole message rather than the innermost error, so wrapping text does not hide
  // it.
  if (error.message().find("lock poisoned") != std::string::npos) return true;
  const IoError* io = inner.find_io_error();
  if (io == nullptr || io->sqlite_code == 0) return false;
  // Extended SQLite codes keep the primary code in the low byte: 261 (busy during recovery) gives
  // 5, 262 gives 6.
  const int primary = io->sqlite_code & 0xff;
  return primary == kSqliteBusy || primary == kSqliteLocked;
}

bool is_round_scoped_failure(const AppError& error) {
  if (error_is_session_unauthorized(error)) return true;
  const AppError& inner = error.innermost();
  using V = AppError::Variant;
  switch (inner.variant()) {
    case V::RelayUnreachable:
    case V::VersionMismatch:
    case V::WriteRefused:
    case V::RelayRefused: return true;
    case V::Sync:
      // This variant carries free text, so only its opening words can tell.
      if (inner.text() && relay_text_is_round_scoped(*inner.text())) return true;
      break;
    default: break;
  }
  return is_transient_store_fault(inner);
}

}  // namespace tovel::sync
