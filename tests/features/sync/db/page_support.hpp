#pragma once
// Fixtures of the page-level sync store tests: a device (its own data root, store and page state),
// a deterministic random source and a recording compaction adopter that stands in for the
// round's hook (frames are applied by the round's own applier).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/db/intake.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync_testing {

using sync::PageState;
using sync_protocol::Envelope;

// Distinct bytes on every draw; can be told to fail.
class StepRandom final : public sync_protocol::RandomBytes {
 public:
  std::expected<void, sync_protocol::RandomError> fill(std::span<std::uint8_t> out) override;
  std::uint64_t next = 1;
  bool failing = false;
};

sync_protocol::Key32 data_key(std::uint8_t fill = 7);
sync::VaultId sync_vault_id();

// Adopts nothing; records each call and answers the reference's cut and seal.
struct RecordingAdopter {
  std::vector<sync::CompactionRef> calls;
  sync::IntakeHooks hooks();
};

// One device of a vault: its data root, store, actor and the page's state.
class Device {
 public:
  Device(std::uint64_t actor, sync::PageId page);
  // Reopens the store through a fresh handle (a restart).
  void reopen();
  PageState& restore();
  void commit(std::string_view bytes);
  sync::SyncDb& db() { return *db_; }
  ExhaustionState& exhaustion() { return *exhaustion_; }
  std::filesystem::path note_path() const { return root_.path() / "notes" / "page.md"; }
  const std::filesystem::path& root() const { return root_.path(); }

  static constexpr std::string_view kVault = "vault-a";
  std::uint64_t actor;
  sync::PageId page;
  sync_protocol::Key32 key = data_key();
  StepRandom random;
  std::optional<PageState> state;

 private:
  testing::TempDir root_{"tovel-syncpage"};
  std::shared_ptr<ExhaustionState> exhaustion_ = std::make_shared<ExhaustionState>();
  std::unique_ptr<sync::SyncDb> db_;
};

// The visible text of every block of the engine, in tree order is not needed: a sorted list of
// the block texts is enough to compare two engines' content.
std::vector<std::string> block_texts(const sync_engine::Engine& engine);

// Stores a frame row directly (as a damaged or hand-made store would hold it).
void put_frame(sync::SyncDb& db, std::string_view vault, const sync::PageId& page, std::uint64_t actor,
               std::uint64_t seq, const sync::Bytes& frame);

}  // namespace tovel::sync_testing
