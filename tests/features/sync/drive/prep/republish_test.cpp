// The round's identity republish against the loopback relay: the root record re-founded,
// genesis-bound or checked against what this device committed, the sealed label put when missing,
// and all of it once per process and relay address.
#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/drive/run/republish/republish.hpp"
#include "features/sync/keys/fence.hpp"
#include "support/log_capture.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "../../client/roots/root_support.hpp"
#include "../../client/signed_in.hpp"
#include "features/sync/db/confirmed.hpp"
#include "../run/two_devices.hpp"

namespace tovel::sync::test {
namespace {

// The local id keys this device's own rows, the held root among them, while the relay knows the
// same vault by the fixture's VaultId. The two are separate, so a lookup in the account store
// takes this one and a relay path takes the other.
constexpr std::string_view kVault = "0123456789abcdef";
// These texts are matched against captured log lines by count, and the root-record table also uses
// this one to pick out the re-founded case for its extra checks.
constexpr std::string_view kRefounded = "the relay held no root for this vault; re-founded it from this device";
constexpr std::string_view kGenesis = "the relay held this vault's root unbound; genesis-bound it from this device";
constexpr std::string_view kLabelFailed = "sealed vault-label republish failed; recovery lists will show the opaque vault id";

// A signed-in device that holds a root for one vault, locally only: the relay has no root record
// until publish_root or a run puts one there. Tests arrange the relay's side first, then call run
// and read the relay's rows, its request log and the process state.
struct Republish {
  SignedIn d;
  VaultId vault = id_of(100);
  RootId root = id_of(10);
  sync_protocol::Key32 generation = key_of(7);
  // Derived from the generation key, so this member must stay declared after it: members are
  // initialised in declaration order. The setup's bind and the republish both present this same
  // capability.
  sync_protocol::Key32 write = sync_protocol::derive_write_capability(generation.view());
  // Optional so that a test can drop it and see what a device without the account-write capability
  // may still do.
  std::optional<sync_protocol::Key32> account_write;
  UnlockedKeys unlocked;
  SyncState state;
  RoundClock clock;
  sync_protocol::OsRandomBytes random;
  std::optional<HeldRoot> held;

  // The epoch is what this device claims to have committed. With 0 a missing relay record may be
  // re-founded, while 3 makes the same absence a loss.
  explicit Republish(std::uint64_t held_epoch) {
    auto capability = account_write_for_relay(d.relay.url(), key_of(50).view());
    if (!capability) throw std::runtime_error(capability.error().message());
    account_write.emplace(std::move(*capability));
    if (!unlocked.insert_generation_key(vault, generation.clone())) throw std::runtime_error("no key");
    // The held root exists twice, here and as a row in the account store. A test that changes one
    // must store it again so both tell the same story.
    held = HeldRoot{std::string(kVault), root, Blob(48, 0x42), vault, KeySource::Derived, held_epoch, {}, std::nullopt};
    if (!set_vault_root(*d.store, *held)) throw std::runtime_error("no root row");
  }

  // One device's run: its relay client, account store, keys and process state.
  Result<void> run(SharedRelayClient& shared, AccountStore& store, UnlockedKeys& keys, SyncState& process) {
    // The client guard lives until the republish returns. publish_root takes the same guard, so a
    // test lets go of its own before calling either.
    auto client = shared.lock();
    // The inputs are gathered from the fixture afresh on each call, so a change a test makes to
    // the held root or the account-write capability counts from the next run.
    const RepublishInputs in{.synced_vault = vault,
                             .local_id = kVault,
                             .held_root = held,
                             .account_write = account_write,
                             .write_capability = write.view(),
                             .client = **client,
                             .account = store,
                             .unlocked = keys,
                             .state = process,
                             .vault_label = "Field notes",
                             .clock = clock,
                             .random = random,
                             .pacing = d.pacing};
    return republish_vault_identity(in);
  }
  // Swaps the relay client but keeps the store, keys and process state, which makes the relay
  // address the one thing that differs between two runs.
  Result<void> run(SharedRelayClient& shared) { return run(shared, *d.store, unlocked, state); }
  Result<void> run() { return run(d.shared); }

