#pragma once
// The test program's own desktop trash.
//
// GIO reads the home and user data folders once, at first use, and moves a file into the home
// trash only when the file lies on the home folder's filesystem; anywhere else it wants a trash at
// the top of the mount, which it refuses on a tmpfs. Before main() runs, HOME and XDG_DATA_HOME
// are pointed into a folder of the system temporary folder, where every test keeps its temporary
// folders too: trashing works whatever filesystem the temporary folder is on, and never reaches
// the user's own trash.

#include <filesystem>

namespace tovel::testing {

// The folder holding "home" and "xdg-data" (readable by everyone, so a child with a dropped uid
// can walk into test folders made below it).
const std::filesystem::path& desktop_trash_area();
// Where GIO puts trashed files.
std::filesystem::path trash_files_dir();

}  // namespace tovel::testing
