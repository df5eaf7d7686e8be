// What the prep leg takes from the application beyond the round's inputs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "features/activity/activity.hpp"

namespace tovel::recovery {
class RecoveryStore;
}

namespace tovel::sync {

// What the leg needs beyond the round's inputs.
struct PrepHooks {
  // The documents' recovery slots, which follow a completed rename and go with a completed
  // delete; none: only history follows.
  const recovery::RecoveryStore* recovery = nullptr;
  ActivityNotifier notify;
  // The vault's display name for its sealed label; the vault folder's name when unset.
  std::function<std::string(std::string_view local_id)> vault_label;
};

}  // namespace tovel::sync
