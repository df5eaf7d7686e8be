#pragma once
// The front end's note commands (reading, hashing and listing notes, folder
// contents, saving, creating, deleting, conflict copies) and the managed state
// they read besides the kernel's.

#include "features/files/context.hpp"
#include "features/files/device_offset.hpp"
#include "kernel/command/command.hpp"

TOVEL_MANAGED_STATE(tovel::files::DeviceOffset);
TOVEL_MANAGED_STATE(tovel::files::NoteServices);

namespace tovel::files {

// The note-file context of a running application, built from its managed
// state: the configuration store, the file write lock, the cache database, the
// disk-full state and the note services. Slots the services leave empty for
// the editor's new-file mode and the tree's shown folders read the settings.
// Fails when one of the required states is not registered.
Result<FilesContext> files_context(AppHandle& app);

}  // namespace tovel::files

namespace tovel {
void register_file_commands(CommandTable& table);
}  // namespace tovel
