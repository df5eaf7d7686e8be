#pragma once
// What the doctor's tests share: a home with a data root, a configuration file and vault
// folders; the bytes of every store file, to prove a run changed none; the real program run.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/sync/doctor/store_checks/check.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "support/temp_dir.hpp"

namespace tovel::doctor {

// Readable failures: a check as its name, outcome, lines and notes.
inline void PrintTo(const DoctorCheck& check, std::ostream* os) {
  static constexpr const char* kKinds[] = {"Ok", "Finding", "Skipped"};
  *os << "{" << check.name << ": " << kKinds[static_cast<int>(check.outcome.kind)] << " " << check.outcome.reason;
  for (const auto& line : check.outcome.lines) *os << "\n  - " << line;
  for (const auto& note : check.notes) *os << "\n  . " << note;
  *os << "}";
}
inline void PrintTo(const CheckOutcome& outcome, std::ostream* os) { PrintTo(DoctorCheck{"", outcome, {}}, os); }

}  // namespace tovel::doctor

namespace tovel::doctor::testing_support {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file under the folder with the hash of its bytes, by relative path.
inline std::map<std::string, std::uint64_t> file_hashes(const fs::path& root) {
  std::map<std::string, std::uint64_t> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = fnv1a64(read_file(e.path()));
  }
  return out;
}

struct Vaults {
  std::string id;
  std::string name;
  fs::path path;
};

// A home: "data" (the data root), "config/config.toml", and vault folders beside them.
struct Home {
  testing::TempDir dir{"tovel-doctor"};
  fs::path data_root = dir.path() / "data";
  fs::path config_file = dir.path() / "config" / "config.toml";

  fs::path folder(std::string_view name) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p);
    return p;
  }
  void write_config(const std::vector<Vaults>& vaults, const std::optional<std::string>& email = std::nullopt) {
    std::string text = "version = 1\n";
    if (email) text += "\n[sync]\nemail = \"" + *email + "\"\n";
    for (const auto& v : vaults) {
      text += "\n[[vaults]]\nid = \"" + v.id + "\"\nname = \"" + v.name + "\"\npath = \"" + v.path.string() + "\"\n";
    }
    write_file(config_file, text);
  }
  std::shared_ptr<AppState> config() {
    auto loaded = load_config(Env::fixed({{"TOVEL_CONFIG", config_file.string()}}));
    if (!loaded) throw std::runtime_error(loaded.error().message());
    return *loaded;
  }
  std::map<std::string, std::string> env() const {
    return {{"TOVEL_CONFIG", config_file.string()}, {"TOVEL_DATA", data_root.string()}};
  }
};

}  // namespace tovel::doctor::testing_support
