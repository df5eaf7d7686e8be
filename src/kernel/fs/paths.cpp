/*
 * Works out where the program keeps its own files from environment variables and the user
 * database. One set of functions gathers an optional override and an optional platform folder;
 * env_override_path or config_file_path then picks between them. When both are absent,
 * env_override_path falls back to a private temporary folder, while config_file_path returns an
 * error. Paths are otherwise only computed: that temporary folder is the one thing created on disk
 * here, and its randomly named variants are remembered in a map guarded by a mutex.
 */
#include "kernel/fs/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>


namespace tovel {

namespace fs = std::filesystem;

namespace {

// getpwuid_r reports ERANGE when the buffer is too small for the entry, so the buffer doubles and
// the call repeats. Growth stops at 1 MiB: from 16384 bytes that is six doublings, after which
// ERANGE counts as a failure like any other.
std::optional<std::string> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
    return std::string(entry.pw_dir);
  }
}

// An XDG variable counts only when it is an absolute path.
std::optional<fs::path> xdg_or_home(const Env& env, std::string_view var, const char* home_suffix) {
  // An unset, empty or relative value falls through to the home folder: XDG_CACHE_HOME=tmp with
  // HOME=/home/u gives /home/u/.cache.
  if (auto value = env.var(var); value && !value->empty() && (*value)[0] == '/') return fs::path(*value);
  if (auto home = home_dir(env)) return *home / home_suffix;
  return std::nullopt;
}

std::optional<fs::path> override_of(const Env& env, std::string_view var) {
  if (auto value = env.var(var)) return fs::path(*value);
  return std::nullopt;
}

