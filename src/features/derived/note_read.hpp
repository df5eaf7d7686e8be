#pragma once
// Reading notes below a vault folder the way the reconcile needs it: one open
// of the folder, then each note opened beneath it in a single step that
// refuses every symbolic link and anything outside the folder (the same
// refusals as the vault path guard, without a separate check that the file
// could change under).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::derived {

struct NoteRead {
  enum class Kind : std::uint8_t { Bytes, Absent, Outside, Failed };
  Kind kind = Kind::Absent;
  std::string bytes;             // Bytes
  std::optional<AppError> error;  // Failed
};

class VaultFolder {
 public:
  explicit VaultFolder(std::filesystem::path root);
  VaultFolder(const VaultFolder&) = delete;
  VaultFolder& operator=(const VaultFolder&) = delete;

  // Safe to call from several threads at once.
  NoteRead read(std::string_view rel_path) const;

 private:
  NoteRead read_guarded_by_path(std::string_view rel_path) const;

  std::filesystem::path root_;
  UniqueFd fd_;  // none when the folder could not be opened: reads then go by the path guard
};

}  // namespace tovel::derived
