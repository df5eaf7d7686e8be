/*
 * Reads an update manifest strictly, picks the entry for one platform, checks a download against
 * its signature and swaps the new image in for the old one. An Updater is built once from the
 * configured key and image path; update_for then yields the PlatformUpdate that verify,
 * verify_file and install take. The methods are const and keep nothing between calls, so install
 * repeats the signature check itself and does not rely on an earlier verify.
 */
#include "features/updates/install/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/fs/fs.hpp"
#include "kernel/json/strict_json.hpp"
#include "kernel/runtime/random.hpp"

namespace tovel::updates {

namespace {

// Presence is checked for the required fields before any type, so an entry with a numeric url and
// no size reports the missing size.
std::expected<PlatformEntry, std::string> read_entry(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct PlatformEntry").message);
  PlatformEntry entry;
  auto url = value.find("url");
  auto size = value.find("size");
  auto sha = value.find("sha256");
  if (url == value.end()) return std::unexpected(json::missing_field("url").message);
  if (size == value.end()) return std::unexpected(json::missing_field("size").message);
  if (sha == value.end()) return std::unexpected(json::missing_field("sha256").message);
  auto url_text = json::read_string(*url);
  if (!url_text) return std::unexpected(url_text.error().message);
  auto size_value = json::read_u64(*size);
  if (!size_value) return std::unexpected(size_value.error().message);
  auto sha_text = json::read_string(*sha);
  if (!sha_text) return std::unexpected(sha_text.error().message);
  entry.url = std::move(*url_text);
  entry.size = *size_value;
  entry.sha256 = std::move(*sha_text);
  // An absent signature and a null one both leave the field empty. Such an entry still parses; it
  // is refused when it comes to verifying.
  if (auto sig = value.find("signature"); sig != value.end() && !sig->is_null()) {
    auto text = json::read_string(*sig);
    if (!text) return std::unexpected(text.error().message);
    entry.signature = std::move(*text);
  }
  return entry;
}

// Takes the error number as an argument because later calls, such as a cleanup, may overwrite
// errno.
UpdaterError io_error(int err, std::string_view what) {
  return UpdaterError{UpdaterError::Kind::Io, err, std::string(what) + ": " + std::strerror(err)};
}

// A write may take only part of the data: if 6 of 10 bytes are accepted, the span shrinks to the
// last 4 and the loop goes on. An interrupted call is repeated with the same span.
std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Has to equal a key of the manifest's platforms object exactly, since update_for looks the target
// up without normalising it.
std::string platform_key() { return std::string("linux") + "-" + "x86_64" + "-" + "appimage"; }

std::expected<UpdateManifest, std::string> read_update_manifest(const Json& document) {
  if (!document.is_object()) return std::unexpected(json::invalid_type(document, "struct UpdateManifest").message);
  auto version = document.find("version");
  auto platforms = document.find("platforms");
  if (version == document.end()) return std::unexpected(json::missing_field("version").message);
  if (platforms == document.end()) return std::unexpected(json::missing_field("platforms").message);
  auto version_text = json::read_string(*version);
  if (!version_text) return std::unexpected(version_text.error().message);
  if (!platforms->is_object()) return std::unexpected(json::invalid_type(*platforms, "a map").message);
  UpdateManifest manifest;
  manifest.version = std::move(*version_text);
  // One malformed entry refuses the whole manifest, even when it belongs to another platform.
  for (auto it = platforms->begin(); it != platforms->end(); ++it) {
    auto entry = read_entry(it.value());
    if (!entry) return std::unexpected(std::move(entry.error()));
    manifest.platforms.emplace(it.key(), std::move(*entry));
  }
  return manifest;
}

// The constructor is private, so a new Updater comes about only after its key has parsed. A
// missing image path is accepted here and refused by install, which leaves checking possible
// without one.
std::expected<Updater, std::string> Updater::build(const UpdaterConfig& config) {
  auto key = parse_minisign_key_config(config.public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  return Updater(*key, config.appimage);
}

// The version is passed on as the manifest's text; it is neither parsed nor compared here.
std::expected<PlatformUpdate, std::string> Updater::update_for(const Json& document, std::string_view target,
                                                               std::string endpoint) const {
  auto manifest = read_update_manifest(document);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto entry = manifest->platforms.find(std::string(target));
  if (entry == manifest->platforms.end()) {
    return std::unexpected("the manifest has no entry for " + std::string(target));
  }
  return PlatformUpdate{manifest->version, std::move(endpoint), std::string(target), entry->second};
}

std::expected<void, UpdaterError> Updater::verify(std::span<const std::uint8_t> bytes,
                                                  const PlatformUpdate& update) const {
  // A missing signature is a failure of the same kind as a wrong one, so an unsigned entry cannot
  // pass as having nothing to check.
  if (!update.entry.signature) {
    return std::unexpected(UpdaterError{UpdaterError::Kind::Signature, 0, "the update carries no signature"});
  }
  if (auto checked = verify_minisign_base64(key_, bytes, *update.entry.signature); !checked) {
    return std::unexpected(UpdaterError{UpdaterError::Kind::Signature, 0, checked.error()});
  }
  return {};
}

std::expected<void, UpdaterError> Updater::verify_file(const std::filesystem::path& path,
                                                       const PlatformUpdate& update) const {
  if (!update.entry.signature) {
    return std::unexpected(UpdaterError{UpdaterError::Kind::Signature, 0, "the update carries no signature"});
  }
  // The file check takes the signature file's text, while the manifest carries it in base64, so it
  // is decoded first. Bad base64 gets the same text as a signature that does not verify.
  auto signature = decode_base64(*update.entry.signature);
  if (!signature) return std::unexpected(UpdaterError{UpdaterError::Kind::Signature, 0, std::string(kSignatureRefused)});
  if (auto checked = verify_minisign_file(key_, path, *signature); !checked) {
    return std::unexpected(UpdaterError{UpdaterError::Kind::Signature, 0, checked.error()});
  }
  return {};
}

// Up to the rename, a failure leaves the installed image untouched and the temporary file is
// unlinked. The rename switches the name in one step, and a process that still has the old image
// open keeps reading the old data.
std::expected<void, UpdaterError> Updater::install(std::span<const std::uint8_t> bytes,
                                                   const PlatformUpdate& update) const {
  if (auto checked = verify(bytes, update); !checked) return checked;
  // A bare file name has no parent path and is refused, because the folder for the temporary file
  // comes from it.
  if (!appimage_ || !appimage_->has_parent_path()) {
    return std::unexpected(UpdaterError{UpdaterError::Kind::Other, 0, "APPIMAGE does not name the running image"});
  }
  const std::filesystem::path target = *appimage_;
  const std::filesystem::path folder = target.parent_path();
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return std::unexpected(io_error(errno, "the AppImage cannot be read"));
  auto suffix = random_u64(system_random());
  if (!suffix) return std::unexpected(UpdaterError{UpdaterError::Kind::Other, 0, suffix.error().message()});
  // The temporary file lies beside the target so that both are on one file system, which rename
  // needs to replace the file in one step.
  const std::filesystem::path temp = folder / (".tovel-update-" + std::to_string(*suffix));
  // O_EXCL makes an existing file of that name an error instead of overwriting it. Mode 0600 keeps
  // the half-written image private to the user until the final mode is set.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io_error(errno, "the new AppImage cannot be created"));
  // The error number is passed by value, so it is read before unlink can change errno.
  auto fail = [&](int err, std::string_view what) {
    ::unlink(temp.c_str());
    return std::unexpected(io_error(err, what));
  };
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error(), "the new AppImage cannot be written");
  // The mask drops the file-type bits and keeps the permissions: 0100755 becomes 0755. Unlike the
  // mode given to open, fchmod is not narrowed by the umask.
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno, "the new AppImage's mode cannot be set");
  // The data must be on disk before the rename; otherwise a crash could leave the image's name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno, "the new AppImage cannot be synced");
  fd.reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno, "the AppImage cannot be replaced");
  fsync_dir_after_rename(folder);
  return {};
}

}  // namespace tovel::updates
