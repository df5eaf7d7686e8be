// The roots whose files the web view may load through "asset://localhost/<absolute path>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::shell {

class AssetScope {
 public:
  // Allows the files below `root` (vault activation grants the vault folder).
  void grant(const std::filesystem::path& root);
  void revoke(const std::filesystem::path& root);

  // The file a request path names, opened for reading, when it lies inside a granted root:
  // absolute, no "." or ".." component, no symbolic link on the way, a regular file. The walk
  // opens each step relative to the one before without following links, so what was checked is
  // what is served even when a folder or the file is swapped for a link meanwhile.
  struct Opened {
    std::filesystem::path path;
    int fd = -1;  // owned by the caller
    std::int64_t size = 0;
  };
  std::optional<Opened> open(std::string_view decoded_path) const;

  // The path `open` would serve (the descriptor closed again).
  std::optional<std::filesystem::path> resolve(std::string_view decoded_path) const;

 private:
  mutable std::mutex mutex_;
  struct Root {
    std::filesystem::path given;   // as the grant named it
    std::filesystem::path served;  // where it led at the grant; files are resolved below this
  };
  std::vector<Root> roots_;
};

}  // namespace tovel::shell
