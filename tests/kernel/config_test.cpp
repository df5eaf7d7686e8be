/*
 * Exercises loading, editing, locking and saving a TOML config file through AppState, mostly by
 * putting exact bytes on disk, making a call and comparing the bytes left behind. env_for points
 * load_config at the test's file, set_key builds the edit that write_config applies to the
 * document, and snapshot_string reads the in-memory value back. Later cases bring in a second
 * writer, in another process or on another thread, and check that the keys of both sides survive.
 * A write has to take in what is on disk first, so several tests change the file behind a loaded
 * state.
 */
#include "kernel/config/config.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/log_sinks.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;

// Fixes the folder prefix so a fixture can hold it as a plain member. Inside tovel, testing means
// the support helpers' namespace, which is why gtest's names are written with a leading ::.
struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("tovel-config-test") {}
};

using testing::slurp;
using testing::spit;

// HOME points nowhere, so a lookup that passed over TOVEL_CONFIG could not pick up the real config
// of whoever runs the tests.
Env env_for(const fs::path& config) { return Env::fixed({{"TOVEL_CONFIG", config.native()}, {"HOME", "/nonexistent"}}); }

// The closure owns its path and value, so it can outlive the call that built it. A rejected set is
// turned into a config error, which is what lets tests tell a refused edit from a failed write by
// the error's variant.
AppState::Edit set_key(toml::Path path, toml::Value value) {
  return [path = std::move(path), value = std::move(value)](toml::Document& doc) -> Result<void> {
    if (auto r = doc.set(path, value); !r) return std::unexpected(config_edit_error(r.error()));
    return {};
  };
}

// A failed snapshot, an absent section, an absent key and a value that is not a string all give
// nullopt, so a comparison with the expected text simply fails.
std::optional<std::string> snapshot_string(AppState& state, std::string_view section, std::string_view key) {
  auto v = state.snapshot(section);
  if (!v || !*v) return std::nullopt;
  // member points into v, so the string is copied into the result before v goes out of scope.
  const toml::Value* member = (*v)->find(key);
  if (member == nullptr || member->as_string() == nullptr) return std::nullopt;
  return *member->as_string();
}

class ConfigTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so it must stay declared after it. The fixture does not create the file: a
  // test that skips spit starts with no config at all.
  fs::path file = dir.path() / "config.toml";
};

TEST_F(ConfigTest, NewerVersionIsRefused) {
  // 0x2 is the same integer as 2, so the check has to work on the parsed value and not on the
  // text.
  for (const char* text : {"version = 2\n", "version = 0x2\n"}) {
    spit(file, text);
    auto state = load_config(env_for(file));
    ASSERT_FALSE(state) << text;
    EXPECT_EQ(state.error().message(),
              "config error: config version 2 is newer than this build supports (1); upgrade Tovel");
  }
  // Only an integer above 1 counts as newer. Zero, a negative number, a string and a float all
  // load.
  for (const char* text : {"version = 1\n", "version = 0\n", "version = -3\n", "version = \"7\"\n", "version = 2.5\n"}) {
    spit(file, text);
    EXPECT_TRUE(load_config(env_for(file))) << text;
  }
}

