#pragma once
// One device's side of a synced vault for the registry tests: a store in a temporary data root, a
// vault folder, a clock that stands still, reproducible random bytes, and peers' registry streams
// sealed under the same vault key.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/sync_protocol/envelope.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/registry/late_effects.hpp"
#include "kernel/time/clock.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync_testing {

using sync::PageId;
using sync::PageRegister;
using sync::RegisterClock;
using sync_protocol::Envelope;

inline constexpr std::string_view kVault = "vault-r";
inline constexpr std::uint64_t kOwnActor = 10;
inline constexpr std::uint64_t kPeer = 20;

using sync::LateEffects;
using sync::RegistryState;
using Moves = std::vector<std::pair<std::string, std::string>>;

// Bytes 1, 2, 3, ... across every fill.
class CountingBytes final : public sync_protocol::RandomBytes {
 public:
  std::expected<void, sync_protocol::RandomError> fill(std::span<std::uint8_t> out) override;

 private:
  std::uint8_t next_ = 0;
};

PageId page_of(std::uint8_t fill);
sync::VaultId vault_of(std::uint8_t fill);
PageRegister reg_of(std::string path, std::uint8_t page, RegisterClock clock, std::uint64_t actor,
                    bool deleted = false);

class Rig {
 public:
  Rig();

  sync::KeyView key() const { return sync::KeyView(key_); }
  // A restore of the store as it stands.
  sync::RegistryState restore();
  // Frame `seq` of `actor`'s registry stream carrying `reg`, sealed under the vault key (or the
  // given vault id).
  Envelope frame(std::uint64_t actor, std::uint64_t seq, const PageRegister& reg);
  Envelope frame_for(const sync::VaultId& vault, std::uint64_t actor, std::uint64_t seq, const PageRegister& reg);
  // The register and registry rows of a register this device already holds.
  void put_local(const PageRegister& reg);
  // A page mapping whose text is `text`, as after a first sync of that page.
  void put_mapping(std::uint8_t page, std::string_view text);
  // A stored op frame of the page, as after it exchanged content with the relay.
  void put_page_frame(std::uint8_t page, std::uint64_t seq);
  void write_note(std::string_view path, std::string_view text);
  std::optional<std::string> read_note(std::string_view path);

  std::optional<PageRegister> register_at(std::string_view path);
  std::optional<std::string> path_of(std::uint8_t page);
  std::string scalar(std::string_view sql);
  std::int64_t frame_rows();

  testing::TempDir data{"tovel-registry-data"};
  testing::TempDir vault{"tovel-registry-vault"};
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'000'000))};
  sync::SyncDb db;
  sync::VaultId vault_id = vault_of(0x5a);
  CountingBytes random;

 private:
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace tovel::sync_testing
