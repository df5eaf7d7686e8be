// The updater plug-in of the shell: built from its configuration (the release signing key), it turns a
// release's update manifest into the update for this platform, checks a file's bytes against the
// entry's minisign signature, and installs the bytes over the AppImage the program runs from.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "features/updates/minisign/minisign.hpp"
#include "kernel/command/command.hpp"

namespace tovel::updates {

// "linux-x86_64-appimage"
std::string platform_key();

// The largest update file accepted (512 MiB).
inline constexpr std::uint64_t kUpdateFileCeiling = 536870912;

struct PlatformEntry {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> signature;  // base64 of a minisign signature file
};

struct UpdateManifest {
  std::string version;
  std::map<std::string, PlatformEntry> platforms;
};

// `version` (string) and `platforms` (object of entries with `url`, `size`, `sha256` and an optional
// `signature`) are required; other members are ignored.
std::expected<UpdateManifest, std::string> read_update_manifest(const Json& document);

struct UpdaterConfig {
  std::string public_key;                          // base64 of the public-key file
  std::optional<std::filesystem::path> appimage;  // the file `APPIMAGE` names
};

// What installing can fail with; the caller classes it.
struct UpdaterError {
  enum class Kind : std::uint8_t { Signature, Io, Other };
  Kind kind = Kind::Other;
  int error_number = 0;  // Io
  std::string text;
};

struct PlatformUpdate {
  std::string version;
  std::string endpoint;
  std::string target;
  PlatformEntry entry;
};

class Updater {
 public:
  // Refuses a configuration whose key is not a minisign public key.
  static std::expected<Updater, std::string> build(const UpdaterConfig& config);

  // The update for `target` from the manifest's JSON, fetched from `endpoint`.
  std::expected<PlatformUpdate, std::string> update_for(const Json& document, std::string_view target,
                                                        std::string endpoint) const;
  // Checks the bytes against the entry's signature with the configured key.
  std::expected<void, UpdaterError> verify(std::span<const std::uint8_t> bytes, const PlatformUpdate& update) const;
  // The same for a file on disk, read in pieces as it is checked.
  std::expected<void, UpdaterError> verify_file(const std::filesystem::path& path, const PlatformUpdate& update) const;
  // Verifies, then replaces the AppImage: a temporary file in its folder with the old file's mode,
  // synced, renamed over it, and the folder synced.
  std::expected<void, UpdaterError> install(std::span<const std::uint8_t> bytes, const PlatformUpdate& update) const;

 private:
  Updater(MinisignKey key, std::optional<std::filesystem::path> appimage)
      : key_(key), appimage_(std::move(appimage)) {}
  MinisignKey key_;
  std::optional<std::filesystem::path> appimage_;
};

}  // namespace tovel::updates
