/*
 * Stores a pasted image in the vault's "assets" folder and builds the file name it gets. If a file
 * with the same contents is already there, that one is reused; otherwise the bytes go to a scratch
 * file in the same folder, are synced, and only then take the first free numbered name. Claiming a
 * name is one step that refuses an existing one, so two pastes cannot overwrite each other. The
 * random generator for scratch names is shared by the process and guarded by a mutex, and the
 * hooks can replace the write and rename calls.
 */
#include "features/files/paste/assets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include "components/unicode/unicode.hpp"
#include "features/files/listing.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/random.hpp"

namespace tovel::paste {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::paste::assets";
constexpr std::string_view kScratchPrefix = ".tovel-paste-";
constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kMaxScratchNames = 65'536;
constexpr std::uint32_t kMaxNumber = 9'999;
// Counted in UTF-8 bytes, not characters, and without the number and extension added later.
constexpr std::size_t kMaxStemBytes = 96;

using Digest = std::array<unsigned char, 32>;

Digest sha256(const void* data, std::size_t size) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::uint64_t os_seed() {
  auto value = random_u64(system_random());
  return value ? *value : std::random_device{}();
}

// The generator is not thread-safe by itself; it may be used only while scratch_mutex is held, as
// scratch_name does.
std::mt19937_64& scratch_generator() {
  static std::mt19937_64 generator(os_seed());
  return generator;
}
std::mutex& scratch_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Six draws from 62 characters give about 57 billion names. Reseeding leaves a sequence that
// another process with the same generator state would also follow.
std::string scratch_name(bool reseed) {
  std::lock_guard lock(scratch_mutex());
  auto& generator = scratch_generator();
  if (reseed) generator.seed(os_seed());
  std::uniform_int_distribution<std::size_t> pick(0, kNameChars.size() - 1);
  std::string name(kScratchPrefix);
  for (int i = 0; i < 6; ++i) name.push_back(kNameChars[pick(generator)]);
  return name;
}

// Returns -1 and sets errno on failure, as a replacement from the hooks must also do, because the
// caller picks its fallback by errno.
int sys_rename_noreplace(const char* from, const char* to) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

AppError io_at(int err, const fs::path& path) {
  return AppError::io(io_error_with_context(IoError::from_errno(err), path));
}

// Besides the listed punctuation this covers the control characters below 0x20 and from 0x7F to
// 0x9F. Spaces and dots are left to the trimming steps.
bool replaced_char(char32_t cp) {
  switch (cp) {
    case U'"': case U'#': case U'*': case U'/': case U':': case U'<': case U'>': case U'?':
    case U'[': case U'\\': case U']': case U'^': case U'|':
      return true;
    default:
      return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  }
}

// The end is trimmed in both cases; `start` only adds the front. "..a.." gives "a" with it and
// "..a" without it.
std::string_view trim_dots(std::string_view text, bool start) {
  if (start) {
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Steps back by whole characters, so a white-space character of several bytes is removed
// completely.
std::string_view trim_white_end(std::string_view text) {
  while (!text.empty()) {
    const std::size_t start = unicode::prev_char_start(text, text.size());
    if (!unicode::is_white_space(unicode::decode_utf8(text, start).cp)) break;
    text = text.substr(0, start);
  }
  return text;
}

// The first regular file directly in `dir` whose size and SHA-256 equal the image's.
std::optional<std::string> find_identical(const fs::path& dir, const std::vector<std::uint8_t>& bytes) {
  // A folder that cannot be opened, for instance because no image was stored yet, counts as having
  // no match.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return std::nullopt;
  std::optional<Digest> digest;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || is_scratch_file_name(name)) continue;
    // A name that changes under lossy decoding is not UTF-8 and could not be returned as a path,
    // so it is passed over.
    if (utf8_lossy(name) != name) continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Comparing sizes first spares reading and hashing files that cannot match. The size is
    // compared again after the read, as the file may have changed since.
    if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != bytes.size()) continue;
    auto content = read_file_if_present(dir / name);
    if (!content || !*content || content->value().size() != bytes.size()) continue;
    // The image's own digest is computed once, and only when a file of equal size turns up.
    if (!digest) digest = sha256(bytes.data(), bytes.size());
    if (sha256(content->value().data(), content->value().size()) == *digest) return name;
  }
  return std::nullopt;
}

// Removes the scratch file on every early return once `armed` is set; the flag must be cleared
// after the file has got its final name.
struct Scratch {
  fs::path path;
  bool armed = false;
  ~Scratch() {
    if (armed) ::unlink(path.c_str());
  }
};

}  // namespace

