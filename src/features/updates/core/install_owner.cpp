/*
 * Works out who replaces the program from the packaging kind and, for an AppImage, from whether a
 * file can be created beside the image. `detect_install_owner` supplies the build's packaging and
 * the environment, and keeps the first answer.
 */
#include "features/updates/core/install_owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tovel::updates {

std::string_view install_owner_name(InstallOwner owner) {
  switch (owner) {
    case InstallOwner::Tovel: return "tovel";
    case InstallOwner::PackageManager: return "packageManager";
    case InstallOwner::Download: return "download";
  }
  return "download";
}

InstallOwner compute_install_owner(PackagingKind packaging, const std::optional<std::string>& appimage) {
  switch (packaging) {
    case PackagingKind::Debian:
    case PackagingKind::Rpm:
      return InstallOwner::PackageManager;
    case PackagingKind::AppImage:
      break;
    case PackagingKind::Other:
    case PackagingKind::None:
      return InstallOwner::Download;
  }
  if (!appimage) return InstallOwner::Download;
  const std::filesystem::path image(*appimage);
  // A bare file name such as "app.AppImage" has no folder part to probe.
  if (!image.has_parent_path()) return InstallOwner::Download;
  // The process id keeps two running copies from probing under the same name.
  const auto probe = image.parent_path() / (".tovel-update-probe-" + std::to_string(::getpid()));
  // `O_EXCL` refuses a name that already exists, so the unlink below removes only a file created
  // here.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return InstallOwner::Download;
  ::close(fd);
  ::unlink(probe.c_str());
  return InstallOwner::Tovel;
}

InstallOwner detect_install_owner() {
  // Initialised once even when several threads call; later changes to `APPIMAGE` or to the
  // folder's permissions go unnoticed.
  static const InstallOwner owner = [] {
    const char* appimage = std::getenv("APPIMAGE");
    return compute_install_owner(update_build().packaging,
                                 appimage ? std::optional<std::string>(appimage) : std::nullopt);
  }();
  return owner;
}

}  // namespace tovel::updates
