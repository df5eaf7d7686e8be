#pragma once
// The lineage tests' device (vault synced as generation 0x30 of root 0x10) with the identity verbs'
// inputs, and what the tests set up on the relay as another device of the account would: a
// successor root with its certificate, a root record the relay lost.

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/identity/steps/verb.hpp"
#include "../transition/transition_support.hpp"

namespace tovel::sync::test {

struct IdentityDevice : LineageDevice {
  bool stop_staging = false;

  IdentityVerb verb(std::optional<std::string> label = "Notes") {
    held_context = std::make_unique<TransitionContext>(context());
    return IdentityVerb{*held_context, std::move(label), [this] { return stop_staging; }};
  }
  std::unique_ptr<TransitionContext> held_context;

  json::Value relay_row(std::string_view table, std::string_view key, std::span<const std::uint8_t> id) {
    for (auto& row : relay.rows(table)) {
      if (row[std::string(key)] == hex(id)) return row;
    }
    return nullptr;
  }
  json::Value relay_root(const RootId& id) { return relay_row("roots", "root", id); }
  json::Value relay_vault(const VaultId& id) { return relay_row("vaults", "vault", id); }
  // The relay no longer holds a record of this root.
  void relay_loses_root(const RootId& id) {
    relay.update_rows("roots", {{"root", hex(id)}}, {{"root", "lost-" + hex(id)}});
  }

  // A lineage marker for the held root's successor, sealed under that successor's lineage key.
  Bytes certificate(const Key32& successor_key, const RootId& head, std::vector<Id16> chain) {
    sync_protocol::Nonce nonce{};
    EXPECT_TRUE(random.fill(nonce));
    return sync_protocol::seal_lineage_marker(
        sync_protocol::derive_lineage_key(successor_key), nonce,
        sync_protocol::LineageMarker{{sync_protocol::LineageSubjectKind::Root, root}, head, std::move(chain)});
  }
  // Another device moved the held root on to `successor`, whose root key is sealed under
  // `successor_wrapping`.
  void retire_held_root_for(const RootId& successor, const Key32& successor_key, const Key32& successor_wrapping,
                            const Bytes& successor_certificate) {
    const Bytes wrapped = *rewrap_root(successor_wrapping, successor, successor_key, random);
    ASSERT_TRUE(put_root_without_predecessor(client(), successor, wrapped, {}, account_write, pacing));
    relay.update_rows("roots", {{"root", hex(root)}},
                      {{"retired", 1}, {"successor", hex(successor)}, {"successor_certificate", hex(successor_certificate)}});
  }
  // The vault holds no root anywhere: no account row and nothing cached beside its sync identity.
  // The held root's row wrapped under a key the password does not give.
  void wrap_root_under_other_key() {
    auto held = *row();
    held.wrapped_root = *rewrap_root(key_of(0x22), root, root_key, random);
    ASSERT_TRUE(set_vault_root(*store, held));
  }

  void forget_held_root() {
    {
      auto conn = sqlite::Connection::open(data_root / std::string(kAccountDbFile), sqlite::kOpenReadWrite);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->exec("DELETE FROM vault_roots"));
    }
    ASSERT_TRUE(sync.close_vault_connection(kLocal));
    auto conn = sqlite::Connection::open(*sync_db_path(data_root, kLocal), sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("UPDATE sync_identity SET root = NULL, wrapped_root = NULL"));
  }
  std::size_t staged_count() { return pending() ? 1 : 0; }
};

}  // namespace tovel::sync::test