std::string default_pasted_stem(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 is clamped to zero and gives "pasted-19700101-000000". The name uses UTC,
  // so it does not depend on the time zone.
  const std::time_t t = secs < 0 ? 0 : std::time_t(secs);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "pasted-%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// Replacing comes first and trimming second: " ..a/b: " becomes " ..a-b- ", then "..a-b-", then
// "a-b-". A base of nothing but dots or white space ends up empty and falls back to the dated
// name.
std::string asset_stem_from_base(const std::optional<std::string>& base, std::chrono::system_clock::time_point now) {
  if (!base) return default_pasted_stem(now);
  std::string replaced;
  replaced.reserve(base->size());
  for (std::size_t pos = 0; pos < base->size();) {
    const auto d = unicode::decode_utf8(*base, pos);
    if (replaced_char(d.cp)) {
      replaced.push_back('-');
    } else {
      unicode::append_utf8(replaced, d.cp);
    }
    pos += d.len;
  }
  std::string_view text = unicode::trim_white_space(replaced);
  text = trim_dots(text, true);
  text = unicode::trim_white_space(text);
  if (text.size() > kMaxStemBytes) {
    // The cut moves back while it would fall on a continuation byte. With a three-byte character
    // at bytes 95 to 97, byte 96 is a continuation, so the cut moves to 95 and the character is
    // dropped whole.
    std::size_t cut = kMaxStemBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  // The cut can expose new white space or dots at the end, so the end is trimmed again: a
  // remainder "x ." becomes "x." without its dot, and then "x".
  text = trim_white_end(text);
  text = trim_dots(text, false);
  text = trim_white_end(text);
  if (text.empty()) return default_pasted_stem(now);
  return std::string(text);
}

// Tries "a.png", "a-1.png" and so on up to 9999. The rename itself is the test for a free name,
// which leaves no gap between checking and taking it. On success the scratch name is gone; on
// failure the caller still has to remove it.
Result<std::string> pick_free_asset_name(const fs::path& root, const fs::path& scratch, std::string_view stem,
                                         std::string_view ext, std::uint32_t first, const AssetWriteHooks& hooks) {
  const auto noreplace = hooks.rename_noreplace ? hooks.rename_noreplace : sys_rename_noreplace;
  for (std::uint32_t n = first; n <= kMaxNumber; ++n) {
    const std::string rel = "assets/" + files::format_numbered_name(stem, n, ext);
    auto target = resolve_vault_path(root, rel);
    if (!target) return std::unexpected(std::move(target.error()));
    if (noreplace(scratch.c_str(), target->c_str()) != 0) {
      const int err = errno;
      if (err == EEXIST) continue;
      // Only these two codes lead to the hard-link fallback; an error such as a full disk or a
      // denied permission would not be cured by another name, so it ends the search.
      if (err != EINVAL && err != ENOSYS) return std::unexpected(io_at(err, *target));
      // No no-replace rename here (NFS, FUSE): a hard link refuses an existing name just the same.
      if (::link(scratch.c_str(), target->c_str()) != 0) {
        const int link_err = errno;
        if (link_err == EEXIST) continue;
        return std::unexpected(io_at(link_err, *target));
      }
      ::unlink(scratch.c_str());
    }
    // Syncing the folder is what makes the new name itself survive a crash; the contents were
    // synced before.
    fsync_dir_after_rename(target->parent_path());
    return rel;
  }
  return std::unexpected(AppError::invalid_path("too many name collisions for " + std::string(stem) + "." +
                                                std::string(ext)));
}

Result<WrittenAsset> write_pasted_asset(const fs::path& root, PreparedImage image, std::string_view stem,
                                        const AssetWriteHooks& hooks) {
  auto dir = resolve_vault_path(root, "assets");
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Runs before anything is created, so a repeated paste leaves the folder unchanged. The
  // requested stem is then ignored in favour of the existing name.
  if (auto name = find_identical(*dir, image.bytes)) {
    WrittenAsset written{"assets/" + *name, std::move(image.notices), true};
    written.notices.push_back(paste_notice::Reused{written.rel});
    return written;
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(AppError::io(io_error_with_context(IoError::from_error_code(ec), *dir)));

  Scratch scratch;
  // Declared after `scratch`, so on an early return the descriptor is closed first and the file is
  // unlinked afterwards.
  UniqueFd fd;
  for (std::size_t tries = 0;; ++tries) {
    if (tries == kMaxScratchNames) {
      return std::unexpected(AppError::io(io_error_with_context(
          IoError::with_message(IoErrorKind::AlreadyExists, "too many temporary files exist"), *dir)));
    }
    // The scratch file lies in the target folder, so the final rename stays within one file
    // system. The generator is reseeded once, on the fourth try.
    fs::path candidate = *dir / scratch_name(tries == 3);
    // O_EXCL guarantees a newly made file. The rename or link keeps that same file, so its 0600
    // mode carries over to the stored image.
    const int raw = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw >= 0) {
      fd.reset(raw);
      scratch.path = std::move(candidate);
      scratch.armed = true;
      break;
    }
    if (errno != EEXIST && errno != EADDRINUSE) return std::unexpected(io_at(errno, candidate));
  }
  const std::uint8_t* data = image.bytes.data();
  std::size_t left = image.bytes.size();
  while (left > 0) {
    // A write may take only part of the data: with 5000 bytes left and 4096 written, the next pass
    // starts 4096 bytes further on with 904 left.
    const long n = hooks.write ? hooks.write(fd.get(), data, left) : long(::write(fd.get(), data, left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_at(errno, scratch.path));
    }
    // Zero bytes written without an error would repeat this loop forever, so it is turned into an
    // I/O error.
    if (n == 0) return std::unexpected(io_at(EIO, scratch.path));
    data += n;
    left -= std::size_t(n);
  }
  // Must come before the rename, so that after a crash the final name does not refer to contents
  // that had not reached the disk.
  if (::fsync(fd.get()) != 0) return std::unexpected(io_at(errno, scratch.path));
  fd.reset();
  auto rel = pick_free_asset_name(root, scratch.path, stem, image.ext, 0, hooks);
  if (!rel) return std::unexpected(std::move(rel.error()));
  // The scratch name no longer exists; left armed, the destructor could unlink a file that another
  // paste has since created under it.
  scratch.armed = false;
  log::debug(kTarget, "pasted image stored", {{"bytes", std::to_string(image.bytes.size())}});
  return WrittenAsset{std::move(*rel), std::move(image.notices), false};
}

}  // namespace tovel::paste
