/*
 * Tries two folders derived from the program's path alone, the installed layout first; a lookup
 * that fails counts as the module not being there.
 */
#include "shell/web_extension_dir.hpp"

namespace tovel::shell {

std::optional<std::filesystem::path> web_extension_dir(const std::filesystem::path& program) {
  const std::filesystem::path beside = program.parent_path();
  for (const auto& dir : {beside.parent_path() / "lib" / "tovel" / "web-extensions", beside / "web-extensions"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / kWebExtensionFile, ec)) return dir;
  }
  return std::nullopt;
}

}  // namespace tovel::shell
