#include "shell/asset_scope.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace tovel::shell {

namespace {
std::filesystem::path canonical_or_self(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}
}  // namespace

void AssetScope::grant(const std::filesystem::path& root) {
  const auto c = canonical_or_self(root);
  std::lock_guard lock(mutex_);
  if (std::find(roots_.begin(), roots_.end(), c) == roots_.end()) roots_.push_back(c);
}

void AssetScope::revoke(const std::filesystem::path& root) {
  const auto c = canonical_or_self(root);
  std::lock_guard lock(mutex_);
  std::erase(roots_, c);
}

std::optional<std::filesystem::path> AssetScope::resolve(std::string_view decoded_path) const {
  if (decoded_path.empty() || decoded_path.front() != '/' || decoded_path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::filesystem::path path{std::string(decoded_path)};
  for (const auto& part : path.relative_path()) {
    if (part == "." || part == ".." || part.empty()) return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  for (const auto& root : roots_) {
    auto rel = path.lexically_relative(root);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") continue;
    // Walk from the root down without following any link.
    std::filesystem::path at = root;
    bool ok = true;
    for (const auto& part : rel) {
      at /= part;
      struct stat st{};
      if (lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
        ok = false;
        break;
      }
    }
    struct stat st{};
    if (ok && lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return at;
  }
  return std::nullopt;
}

}  // namespace tovel::shell
