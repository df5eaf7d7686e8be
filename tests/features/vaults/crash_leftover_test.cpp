// What a crash leaves beside a vault's cache.db (a hot rollback journal, or a damaged file) never
// keeps the vault refused or unrecognised: its presence witness is read once that is recovered.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "features/files/save.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/store/witness.hpp"
#include "support/temp_dir.hpp"

namespace tovel::testing {
namespace {

namespace fs = std::filesystem;

// A writer of the cache database killed in the middle of a transaction larger than its page cache
// (as an index rebuild is): pages were already written over the file, and the synced journal that
// undoes them stays beside it, hot.
void leave_hot_journal(const fs::path& db) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto conn = sqlite::Connection::open(db, sqlite::kOpenReadWrite);
    if (conn && conn->exec("PRAGMA cache_size = 10") && conn->exec("BEGIN IMMEDIATE") &&
        conn->exec("UPDATE vault_witness SET recorded_ms = recorded_ms + 1") &&
        conn->exec("CREATE TABLE half_done (x)") &&
        conn->exec("INSERT INTO half_done WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                   "SELECT randomblob(600) FROM n")) {
      ::raise(SIGKILL);
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer did not reach its kill";
  // A synced journal starts with its magic number; an unsynced one (all zero) is no hot journal.
  std::ifstream journal(db.native() + "-journal", std::ios::binary);
  std::string magic(8, '\0');
  ASSERT_TRUE(journal.read(magic.data(), 8)) << "no journal was left";
  ASSERT_EQ(magic, std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8));
}

void damage(const fs::path& db) {
  std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
  file << std::string(4096, '\x5a');
  ASSERT_TRUE(file.flush());
}

// The presence witness of `folder` in the vault's cache database, as activation records it.
void record_witness(const fs::path& data_root, std::string_view id, const fs::path& folder) {
  auto conn = open_cache_db(data_root / id / "cache.db");
  ASSERT_TRUE(conn) << conn.error().message();
  const auto identity = is_existing_dir(folder);
  ASSERT_TRUE(identity);
  ASSERT_TRUE(record_vault_witness(*conn, identity->dev, identity->ino, std::nullopt));
}

TEST(CrashLeftover, NeitherAHotJournalNorADamagedCacheKeepsTheVaultRefused) {
  struct Case {
    const char* name;
    void (*leave)(const fs::path&);
    const char* command;
  };
  const Case cases[] = {
      {"hot journal, open", &leave_hot_journal, "open_vault"},
      {"hot journal, save", &leave_hot_journal, "save_document"},
      {"damaged file, open", &damage, "open_vault"},
      {"damaged file, save", &damage, "save_document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const fs::path folder = h.root() / "vault";
    fs::create_directories(folder);
    std::ofstream(folder / "a.md", std::ios::binary) << "one";
    // Registered by an earlier run, which recorded the witness; this run has not touched it yet.
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), folder, std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    const fs::path data_root = h.environment().at("TOVEL_DATA");
    record_witness(data_root, vault->id, folder);
    c.leave(data_root / vault->id / "cache.db");

    Json args;
    if (std::string_view(c.command) == "open_vault") {
      args = {{"path", folder.string()}};
    } else {
      const std::string two = "two";
      args = {{"vaultId", vault->id},
              {"relPath", "a.md"},
              {"contents", Json(std::vector<std::uint8_t>(two.begin(), two.end()))},
              {"expectedHash", files::hash_hex(fnv1a64("one"))},
              {"cause", "edit"}};
    }
    const Reply reply = h.invoke(c.command, args);
    EXPECT_TRUE(reply.ok) << reply.value.dump();
  }
}

// One run of tovel-invoke over the environment: request lines in, answer lines out.
std::vector<Json> run_invoke(const std::map<std::string, std::string>& environment, const fs::path& scratch,
                             const std::string& lines) {
  const fs::path in = scratch / "in.jsonl";
  const fs::path out = scratch / "out.jsonl";
  std::ofstream(in, std::ios::binary | std::ios::trunc) << lines;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : environment) env_text.push_back(k + "=" + v);
  env_text.emplace_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd_in = ::open(in.c_str(), O_RDONLY);
    const int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd_in < 0 || fd_out < 0 || ::dup2(fd_in, 0) < 0 || ::dup2(fd_out, 1) < 0) ::_exit(126);
    char* argv[] = {const_cast<char*>(TOVEL_INVOKE_PATH), nullptr};
    ::execve(TOVEL_INVOKE_PATH, argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream reader(out, std::ios::binary);
  std::vector<Json> answers;
  for (std::string line; std::getline(reader, line);) {
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("cmd")) answers.push_back(std::move(parsed));
  }
  return answers;
}

TEST(CrashLeftover, AVaultCreatedInOneRunIsOfferedForAdoptionInTheNextAfterACrashedCacheWrite) {
  TempDir dir{"tovel-leftover"};
  const auto environment = data_root_environment(dir.path() / "root");
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";

  const auto created = run_invoke(environment, dir.path(),
                                  Json{{"cmd", "create_vault"}, {"args", {{"path", first.string()}}}}.dump() + "\n");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(created[0]["ok"], true) << created[0].dump();
  const std::string id = created[0]["reply"]["id"];
  // A later write of that run's cache database was cut off by the process's end.
  leave_hot_journal(fs::path(environment.at("TOVEL_DATA")) / id / "cache.db");
  fs::rename(first, second);

  const auto opened = run_invoke(environment, dir.path(),
                                 Json{{"cmd", "open_vault"}, {"args", {{"path", second.string()}}}}.dump() + "\n");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["ok"], false) << opened[0].dump();
  EXPECT_EQ(opened[0]["reply"]["kind"], "VaultAdoptable") << opened[0].dump();
}

TEST(CrashLeftover, AVaultCreatedAndWrittenInOneRunLeavesAWholeCacheAndIsOfferedForAdoptionInTheNext) {
  TempDir dir{"tovel-leftover"};
  const auto environment = data_root_environment(dir.path() / "root");
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directories(first);
  auto canonical = vaults::canonical_vault_path(first);
  ASSERT_TRUE(canonical) << canonical.error().message();
  auto id = vaults::vault_id_for_path(*canonical);
  ASSERT_TRUE(id) << id.error().message();

  // New notes keep the watcher's batches writing the cache right up to the end of input, where
  // the tool's exit tears the states down.
  std::string lines = Json{{"cmd", "create_vault"}, {"args", {{"path", first.string()}}}}.dump() + "\n";
  constexpr int kNotes = 40;
  for (int i = 0; i < kNotes; ++i) {
    lines += Json{{"cmd", "create_file"}, {"args", {{"vaultId", *id}, {"name", "n" + std::to_string(i)}}}}.dump() + "\n";
  }
  const auto created = run_invoke(environment, dir.path(), lines);
  ASSERT_EQ(created.size(), 1u + kNotes);
  for (const auto& answer : created) ASSERT_EQ(answer["ok"], true) << answer.dump();
  const fs::path db = fs::path(environment.at("TOVEL_DATA")) / *id / "cache.db";
  EXPECT_FALSE(fs::exists(db.native() + "-journal")) << "a cache write was cut off at exit";
  EXPECT_EQ(read_vault_witness_readonly(db).kind, WitnessReading::Kind::Recorded);
  fs::rename(first, second);

  const auto opened = run_invoke(environment, dir.path(),
                                 Json{{"cmd", "open_vault"}, {"args", {{"path", second.string()}}}}.dump() + "\n");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["reply"]["kind"], "VaultAdoptable") << opened[0].dump();
}

}  // namespace
}  // namespace tovel::testing
