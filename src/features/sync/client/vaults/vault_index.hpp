#pragma once
// The account's synced vault copies as the relay lists them, with the storage allowance, and each
// copy's label, sealed under that copy's generation key so that only the account's devices read it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "components/sync_protocol/key_source.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

struct VaultIndexEntry {
  RootId vault{};
  std::uint64_t created_at = 0;
  std::uint64_t bytes = 0;
  std::optional<RootId> root;
  std::optional<KeySource> key_source;
  std::optional<RootId> superseded_by;
  std::optional<std::vector<std::uint8_t>> superseded_by_certificate;
};
struct VaultsResponse {
  std::vector<VaultIndexEntry> vaults;
  std::uint64_t allowance_bytes = 0;
};
std::expected<VaultsResponse, AppError> read_vaults_response(std::string_view body);

// On a client the caller holds.
Result<VaultsResponse> list_relay_vaults(RelayClient& client, const RelayPacing& pacing = {});
// Under the session retry; takes the client lock per send.
Result<VaultsResponse> list_relay_vaults_with_session(SharedRelayClient& shared, AccountStore& store,
                                                      const Clock& clock = system_clock(),
                                                      const RelayPacing& pacing = {});
// A copy of the index entry of `vault`, for recovering it; an error when the relay no longer has it.
Result<VaultIndexEntry> vault_entry_for_recovery(const VaultsResponse& index, const RootId& vault);

// The sealed label as the relay holds it (an empty body is an empty label), none when it holds none.
Result<std::optional<std::vector<std::uint8_t>>> get_vault_meta(RelayClient& client, const RootId& vault,
                                                                const std::optional<RootId>& root,
                                                                const RelayPacing& pacing = {});
// Seals the label once under the vault's generation key (a locked vault sends nothing) and stores it.
Result<void> put_vault_meta(RelayClient& client, UnlockedKeys& keys, const RootId& vault,
                            const std::optional<RootId>& root, std::string_view label,
                            sync_protocol::RandomBytes& random, const RelayPacing& pacing = {});

}  // namespace tovel::sync