// Opens `dir` without following a link and checks that it is a folder owned
// by `uid`; makes it owner-only when it is ours but too open.
bool usable_private_dir(const fs::path& dir, uid_t uid) {
  // The checks and the fchmod all go through this one descriptor, so they concern the same folder
  // even if the name comes to mean something else in between.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
  if (ok && (st.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

// Guards the map below, which goes from a temporary folder to the randomly named folder this
// process made in it.
std::mutex fresh_dirs_mutex;
std::map<std::string, fs::path>& fresh_dirs() {
  static std::map<std::string, fs::path> dirs;
  return dirs;
}

}  // namespace

const Env& Env::process() {
  static const Env env{
      [](std::string_view name) -> std::optional<std::string> {
        const char* v = ::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      [] { return user_database_home(); },
      [] { return ::getuid(); },
  };
  return env;
}

Env Env::fixed(std::map<std::string, std::string, std::less<>> vars, std::optional<std::string> user_home) {
  return Env{
      [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      [user_home = std::move(user_home)] { return user_home; },
      [] { return ::getuid(); },
  };
}

std::optional<fs::path> home_dir(const Env& env) {
  if (auto home = env.var("HOME"); home && !home->empty()) return fs::path(*home);
  if (auto home = env.user_home(); home && !home->empty()) return fs::path(*home);
  return std::nullopt;
}

std::optional<fs::path> platform_config_dir(const Env& env) { return xdg_or_home(env, "XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> platform_data_dir(const Env& env) { return xdg_or_home(env, "XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> platform_state_dir(const Env& env) { return xdg_or_home(env, "XDG_STATE_HOME", ".local/state"); }
std::optional<fs::path> platform_cache_dir(const Env& env) { return xdg_or_home(env, "XDG_CACHE_HOME", ".cache"); }

fs::path temp_dir(const Env& env) {
  if (auto t = env.var("TMPDIR")) return fs::path(*t);
  return fs::path("/tmp");
}

fs::path private_temp_dir(const Env& env) {
  const fs::path base = temp_dir(env);
  const uid_t uid = env.uid();
  const fs::path mine = base / ("tovel-" + std::to_string(uid));
  // mkdir never follows a link in its last component: an existing entry of
  // any kind makes it fail, and the check below decides whether it is ours.
  (void)::mkdir(mine.c_str(), 0700);
  if (usable_private_dir(mine, uid)) return mine;

  // The lock covers lookup and creation together, so two threads that both find the per-user name
  // unusable share one new folder instead of making two.
  std::lock_guard lock(fresh_dirs_mutex);
  auto& dirs = fresh_dirs();
  // A remembered folder is checked again because it may have been removed or changed since. If it
  // fails, a new one is made and replaces the entry.
  if (auto it = dirs.find(base.native()); it != dirs.end() && usable_private_dir(it->second, uid)) {
    return it->second;
  }
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, and it
  // creates the folder with mode 0700.
  std::string templ = (base / ("tovel-" + std::to_string(uid) + "-XXXXXX")).native();
  if (::mkdtemp(templ.data()) != nullptr) {
    dirs[base.native()] = fs::path(templ);
    return fs::path(templ);
  }
  // Nothing usable could be made; hand back the per-user name so that later
  // writes fail with a clear error rather than landing somewhere shared.
  return mine;
}

ConfigDirSources config_dir(const Env& env) {
  ConfigDirSources s;
  s.override_path = override_of(env, "TOVEL_CONFIG");
  s.base = platform_config_dir(env);
  return s;
}

Result<fs::path> config_file_path(const std::optional<fs::path>& override_path, const std::optional<fs::path>& base) {
  if (override_path) return *override_path;
  if (base) return *base / "tovel" / "config.toml";
  return std::unexpected(AppError::config("no config directory"));
}

DataRootSources data_root_sources(const Env& env) {
  DataRootSources s;
  s.override_path = override_of(env, "TOVEL_DATA");
  s.platform = platform_data_dir(env);
  return s;
}

fs::path resolve_data_root(const DataRootSources& sources, const Env& env) {
  return env_override_path(sources.override_path, sources.platform, {"tovel", "vaults"}, env);
}

StateDirSources resolve_state_dir(const Env& env) {
  StateDirSources s;
  s.override_path = override_of(env, "TOVEL_STATE");
  s.platform = platform_state_dir(env);
  s.components = {"tovel", "logs"};
  return s;
}

fs::path env_override_path(const std::optional<fs::path>& override_path, const std::optional<fs::path>& base,
                           const std::vector<std::string>& components, const Env& env) {
  if (override_path) return *override_path;
  // private_temp_dir may create a folder, so it is called only when there is no base. With uid
  // 1000, TMPDIR unset and the per-user folder usable, "tovel" and "models" then give
  // /tmp/tovel-1000/tovel/models.
  fs::path p = base ? *base : private_temp_dir(env);
  for (const auto& c : components) p /= c;
  return p;
}

fs::path resolve_logs_dir(const Env& env) {
  const auto s = resolve_state_dir(env);
  return env_override_path(s.override_path, s.platform, s.components, env);
}

// TOVEL_STATE=/s puts the logs in /s itself and the session in /s/session.json. Without it the
// logs go to tovel/logs in the state folder, beside tovel/session.json.
fs::path workspace_session_path(const Env& env) {
  return env_override_path(override_of(env, "TOVEL_STATE"), platform_state_dir(env), {"tovel"}, env) /
         "session.json";
}

fs::path resolve_models_dir(const Env& env) {
  return env_override_path(override_of(env, "TOVEL_MODELS"), platform_data_dir(env), {"tovel", "models"}, env);
}

fs::path resolve_updates_dir(const Env& env) {
  return env_override_path(std::nullopt, platform_cache_dir(env), {"tovel", "updates"}, env);
}

// Follows the same precedence as env_override_path, so the two must change together for the report
// to match the path in use.
PathSource path_source(bool has_override, bool has_platform) {
  if (has_override) return PathSource::Override;
  if (has_platform) return PathSource::Platform;
  return PathSource::Fallback;
}

bool is_vault_id_form(std::string_view id) {
  if (id.size() != 16) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<fs::path> vault_state_dir(const fs::path& data_root, std::string_view id) {
  // Without a "/" the id is one relative component; an absolute path would replace data_root in
  // the join instead of extending it. This is looser than is_vault_id_form: an id such as "old"
  // passes.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::vault("unknown vault: " + std::string(id)));
  }
  return data_root / fs::path(std::string(id));
}

}  // namespace tovel
