/*
 * Loads the TOML configuration, keeps it in memory next to the exact bytes it was read from, and
 * writes edits back. Loading checks the encoding, the syntax and the version before a state object
 * exists. A write takes the in-memory lock, then a lock file shared with other processes, picks up
 * outside changes, edits a copy, and replaces the stored document only once the file is written.
 * Readers work on a rendered copy, so they hold the lock only briefly.
 */
#include "kernel/config/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/log_filter.hpp"

namespace tovel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::kernel::config";

AppError lock_poisoned() { return AppError::config("config lock poisoned"); }

// The decoder's description of the first invalid sequence.
std::optional<std::string> utf8_problem(std::string_view text) {
  // Each valid sequence advances by its own length, so the reported index is a byte offset of a
  // sequence start: for "ab" followed by byte 0xFF it is 2.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = log::detail::utf8_sequence(text, i, cp);
    if (n == 0) return fmt::format("invalid utf-8 sequence from index {}", i);
    i += n;
  }
  return std::nullopt;
}

Result<toml::Document> parse_config_text(std::string_view text) {
  if (auto problem = utf8_problem(text)) return std::unexpected(AppError::config(*problem));
  auto parsed = toml::Document::parse(text);
  if (!parsed) return std::unexpected(AppError::config(parsed.error().message()));
  return std::move(*parsed);
}

// Load steps 3 to 5 on bytes already read (nothing = no file).
Result<toml::Document> checked_document(const std::optional<std::string>& bytes) {
  // Without a file the document stays empty, passes the version refusal because it has no version,
  // and then receives the current one. That addition lives in memory only until the next write.
  toml::Document document;
  if (bytes) {
    auto parsed = parse_config_text(*bytes);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    document = std::move(*parsed);
  }
  if (auto r = refuse_newer_config_version(document); !r) return std::unexpected(std::move(r.error()));
  check_config_version(document);
  return document;
}

// The file's bytes, or nothing when its status cannot be read.
Result<std::optional<std::string>> read_config_bytes(const fs::path& path) {
  struct stat st {};
  // A path with an embedded NUL would be cut short by c_str(), so stat would look at a different
  // file. Any stat failure counts as no file here, not just a missing one.
  if (path.native().find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    return std::optional<std::string>();
  }
  auto bytes = read_file_if_present(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::move(*bytes);
}

// Holds the cross-process lock for one write. A process that dies releases
// it with its descriptor, so a crashed holder never blocks the next writer.
Result<UniqueFd> lock_config_file(const fs::path& lock_path) {
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock past this write. O_NOFOLLOW makes the open fail if the lock path is a symbolic link.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), lock_path)));
  int rc;
  do {
    // Without LOCK_NB this waits until the current holder lets go; a signal can interrupt the
    // wait, in which case it starts again.
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), lock_path)));
  // The lock lasts as long as this descriptor stays open, so the caller must keep the result alive
  // until its write is finished.
  return fd;
}

std::string type_name(const toml::Value& v) {
  switch (v.type()) {
    case toml::Value::Type::String: return "a string";
    case toml::Value::Type::Integer: return "an integer";
    case toml::Value::Type::Float: return "a float";
    case toml::Value::Type::Boolean: return "a boolean";
    case toml::Value::Type::DateTime: return "a date-time";
    case toml::Value::Type::Array: return "an array";
    case toml::Value::Type::Table: return "a table";
  }
  return "a value";
}

}  // namespace

// Unlike checked_document, this neither refuses a newer version nor adds a missing one; an absent
// file gives an empty document.
Result<toml::Document> load_config_document(const fs::path& path) {
  auto bytes = read_config_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return toml::Document();
  return parse_config_text(**bytes);
}

