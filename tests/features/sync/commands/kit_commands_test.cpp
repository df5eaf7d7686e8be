// The recovery-kit commands through the command harness and its sync thread against the loopback
// relay: set up, reveal, acknowledge and rotate in the kit's lifecycle, saving to a file only the
// owner can read, the destinations refused, and the refusals while locked, without a kit or offline.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "components/sync_protocol/recovery_words.hpp"
#include "features/sync/commands/kit_commands.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/vaults/services.hpp"
#include "kernel/fs/paths.hpp"
#include "account_device.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// A signed-in device whose account key is cached, as after an unlock.
struct KitDevice {
  AccountDevice d;
  KitDevice() { d.cache_account_key(); }
  testing::Reply call(std::string_view command, Json args = Json::object()) {
    return d.h().invoke(command, std::move(args));
  }
  std::vector<std::string> words() {
    auto reply = call("sync_reveal_recovery_kit");
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    std::vector<std::string> out;
    for (const auto& w : reply.value) out.push_back(w.get<std::string>());
    return out;
  }
  std::optional<RecoveryKitRow> kit() { return recovery_kit(*d.account_store()).value(); }
  std::filesystem::path log_dir() { return resolve_logs_dir(d.state<vaults::VaultServices>()->env); }
  // Rows the account store's connection has changed since it opened.
  std::int64_t changes() {
    auto held = d.account_store()->lock();
    auto stmt = (*held)->prepare("SELECT total_changes()");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->column_int(0);
  }
};

std::string slurp_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(RecoveryKitCommands, TheKitsLifecycle) {
  KitDevice k;
  ASSERT_TRUE(k.call("sync_set_up_recovery_kit").ok);
  ASSERT_TRUE(k.kit());
  EXPECT_TRUE(k.kit()->kit_pending);

  // The words are 24 lower-case list words that encode the stored seed.
  const auto words = k.words();
  ASSERT_EQ(words.size(), 24u);
  for (const auto& w : words) {
    EXPECT_FALSE(w.empty());
    for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
  }
  auto parsed = sync_protocol::parse_recovery_kit_words(words);
  ASSERT_TRUE(parsed);
  auto stored = open_stored_kit_seed(k.d.wrapping().view(), *k.d.account_store()).value();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*parsed == *stored);

  auto again = k.call("sync_set_up_recovery_kit");
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(message_of(again), "sync error: this account already has a recovery kit. Replace it instead");
  auto early = k.call("sync_rotate_recovery_kit");
  ASSERT_FALSE(early.ok);
  EXPECT_EQ(message_of(early), "sync error: save the recovery kit you were just shown before replacing it");

  ASSERT_TRUE(k.call("sync_acknowledge_recovery_kit").ok);
  EXPECT_FALSE(k.kit()->kit_pending);
  const auto changes = k.changes();
  ASSERT_TRUE(k.call("sync_acknowledge_recovery_kit").ok);
  EXPECT_EQ(k.changes(), changes);

  const auto generation = k.kit()->kit_generation;
  auto rotated = k.call("sync_rotate_recovery_kit");
  ASSERT_TRUE(rotated.ok) << rotated.value.dump();
  EXPECT_EQ(rotated.value, Json({{"adopted_winner", false}}));
  EXPECT_EQ(k.kit()->kit_generation, generation + 1);
  EXPECT_NE(k.words(), words);
}

TEST(RecoveryKitCommands, ARotationThatFindsAnotherDevicesNewerKitAdoptsIt) {
  KitDevice k;
  ASSERT_TRUE(k.call("sync_set_up_recovery_kit").ok);
  ASSERT_TRUE(k.call("sync_acknowledge_recovery_kit").ok);
  const auto generation = k.kit()->kit_generation;
  // Another device of the account replaced the kit on the relay meanwhile.
  Key32 seed;
  std::fill(seed.writable().begin(), seed.writable().end(), std::uint8_t{0x5a});
  const auto blob = wrap_kit_seed(k.d.wrapping().view(), generation + 1, seed.view(), k.d.random).value();
  k.d.relay.update_rows("accounts", json::Value{{"id", k.d.account.id}},
                        json::Value{{"kit_blob", hex_bytes(blob)}, {"kit_generation", generation + 1}});

  auto rotated = k.call("sync_rotate_recovery_kit");
  ASSERT_TRUE(rotated.ok) << rotated.value.dump();
  EXPECT_EQ(rotated.value, Json({{"adopted_winner", true}}));
  EXPECT_EQ(k.kit()->kit_generation, generation + 1);
  EXPECT_EQ(k.words(), sync_protocol::recovery_kit_words(seed.view()));
}