TEST_F(ConfigTest, NoFileCreatesOnlyTheParentUntilTheFirstWrite) {
  const fs::path nested = dir.path() / "cfg" / "tovel" / "config.toml";
  auto state = load_config(env_for(nested));
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(fs::is_directory(nested.parent_path()));
  EXPECT_TRUE(fs::is_empty(nested.parent_path())) << "nothing but the parent folder before the first write";
  // The document in memory carries version 1 before anything is on disk, and the first write then
  // saves it along with the edit.
  auto version = (*state)->snapshot("version");
  ASSERT_TRUE(version && *version);
  EXPECT_EQ(*(*version)->as_integer(), 1);

  ASSERT_TRUE((*state)->write_config(set_key({"appearance", "theme"}, toml::Value("dark"))));
  const std::string text = slurp(nested);
  EXPECT_NE(text.find("version = 1"), std::string::npos) << text;
  EXPECT_NE(text.find("theme = \"dark\""), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // A file created by the first write is readable by its owner only. The 07777 mask also shows up
  // stray setuid, setgid or sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto reread = toml::Document::parse(text);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->get_integer({"version"}), 1);
}

TEST_F(ConfigTest, WriteChangesOnlyTheEditedBytes) {
  // CRLF endings, uneven spacing, a literal string, a hex number, a split array and no final
  // newline: writing the document out afresh would normalise at least one of these.
  const std::string original =
      "# my settings\r\n"
      "version   =   1   # keep me\r\n"
      "\r\n"
      "[sync]\r\n"
      "relay_url = 'https://old.example'   # the relay\r\n"
      "key_ttl_days = 0x1E\r\n"
      "[unknown.section]  # not ours\r\n"
      "x = [ 1,2 , # odd\r\n  3 ]\r\n"
      "y = { a = 1 }";
  spit(file, original);
  // Set explicitly so the umask plays no part, and unlike the 0600 of a new file, so a replacement
  // that lost the old mode would show.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto state = load_config(env_for(file));
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE((*state)->write_config(set_key({"sync", "relay_url"}, toml::Value("https://new.example"))));
  std::string expected = original;
  const std::string from = "'https://old.example'";
  // The value token alone changes, from single to double quotes. The comment after it and all
  // other bytes stay.
  expected.replace(expected.find(from), from.size(), "\"https://new.example\"");
  EXPECT_EQ(slurp(file), expected);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a replaced file keeps its mode";
  EXPECT_EQ(snapshot_string(**state, "sync", "relay_url"), "https://new.example");
}

TEST_F(ConfigTest, InvalidFilesAreRefusedAndLeftAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version = 1\nbad = \n", "line 2"},
      {"version = 1\n[a]\n[a]\n", "line 3"},
      {"name = \"\xff\"\n", "utf-8"},
  };
  for (const auto& [text, needle] : cases) {
    spit(file, text);
    auto state = load_config(env_for(file));
    ASSERT_FALSE(state) << text;
    EXPECT_TRUE(state.error().is(AppError::Variant::Config));
    EXPECT_NE(state.error().message().find(needle), std::string::npos) << state.error().message();
    EXPECT_EQ(slurp(file), text);
  }
}

TEST_F(ConfigTest, FailedEditOrWriteChangesNothing) {
  // sync is an integer here, so sync.relay_url has no table to go into and the edit itself fails
  // before anything is written.
  spit(file, "version = 1\nsync = 3\n");
  auto loaded = load_config(env_for(file));
  ASSERT_TRUE(loaded);
  AppState& state = **loaded;

  auto refused = state.write_config(set_key({"sync", "relay_url"}, toml::Value("https://x")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(AppError::Variant::Config));
  EXPECT_EQ(slurp(file), "version = 1\nsync = 3\n");

  // Stands in for the disk write, so the edit succeeds and only the saving fails. The new theme
  // must then not remain in memory.
  state.set_writer_for_tests([](const fs::path&, std::string_view) -> Result<void> {
    return std::unexpected(AppError::io_errno(EROFS));
  });
  auto failed = state.write_config(set_key({"theme"}, toml::Value("dark")));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(AppError::Variant::Io));
  // The snapshot call itself must succeed. It is the value inside that has to be absent.
  auto theme = state.snapshot("theme");
  ASSERT_TRUE(theme);
  EXPECT_FALSE(theme->has_value()) << "a failed write leaves the document as it was";
  EXPECT_EQ(slurp(file), "version = 1\nsync = 3\n");
}

