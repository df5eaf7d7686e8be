#pragma once
// What the test program's own desktop trash holds, read back by file name.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "harness/desktop_trash.hpp"

namespace tovel::sync::late_testing {

// The bytes of every trashed file whose name starts with `stem`.
inline std::vector<std::string> trashed(std::string_view stem) {
  std::vector<std::string> out;
  const auto dir = testing::trash_files_dir();
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.path().filename().string().starts_with(stem)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back(text.str());
  }
  return out;
}

inline void empty_trash() {
  std::error_code ec;
  std::filesystem::remove_all(testing::trash_files_dir().parent_path(), ec);
}

}  // namespace tovel::sync::late_testing
