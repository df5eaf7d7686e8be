#pragma once
// Connecting Firefox to the web clipper's host: the host manifest and the
// data-root pointer file in Firefox's native-messaging folder, and the status
// derived from those two files each time it is asked (nothing is stored).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel::clipper {

inline constexpr std::string_view kHostManifestDescription = "Tovel browser clipper host";

struct HostManifest {
  std::string name;
  std::string description;
  std::string path;
  std::string type;
  std::vector<std::string> allowed_extensions;
  friend bool operator==(const HostManifest&, const HostManifest&) = default;
};

// Indented JSON (two spaces), keys name, description, path, type, allowed_extensions; fails with
// Clipper carrying the JSON writer's text.
Result<std::string> serialize_host_manifest(const HostManifest& manifest);

// All five keys required (strings, and strings for allowed_extensions); other keys are skipped.
std::optional<HostManifest> parse_host_manifest(std::string_view bytes);

enum class ClipperState { NotSetUp, Connected, TovelMoved, DataFolderMoved };
std::string_view clipper_state_name(ClipperState state);

struct ClipperStatus {
  ClipperState state = ClipperState::NotSetUp;
  std::string manifest_path;  // empty when Firefox's folder is unknown
  bool manifest_present = false;
  std::string data_root;
  friend bool operator==(const ClipperStatus&, const ClipperStatus&) = default;
};

// The manifest's and the pointer file's paths in a native-messaging folder.
std::filesystem::path host_manifest_path(const std::filesystem::path& folder);
std::filesystem::path data_root_pointer_path(const std::filesystem::path& folder);

// `APPIMAGE` when set, else the running executable; canonical when it resolves. Io when the running
// executable cannot be determined.
Result<std::filesystem::path> clipper_executable_path(const Env& env);

// The connection's state from the two files; never fails.
ClipperStatus check_firefox_clipper(const std::optional<std::filesystem::path>& folder, std::string_view executable,
                                    std::string_view data_root);

// Bodies of the two commands.
Result<ClipperStatus> clipper_firefox_status(const Env& env);
Result<ClipperStatus> clipper_connect_firefox(const Env& env);

}  // namespace tovel::clipper
