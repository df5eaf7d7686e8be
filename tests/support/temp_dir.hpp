#pragma once
// A private temporary folder for one test, removed with everything in it when
// the test is done.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tovel::testing {

class TempDir {
 public:
  // A fresh folder "<prefix>-XXXXXX" under `parent` (the system temporary
  // folder unless given). The path is canonical, so tests can compare it with
  // paths the code under test resolved itself.
  explicit TempDir(std::string_view prefix = "tovel-test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tovel::testing
