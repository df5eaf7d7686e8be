// The rejoin and recovery commands through the command harness and the real sync thread: the
// refusals the command side makes before anything is queued, the sync thread's offline guard and
// missing-state answer for each of the four requests (no relay call in either), and the free folder
// name proposed for a recovery.
#include <gtest/gtest.h>

#include <filesystem>

#include "features/sync/reachability/reachability.hpp"
#include "features/sync/scheduler/recovery_rows.hpp"
#include "harness/harness.hpp"
#include "support/relay/two_devices.hpp"
#include "../../scheduler/bench_app.hpp"

namespace tovel::sync {
namespace {

namespace fs = std::filesystem;

// 32 hex digits in mixed case, so both cases must be accepted. The first eight, 01234567, return
// in the fallback folder name below.
constexpr std::string_view kVaultHex = "0123456789ABCDEF0123456789abcdef";

// Member order matters: the relay's database lies inside dir, and the harness configuration needs
// the running relay's URL. Destruction runs in reverse, so the harness goes first and the
// directory last.
struct RecoveryHarness {
  testing::TempDir dir{"tovel-recovery-commands"};
  test_relay::TestRelay relay{dir.path() / "relay.db"};
  testing::Harness h{testing::HarnessOptions{test_relay::sync_config_toml(relay.url(), "recovery@example.com"), {}}};
  std::string vault_id;

