#pragma once
// The vault check every history command runs first.

#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::history {

// Refuses a malformed vault id, or one whose state folder is missing and that
// the configuration does not list, with Vault "unknown vault: <id>". Opens and
// creates nothing.
Result<void> history_db_for_vault(AppHandle& app, std::string_view vault_id);

}  // namespace tovel::history
