#include "shell/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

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

namespace {

// A descriptor closed when it goes out of scope unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Opens `rel` below the folder `root` one component at a time, never following a link.
std::optional<AssetScope::Opened> open_below(const std::filesystem::path& root, const std::filesystem::path& rel) {
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::nullopt;
  std::vector<std::filesystem::path> parts(rel.begin(), rel.end());
  if (parts.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(dir.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return std::nullopt;
    std::swap(dir.fd, next.fd);
  }
  // Non-blocking, so a FIFO planted at the name cannot stall the caller before the check.
  Fd file(::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return AssetScope::Opened{root / rel, file.release(), static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

std::optional<AssetScope::Opened> AssetScope::open(std::string_view decoded_path) const {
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
    if (auto opened = open_below(root, rel)) return opened;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> AssetScope::resolve(std::string_view decoded_path) const {
  auto opened = open(decoded_path);
  if (!opened) return std::nullopt;
  ::close(opened->fd);
  return std::move(opened->path);
}

}  // namespace tovel::shell
