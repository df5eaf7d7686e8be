// The vault index and sealed labels against the loopback relay.
#include <gtest/gtest.h>

#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/roots/lineage.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "../roots/root_support.hpp"
#include "../signed_in.hpp"

namespace tovel::sync {
namespace {

using namespace test;

std::string entry(std::string extra) {
  return R"({"vault":)" + numbers(id_of(1)) + R"(,"created_at":5,"bytes":6)" + extra + "}";
}

TEST(VaultIndex, ReadsEveryEntryOrNothing) {
  struct Case {
    std::string body;
    std::optional<std::size_t> entries;
  };
  const std::vector<Case> cases = {
      {R"({"vaults":[],"allowance_bytes":0})", 0},
      {R"({"vaults":[)" + entry("") + R"(],"allowance_bytes":9})", 1},
      {R"({"vaults":[)" + entry("") + R"(,{"vault":)" + numbers(id_of(2)) + R"(,"created_at":5}],"allowance_bytes":9})",
       std::nullopt},
      {R"({"vaults":[)" + entry(R"(,"key_source":"Derived")") + R"(],"allowance_bytes":9})", std::nullopt},
      {R"({"vaults":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SignedIn d;
    d.relay.add_fault(answer("/vaults", 200, c.body, "GET"));
    auto index = list_relay_vaults(d.client(), d.pacing);
    if (!c.entries) {
      ASSERT_FALSE(index);
      EXPECT_EQ(index.error().message().rfind(kUnreadable, 0), 0u);
      continue;
    }
    ASSERT_TRUE(index) << index.error().message();
    ASSERT_EQ(index->vaults.size(), *c.entries);
    if (*c.entries == 1) {
      const auto& e = index->vaults[0];
      EXPECT_EQ(e.bytes, 6u);
      EXPECT_FALSE(e.root || e.key_source || e.superseded_by || e.superseded_by_certificate);
      EXPECT_EQ(index->allowance_bytes, 9u);
    }
  }
}

TEST(VaultIndex, ListsTheAccountsCopiesUnderTheSessionRetry) {
  SignedIn d;
  ASSERT_TRUE(bind_root(d.client(), id_of(100), id_of(1), key_of(2).view(), key_of(1).view(), d.pacing));
  ASSERT_TRUE(supersede_vault(d.shared, key_of(5).view(), id_of(100), id_of(101), std::vector<std::uint8_t>{4, 2},
                              d.pacing));
  d.relay.add_fault(answer("/vaults", 401, "", "GET"));
  auto index = list_relay_vaults_with_session(d.shared, *d.store, system_clock(), d.pacing);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(d.requests_to("/auth/refresh"), 1u);
  EXPECT_EQ(d.requests_to("/vaults"), 2u);
  ASSERT_EQ(index->vaults.size(), 1u);
  EXPECT_EQ(index->vaults[0].root, id_of(1));
  EXPECT_EQ(index->vaults[0].key_source, KeySource::Derived);
  EXPECT_EQ(index->allowance_bytes, 1'073'741'824u);

  auto copy = vault_entry_for_recovery(*index, id_of(100));
  ASSERT_TRUE(copy);
  index->vaults.clear();
  EXPECT_EQ(copy->superseded_by, id_of(101));
  EXPECT_EQ(copy->superseded_by_certificate, (std::vector<std::uint8_t>{4, 2}));
  auto gone = vault_entry_for_recovery(*index, id_of(100));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "sync error: this vault is no longer on the relay, so there's nothing to recover");
}

TEST(VaultLabels, SealedOnceStoredAsBytesAndOpenedBack) {
  SignedIn d;
  UnlockedKeys keys;
  sync_protocol::OsRandomBytes random;
  const auto vault = id_of(100);
  auto locked = put_vault_meta(d.client(), keys, vault, std::nullopt, "Notes", random, d.pacing);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "sync error: vault is locked");
  EXPECT_TRUE(d.relay.log().empty());

  ASSERT_TRUE(keys.insert_generation_key(vault, key_of(30)));
  auto none = get_vault_meta(d.client(), vault, std::nullopt, d.pacing);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_EQ(header(d.relay.log().back(), "tovel-vault-root"), "unbound");

  ASSERT_TRUE(put_vault_meta(d.client(), keys, vault, std::nullopt, "", random, d.pacing));
  const auto empty = d.relay.log().back();
  EXPECT_EQ(empty.body.size(), 42u);
  EXPECT_FALSE(header(empty, "content-type"));
  EXPECT_EQ(header(empty, "tovel-vault-write")->size(), 64u);
  ASSERT_TRUE(put_vault_meta(d.client(), keys, vault, std::nullopt, "", random, d.pacing));
  EXPECT_NE(d.relay.log().back().body, empty.body);

  ASSERT_TRUE(put_vault_meta(d.client(), keys, vault, id_of(1), "Travel notes", random, d.pacing));
  EXPECT_EQ(header(d.relay.log().back(), "tovel-vault-root"), encode_hex(id_of(1)));
  auto stored = get_vault_meta(d.client(), vault, id_of(1), d.pacing);
  ASSERT_TRUE(stored && *stored);
  auto wrapped = sync_protocol::decode_wrapped_key(**stored, sync_protocol::kWrappedRootKind);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(sync_protocol::open_vault_label(key_of(30).view(), vault, *wrapped), "Travel notes");
  EXPECT_FALSE(sync_protocol::open_vault_label(key_of(30).view(), id_of(101), *wrapped));
}

TEST(VaultLabels, WhatTheRelayAnswered) {
  SignedIn d;
  d.relay.add_fault(answer("/vaults/*", 200, "", "GET"));
  auto empty = get_vault_meta(d.client(), id_of(1), std::nullopt, d.pacing);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  d.relay.add_fault({{"path", "/vaults/*"}, {"status", 404}, {"relay", nullptr}});
  auto foreign = get_vault_meta(d.client(), id_of(1), std::nullopt, d.pacing);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is(AppError::Variant::RelayUnreachable));
  d.relay.add_fault(answer("/vaults/*", 409, R"({"current":)" + numbers(id_of(9)) + R"(,"epoch":3})", "GET"));
  auto moved = get_vault_meta(d.client(), id_of(1), id_of(2), d.pacing);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is(AppError::Variant::RootMismatch));
}

}  // namespace
}  // namespace tovel::sync