Result<void> refuse_newer_config_version(const toml::Document& document) {
  // A missing version, or one that is not an integer, is let through. Otherwise only values above
  // kConfigVersion are refused; equal and older ones pass.
  if (document.kind({"version"}) != toml::Kind::Integer) return {};
  const auto version = document.get_integer({"version"});
  if (version && *version > kConfigVersion) {
    return std::unexpected(AppError::config(fmt::format(
        "config version {} is newer than this build supports ({}); upgrade Tovel", *version, kConfigVersion)));
  }
  return {};
}

void check_config_version(toml::Document& document) {
  // A version already present is left as it is, even an older one.
  if (document.contains({"version"})) return;
  // Adding a root key to a parsed document cannot clash with anything.
  (void)document.set({"version"}, toml::Value(kConfigVersion));
}

AppError config_edit_error(const toml::EditError& error) { return AppError::config(error.description); }

// The suffix is appended to the whole name, so "config.toml" gives "config.toml.lock" in the same
// directory.
fs::path config_lock_path(const fs::path& config_path) {
  fs::path lock = config_path;
  lock += ".lock";
  return lock;
}

// on_disk must be the very bytes the document was parsed from, or nothing if there was no file,
// because write_config compares them with the file to notice outside edits.
AppState::AppState(fs::path config_path, toml::Document document, std::optional<std::string> on_disk)
    : path_(std::move(config_path)), stored_(Stored{std::move(document), std::move(on_disk)}) {}

// The returned guard keeps the lock until it is destroyed. The writing, reading and reloading
// methods take the same lock, so release the guard before calling them.
Result<AppState::ConfigGuard> AppState::lock_config() {
  auto guard = stored_.lock();
  if (!guard) return std::unexpected(lock_poisoned());
  return ConfigGuard(std::move(*guard));
}

// The edit callback runs with both locks held and must not call back into this object's locking
// methods.
Result<void> AppState::write_config(const Edit& edit, std::source_location caller) {
  auto guard = stored_.lock();
  if (!guard) return std::unexpected(lock_poisoned());
  Stored& stored = **guard;

  // Other processes (a second copy on another data folder, a script) write
  // the same file: the re-read, the merge and the rename must not interleave
  // with theirs. The lock lives on a sidecar file because the configuration
  // itself is replaced by the rename.
  auto file_lock = lock_config_file(config_lock_path(path_));
  if (!file_lock) return std::unexpected(std::move(file_lock.error()));

  // An outside edit the watcher has not reloaded yet must not be overwritten.
  // Only a file that is really gone counts as absent here: any other failure
  // to read it refuses the write rather than replacing what cannot be seen.
  auto disk = read_file_if_present(path_);
  if (!disk) return std::unexpected(std::move(disk.error()));
  // The comparison is on raw bytes, so a change of whitespace alone also reloads. A deleted file
  // compares unequal to any stored text and resets the document to a fresh one before the edit.
  if (*disk != stored.on_disk) {
    auto reloaded = checked_document(*disk);
    if (!reloaded) return std::unexpected(std::move(reloaded.error()));
    // This stays in place even if the edit or the write fails later, since it mirrors what the
    // file now holds.
    stored.document = std::move(*reloaded);
    stored.on_disk = std::move(*disk);
    log::info(kTarget, "config changed on disk; reloaded before writing");
  }

  // Working on a copy means that a failed edit or write leaves the stored document without the
  // half-made change.
  toml::Document copy = stored.document;
  if (auto r = edit(copy); !r) return r;
  std::string text = copy.render();
  // A writer_ that is set takes the place of the atomic file write.
  auto written = writer_ ? writer_(path_, text) : write_file_atomically(path_, text, false);
  if (!written) return written;

  // Memory follows only after the file is written. Storing the rendered text lets the next write
  // recognise its own output and skip the reload.
  stored.document = std::move(copy);
  stored.on_disk = std::move(text);
  const std::string where = fmt::format("{}:{}:{}", caller.file_name(), caller.line(), caller.column());
  log::debug(kTarget, "config write committed", {{"caller", where}});
  return {};
}

