// The vault operations and the file watcher reach a vault's sync store through slots of their own;
// here they are filled from the one SyncDb once it is managed.
#pragma once

#include <memory>

namespace tovel {
class AppHandle;
}
namespace tovel::sync {
class SyncDb;
}

namespace tovel::app {

void wire_sync_store(AppHandle& app, const std::shared_ptr<sync::SyncDb>& sync_db);

}  // namespace tovel::app
