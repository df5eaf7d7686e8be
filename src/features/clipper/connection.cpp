/*
 * Sets up and checks the two files that link Firefox to this program. Connecting writes the host
 * manifest and then the data-root pointer, and finishes with the same check that the status
 * command uses. The check reads both files afresh and compares them with the current executable
 * and data root, so moving either one shows up as a state of its own.
 */
#include "features/clipper/connection.hpp"

#include <system_error>

#include "features/clipper/host/names.hpp"
#include "features/clipper/host/request.hpp"
#include "features/vaults/explorer.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::clipper {

namespace fs = std::filesystem;

namespace {

// A native path may hold bytes that are not UTF-8, which the strict JSON writer refuses. The
// written and the compared executable path both pass through here, so they stay comparable.
std::string path_text(const fs::path& path) { return json::to_valid_utf8(path.native()); }

}  // namespace

Result<std::string> serialize_host_manifest(const HostManifest& m) {
  json::Value v = json::Value::object();
  v["name"] = m.name;
  v["description"] = m.description;
  v["path"] = m.path;
  v["type"] = m.type;
  v["allowed_extensions"] = m.allowed_extensions;
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing it, and the catch turns that
    // into a Clipper error.
    return v.dump(2, ' ', false, json::Value::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::clipper(e.what()));
  }
}

std::optional<HostManifest> parse_host_manifest(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  HostManifest m;
  // The two arrays are parallel: entry i of `texts` receives the value of key i, so their order
  // must stay in step.
  std::string* texts[] = {&m.name, &m.description, &m.path, &m.type};
  constexpr std::string_view kTextKeys[] = {"name", "description", "path", "type"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto it = parsed->find(std::string(kTextKeys[i]));
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    *texts[i] = it->get<std::string>();
  }
  const auto ext = parsed->find("allowed_extensions");
  if (ext == parsed->end() || !ext->is_array()) return std::nullopt;
  for (const auto& id : *ext) {
    if (!id.is_string()) return std::nullopt;
    m.allowed_extensions.push_back(id.get<std::string>());
  }
  return m;
}

std::string_view clipper_state_name(ClipperState state) {
  switch (state) {
    case ClipperState::NotSetUp: return "notSetUp";
    case ClipperState::Connected: return "connected";
    case ClipperState::TovelMoved: return "tovelMoved";
    case ClipperState::DataFolderMoved: return "dataFolderMoved";
  }
  // Reached only by a value outside the enumeration.
  return "notSetUp";
}

fs::path host_manifest_path(const fs::path& folder) { return folder / (std::string(kClipperHostName) + ".json"); }

fs::path data_root_pointer_path(const fs::path& folder) {
  return folder / (std::string(kClipperHostName) + ".data-root");
}

Result<fs::path> clipper_executable_path(const Env& env) {
  fs::path path;
  // Inside an AppImage, /proc/self/exe points into a temporary mount that goes away when the
  // program ends, so the manifest has to name the AppImage file instead.
  if (auto image = env.var("APPIMAGE")) {
    path = *image;
  } else {
    std::error_code ec;
    path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(AppError::io(ec));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // A path that cannot be resolved, such as an APPIMAGE value naming a missing file, is returned
  // as it stands.
  return ec ? path : canonical;
}

ClipperStatus check_firefox_clipper(const std::optional<fs::path>& folder, std::string_view executable,
                                    std::string_view data_root) {
  ClipperStatus status;
  status.data_root = std::string(data_root);
  // With no folder the state stays NotSetUp and the manifest path empty, but the data root is
  // still reported.
  if (!folder) return status;
  const fs::path manifest_file = host_manifest_path(*folder);
  status.manifest_path = path_text(manifest_file);
  auto bytes = read_file_if_present(manifest_file);
  // A read error counts as an absent manifest, which is how this check avoids failing.
  status.manifest_present = bytes && bytes->has_value();

  bool identity = false;
  bool path_match = false;
  if (status.manifest_present) {
    // An unreadable manifest leaves `identity` false, so the state is NotSetUp even though
    // `manifest_present` is true.
    if (const auto m = parse_host_manifest(**bytes)) {
      bool ours = false;
      // One matching id is enough; further ids in the list do no harm.
      for (const auto& id : m->allowed_extensions) ours = ours || id == kClipperExtensionId;
      identity = m->name == kClipperHostName && m->type == "stdio" && !m->path.empty() && ours;
      path_match = m->path == executable;
    }
  }
  const auto pointer = read_data_root_pointer(data_root_pointer_path(*folder));
  const bool pointer_match = pointer && pointer->native() == data_root;

  // The order sets which problem is reported first: if both the program and the data root have
  // moved, the answer is TovelMoved. Connecting again rewrites both files, so it settles either
  // case.
  if (!identity) {
    status.state = ClipperState::NotSetUp;
  } else if (!path_match) {
    status.state = ClipperState::TovelMoved;
  } else if (!pointer_match) {
    status.state = ClipperState::DataFolderMoved;
  } else {
    status.state = ClipperState::Connected;
  }
  return status;
}

Result<ClipperStatus> clipper_firefox_status(const Env& env) {
  auto executable = clipper_executable_path(env);
  if (!executable) return std::unexpected(std::move(executable.error()));
  const auto data_root = resolve_data_root(data_root_sources(env), env);
  return check_firefox_clipper(vaults::firefox_native_messaging_dir(env), path_text(*executable), path_text(data_root));
}

Result<ClipperStatus> clipper_connect_firefox(const Env& env) {
  auto executable = clipper_executable_path(env);
  if (!executable) return std::unexpected(std::move(executable.error()));
  const auto folder = vaults::firefox_native_messaging_dir(env);
  if (!folder) return std::unexpected(AppError::clipper("Firefox has no native-messaging directory on this platform"));
  const std::string data_root = path_text(resolve_data_root(data_root_sources(env), env));
  const std::string exe = path_text(*executable);

  HostManifest manifest{std::string(kClipperHostName), std::string(kHostManifestDescription), exe, "stdio",
                        {std::string(kClipperExtensionId)}};
  auto text = serialize_host_manifest(manifest);
  if (!text) return std::unexpected(std::move(text.error()));
  // Each file is replaced atomically, but not the two as a pair: if the pointer write fails, the
  // new manifest is already in place.
  if (auto r = write_file_atomically(host_manifest_path(*folder), *text, false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The newline ends the pointer's first line, the only one `read_data_root_pointer` uses.
  if (auto r = write_file_atomically(data_root_pointer_path(*folder), data_root + "\n", false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Reads the files back, so Connected is reported only if they really match.
  return check_firefox_clipper(folder, exe, data_root);
}

}  // namespace tovel::clipper