  RecoveryHarness() {
    auto created = h.invoke("create_vault", {{"path", (h.root() / "home" / "notes").string()}});
    // A constructor cannot use ASSERT macros, which return from the function, so a failed setup
    // throws and ends the test before any check runs.
    if (!created.ok) throw std::runtime_error("no vault: " + created.value.dump());
    vault_id = created.value.value("id", "");
    // The desktop keyring stays out of these tests.
    h.app().states().replace(std::make_shared<SessionKeys>(std::make_shared<test::MemoryKeyring>()));
  }
  // Writes the byte directly, bypassing the transition rules, so a test can start from whichever
  // state it needs.
  void set_reachability(Reachability r) {
    h.app().states().get<SharedReachability>()->store_byte(static_cast<std::uint8_t>(r));
  }
};

// A reply without a message gives an empty string, so a search for expected text then fails as an
// ordinary check.
std::string message_of(const testing::Reply& reply) { return reply.value.value("message", ""); }

struct QueuedCase {
  std::string command;
  Json args;
};

// The four requests with arguments that pass the command side's own checks: a real vault id and a
// well-formed hex id. Whatever refuses them therefore sits behind the queue.
std::vector<QueuedCase> queued_cases(const std::string& vault_id) {
  return {
      {"sync_list_remote_vaults", Json::object()},
      {"sync_recover_vault", {{"vaultHex", kVaultHex}, {"name", "Recovered"}, {"freshCopy", false}}},
      {"sync_rejoin_vault", {{"vaultId", vault_id}, {"expected", kVaultHex}}},
      {"sync_rejoin_target", {{"vaultId", vault_id}}},
  };
}

TEST(RecoveryCommands, OfflineEveryRequestAnswersOfflineWithoutAskingTheRelay) {
  RecoveryHarness s;
  s.set_reachability(Reachability::Offline);
  for (const auto& c : queued_cases(s.vault_id)) {
    auto reply = s.h.invoke(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command;
    EXPECT_NE(message_of(reply).find("you're offline"), std::string::npos) << c.command << " " << reply.value.dump();
  }
  // The relay log covers the whole harness lifetime, so this also shows that creating the vault in
  // the constructor sent nothing.
  EXPECT_TRUE(s.relay.log().empty());
  EXPECT_EQ(s.h.app().states().get<SharedReachability>()->load(), Reachability::Offline);
}

TEST(RecoveryCommands, WithoutRecoveryServicesEveryRequestSaysTheStateIsMissing) {
  RecoveryHarness s;
  // Online gets the requests past the offline guard, which would otherwise answer first and hide
  // the missing state.
  s.set_reachability(Reachability::Online);
  s.h.app().states().replace<RecoveryServices>(nullptr);
  for (const auto& c : queued_cases(s.vault_id)) {
    auto reply = s.h.invoke(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command;
    EXPECT_NE(message_of(reply).find("sync state is not initialised"), std::string::npos)
        << c.command << " " << reply.value.dump();
  }
  EXPECT_TRUE(s.relay.log().empty());
  // A failure of that kind teaches the reachability nothing.
  EXPECT_EQ(s.h.app().states().get<SharedReachability>()->load(), Reachability::Online);
}

// Services whose every call is counted and refused: the rows below must not need them.
struct UnusedServices final : RecoveryServices {
  int calls = 0;
  Result<void> open_vault_history_under_root(const VaultId&, const RootId&, const RootRecord&,
                                             sync_protocol::KeyView) override {
    return refuse();
  }
  Result<void> resolve_lineage_transition(std::string_view, const std::optional<VaultId>&) override {
    return refuse();
  }
  Result<RejoinOutcome> rejoin_current_generation(std::string_view, const RootFound&) override {
    // Called only for its count; the error it returns is dropped and the next line builds the one
    // handed back.
    refuse();
    return std::unexpected(AppError::sync("unused"));
  }
  Result<std::optional<std::string>> fetch_vault_label(const VaultIndexEntry&, sync_protocol::KeyView) override {
    refuse();
    return std::unexpected(AppError::sync("unused"));
  }
  std::unexpected<AppError> refuse() {
    ++calls;
    return std::unexpected(AppError::sync("unused"));
  }
};

TEST(RecoveryCommands, WithServicesTheRowsRunTheirHandlers) {
  RecoveryHarness s;
  auto services = std::make_shared<UnusedServices>();
  // The cast registers the object under the base type, the one the previous test replaces with
  // null. The test keeps the derived pointer to read the count.
  s.h.app().states().replace(std::static_pointer_cast<RecoveryServices>(services));
  auto reachability = s.h.app().states().get<SharedReachability>();
  // Unknown passes the offline guard and still differs from Online, so the change checked after
  // the first request is visible.
  reachability->store_byte(static_cast<std::uint8_t>(Reachability::Unknown));

  // A vault never synced has nothing to rejoin, and learning that is a success.
  auto target = s.h.invoke("sync_rejoin_target", {{"vaultId", s.vault_id}});
  ASSERT_TRUE(target.ok) << target.value.dump();
  EXPECT_EQ(target.value, Json::parse(R"({"kind":"nothing"})"));
  // The request succeeded without contacting the relay, as the empty log at the end shows, yet
  // success alone moves Unknown to Online.
  EXPECT_EQ(reachability->load(), Reachability::Online);

  // Without a signed-in account, the rejoin and the recovery stop at the account key.
  for (const auto& c : queued_cases(s.vault_id)) {
    // Only these two need the account key; the target request already ran above without one.
    if (c.command != "sync_rejoin_vault" && c.command != "sync_recover_vault") continue;
    auto reply = s.h.invoke(c.command, c.args);
    ASSERT_FALSE(reply.ok) << c.command;
    // Compared whole rather than by substring, so a different refusal that happens to share some
    // words does not pass.
    EXPECT_EQ(message_of(reply), AppError::account_write_needs_unlock().message()) << c.command;
  }
  EXPECT_EQ(services->calls, 0);
  EXPECT_TRUE(s.relay.log().empty());
}

TEST(RecoveryCommands, RejoinRefusalsComeBeforeAnythingIsQueued) {
  RecoveryHarness s;
  // Offline, a request that reached the sync thread would answer that instead.
  s.set_reachability(Reachability::Offline);
  struct Case {
    std::string command;
    Json args;
    std::string message;
  };
  // The first id is trimmed before it is quoted back, and the second is two digits too long at 34.
  // The last two name a vault that does not exist; their empty message means only that the answer
  // must not be the offline one.
  const std::vector<Case> cases = {
      {"sync_rejoin_vault", {{"vaultId", s.vault_id}, {"expected", "  not-hex  "}}, "not a valid vault id: not-hex"},
      {"sync_rejoin_vault", {{"vaultId", s.vault_id}, {"expected", std::string(kVaultHex) + "00"}},
       "not a valid vault id: " + std::string(kVaultHex) + "00"},
      {"sync_rejoin_vault", {{"vaultId", "ffffffffffffffff"}, {"expected", nullptr}}, ""},
      {"sync_rejoin_target", {{"vaultId", "ffffffffffffffff"}}, ""},
  };
  for (const auto& c : cases) {
    auto reply = s.h.invoke(c.command, c.args);
    ASSERT_FALSE(reply.ok) << c.command;
    const std::string message = message_of(reply);
    EXPECT_EQ(message.find("you're offline"), std::string::npos) << c.command << " " << reply.value.dump();
    if (!c.message.empty()) {
      EXPECT_NE(message.find(c.message), std::string::npos) << reply.value.dump();
    }
  }
  // A null confirmation is no confirmation: the request is queued and meets the offline guard.
  auto unconfirmed = s.h.invoke("sync_rejoin_vault", {{"vaultId", s.vault_id}, {"expected", nullptr}});
  EXPECT_NE(message_of(unconfirmed).find("you're offline"), std::string::npos) << unconfirmed.value.dump();
  EXPECT_TRUE(s.relay.log().empty());
}

TEST(RecoveryCommands, NameForProposesAFreeFolderUnderTheDefaultLocation) {
  RecoveryHarness s;
  auto parent = recovery_default_parent(s.h.app());
  ASSERT_TRUE(parent);
  // The default location has to lie inside the harness root, because the test creates a folder
  // there further down.
  ASSERT_TRUE(parent->string().starts_with(s.h.root().string())) << parent->string();
  auto name_for = [&](std::string_view hex, std::string_view stem) {
    return s.h.invoke("sync_recovery_name_for", {{"vaultHex", hex}, {"stem", stem}});
  };

  struct Case {
    std::string stem;
    std::string expected;
  };
  // A usable stem is only trimmed. One with a path separator, or an empty one, gives way to "Vault
  // " and the first eight digits of the id.
  const std::vector<Case> cases = {{"  Journal ", "Journal"}, {"a/b", "Vault 01234567"}, {"", "Vault 01234567"}};
  for (const auto& c : cases) {
    // The leading spaces check that the id is trimmed as well before it is parsed.
    auto reply = name_for(std::string("  ") + std::string(kVaultHex), c.stem);
    ASSERT_TRUE(reply.ok) << c.stem << " " << reply.value.dump();
    EXPECT_EQ(reply.value, Json(c.expected)) << c.stem;
  }

  // With Journal now on disk the same stem must yield the next free name, Journal 2. The earlier
  // calls only proposed names, so the folder has to be created here.
  fs::create_directories(*parent / "Journal");
  auto taken = name_for(kVaultHex, "Journal");
  ASSERT_TRUE(taken.ok) << taken.value.dump();
  EXPECT_EQ(taken.value, Json("Journal 2"));

  // Four digits are too few for an id, so the call is refused instead of building a name from a
  // short prefix.
  auto bad = name_for("0123", "Journal");
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(message_of(bad).find("not a valid vault id: 0123"), std::string::npos) << bad.value.dump();
}

}  // namespace
}  // namespace tovel::sync