  // The root on the relay as another run of this device left it: published, and bound when asked.
  void publish_root(bool bind) {
    // Needs the account-write capability to be present, since it is dereferenced here; a test that
    // wants it gone resets it after publishing.
    auto client = d.shared.lock();
    if (!put_root_without_predecessor(**client, root, held->wrapped_root, {}, account_write->view(), d.pacing)) {
      throw std::runtime_error("put root");
    }
    // Putting the root and binding it are separate requests, so stopping before this one leaves
    // the relay with a record that names no vault.
    if (bind && !bind_root(**client, vault, root, write.view(), account_write->view(), d.pacing)) {
      throw std::runtime_error("bind root");
    }
  }
  // Edits the relay's tables directly to reach states no request here produces. Exactly one row
  // must change, so a filter that matches nothing throws instead of letting a case run without its
  // setup.
  void patch(std::string_view table, const json::Value& where, const json::Value& set) {
    if (d.relay.update_rows(table, where, set) != 1) throw std::runtime_error("patch " + std::string(table));
  }
  void patch_root(const json::Value& set) { patch("roots", {{"root", sync_protocol::encode_hex16(root)}}, set); }
  // Returns a null value when the relay has no such root, which the tests use to tell an absent
  // record from an unbound one.
  json::Value root_row() {
    for (auto& row : d.relay.rows("roots"))
      if (row["root"].get<std::string>() == sync_protocol::encode_hex16(root)) return row;
    return nullptr;
  }
  json::Value vault_row() {
    for (auto& row : d.relay.rows("vaults"))
      if (row["vault"].get<std::string>() == sync_protocol::encode_hex16(vault)) return row;
    return nullptr;
  }
  std::size_t requests(std::string_view method, std::string_view prefix) {
    std::size_t n = 0;
    // A match at position 0 is a starts-with test, so "/roots/" counts reads of whichever root was
    // asked for, not just the fixture's.
    for (const auto& e : d.relay.log()) n += e.method == method && e.target.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::string vault_path() const { return "/vaults/" + sync_protocol::encode_hex16(vault); }
};

TEST(Republish, TheRootRecordIsRepairedOrRefused) {
  // Unbound means the root was put but no vault names it, Bound that both steps were done.
  // OtherBound leaves this device's root unbound while the vault already belongs to another root.
  enum class Relay { Nothing, Unbound, Bound, OtherBound };
  struct Case {
    std::string name;
    Relay relay;
    // Compared with the relay's record: holding 6 while the relay is patched to 5 is a mismatch,
    // although the root itself is the right one.
    std::uint64_t held_epoch;
    json::Value patch;  // applied to the relay's root row
    bool kit;           // the account has a recovery kit
    bool capability;    // the account-write capability is held
    // None means the run must succeed and leave its once-per-process mark.
    std::optional<AppError::Variant> error;
    // Empty means the case says nothing about the log, not that the log must be silent.
    std::string logged;
    bool root_bound_after;
  };
  using V = AppError::Variant;
  // The first two cases differ only in the held epoch, 3 against 0, and that alone decides between
  // RelayLost and a re-found root. The third and fourth keep epoch 0 and take away something the
  // re-found needs: the cached kit wrap, then the account-write capability.
  const std::vector<Case> cases{
      {"no record, a committed epoch: lost", Relay::Nothing, 3, nullptr, false, true, V::RelayLost, "", false},
      {"no record, epoch 0, no kit: re-founded", Relay::Nothing, 0, nullptr, false, true, std::nullopt,
       std::string(kRefounded), true},
      {"no record, a kit but no cached wrap", Relay::Nothing, 0, nullptr, true, true, V::KitWrapNeedsUnlock,
       "this vault's cached recovery-kit wrap is missing; its root was not republished", false},
      {"no record, no capability", Relay::Nothing, 0, nullptr, false, false, V::AccountWriteNeedsUnlock, "", false},
      {"bound at an older epoch", Relay::Bound, 6, {{"epoch", 5}}, false, true, V::RootMismatch,
       "the relay's copy of this vault's identity disagrees with this device's", true},
      {"retired and unbound: no genesis bind", Relay::Unbound, 0, {{"retired", 1}}, false, true, V::RootMismatch, "",
       false},
      {"unbound: genesis-bound", Relay::Unbound, 0, nullptr, false, true, std::nullopt, std::string(kGenesis), true},
      {"unbound, no capability", Relay::Unbound, 0, nullptr, false, false, V::AccountWriteNeedsUnlock, "", false},
      {"the vault bound to another root: the bind refused", Relay::OtherBound, 0, nullptr, false, true,
       V::RootMismatch, "the relay holds this vault's root unbound and refused its genesis bind", false},
      {"bound and current", Relay::Bound, 0, nullptr, false, true, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own relay and process state, because a republished mark or a root row
    // left by one case would decide the next.
    Republish r(c.held_epoch);
    testing::LogCapture logs;
    if (c.relay == Relay::OtherBound) {
      // Another root of the account holds the vault already.
      const RootId other = id_of(30);
      auto client = r.d.shared.lock();
      // Wrapped under different bytes and another id, so the relay sees a second root of the same
      // account rather than a repeat of the first put.
      ASSERT_TRUE(put_root_without_predecessor(**client, other, Blob(48, 0x43), {}, r.account_write->view(), r.d.pacing));
      ASSERT_TRUE(bind_root(**client, r.vault, other, r.write.view(), r.account_write->view(), r.d.pacing));
    }
    // OtherBound publishes this device's root too. Without that the run would meet a missing
    // record and never reach the bind that has to be refused.
    if (c.relay == Relay::Unbound || c.relay == Relay::OtherBound) r.publish_root(false);
    if (c.relay == Relay::Bound) r.publish_root(true);
    // Comes after the publishing, since patch insists on finding the row it changes.
    if (!c.patch.is_null()) r.patch_root(c.patch);
    if (c.kit) {
      // The kit goes into the account store while the held root carries no kit wrap. That gap
      // between the two is what the KitWrapNeedsUnlock case turns on.
      RecoveryKitRow kit;
      kit.email = r.d.email;
      kit.wrapped_seed = Blob(60, 0x11);
      ASSERT_TRUE(install_recovery_kit(*r.d.store, kit));
    }
    // Last in the setup, as the publishing above still needs the capability.
    if (!c.capability) r.account_write.reset();

    auto done = r.run();
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().is(*c.error)) << done.error().message();
      // A failed run must leave no mark, or later rounds of this process would skip the republish
      // and the vault would stay unrepaired.
      EXPECT_FALSE(r.state.was_republished(r.d.relay.url(), r.vault).value());
    } else {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_TRUE(r.state.was_republished(r.d.relay.url(), r.vault).value());
      // The label went up with the root, so a follow-up round is owed.
      EXPECT_TRUE(r.clock.follow_up);
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(logs.count(c.logged), 1u);
    }
    const auto row = r.root_row();
    // A bound record carries the vault's hex id in its generation column. The null check stands
    // first because an absent record has no column to look up.
    const bool bound = !row.is_null() && row["generation"].is_string() &&
                       row["generation"].get<std::string>() == sync_protocol::encode_hex16(r.vault);
    EXPECT_EQ(bound, c.root_bound_after);
    // A refusal must come before anything is written: not even an unbound root may be left behind.
    if (c.relay == Relay::Nothing && c.logged != kRefounded) {
      EXPECT_TRUE(row.is_null());
    }
    if (c.logged == kRefounded) {
      EXPECT_EQ(row["kit_wrap"].get<std::string>(), "");
      // Re-founding starts the root over without advancing this device's own epoch, which stays at
      // 0.
      EXPECT_EQ(vault_root(*r.d.store, kVault).value()->epoch, 0u);
    }
  }
}

TEST(Republish, AFencedGenesisBindIsRefusedWithTheKeyEpochError) {
  struct Case {
    std::string name;
    json::Value account;
    AppError::Variant error;
    std::string logged;
  };
  // The cases touch different account columns. A moved key_epoch alone gives KeyEpochStale, while
  // the two epoch_began columns give KeyEpochChanging with key_epoch left as it was.
  const std::vector<Case> cases{
      {"the account's key epoch moved on", {{"key_epoch", 3}}, AppError::Variant::KeyEpochStale,
       "the relay refused a wrap write under a superseded account key epoch"},
      {"another device is changing the password", {{"epoch_began_at", 1}, {"epoch_began_by", 999}},
       AppError::Variant::KeyEpochChanging, "a wrap write is fenced out by another device's master-password change"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Republish r(0);
    r.publish_root(false);
    // The account is changed after the root is put, so the fence meets the republish's bind and
    // not the setup's own write.
    r.patch("accounts", {{"id", r.d.account.id}}, c.account);
    testing::LogCapture logs;
    auto done = r.run();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is(c.error)) << done.error().message();
    EXPECT_EQ(logs.count(c.logged), 1u);
    // The record is still there but names no vault, so the refused bind left nothing half done.
    EXPECT_TRUE(r.root_row()["generation"].is_null());
  }
}

TEST(Republish, ARefusedSeedIsMarkedUnpublishedForTheNextRound) {
  // A re-found with the cached kit wrap, which the relay refuses for want of the kit's seed.
  Republish r(0);
  // With a cached wrap the run gets past the KitWrapNeedsUnlock check and as far as the PUT, which
  // is the request this test is about.
  r.held->kit_wrap = Blob(40, 0x5c);
  r.held->kit_rotation = 0;
  ASSERT_TRUE(set_vault_root(*r.d.store, *r.held));
  RecoveryKitRow kit;
  kit.email = r.d.email;
  kit.wrapped_seed = Blob(60, 0x11);
  // Starts as true so that the false read back at the end can only come from the relay's refusal.
  kit.seed_published = true;
  ASSERT_TRUE(install_recovery_kit(*r.d.store, kit));
  // The fault answers the PUT itself, so the relay stores no root and the final row check finds
  // none.
  r.d.relay.add_fault({{"method", "PUT"}, {"path", "/roots/" + sync_protocol::encode_hex16(r.root)}, {"status", 409},
                       {"body", R"({"kind":"seed_required","current_kit_generation":0})"}});
  auto done = r.run();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(AppError::Variant::KitSeedRequired)) << done.error().message();
  EXPECT_FALSE(recovery_kit(*r.d.store).value()->seed_published);
  EXPECT_TRUE(r.root_row().is_null());
}

TEST(Republish, RunsOncePerProcessForEachRelayAddress) {
  Republish r(0);
  r.publish_root(true);
  // Guards the check after the run: had the label been there from the start, finding it later
  // would prove nothing.
  ASSERT_TRUE(r.vault_row()["label"].is_null());
  ASSERT_TRUE(r.run());
  EXPECT_TRUE(r.vault_row()["label"].is_string());

  // Counts are taken after the first run, so the second run must add no request at all to either
  // path.
  const std::size_t roots = r.requests("GET", "/roots/");
  const std::size_t labels = r.requests("GET", r.vault_path() + "/meta");
  ASSERT_TRUE(r.run());
  EXPECT_EQ(r.requests("GET", "/roots/"), roots);
  EXPECT_EQ(r.requests("GET", r.vault_path() + "/meta"), labels);

  // The same relay under another configured address (a trailing slash) is another pair.
  SharedRelayClient other(RelayClient(r.d.relay.url() + "/",
                                      build_relay_agent(kClientVersion, Env::fixed({}))));
  (*other.lock())->access_token = r.d.session.access_token;
  // The first run set this when it put the label. Cleared here, it shows whether the run under the
  // other address moved anything.
  r.clock.follow_up = false;
  auto again = r.run(other);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(r.requests("GET", "/roots/"), roots + 1);
  EXPECT_EQ(r.requests("GET", r.vault_path() + "/meta"), labels + 1);
  // The label was there already and the root current: nothing moved.
  EXPECT_FALSE(r.clock.follow_up);
}

TEST(Republish, AFailedLabelWriteRunsTheWholeStepNextRound) {
  Republish r(0);
  r.publish_root(true);
  testing::LogCapture logs;
  r.d.relay.add_fault({{"method", "PUT"}, {"path", r.vault_path() + "/meta"}, {"status", 400},
                       {"body", R"({"error":"refused"})"}});
  // A refused label is logged and not returned as an error, since the root itself was in order.
  // The missing mark is what brings the step back.
  ASSERT_TRUE(r.run());
  EXPECT_EQ(logs.count(kLabelFailed), 1u);
  EXPECT_FALSE(r.state.was_republished(r.d.relay.url(), r.vault).value());
  EXPECT_TRUE(r.vault_row()["label"].is_null());

  const std::size_t roots = r.requests("GET", "/roots/");
  ASSERT_TRUE(r.run());
  // One more root read shows that the repeat starts from the root check and does not go straight
  // to the label.
  EXPECT_EQ(r.requests("GET", "/roots/"), roots + 1);
  EXPECT_TRUE(r.vault_row()["label"].is_string());
  EXPECT_TRUE(r.state.was_republished(r.d.relay.url(), r.vault).value());
}

TEST(Republish, AnotherDeviceFindsTheRefoundedRootAndOpensItsLabel) {
  Republish r(0);
  ASSERT_TRUE(r.run());  // the relay had lost both: re-founded, label put
  // Seated after the first device's run, so it finds the relay already repaired. It shares the
  // account but has its own store and its own actor id.
  two_devices::SecondSeat b(r.d.relay, r.d.account.id, r.d.email);
  const std::uint64_t b_actor = *b.store->device_actor_id();
  ASSERT_TRUE(set_vault_root(*b.store, *r.held));
  UnlockedKeys b_keys;
  ASSERT_TRUE(b_keys.insert_generation_key(r.vault, r.generation.clone()));
  // Its own process state matters: with the first device's, the pair would already be marked and
  // this run would ask the relay nothing.
  SyncState b_process;

  testing::LogCapture logs;
  r.clock.follow_up = false;
  auto done = r.run(b.shared, *b.store, b_keys, b_process);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(logs.count(kRefounded), 0u);
  EXPECT_TRUE(b_process.was_republished(r.d.relay.url(), r.vault).value());
  std::size_t writes = 0;
  // The log holds both devices' requests, so only this actor's are counted. Its reads are expected
  // and left out.
  for (const auto& e : r.d.relay.log()) writes += e.actor == b_actor && e.method != "GET" ? 1 : 0;
  EXPECT_EQ(writes, 0u);
  EXPECT_FALSE(r.clock.follow_up);

  // The label A sealed opens under the vault's generation key on B.
  auto client = b.shared.lock();
  auto sealed = get_vault_meta(**client, r.vault, r.root, r.d.pacing);
  // Two layers to pass: the request may fail, and a request that succeeds may still find no label.
  ASSERT_TRUE(sealed && *sealed);
  const auto wrapped = sync_protocol::decode_wrapped_key(**sealed, sync_protocol::kWrappedRootKind);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(sync_protocol::open_vault_label(r.generation.view(), r.vault, *wrapped), "Field notes");
}

}  // namespace
}  // namespace tovel::sync::test