TEST_F(ConfigTest, OutsideEditIsReloadedBeforeTheNextWrite) {
  spit(file, "version = 1\n[appearance]\ntheme = \"light\"\n");
  auto loaded = load_config(env_for(file));
  ASSERT_TRUE(loaded);
  AppState& state = **loaded;

  // Changes the file under a loaded state. The next write must build on this text, or the comment
  // and the font key would be lost.
  spit(file, "version = 1\n# edited by hand\n[appearance]\ntheme = \"light\"\nfont = \"serif\"\n");
  ASSERT_TRUE(state.write_config(set_key({"appearance", "theme"}, toml::Value("dark"))));
  EXPECT_EQ(slurp(file), "version = 1\n# edited by hand\n[appearance]\ntheme = \"dark\"\nfont = \"serif\"\n");
  // font was never set through state, so finding it shows that the reloaded document also replaced
  // the one in memory.
  EXPECT_EQ(snapshot_string(state, "appearance", "font"), "serif");

  const std::string broken = "version = 1\n[appearance\n";
  spit(file, broken);
  auto refused = state.write_config(set_key({"appearance", "theme"}, toml::Value("light")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(AppError::Variant::Config));
  EXPECT_EQ(slurp(file), broken) << "a hand edit that does not parse is never overwritten";

  // The version check applies to the reload before a write too, not just to the first load.
  spit(file, "version = 5\n");
  auto newer = state.write_config(set_key({"x"}, toml::Value(1)));
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message().find("newer than this build supports"), std::string::npos);

  // The appearance keys written earlier must not come back from memory when the file is gone.
  fs::remove(file);
  ASSERT_TRUE(state.write_config(set_key({"x"}, toml::Value(1))));
  EXPECT_EQ(slurp(file), "version = 1\nx = 1\n") << "a deleted file starts over from an empty document";
}

// Two processes each add 500 keys of their own; a write that raced the
// other's re-read and rename would drop the other's newest key.
TEST_F(ConfigTest, TwoProcessesWritingLoseNothing) {
  spit(file, "version = 1\n");
  constexpr int kWrites = 500;
  std::vector<pid_t> children;
  for (const char* prefix : {"a", "b"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Loaded after the fork, so the two children share nothing but the files on disk, like two
      // running copies of the program.
      auto state = load_config(env_for(file));
      // _exit skips destructors and exit handlers, so the child cannot clean up what the parent
      // still uses or report test results twice. The code names the failed step: a raw status of
      // 512 means 2, the load, and 768 means 3, a write.
      if (!state) ::_exit(2);
      for (int i = 0; i < kWrites; ++i) {
        auto r = (*state)->write_config(set_key({std::string(prefix) + std::to_string(i)}, toml::Value(i)));
        if (!r) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  auto document = toml::Document::parse(slurp(file));
  ASSERT_TRUE(document);
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kWrites; ++i) {
      const std::string key = std::string(prefix) + std::to_string(i);
      // The value is the key's own index, so a key stored with another's value fails as well as a
      // missing one.
      ASSERT_EQ(document->get_integer({key}), i) << key << " was lost";
    }
  }
}

TEST_F(ConfigTest, WriteWaitsForAnotherProcessHoldingTheLock) {
  spit(file, "version = 1\n");
  auto loaded = load_config(env_for(file));
  ASSERT_TRUE(loaded);
  const fs::path lock = config_lock_path(file);
  // The lock is a file of its own. A lock on the config would stay with the old inode once a
  // rename put a new file in its place.
  EXPECT_EQ(lock, dir.path() / "config.toml.lock");
  // The child takes the lock, reports it holds it, then changes the file
  // under it; our write must come after and keep the child's key.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    if (::write(ready[1], "x", 1) != 1) ::_exit(3);
    ::usleep(200 * 1000);
    // Runs 200 ms after the report. A parent that did not wait would have written by then, and
    // this overwrite would drop its key.
    spit(file, "version = 1\nchild = 1\n");
    ::_exit(0);  // dying releases the lock
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child holds the lock. The parent has closed its own write end, so a child
  // that dies early gives 0 here and not a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_TRUE((*loaded)->write_config(set_key({"parent"}, toml::Value(2))));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(file), "version = 1\nchild = 1\nparent = 2\n");
}

TEST_F(ConfigTest, UnreadableFileRefusesTheWrite) {
  spit(file, "version = 1\n");
  auto loaded = load_config(env_for(file));
  ASSERT_TRUE(loaded);
  // A directory in the file's place cannot be read even by root, whom permission bits would not
  // stop. Unlike a deleted file, this must not count as starting over.
  fs::remove(file);
  fs::create_directory(file);
  // Content inside the directory shows whether the write removed or replaced it.
  fs::create_directory(file / "kept");
  auto r = (*loaded)->write_config(set_key({"x"}, toml::Value(1)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(AppError::Variant::Io));
  EXPECT_TRUE(fs::is_directory(file / "kept"));
}

TEST_F(ConfigTest, PoisonedLockFailsEveryLaterAccess) {
  spit(file, "version = 1\n");
  auto loaded = load_config(env_for(file));
  ASSERT_TRUE(loaded);
  AppState& state = **loaded;
  // The exception passes through write_config to the caller and leaves the config lock poisoned.
  EXPECT_THROW((void)state.write_config([](toml::Document&) -> Result<void> { throw std::runtime_error("panic"); }),
               std::runtime_error);
  // Collects one error from each way in: write, snapshot and lock. A call that wrongly succeeds
  // adds nothing, so the count falls short of 3.
  std::vector<AppError> errors;
  if (auto r = state.write_config(set_key({"x"}, toml::Value(1))); !r) errors.push_back(r.error());
  if (auto r = state.snapshot("version"); !r) errors.push_back(r.error());
  if (auto r = state.lock_config(); !r) errors.push_back(r.error());
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_EQ(e.message(), "config error: config lock poisoned");
  EXPECT_EQ(slurp(file), "version = 1\n");
}

TEST_F(ConfigTest, RegisteredVaultsReadsTheRegistry) {
  // Builds the state straight from text, so these cases never touch the disk.
  auto state_of = [&](std::string text) {
    return std::make_shared<AppState>(file, *toml::Document::parse(text), std::nullopt);
  };
  auto none = state_of("version = 1\n")->registered_vaults();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The inline array form. The unknown extra key is ignored and the relative path comes back as
  // written.
  auto both = state_of(
                  "vaults = [{ id = \"b\", name = \"B\", path = \"rel/b\", extra = true }]\n")
                  ->registered_vaults();
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0], (Vault{"b", "B", "rel/b"}));

  // The [[vaults]] form gives the same kind of list, in file order.
  auto tables = state_of("[[vaults]]\nid = \"a\"\nname = \"A\"\npath = \"/a\"\n[[vaults]]\nid = \"c\"\nname = \"C\"\npath = \"/c\"\n")
                    ->registered_vaults();
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[1].id, "c");

  // One incomplete entry fails the whole read, and the message names the missing field. An id of
  // the wrong type is refused below, not converted.
  auto missing = state_of("[[vaults]]\nid = \"a\"\nname = \"A\"\n")->registered_vaults();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(AppError::Variant::Config));
  EXPECT_NE(missing.error().message().find("path"), std::string::npos) << missing.error().message();
  auto number = state_of("[[vaults]]\nid = 7\nname = \"A\"\npath = \"/a\"\n")->registered_vaults();
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message().find("id"), std::string::npos) << number.error().message();
}

