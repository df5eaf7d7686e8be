#pragma once
// The configuration store: "config.toml" held as one layout-keeping document
// behind the configuration lock. Features read their root key by the snapshot
// read and change the file only through `AppState::write_config`, which
// rewrites the whole file atomically while keeping every untouched byte.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/config/toml_document.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel {

struct Env;

// The configuration format version this build writes and reads.
inline constexpr std::int64_t kConfigVersion = 1;

// One entry of the vault registry `vaults`.
struct Vault {
  std::string id;
  std::string name;
  std::string path;  // as written in the file
  friend bool operator==(const Vault&, const Vault&) = default;
};

// Reads and parses one file. A file whose status cannot be read gives an
// empty document; unreadable bytes are Io, invalid UTF-8 or TOML is Config.
Result<toml::Document> load_config_document(const std::filesystem::path& path);
// Config "config version N is newer than this build supports (1); upgrade Tovel".
Result<void> refuse_newer_config_version(const toml::Document& document);
// Adds `version = 1` when the key is missing (in memory only).
void check_config_version(toml::Document& document);
// The sidecar file whose advisory lock makes configuration writes exclusive
// between processes: "<config file>.lock" in the same folder.
std::filesystem::path config_lock_path(const std::filesystem::path& config_path);
// The Config error for a refused document edit.
AppError config_edit_error(const toml::EditError& error);

class AppState {
 public:
  using Edit = std::function<Result<void>(toml::Document&)>;

  // What the configuration lock guards.
  struct Stored {
    toml::Document document;
    // The file's bytes as last loaded or written; nothing when there was no file.
    std::optional<std::string> on_disk;
  };

  // Exclusive access to the document while held.
  class ConfigGuard {
   public:
    explicit ConfigGuard(PoisonMutex<Stored>::Guard guard) : guard_(std::move(guard)) {}
    toml::Document& operator*() const { return guard_->document; }
    toml::Document* operator->() const { return &guard_->document; }

   private:
    PoisonMutex<Stored>::Guard guard_;
  };

  AppState(std::filesystem::path config_path, toml::Document document, std::optional<std::string> on_disk);

  const std::filesystem::path& config_path() const { return path_; }

  // Config "config lock poisoned" once a holder failed midway.
  Result<ConfigGuard> lock_config();

  // The one way to change the configuration: applies `edit` to a copy of the
  // document and writes the rendered copy atomically; the copy replaces the
  // document only when the write succeeded. When the file changed on disk
  // since it was last loaded or written, it is reloaded first and the edit
  // applied to it; a changed file that no longer loads refuses the write.
  Result<void> write_config(const Edit& edit, std::source_location caller = std::source_location::current());

  // The snapshot read: renders the document under the lock, then parses the
  // text after releasing it and answers the value of one root key.
  Result<std::optional<toml::Value>> snapshot(std::string_view root_key);

  // `vaults` in file order; Config naming the entry and key when malformed.
  Result<std::vector<Vault>> registered_vaults();

  // Replaces the document with the file's when the file loads and its
  // version is supported (the watcher's reload); otherwise keeps it.
  Result<void> reload_from_disk();

  // Test seam: the writer used for the file (defaults to the atomic writer).
  using Writer = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;
  void set_writer_for_tests(Writer writer) { writer_ = std::move(writer); }

 private:
  std::filesystem::path path_;
  PoisonMutex<Stored> stored_;
  Writer writer_;
};

// Resolves the path, creates its parent folder, loads and checks the file.
Result<std::shared_ptr<AppState>> load_config(const Env& env);
Result<std::shared_ptr<AppState>> load_config();

}  // namespace tovel
