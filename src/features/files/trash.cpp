/*
 * Hands one file to GIO's trash call and translates a failure into the program's own error kinds.
 */
#include "features/files/trash.hpp"

#include <gio/gio.h>

#include <string>

namespace tovel::files {

Result<void> move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  // Released before the result is looked at, so both exits are covered.
  g_object_unref(file);
  if (ok) return {};
  IoErrorKind kind = IoErrorKind::Other;
  std::string message = "the file could not be moved to the trash";
  if (error != nullptr) {
    // Error codes have a meaning only within their domain; errors of other domains keep the kind
    // Other.
    if (error->domain == G_IO_ERROR) {
      switch (error->code) {
        case G_IO_ERROR_NOT_FOUND: kind = IoErrorKind::NotFound; break;
        case G_IO_ERROR_PERMISSION_DENIED: kind = IoErrorKind::PermissionDenied; break;
        case G_IO_ERROR_NO_SPACE: kind = IoErrorKind::StorageFull; break;
        case G_IO_ERROR_READ_ONLY: kind = IoErrorKind::ReadOnlyFilesystem; break;
        default: break;
      }
    }
    // Copied into the string before g_error_free releases the original.
    if (error->message != nullptr) message = error->message;
    g_error_free(error);
  }
  return std::unexpected(AppError::trash(IoError::with_message(kind, std::move(message))));
}

}  // namespace tovel::files
