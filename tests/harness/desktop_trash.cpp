/*
 * Builds one temporary home on first use, through a static object whose constructor creates the
 * folders and then points the variables at them, and derives both returned paths from it.
 */
#include "harness/desktop_trash.hpp"

#include <glib.h>

#include "support/temp_dir.hpp"

namespace tovel::testing {

namespace fs = std::filesystem;

namespace {

struct TrashHome {
  TempDir area{"tovel-trash-home"};
  TrashHome() {
    fs::permissions(area.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(area.path() / "xdg-data");
    fs::create_directories(area.path() / "home");
    g_setenv("XDG_DATA_HOME", (area.path() / "xdg-data").c_str(), TRUE);
    g_setenv("HOME", (area.path() / "home").c_str(), TRUE);
  }
};

TrashHome& trash_home() {
  // Being local to the function, it is complete even when another source file's static initialiser
  // asks for it first.
  static TrashHome home;
  return home;
}

// Before main(), and so before anything asks GIO for a folder.
[[maybe_unused]] const bool kTrashHomeReady = (trash_home(), true);

}  // namespace

const fs::path& desktop_trash_area() { return trash_home().area.path(); }
fs::path trash_files_dir() { return desktop_trash_area() / "xdg-data" / "Trash" / "files"; }

}  // namespace tovel::testing