// Only the rendering happens under the lock; parsing works on the local text. The result is
// therefore detached from the stored document, and it is empty when the root key does not exist.
Result<std::optional<toml::Value>> AppState::snapshot(std::string_view root_key) {
  std::string text;
  {
    auto guard = stored_.lock();
    if (!guard) return std::unexpected(lock_poisoned());
    text = (*guard)->document.render();
  }
  auto parsed = toml::Document::parse(text);
  if (!parsed) return std::unexpected(AppError::config(parsed.error().message()));
  return parsed->get({std::string(root_key)});
}

Result<std::vector<Vault>> AppState::registered_vaults() {
  auto value = snapshot("vaults");
  if (!value) return std::unexpected(std::move(value.error()));
  std::vector<Vault> vaults;
  // A configuration without the key is not an error and gives an empty list.
  if (!*value) return vaults;
  const toml::Value::Array* entries = (*value)->as_array();
  if (entries == nullptr) {
    return std::unexpected(AppError::config("invalid type for `vaults`: expected an array, found " + type_name(**value)));
  }
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const toml::Value& entry = (*entries)[i];
    // One malformed entry fails the whole call instead of being skipped; the message carries its
    // zero-based index, so the second entry is vaults[1].
    if (entry.as_table() == nullptr) {
      return std::unexpected(AppError::config(
          fmt::format("invalid type for `vaults[{}]`: expected a table, found {}", i, type_name(entry))));
    }
    Vault vault;
    // Each required key is paired with the member it fills. They are checked in this order, so an
    // entry lacking all three reports `id`; other keys are not looked at.
    for (auto [key, field] : {std::pair{"id", &vault.id}, {"name", &vault.name}, {"path", &vault.path}}) {
      const toml::Value* member = entry.find(key);
      if (member == nullptr) {
        return std::unexpected(AppError::config(fmt::format("missing field `{}` in `vaults[{}]`", key, i)));
      }
      const std::string* text = member->as_string();
      if (text == nullptr) {
        return std::unexpected(AppError::config(fmt::format("invalid type for `vaults[{}].{}`: expected a string, found {}",
                                                            i, key, type_name(*member))));
      }
      *field = *text;
    }
    vaults.push_back(std::move(vault));
  }
  return vaults;
}

Result<void> AppState::reload_from_disk() {
  auto guard = stored_.lock();
  if (!guard) return std::unexpected(lock_poisoned());
  auto disk = read_config_bytes(path_);
  if (!disk) return std::unexpected(std::move(disk.error()));
  // Both steps that can fail come before the assignments, so a broken file leaves the previous
  // document and bytes in use.
  auto reloaded = checked_document(*disk);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  (*guard)->document = std::move(*reloaded);
  (*guard)->on_disk = std::move(*disk);
  return {};
}

Result<std::shared_ptr<AppState>> load_config(const Env& env) {
  const auto sources = config_dir(env);
  auto path = config_file_path(sources.override_path, sources.base);
  if (!path) return std::unexpected(std::move(path.error()));
  // This must come before the directories are created, so that a path with a NUL byte causes no
  // change on disk.
  if (auto r = refuse_nul_in_path(*path); !r) return std::unexpected(std::move(r.error()));
  const fs::path parent = path->parent_path();
  // A bare file name has an empty parent, and there is nothing to create for it. Directories that
  // already exist do not set ec.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  }
  auto bytes = read_config_bytes(*path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto document = checked_document(*bytes);
  if (!document) return std::unexpected(std::move(document.error()));
  // The document and the bytes come from the same read, as the constructor needs. The
  // configuration file itself is not created here; that is left to the first write.
  return std::make_shared<AppState>(std::move(*path), std::move(*document), std::move(*bytes));
}

Result<std::shared_ptr<AppState>> load_config() { return load_config(Env::process()); }

}  // namespace tovel
