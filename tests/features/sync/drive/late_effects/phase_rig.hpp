#pragma once
// One device's side of the late-effects phases: its store and vault folder (the registry rig), the
// process-wide write lock, the program's own desktop trash, a relay session on the loopback relay,
// and the pass's working state; `fresh()` starts every case of a table on a new store and folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/late_effects/pass.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"
#include "../batch_round/relay_device.hpp"
#include "../registry/registry_rig.hpp"
#include "trash_reads.hpp"

namespace tovel::sync::late_testing {

using sync_testing::kVault;
using sync_testing::page_of;
using sync_testing::reg_of;

inline constexpr std::uint64_t kOwn = sync_testing::kOwnActor;
inline constexpr std::uint64_t kPeer = sync_testing::kPeer;
inline const RegisterClock kEarly{50, 0}, kMid{100, 0}, kLate{200, 0};

inline std::vector<std::uint8_t> sha_of(std::string_view text) {
  const auto digest = sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return {digest.begin(), digest.end()};
}

class PhaseRig : public ::testing::Test {
 public:
  PhaseRig() : account(relay.create_account("a@example.com").id), device(relay, account, kOwn, relay_clock) {}

  void SetUp() override { fresh(); }

  // A new store and vault folder with nothing in them, and a pass that has done nothing yet.
  void fresh() {
    a = std::make_unique<sync_testing::Rig>();
    files = std::make_unique<LateEffectFiles>(LateEffectFiles{a->vault.path(), lock, nullptr, nullptr});
    restore();
    shared = std::make_unique<SyncState>();
    pages.clear();
    page_map.clear();
    failures.clear();
    accumulator = {};
    journaled.clear();
    device.round.follow_up = false;
    empty_trash();
  }
  // The registry state read again after the test wrote registers behind its back.
  void restore() { state = std::make_unique<RegistryState>(a->restore()); }

  LateEffectsScope scope() {
    LateEffectsScope s{a->db,  *shared,   std::string(kVault), a->vault_id, kOwn,  a->key(), *state,
                       pages,  page_map,  failures,            device.context, round, a->random};
    s.files = files.get();
    return s;
  }
  Result<void> run(const std::vector<Displacement>& displacements = {}) {
    LateEffectsScope s = scope();
    return apply_late_effects(s, displacements, 0, journaled, accumulator);
  }

  void sql(std::string_view statement, std::initializer_list<detail::Value> values) {
    auto done = a->db.write(kVault, [&](sqlite::Connection& conn) { return detail::execute(conn, statement, values); });
    ASSERT_TRUE(done) << done.error().message();
  }
  void owe_move(std::uint8_t page, std::string_view from, std::optional<std::string_view> marked) {
    const PageId id = page_of(page);
    if (marked) {
      const auto mark = sha_of(*marked);
      sql("INSERT INTO sync_pending_moves (page, from_path, mark) VALUES (?1, ?2, ?3)",
          {detail::blob(id), from, detail::blob(mark)});
    } else {
      sql("INSERT INTO sync_pending_moves (page, from_path, mark) VALUES (?1, ?2, NULL)", {detail::blob(id), from});
    }
  }
  void ask_identity(std::string_view path, std::uint8_t page) {
    sql("INSERT INTO sync_pending_identity (path, page, ruled) VALUES (?1, ?2, NULL)",
        {path, detail::blob(page_of(page))});
  }
  std::size_t owed_moves() { return std::stoul(a->scalar("SELECT count(*) FROM sync_pending_moves")); }
  std::vector<PageFailure> failures_for(std::string_view path) const {
    std::vector<PageFailure> out;
    for (const auto& f : failures)
      if (f.path == path) out.push_back(f);
    return out;
  }

  testing::TempDir dir;
  test_relay::TestRelay relay{dir.path() / "relay.db"};
  std::int64_t account;
  FakeClock relay_clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  sync_testing::RelayDevice device;
  FakeClock pass_clock;
  RoundClock round{pass_clock};
  FileWriteLock lock;
  std::unique_ptr<sync_testing::Rig> a;
  std::unique_ptr<LateEffectFiles> files;
  std::unique_ptr<RegistryState> state;
  std::unique_ptr<SyncState> shared;
  ResidentPages pages;
  PageMap page_map;
  std::vector<PageFailure> failures;
  LateEffects accumulator;
  std::vector<std::uint64_t> journaled;
};

}  // namespace tovel::sync::late_testing