TEST_F(ConfigTest, CommittedWriteIsLoggedWithItsCaller) {
  auto sink = std::make_shared<log::MemorySink>();
  // Must be in place before the write and outlive it, since the text is read from this sink.
  log::ScopedLogger scoped(
      std::make_shared<log::Logger>(*log::Filter::parse("trace"), std::vector<std::shared_ptr<log::Sink>>{sink}));
  auto loaded = load_config(env_for(file));
  ASSERT_TRUE(loaded);
  ASSERT_TRUE((*loaded)->write_config(set_key({"x"}, toml::Value(1))));
  const std::string text = sink->text();
  EXPECT_NE(text.find("config write committed"), std::string::npos) << text;
  // The log line names the source file of the write_config call, so renaming this file means
  // changing this string.
  EXPECT_NE(text.find("config_test.cpp:"), std::string::npos) << text;
}

TEST_F(ConfigTest, ConcurrentWritersLoseNothing) {
  auto loaded = load_config(env_for(file));
  ASSERT_TRUE(loaded);
  AppState& state = **loaded;
  std::vector<std::thread> writers;
  // Four threads of five writes share one AppState, giving 20 distinct keys such as k2_3. This
  // tests locking inside one process, where the fork test has a state per process.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&state, t] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(state.write_config(set_key({"k" + std::to_string(t) + "_" + std::to_string(i)}, toml::Value(i))));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Checks the disk and not the state, so a write that reached only memory would be noticed.
  auto reread = toml::Document::parse(slurp(file));
  ASSERT_TRUE(reread);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reread->get_integer({"k" + std::to_string(t) + "_" + std::to_string(i)}), i);
  }
}

}  // namespace
}  // namespace tovel
