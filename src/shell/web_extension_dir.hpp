// Where the web process's module is found beside the program (see shell/web_extension/).
#pragma once

#include <filesystem>
#include <optional>

namespace tovel::shell {

inline constexpr const char* kWebExtensionFile = "tovel-web-extension.so";

// The folder holding the module for the program at `program`: lib/tovel/web-extensions beside the
// program's bin/ folder (an installed package), else web-extensions/ beside the program (a build).
// Nothing when neither holds it.
std::optional<std::filesystem::path> web_extension_dir(const std::filesystem::path& program);

}  // namespace tovel::shell
