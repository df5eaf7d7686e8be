#include "shell/asset_scope.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace tovel::shell {

namespace {
// The path as written, without "." or ".." parts or a trailing separator.
std::filesystem::path normal_form(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

std::filesystem::path canonical_or_self(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? normal_form(p) : c;
}
}  // namespace

void AssetScope::grant(const std::filesystem::path& root) {
  Root entry{normal_form(root), canonical_or_self(root)};
  std::lock_guard lock(mutex_);
  for (const auto& r : roots_) {
    if (r.given == entry.given && r.served == entry.served) return;
  }
  roots_.push_back(std::move(entry));
}

void AssetScope::revoke(const std::filesystem::path& root) {
  // The folder may have moved, vanished or been relinked since the grant: match the path as it was
  // given as well as where it leads now, so a revoke never silently leaves the root served.
  const auto given = normal_form(root);
  const auto served = canonical_or_self(root);
  std::lock_guard lock(mutex_);
  std::erase_if(roots_, [&](const Root& r) { return r.given == given || r.served == served || r.served == given; });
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
  for (const auto& entry : roots_) {
    const auto& root = entry.served;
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
