#pragma once
// Where the program keeps what is not inside a vault: the configuration file,
// the data root with one state folder per vault, the logs folder and the
// workspace session file. Every function reads the environment through an
// `Env` so that tests never touch the process environment.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel {


// A view of the process environment.
struct Env {
  // The value of a variable, or nothing when it is unset.
  std::function<std::optional<std::string>(std::string_view)> var;
  // The current user's home folder from the user database, or nothing.
  std::function<std::optional<std::string>()> user_home;
  // The real user id (names the per-user temporary folder).
  std::function<uid_t()> uid;

  // The real environment of this process.
  static const Env& process();
  // A fixed environment for tests; `uid` defaults to the process's own.
  static Env fixed(std::map<std::string, std::string, std::less<>> vars,
                   std::optional<std::string> user_home = std::nullopt);
};

enum class PathSource { Override, Platform, Fallback };

std::optional<std::filesystem::path> home_dir(const Env& env = Env::process());
std::optional<std::filesystem::path> platform_config_dir(const Env& env = Env::process());
std::optional<std::filesystem::path> platform_data_dir(const Env& env = Env::process());
std::optional<std::filesystem::path> platform_state_dir(const Env& env = Env::process());
std::optional<std::filesystem::path> platform_cache_dir(const Env& env = Env::process());
// `TMPDIR` when set, else "/tmp".
std::filesystem::path temp_dir(const Env& env = Env::process());

// The folder that stands in for an absent platform folder: "tovel-<uid>" in
// the temporary folder, created owner-only without following links and
// checked to belong to this user. When that name is taken by anything else, a
// fresh folder with a random suffix is made instead (once per process and
// temporary folder). Never fails.
std::filesystem::path private_temp_dir(const Env& env = Env::process());

struct ConfigDirSources {
  std::optional<std::filesystem::path> override_path;  // TOVEL_CONFIG, the file itself
  std::optional<std::filesystem::path> base;           // the configuration folder
};
ConfigDirSources config_dir(const Env& env = Env::process());
// The override unchanged, else base/"tovel"/"config.toml"; Config "no config directory".
Result<std::filesystem::path> config_file_path(const std::optional<std::filesystem::path>& override_path,
                                               const std::optional<std::filesystem::path>& base);

struct DataRootSources {
  std::optional<std::filesystem::path> override_path;  // TOVEL_DATA, the root itself
  std::optional<std::filesystem::path> platform;       // the data folder
};
DataRootSources data_root_sources(const Env& env = Env::process());
std::filesystem::path resolve_data_root(const DataRootSources& sources, const Env& env = Env::process());

struct StateDirSources {
  std::optional<std::filesystem::path> override_path;  // TOVEL_STATE, the logs folder itself
  std::optional<std::filesystem::path> platform;       // the state folder
  std::vector<std::string> components;                 // "tovel", "logs"
};
StateDirSources resolve_state_dir(const Env& env = Env::process());

// The override unchanged when present; else the base (or the private
// temporary folder when the base is absent) with each component appended.
std::filesystem::path env_override_path(const std::optional<std::filesystem::path>& override_path,
                                        const std::optional<std::filesystem::path>& base,
                                        const std::vector<std::string>& components,
                                        const Env& env = Env::process());

std::filesystem::path resolve_logs_dir(const Env& env = Env::process());
// TOVEL_STATE/"session.json", else state folder/"tovel"/"session.json".
std::filesystem::path workspace_session_path(const Env& env = Env::process());
// TOVEL_MODELS, else data folder/"tovel"/"models".
std::filesystem::path resolve_models_dir(const Env& env = Env::process());
// cache folder/"tovel"/"updates".
std::filesystem::path resolve_updates_dir(const Env& env = Env::process());

// How a root was found, for the start-up path report.
PathSource path_source(bool has_override, bool has_platform);

// Whether `id` has the form of a vault id: 16 lower-case hexadecimal digits.
bool is_vault_id_form(std::string_view id);

// data_root/id; Vault "unknown vault: <id>" for an id that could leave the
// data root (empty, ".", "..", containing "/" or NUL).
Result<std::filesystem::path> vault_state_dir(const std::filesystem::path& data_root, std::string_view id);

}  // namespace tovel
