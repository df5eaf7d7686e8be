/*
 * Tests vault-relative paths by their text alone, and hashes the file that such a path resolves
 * to.
 */
#include "features/sync/drive/registry/paths.hpp"

#include "components/sync_protocol/sha256.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"

namespace tovel::sync {

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  bool names_file = false;
  std::size_t start = 0;
  // The bound is inclusive so that the part after a final slash is visited too. For "a/b" the
  // parts are 0 to 1 and 2 to 3, then `start` is 4 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") names_file = true;
    start = end + 1;
  }
  return names_file;
}

std::optional<std::array<std::uint8_t, 32>> file_content_mark(const std::filesystem::path& vault_root,
                                                             std::string_view path) {
  auto file = resolve_vault_path(vault_root, path);
  if (!file) return std::nullopt;
  auto bytes = read_file_if_present(*file);
  // The outer test is a failed read, the inner one a missing file; an empty file still gets a
  // mark.
  if (!bytes || !*bytes) return std::nullopt;
  const std::string& text = **bytes;
  return sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tovel::sync
