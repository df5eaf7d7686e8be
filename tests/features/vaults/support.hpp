// The vault tests run against the headless application with one registered vault folder and a
// desktop that records what it was asked to do instead of starting programs.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/vaults/active_vault.hpp"
#include "features/vaults/folders.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/registry.hpp"
#include "features/vaults/services.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"

namespace tovel::testing {

// The mutex covers the recording calls. Tests read the vectors directly without it, so they must
// do so when no call is still running.
class RecordingDesktop : public vaults::Desktop {
 public:
  Result<void> open_with_default_app(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex);
    opened.push_back(path);
    return {};
  }
  Result<void> reveal_in_file_manager(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex);
    revealed.push_back(path);
    return {};
  }
  // Moves the item into a trash folder of the test, as the desktop trash would.
  Result<void> move_to_trash(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex);
    // Recorded before the move is tried, so a failed attempt is listed too.
    trashed.push_back(path);
    std::filesystem::create_directories(trash_dir);
    std::error_code ec;
    // The number of recorded items serves as the new name, so the first item becomes "1" and two
    // items with the same name do not collide. A rename does not work across filesystems, so
    // trash_dir has to be on the same one as the vault.
    std::filesystem::rename(path, trash_dir / std::to_string(trashed.size()), ec);
    if (ec) return std::unexpected(AppError::trash(IoError::from_error_code(ec)));
    return {};
  }

  std::mutex mutex;
  std::filesystem::path trash_dir;
  std::vector<std::filesystem::path> opened, revealed, trashed;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with empty text does not
// prove that the file exists.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = std::make_shared<RecordingDesktop>();
    desktop->trash_dir = h.root() / "trash";
    // Installed before the vault is registered, so no test body runs with another desktop.
    services().desktop = desktop;
    std::filesystem::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(state(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    // Takes the canonical path from the registration, which can differ from h.root() / "vault"
    // when a link lies on the way. Path comparisons in the tests rely on it.
    root = vault->path;
  }

  AppState& state() { return *h.app().states().get<AppState>(); }
  vaults::VaultServices& services() { return *h.app().states().get<vaults::VaultServices>(); }
  vaults::FolderContext ctx() { return vaults::folder_context(h.app()); }
  std::filesystem::path data_root() const { return h.environment().at("TOVEL_DATA"); }
  void make_dir(std::string_view rel) { std::filesystem::create_directories(root / std::string(rel)); }
  void make_file(std::string_view rel, std::string_view bytes = "x") { write_file(root / std::string(rel), bytes); }

  // Declared first, so it is built before the members below and destroyed after them.
  Harness h;
  std::shared_ptr<RecordingDesktop> desktop;
  std::string id;
  std::filesystem::path root;
};

}  // namespace tovel::testing
