/*
 * Turns vault images into narrower copies, returned as data URLs and cached as files in the
 * vault's state directory. A request hashes the source bytes into a file name and looks for that
 * file; on a miss it renders, writes the file and trims the folder to a budget. An edited image
 * gets a new name, and its old entry stays until trimming removes it. The name builder and the
 * name check must agree, or trimming would delete valid renditions.
 */
#include "features/assets/renditions.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel::assets {

namespace fs = std::filesystem;

namespace {

// The casts to std::uint8_t stop a signed char above 127 from spreading its sign bits over the
// neighbouring bytes. The single byte 0xFF gives "/w==" with kStandard and padding, "_w" with
// kUrlSafe and none.
std::string base64(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                            std::uint8_t(bytes[i + 2]);
    out += {alphabet[v >> 18], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63], alphabet[v & 63]};
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// For file names, where a "/" would split the path.
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

images::ByteView view_of(std::string_view bytes) {
  return images::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}

}  // namespace

// The 32-byte digest takes 43 characters unpadded, followed by, for example, "-800.png". Identical
// images at different paths share one entry.
std::string rendition_file_name(std::string_view source_bytes, std::uint32_t ceiling, images::RenditionFormat format) {
  return base64(sha256(source_bytes), kUrlSafe, false) + "-" + std::to_string(ceiling) +
         (format == images::RenditionFormat::Png ? ".png" : ".jpg");
}

std::string rendition_data_url(images::RenditionFormat format, std::string_view bytes) {
  return std::string(format == images::RenditionFormat::Png ? "data:image/png;base64," : "data:image/jpeg;base64,") +
         base64(bytes, kStandard, true);
}

bool is_rendition_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext != "png" && ext != "jpg") return false;
  const std::string_view base = name.substr(0, dot);
  // The last dash is the separator, because the hash part may contain dashes: "ab-c-800.png"
  // splits into "ab-c" and "800".
  const auto dash = base.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == base.size()) return false;
  const std::string_view digits = base.substr(dash + 1);
  const std::string_view prefix = base.substr(0, dash);
  return std::all_of(digits.begin(), digits.end(), is_digit) && std::all_of(prefix.begin(), prefix.end(), is_name_char);
}

// Removes the renditions written longest ago until the rest fit the budget. The file `keep` counts
// towards the total but is never removed, so the folder can stay over budget.
void trim_rendition_cache(const fs::path& folder, const fs::path& keep, std::uint64_t budget) {
  struct Found {
    fs::path path;
    std::uint64_t size = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> modified;
  };
  std::vector<Found> renditions;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = path.filename().native();
    // A temporary file may belong to a write still in progress, so it is neither counted nor
    // removed.
    if (!is_valid_utf8(name) || name.starts_with(kTempFilePrefix)) continue;
    if (!is_rendition_file_name(name)) {
      // Other regular files go even when the folder is within budget, so nothing else can be
      // stored here.
      if (path != keep) ::unlink(path.c_str());
      continue;
    }
    Found found{path, static_cast<std::uint64_t>(st.st_size), std::nullopt};
    if (st.st_mtim.tv_sec >= 0) found.modified = std::pair{std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec)};
    renditions.push_back(std::move(found));
  }
  std::uint64_t total = 0;
  for (const auto& r : renditions) total += r.size;
  if (total <= budget) return;
  std::stable_sort(renditions.begin(), renditions.end(), [](const Found& a, const Found& b) {
    // Files without a usable time (before 1970) sort first and equal to each other, which keeps
    // the ordering consistent.
    if (!a.modified || !b.modified) return !a.modified && b.modified;
    return *a.modified < *b.modified;
  });
  for (const auto& r : renditions) {
    if (total <= budget) break;
    if (r.path == keep) continue;
    // Only a real removal lowers the total. With a budget of 100 and sizes 60, 50 and 30 from
    // oldest to newest, 140 drops to 80 and the loop stops.
    if (::unlink(r.path.c_str()) == 0) total -= r.size;
  }
}

Result<std::optional<std::string>> image_rendition_blocking(AppState& state, const fs::path& data_root,
                                                            std::string_view vault_id, std::string_view rel_path,
                                                            std::uint32_t ceiling) {
  auto root = find_registered_vault(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto state_dir = vault_state_dir(data_root, vault_id);
  if (!state_dir) return std::unexpected(std::move(state_dir.error()));
  const fs::path folder = *state_dir / kRenditionFolder;
  auto source_path = resolve_vault_path(*root, rel_path);
  if (!source_path) return std::unexpected(std::move(source_path.error()));
  // Clamped before it enters the name, so ceilings that clamp to the same value share a file.
  const std::uint32_t effective = images::clamp_rendition_ceiling(ceiling);

  struct stat st {};
  // A missing or oversized source gives nothing rather than an error, as do an unreadable one, one
  // already narrow enough and a failed render.
  if (::stat(source_path->c_str(), &st) != 0 || std::uint64_t(st.st_size) > kRenditionSourceMaxBytes) {
    return std::nullopt;
  }
  auto read = read_file_if_present(*source_path);
  if (!read || !*read) return std::nullopt;
  const std::string& bytes = **read;
  const auto source = images::read_rendition_source(view_of(bytes));
  if (!source || source->upright.width <= effective) return std::nullopt;

  const fs::path target = folder / rendition_file_name(bytes, effective, source->format);
  // An unreadable cache file counts as a miss. A hit leaves the modification time alone, so
  // trimming goes by time of writing, not last use.
  if (auto cached = read_file_if_present(target); cached && *cached) {
    return rendition_data_url(source->format, **cached);
  }
  const auto rendered = images::render_rendition(view_of(bytes), *source, effective);
  if (!rendered) return std::nullopt;
  const std::string_view out(reinterpret_cast<const char*>(rendered->data()), rendered->size());
  if (auto made = create_private_dir(folder); !made) return std::unexpected(std::move(made.error()));
  if (auto written = write_file_atomically(target, out, false); !written) {
    return std::unexpected(std::move(written.error()));
  }
  trim_rendition_cache(folder, target);
  return rendition_data_url(source->format, out);
}

}  // namespace tovel::assets
