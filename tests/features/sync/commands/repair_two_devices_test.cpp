// A repair seen from a second device: A and B (two data roots) share one vault on one test relay.
// When A hands the vault's root to a fresh generation (a rebuild that kept the identity, a
// supersede with a root that still opens), B's rounds follow it on the same root without a rejoin;
// when A moves the vault onto a new root (a new identity, a key reset), B is asked to rejoin. After
// a round on each both hold the same notes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "features/sync/account/session.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/drive/run/legs_out/placement.hpp"
#include "features/sync/scheduler/recovery_rows.hpp"
#include "features/sync/scheduler/rounds/rounds.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "repair_device.hpp"

namespace tovel::sync {
namespace {

using namespace test;

void write_note(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The vault's notes by their path in the folder, with their text.
std::map<std::string, std::string> notes_in(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[std::filesystem::relative(e.path(), folder).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The program's own sync thread is stopped: the test runs each device's rounds itself, one at a
// time, and a round the file watcher asks for after a note is written must not run beside one.
void stop_program_sync_thread(testing::Harness& h) { stop_sync_thread(h.app()); }

// One round of the vault, run here as the sync thread runs it, on a queue of the test's own.
void round_of(testing::Harness& h, SyncScheduler& scheduler, const std::string& vault) {
  RoundLoop loop(system_clock());
  loop.legs = round_legs();
  std::uint8_t changed = 0;
  run_vault_sync_rounds(h.app(), scheduler, loop, vault, true, changed, [] {});
}

std::optional<std::string> round_error(testing::Harness& h, const std::string& vault) {
  auto entry = read_sync_vault_state(*h.app().states().get<SyncState>(), vault).value();
  return entry ? entry->last_error_message : std::nullopt;
}

// Device B: a second data root signed in to A's account on A's relay, its account key cached.
struct DeviceB {
  testing::Harness h;
  SyncScheduler scheduler;
  std::string vault;

  explicit DeviceB(RepairDevice& a)
      : h(testing::HarnessOptions{test_relay::sync_config_toml(a.relay.url(), a.email), {}}),
        scheduler(h.app().states().get<SharedRelayClient>()) {
    auto& states = h.app().states();
    auto store = states.get<AccountStore>();
    auto session = a.relay.issue_session(a.account.id, *store->device_actor_id(), "device B");
    if (!install_session(*store, NewSession{a.email, a.origin, session.refresh_token, std::nullopt})) {
      throw std::runtime_error("B could not sign in");
    }
    {
      auto client = states.get<SharedRelayClient>()->lock();
      (*client)->access_token = session.access_token;
      (*client)->access_expires_at = session.access_expires_at;
    }
    auto keys = std::make_shared<SessionKeys>(std::make_shared<MemoryKeyring>());
    auto pair = derive_master_key(a.email, kPassword, 1).value();
    if (!keys->cache_account_key(a.email, std::move(pair.wrapping_key), std::move(pair.attestation_key),
                                 unix_now_secs(system_clock()))) {
      throw std::runtime_error("B has no account key");
    }
    states.replace(keys);
    stop_program_sync_thread(h);
  }

  std::filesystem::path folder() { return h.root() / "home" / "Recovered"; }

  // One request served here as B's sync thread serves it; nothing else is asked of that thread.
  SyncAnswer serve(std::uint8_t tag, std::unique_ptr<RequestArguments> arguments) {
    auto [sender, receiver] = make_reply_channel<SyncAnswer>();
    handle_sync_request(h.app(), scheduler,
                        SyncRequest{.tag = tag, .arguments = std::move(arguments), .reply = std::move(sender)});
    auto answer = receiver.wait();
    if (!answer) return std::unexpected(AppError::sync("no answer"));
    return std::move(*answer);
  }

  // A's vault recovered into B's folder, as the user does on a second device.
  void recover(const VaultId& synced) {
    auto recovered = serve(kRecoverVaultTag, std::make_unique<RecoverVaultArguments>(RecoveryRequest{
                                                 hex_id(synced), folder().string(), std::nullopt, false}));
    ASSERT_TRUE(recovered) << recovered.error().message();
    vault = recovered->value("id", "");
  }
  void round() { round_of(h, scheduler, vault); }
  // B's program started again: its in-memory sync state begins empty, so the first round checks
  // the vault's identity against the relay's record of its root once more.
  void restart() { h.app().states().replace(std::make_shared<SyncState>()); }
  std::optional<StoredTransition> pending() {
    return read_pending_transition(*h.app().states().get<AccountStore>(), vault).value();
  }
  RootId root() { return vault_root(*h.app().states().get<AccountStore>(), vault).value().value().root; }
  VaultId generation() { return *h.app().states().get<SyncDb>()->stored_vault_id(vault).value(); }
};

struct TwoDevices {
  RepairDevice a;
  std::unique_ptr<DeviceB> b;

  TwoDevices() {
    stop_program_sync_thread(a.h());
    write_note(a.folder("notes") / "first.md", "# First\n\nwritten on A\n");
    round_a();
    b = std::make_unique<DeviceB>(a);
    b->recover(a.generation_of(a.id));
    b->round();
    EXPECT_EQ(round_error(b->h, b->vault), std::nullopt);
    EXPECT_EQ(notes_in(b->folder()), notes_in(a.folder("notes")));
  }
  void round_a(int line = __builtin_LINE()) {
    round_of(a.h(), a.own.scheduler, a.id);
    EXPECT_EQ(round_error(a.h(), a.id), std::nullopt) << "A's round at line " << line;
  }
};

// A hands the root to a fresh generation, by one of the two repairs that keep it; B, at its next
// start, finds the relay's record of the root moved on, follows it in the round after (no rejoin
// asked of anyone), and the notes written on either side meet.
TEST(RepairOnTwoDevices, AHandOverIsFollowedByTheOtherDeviceOnTheSameRoot) {
  struct Case {
    const char* name;
    std::function<Result<Json>(RepairDevice&)> hand_over;
  };
  const std::vector<Case> cases = {
      {"a rebuild that kept the identity",
       [](RepairDevice& a) -> Result<Json> {
         a.corrupt_store();
         auto rebuilt = a.rebuild();
         if (rebuilt && *rebuilt != Json("KeptIdentity")) return std::unexpected(AppError::sync(rebuilt->dump()));
         return rebuilt;
       }},
      {"a supersede whose root still opens",
       [](RepairDevice& a) -> Result<Json> {
         if (auto r = a.state<SyncState>()->mark_vault_refusal(a.id, RefusalKind::RootMismatch); !r) {
           return std::unexpected(std::move(r.error()));
         }
         return a.supersede();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDevices two;
    auto& a = two.a;
    auto& b = *two.b;
    const RootId root = a.root_of(a.id);
    auto moved = c.hand_over(a);
    ASSERT_TRUE(moved) << moved.error().message();
    const VaultId fresh = a.generation_of(a.id);
    ASSERT_EQ(a.root_of(a.id), root);
    two.round_a();
    write_note(a.folder("notes") / "second.md", "# Second\n\nwritten after the hand-over\n");
    two.round_a();

    b.restart();
    b.round();
    auto staged = b.pending();
    ASSERT_TRUE(staged) << "B's round stages the rejoin that follows the hand-over";
    EXPECT_TRUE(std::holds_alternative<transition::Rejoin>(staged->transition));
    b.round();
    EXPECT_EQ(round_error(b.h, b.vault), std::nullopt);
    EXPECT_FALSE(b.pending());
    EXPECT_EQ(b.generation(), fresh);
    EXPECT_EQ(b.root(), root) << "the same permanent identity on both devices";

    write_note(b.folder() / "third.md", "# Third\n\nwritten on B\n");
    b.round();
    two.round_a();
    EXPECT_EQ(notes_in(b.folder()), notes_in(a.folder("notes")));
    EXPECT_EQ(notes_in(b.folder()).count("third.md"), 1u);
    EXPECT_EQ(notes_in(b.folder()).count("second.md"), 1u);
  }
}

// A gives the vault a new permanent identity: B can no longer give it one of its own, and is
// asked to rejoin; once it did, the notes meet on the new root.
TEST(RepairOnTwoDevices, ANewIdentityIsRefusedOnTheOtherDeviceWhichRejoinsIt) {
  TwoDevices two;
  auto& a = two.a;
  auto& b = *two.b;
  const RootId old_root = a.root_of(a.id);
  auto renewed = a.new_identity();
  ASSERT_TRUE(renewed) << renewed.error().message();
  ASSERT_NE(a.root_of(a.id), old_root);
  const VaultId fresh = a.generation_of(a.id);
  write_note(a.folder("notes") / "renewed.md", "# Renewed\n");
  two.round_a();

  auto refused = b.serve(kNewVaultIdentityTag, std::make_unique<VaultIdentityArguments>(b.vault));
  ASSERT_FALSE(refused) << refused->dump();
  EXPECT_EQ(refused.error().message(),
            "sync error: another device has already moved this vault to a new synced copy. Rejoin it instead");
  EXPECT_EQ(b.root(), old_root);
  EXPECT_FALSE(b.pending());

  auto joined = b.serve(kRejoinVaultTag, std::make_unique<RejoinArguments>(b.vault, std::nullopt));
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, Json("Rejoined"));
  EXPECT_EQ(b.generation(), fresh);
  EXPECT_EQ(b.root(), a.root_of(a.id));
  b.round();
  EXPECT_EQ(round_error(b.h, b.vault), std::nullopt);
  two.round_a();
  EXPECT_EQ(notes_in(b.folder()), notes_in(a.folder("notes")));
  EXPECT_EQ(notes_in(b.folder()).count("renewed.md"), 1u);
}

// A's saved key no longer opens with the password (reset elsewhere): A moves onto a new root
// beside the old one and retires the old relay copy; B is offered that copy to rejoin, joins it,
// and the notes meet again.
TEST(RepairOnTwoDevices, AResetOntoANewRootIsRejoinedByTheOtherDevice) {
  TwoDevices two;
  auto& a = two.a;
  auto& b = *two.b;
  const RootId old_root = a.root_of(a.id);
  a.hold_keys_under(a.id, kOtherPassword);
  auto reset = a.reset();
  ASSERT_TRUE(reset) << reset.error().message();
  const VaultId fresh = a.generation_of(a.id);
  ASSERT_NE(a.root_of(a.id), old_root);
  write_note(a.folder("notes") / "after-reset.md", "# After the reset\n");
  two.round_a();

  b.round();
  auto target = b.serve(kRejoinTargetTag, std::make_unique<RejoinArguments>(b.vault, std::nullopt));
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(target->value("kind", ""), "ready") << target->dump();
  EXPECT_NE(target->dump().find(hex_id(fresh)), std::string::npos) << target->dump();
  auto joined = b.serve(kRejoinVaultTag, std::make_unique<RejoinArguments>(b.vault, fresh));
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, Json("Rejoined"));
  EXPECT_EQ(b.generation(), fresh);

  b.round();
  EXPECT_EQ(round_error(b.h, b.vault), std::nullopt);
  two.round_a();
  EXPECT_EQ(notes_in(b.folder()), notes_in(a.folder("notes")));
  EXPECT_EQ(notes_in(b.folder()).count("after-reset.md"), 1u);
}

// B's copy claims a later epoch than the generation A's rebuild made: the target is refused with
// its reason, and B's status asks the user to act.
TEST(RepairOnTwoDevices, AnOlderSuccessorIsARefusedTargetThatNeedsAction) {
  TwoDevices two;
  auto& a = two.a;
  auto& b = *two.b;
  a.corrupt_store();
  ASSERT_TRUE(a.rebuild());
  auto store = b.h.app().states().get<AccountStore>();
  auto row = vault_root(*store, b.vault).value().value();
  row.epoch = 9;
  ASSERT_TRUE(set_vault_root(*store, row));

  auto target = b.serve(kRejoinTargetTag, std::make_unique<RejoinArguments>(b.vault, std::nullopt));
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(target->value("kind", ""), "refused") << target->dump();
  EXPECT_TRUE(target->contains("reason_spec")) << target->dump();
  EXPECT_NE(target->dump().find("older than this device"), std::string::npos) << target->dump();
  auto status = b.h.invoke("sync_status", {{"vaultId", b.vault}});
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value["rejoin_outcome"], Json("NeedsAction")) << status.value.dump();
}

}  // namespace
}  // namespace tovel::sync
