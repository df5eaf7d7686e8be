// What a rejoin would join, on the replaced vault of the rejoin tests: each answer as its JSON, the
// outcome it leaves, what a locked device is told, and a synced copy's JSON in every state.
#include "features/sync/recovery/target.hpp"

#include <gtest/gtest.h>

#include "kernel/error/serialized_error.hpp"
#include "rejoin_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

TEST(RejoinTarget, AnswersAndTheOutcomesTheyLeave) {
  struct Case {
    std::string name;
    bool unlocked;
    std::function<void(Replaced&)> arrange;
    std::string json;  // the reply; "{vault}" is the new generation in hex
    std::optional<RejoinOutcome> outcome;  // starts as Waiting
    bool reads_relay = true;
  };
  const auto refused = [](const AppError& e) {
    return serialize_rejoin_target(TargetRefused{e}).dump();
  };
  const std::vector<Case> cases{
      {"never synced", true, [](Replaced& r) { ASSERT_TRUE(discard_sync_store(r.sync, kLocal)); },
       R"({"kind":"nothing"})", RejoinOutcome::Waiting, false},
      {"ready, with its label", true, [](Replaced& r) { r.relay.update_rows("vaults", {{"vault", hex(r.new_vault)}}, {{"bytes", 12}}); },
       R"({"kind":"ready","target":{"vault":"{vault}","label":"label {vault}","created_ms":<ms>,"bytes":12,"state":{"kind":"OnRelay"},"recover_refused":null}})",
       RejoinOutcome::Waiting},
      {"locked: ready without a label or root checks", false,
       [](Replaced& r) { r.relay.update_rows("roots", {{"root", hex(r.root)}}, {{"epoch", 0}}); },
       R"({"kind":"ready","target":{"vault":"{vault}","label":null,"created_ms":<ms>,"bytes":0,"state":{"kind":"OnRelay"},"recover_refused":null}})",
       RejoinOutcome::Waiting},
      {"a successor without a root", true,
       [](Replaced& r) { r.relay.update_rows("vaults", {{"vault", hex(r.new_vault)}}, {{"root", nullptr}}); },
       refused(AppError::lineage_uncertified()), RejoinOutcome::NeedsAction},
      {"an older copy", true, [](Replaced& r) { r.relay.update_rows("roots", {{"root", hex(r.root)}}, {{"epoch", 0}}); },
       refused(rollback_error()), RejoinOutcome::NeedsAction},
      {"a root successor naming this vault", true,
       [](Replaced& r) {
         r.relay.update_rows("vaults", {{"vault", hex(r.old_vault)}}, {{"superseded_by", nullptr}});
         r.relay.update_rows("roots", {{"root", hex(r.root)}}, {{"generation", hex(r.old_vault)}});
       },
       R"({"kind":"nothing"})", RejoinOutcome::Waiting},
      {"a root generation the list lacks", true,
       [](Replaced& r) {
         r.relay.update_rows("vaults", {{"vault", hex(r.old_vault)}}, {{"superseded_by", nullptr}});
         r.relay.update_rows("vaults", {{"vault", hex(r.new_vault)}}, {{"vault", hex(id_of(0x5f))}});
       },
       R"({"kind":"ready","target":{"vault":"{vault}","label":null,"created_ms":0,"bytes":0,"state":{"kind":"OnRelay"},"recover_refused":null}})",
       RejoinOutcome::Waiting},
      {"a retired root naming no successor", true,
       [](Replaced& r) {
         r.relay.update_rows("vaults", {{"vault", hex(r.old_vault)}}, {{"superseded_by", nullptr}});
         r.relay.update_rows("roots", {{"root", hex(r.root)}}, {{"retired", 1}});
       },
       R"({"kind":"waiting"})", RejoinOutcome::Waiting},
      {"no local root row", true,
       [](Replaced& r) {
         r.relay.update_rows("vaults", {{"vault", hex(r.old_vault)}}, {{"superseded_by", nullptr}});
         auto conn = r.store->lock();
         ASSERT_TRUE(conn);
         ASSERT_TRUE((*conn)->exec("DELETE FROM vault_roots"));
       },
       refused(no_rejoin_record_error()), RejoinOutcome::NeedsAction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replaced r;
    if (c.unlocked) r.unlock();
    c.arrange(r);
    ASSERT_TRUE(r.state.mark_vault(kLocal, RejoinOutcome::Waiting));
    const auto before = r.relay.log().size();
    const auto row_before = vault_root(*r.store, kLocal).value();
    auto out = r.target();
    ASSERT_TRUE(out) << out.error().message();
    std::string expected = c.json;
    for (std::size_t at; (at = expected.find("{vault}")) != std::string::npos;) expected.replace(at, 7, hex(r.new_vault));
    if (const auto at = expected.find("<ms>"); at != std::string::npos) {
      std::uint64_t created = 0;
      for (auto& row : r.relay.rows("vaults")) {
        if (row["vault"] == hex(r.new_vault)) created = row["created_at"].get<std::uint64_t>();
      }
      expected.replace(at, 4, std::to_string(created * 1000));
    }
    EXPECT_EQ(serialize_rejoin_target(*out).dump(), expected);
    EXPECT_EQ(r.outcome(), c.outcome);
    EXPECT_EQ(vault_root(*r.store, kLocal).value(), row_before);
    if (!c.reads_relay) {
      EXPECT_EQ(r.relay.log().size(), before);
    }
    if (!c.unlocked) {
      EXPECT_TRUE(r.transitions.labels_read.empty());
    }
  }
}

TEST(RemoteVault, JsonInEveryState) {
  RemoteVault v;
  v.vault = id_of(0xa0);
  v.created_ms = created_ms_of(std::numeric_limits<std::uint64_t>::max() / 10);
  EXPECT_EQ(v.created_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(created_ms_of(7), 7000u);
  v.bytes = 3;
  v.label = "Notes";
  v.state = RemoteClosedHere{"bbbbbbbbbbbbbbbb", id_of(0xb0), RemoteLastFolder{"/home/u/Notes", "~/Notes"}};
  v.recover_refused = AppError::vault_already_synced_here(err::VaultAlreadySyncedHere{true});
  const auto json = v.serialize();
  EXPECT_EQ(json.dump(),
            R"({"vault":")" + hex(id_of(0xa0)) + R"(","label":"Notes","created_ms":18446744073709551615,"bytes":3,)" +
                R"("state":{"kind":"ClosedHere","store_id":"bbbbbbbbbbbbbbbb","held_vault":")" + hex(id_of(0xb0)) +
                R"(","last_folder":{"path":"/home/u/Notes","display_path":"~/Notes"}},"recover_refused":)" +
                nlohmann::ordered_json(v.recover_refused->to_spec().serialize_value()).dump() + "}");
  v.state = RemoteClosedHere{"c", id_of(0xb0), std::nullopt};
  EXPECT_EQ(v.serialize()["state"]["last_folder"], nullptr);
}

}  // namespace
}  // namespace tovel::sync