TEST(RecoveryKitCommands, RefusalsWhileLockedWithoutAKitOrOffline) {
  {
    KitDevice k;
    for (const char* command : {"sync_reveal_recovery_kit", "sync_acknowledge_recovery_kit"}) {
      auto reply = k.call(command);
      ASSERT_FALSE(reply.ok) << command;
      EXPECT_EQ(message_of(reply), "sync error: this account has no recovery kit") << command;
    }
    ASSERT_TRUE(k.call("sync_set_up_recovery_kit").ok);
    // Locked: no cached key in memory nor in the keyring.
    ASSERT_TRUE(k.d.state<SessionKeys>()->forget_account_keys(k.d.email));
    for (const char* command : {"sync_reveal_recovery_kit", "sync_rotate_recovery_kit"}) {
      auto reply = k.call(command);
      ASSERT_FALSE(reply.ok) << command;
      EXPECT_EQ(message_of(reply), "enter your password to unlock Tovel first. Nothing was changed") << command;
    }
  }
  for (const char* command : {"sync_set_up_recovery_kit", "sync_rotate_recovery_kit"}) {
    SCOPED_TRACE(command);
    KitDevice k;
    k.d.set_reachability(Reachability::Offline);
    const std::size_t before = k.d.relay.log().size();
    auto reply = k.call(command);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value.value("kind", ""), "Offline");
    EXPECT_EQ(k.d.relay.log().size(), before);
    EXPECT_FALSE(k.kit());
  }
}

// The sweep the unlock and the kit changes queue has a row of its own (it once fell through to the
// health probe's row, so nothing was ever brought under the kit).
TEST(RecoveryKitCommands, TheQueuedCoverSweepRunsTheSweep) {
  KitDevice k;
  OwnQueue own(k.d);
  auto none = own.serve(k.d, kKitCoverSweepTag);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, (nlohmann::ordered_json{{"rewrapped", 0}, {"skipped", 0}, {"already_covered", 0}}));

  k.d.set_reachability(Reachability::Offline);
  const std::size_t before = k.d.relay.log().size();
  auto offline = own.serve(k.d, kKitCoverSweepTag);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().is(AppError::Variant::Offline));
  EXPECT_EQ(k.d.relay.log().size(), before);
}

TEST(RecoveryKitSave, TheFileHoldsTheHeaderAndTheWordsForTheOwnerOnly) {
  testing::LogCapture log;
  KitDevice k;
  ASSERT_TRUE(k.call("sync_set_up_recovery_kit").ok);
  const auto words = k.words();
  std::string expected = "tovel-recovery-kit v1\n";
  std::size_t size = 22;
  for (const auto& w : words) {
    expected += w + "\n";
    size += w.size() + 1;
  }
  const auto folder = k.d.dir.path() / "a b";
  std::filesystem::create_directories(folder);
  const auto file = folder / "kit.txt";

  // Once as a plain path, then again as a file URL with an escape, over a file anyone could read.
  ASSERT_TRUE(k.call("sync_save_recovery_kit", {{"dest", file.string()}}).ok);
  const std::string first = slurp_file(file);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(first.size(), size);
  EXPECT_EQ(mode_of(file), 0600u);
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  std::string url = "file://" + k.d.dir.path().string() + "/a%20b/kit.txt";
  auto saved = k.call("sync_save_recovery_kit", {{"dest", url}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(slurp_file(file), first);
  EXPECT_EQ(mode_of(file), 0600u);

  // The words are nowhere but in the chosen file.
  auto seed = open_stored_kit_seed(k.d.wrapping().view(), *k.d.account_store()).value();
  ASSERT_TRUE(seed);
  const auto secrets = kit_secrets(words, seed->view());
  EXPECT_TRUE(k.d.scan_folders(secrets).empty());
  EXPECT_TRUE(testing::scan_text("log", log.text(), secrets).empty());
}

TEST(RecoveryKitSave, DestinationsRefused) {
  KitDevice k;
  ASSERT_TRUE(k.call("sync_set_up_recovery_kit").ok);
  std::filesystem::create_directories(k.log_dir());
  const auto log_file = k.log_dir() / "tovel.2026-12-19.log";
  { std::ofstream(log_file) << "a log line\n"; }
  const auto link = k.d.dir.path() / "linked.txt";
  std::filesystem::create_hard_link(log_file, link);

  struct Case {
    std::string dest;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http://x/kit", "invalid path: not a file path or file URL: http://x/kit"},
      {(k.log_dir() / "kit.txt").string(), "the destination is inside Tovel's log directory"},
      {link.string(), "the destination is inside Tovel's log directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto reply = k.call("sync_save_recovery_kit", {{"dest", c.dest}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(message_of(reply), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(k.log_dir() / "kit.txt"));
  EXPECT_EQ(slurp_file(log_file), "a log line\n");
}

}  // namespace
}  // namespace tovel::sync
