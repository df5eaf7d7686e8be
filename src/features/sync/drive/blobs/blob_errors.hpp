// The two relay answers that callers tell apart by the sentence their error begins with: the relay
// replaced the vault's copy (the round stops and the vault moves on), and the relay dropped an
// upload session (the upload opens a new one over the same bytes).
#pragma once

#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel::sync {

inline constexpr std::string_view kVaultReplaced = "the relay's copy of this vault was replaced (410 gone)";

// A `Sync` error, under any number of trace wrappers, whose text begins with the sentence; text
// after it is allowed, text before it is not.
bool is_vault_replaced_error(const AppError& error);
bool is_upload_expired_error(const AppError& error);

}  // namespace tovel::sync
