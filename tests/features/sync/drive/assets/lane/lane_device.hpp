#pragma once
// One device of the asset lane tests: its own data root (sync store, account store), vault folder
// and trash folder, its relay session over the loopback test relay, and the round's asset leg as
// the round plays it (poll the asset plane, take the page in, run the lane).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/assets/lane/lane.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/time/clock.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

// A step that must succeed, its error shown when it does not.
#define ASSERT_OK(expr)                                                      \
  do {                                                                       \
    auto ok_ = (expr);                                                       \
    ASSERT_TRUE(ok_.has_value()) << #expr << ": " << ok_.error().message();  \
  } while (0)

namespace tovel::sync_testing {

using Key = std::array<std::uint8_t, 32>;

// What both devices share: the relay's account, the vault's sync id, its asset key and write capability.
struct SharedVault {
  std::int64_t account = 0;
  sync_protocol::VaultId sync_id{};
  Key asset_key{};
  Key write{};
};

// Key bytes counting up from `first`.
Key counting(std::uint8_t first);

// A fake picture of `n` bytes whose content depends on `seed`.
std::string picture(std::size_t n, std::uint8_t seed);

struct LaneDevice {
  LaneDevice(test_relay::TestRelay& relay, const SharedVault& vault, sync::ActorId actor, std::uint64_t seed);

  std::filesystem::path abs(std::string_view rel) const { return vault_dir.path() / std::string(rel); }
  void put(std::string_view rel, std::string_view bytes);
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  std::vector<sync::AssetRow> rows();
  // The one row at the path (fails the test otherwise).
  sync::AssetRow row_at(std::string_view path);

  // Moves a file into this device's trash folder and notes its vault path.
  sync::TrashFile trash();
  // The lane alone, with a fresh round budget.
  Result<void> pass(bool withdrawal_allowed = true);
  // The round's asset leg: one poll of the asset plane from the stored cursor, the page taken in,
  // then the lane, with withdrawal allowed when the page was taken in and held fewer than 256
  // records.
  Result<void> leg();
  // The leg's first half: the poll and the page taken in; whether withdrawal is allowed after it.
  Result<bool> take_page();

  sync::ActorId actor;
  const SharedVault& shared;
  tovel::testing::TempDir data_dir{"tovel-lane-data"};
  tovel::testing::TempDir vault_dir{"tovel-lane-vault"};
  tovel::testing::TempDir trash_dir{"tovel-lane-trash"};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  sync::SyncDb db{data_dir.path(), exhaustion, false};
  std::shared_ptr<sync::AccountStore> account;
  FileWriteLock write_lock;
  FakeClock clock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 4}};
  SeededRandom random;
  sync_protocol::OsRandomBytes nonces;
  sync::SyncState state;
  sync::RelayClient client;
  sync::RoundClock round{clock};
  std::optional<sync::RelayVaultContext> context;
  std::string vault = "local-vault";
  std::vector<std::string> trashed;  // vault-relative paths sent to the trash, in order
  sync::AssetProgressCallback progress;
};

}  // namespace tovel::sync_testing
