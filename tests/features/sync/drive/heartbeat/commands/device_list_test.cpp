// The heartbeat as the program wires it: `make_heartbeat_calls` publishes this device's sealed
// heartbeat into its relay slot and classifies the siblings', and the device list command answers,
// per sibling, when it was last heard and whether this device is behind it, from heartbeats the
// siblings put in their own slots on the loopback relay.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "features/sync/client/devices/devices.hpp"
#include "features/sync/drive/heartbeat/calls.hpp"
#include "features/sync/drive/heartbeat/roster.hpp"
#include "features/sync/scheduler/scheduler.hpp"
#include "../heartbeat_rig.hpp"
#include "../../../commands/vault_sync_device.hpp"
#include "../../../client/signed_in.hpp"

namespace tovel::sync {
namespace {

using heartbeat_test::heartbeat_of;
using heartbeat_test::sealed_entry;

Key32 filled(std::uint8_t byte) {
  Key32 key;
  std::fill(key.writable().begin(), key.writable().end(), byte);
  return key;
}

// Another device of the account with a relay session of its own, which writes its slot.
struct Sibling {
  std::uint64_t actor;
  SharedRelayClient shared;

  Sibling(test_relay::TestRelay& relay, std::int64_t account, std::uint64_t id, std::string_view label)
      : actor(id), shared(RelayClient(relay.url(), build_relay_agent(test::kClientVersion, Env::fixed({})))) {
    const auto session = relay.issue_session(account, actor, label);
    auto client = shared.lock();
    (*client)->access_token = session.access_token;
    (*client)->access_expires_at = session.access_expires_at;
  }
  void put(const std::vector<std::uint8_t>& slot) {
    const Key32 write = filled(0x5c);
    auto put = put_device_attestation(shared, slot, write.view());
    ASSERT_TRUE(put) << put.error().message();
  }
  void put_heartbeat(const sync_protocol::Heartbeat& heartbeat, const Key32& key) {
    put(*sealed_entry(actor, heartbeat, key).attest);
  }
};

// The device list needs this device's own name, which sign-in stores.
void name_this_device(test::AccountDevice& d) {
  auto held = d.account_store()->lock();
  ASSERT_TRUE(held);
  auto stmt = (*held)->prepare("UPDATE account SET device_label = 'My laptop' WHERE id = 0");
  ASSERT_TRUE(stmt && stmt->run());
}

const json::Value* listed(const json::Value& reply, std::uint64_t actor) {
  for (const auto& d : reply["devices"])
    if (d["actor"] == device_actor_text(actor)) return &d;
  return nullptr;
}

TEST(HeartbeatCommands, TheDeviceListAnswersWhenEachSiblingWasHeardAndWhetherThisDeviceIsBehind) {
  test::VaultSyncDevice d;  // the account key and its attestation key sit in the session cache
  name_this_device(d);
  const std::string id = d.add_vault("notes");
  d.sync_vault(id);
  const Key32 attestation = std::move(derive_master_key(d.email, test::kPassword, 1)->attestation_key);
  const std::uint64_t me = *d.account_store()->device_actor_id();
  const std::uint64_t now = unix_now_secs(system_clock());

  // The program's publish, after a round that succeeded: the vault's claim goes into this
  // device's slot, sealed under the attestation key.
  const HeartbeatCalls calls = make_heartbeat_calls(d.state<SharedRelayClient>());
  const Key32 capability = filled(0x5c);
  ASSERT_TRUE(calls.publish(HeartbeatCall{d.h().app(), id, true, true, true, now, &capability}));
  auto claims = d.state<SyncState>()->vault_claims();
  ASSERT_TRUE(claims) << claims.error().message();
  ASSERT_TRUE(claims->contains(id)) << "the published heartbeat claims the synced vault";
  const VaultClaim own = claims->at(id);
  EXPECT_EQ(own.root, d.generation_of(id));
  {
    std::optional<sync_protocol::Heartbeat> mine;
    auto client = d.relay_client().lock();
    auto listing = list_devices(**client);
    ASSERT_TRUE(listing) << listing.error().message();
    for (const auto& entry : listing->devices)
      if (entry.actor == me) mine = open_sibling_heartbeat(attestation.view(), entry);
    ASSERT_TRUE(mine) << "this device's slot opens under the attestation key";
    ASSERT_EQ(mine->claims.size(), 1u);
    EXPECT_EQ(mine->claims[0].root, own.root);
  }

  // One sibling holds a frame of the vault this device lacks; one syncs only another vault; one
  // wrote its slot under another key; one never wrote it.
  const std::uint64_t ahead_actor = me == 0x51 ? 0x61 : 0x51;
  Sibling ahead(d.relay, d.account.id, ahead_actor, "Ahead");
  Sibling apart(d.relay, d.account.id, ahead_actor + 1, "Apart");
  Sibling foreign(d.relay, d.account.id, ahead_actor + 2, "Foreign");
  Sibling silent(d.relay, d.account.id, ahead_actor + 3, "Silent");
  VaultClaim more = own;
  more.totals.entries()[ahead.actor] += 1;
  ahead.put_heartbeat(heartbeat_of(now - 40, {more}), attestation);
  VaultClaim elsewhere = own;
  elsewhere.root.fill(0xee);
  apart.put_heartbeat(heartbeat_of(now - 70, {elsewhere}), attestation);
  foreign.put_heartbeat(heartbeat_of(now - 10, {own}), filled(0x99));

  // The program's classification hears the siblings that sealed under the account's key.
  ASSERT_TRUE(calls.classify(HeartbeatCall{d.h().app(), id, true, true, true, now + 1, nullptr}));
  auto acks = d.state<SyncState>()->sibling_acks();
  ASSERT_TRUE(acks && *acks);
  auto acked = [&](std::uint64_t actor) -> std::optional<std::uint64_t> {
    for (const auto& [who, seq] : (*acks)->acks)
      if (who == actor) return seq;
    return std::nullopt;
  };
  EXPECT_EQ(acked(ahead.actor), now - 40);
  EXPECT_EQ(acked(foreign.actor), std::nullopt);
  EXPECT_EQ(acked(silent.actor), std::nullopt);

  auto reply = d.h().invoke("sync_refresh_devices");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  ASSERT_EQ(reply.value["devices"].size(), 5u) << reply.value.dump();
  struct Expect {
    const char* name;
    std::uint64_t actor;
    json::Value last_heard_s;
    json::Value agreement;
  };
  const std::vector<Expect> expected = {
      {"a frame ahead on the shared vault", ahead.actor, now - 40, "behind"},
      {"no vault shared", apart.actor, now - 70, nullptr},
      {"sealed under another key", foreign.actor, nullptr, nullptr},
      {"no heartbeat", silent.actor, nullptr, nullptr},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    const json::Value* entry = listed(reply.value, e.actor);
    ASSERT_NE(entry, nullptr) << reply.value.dump();
    EXPECT_EQ((*entry)["last_heard_s"], e.last_heard_s) << entry->dump();
    EXPECT_EQ((*entry)["agreement"], e.agreement) << entry->dump();
  }

  // Once this device holds as much as the sibling, the same list reads it level.
  ahead.put_heartbeat(heartbeat_of(now - 5, {own}), attestation);
  d.h().app().states().get<SyncScheduler>()->queue_lock().lock_ignoring_poison()->last_device_refresh.reset();
  auto level = d.h().invoke("sync_refresh_devices");
  ASSERT_TRUE(level.ok) << level.value.dump();
  const json::Value* entry = listed(level.value, ahead.actor);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ((*entry)["last_heard_s"], now - 5);
  EXPECT_EQ((*entry)["agreement"], "in-agreement");
}

TEST(HeartbeatCommands, WithoutTheCachedAttestationKeyNeitherCallDoesAnythingAndNoSiblingIsHeard) {
  test::AccountDevice d;  // signed in and syncing, but the session cache holds no account key
  name_this_device(d);
  const std::string id = d.add_vault("notes");
  d.sync_vault(id);
  const std::uint64_t now = unix_now_secs(system_clock());
  const std::uint64_t me = *d.account_store()->device_actor_id();
  const Key32 attestation = std::move(derive_master_key(d.email, test::kPassword, 1)->attestation_key);
  Sibling sib(d.relay, d.account.id, me == 0x51 ? 0x61 : 0x51, "Phone");
  sib.put_heartbeat(heartbeat_of(now - 3, {}), attestation);

  const HeartbeatCalls calls = make_heartbeat_calls(d.state<SharedRelayClient>());
  const Key32 capability = filled(0x5c);
  const HeartbeatCall call{d.h().app(), id, true, true, true, now, &capability};
  const std::size_t slot_writes = d.relay_requests("/devices/attest");  // the sibling's own
  const std::size_t listings = d.relay_requests("/devices");
  ASSERT_TRUE(calls.publish(call));
  ASSERT_TRUE(calls.classify(call));
  EXPECT_EQ(d.relay_requests("/devices/attest"), slot_writes) << "nothing was published";
  EXPECT_EQ(d.relay_requests("/devices"), listings) << "no sibling was listed";
  auto claims = d.state<SyncState>()->vault_claims();
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->empty());
  auto acks = d.state<SyncState>()->sibling_acks();
  ASSERT_TRUE(acks);
  EXPECT_FALSE(*acks && !(*acks)->acks.empty()) << "no sibling was classified";

  auto reply = d.h().invoke("sync_refresh_devices");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const json::Value* entry = listed(reply.value, sib.actor);
  ASSERT_NE(entry, nullptr) << reply.value.dump();
  EXPECT_TRUE((*entry)["last_heard_s"].is_null());
  EXPECT_TRUE((*entry)["agreement"].is_null());
}

}  // namespace
}  // namespace tovel::sync
