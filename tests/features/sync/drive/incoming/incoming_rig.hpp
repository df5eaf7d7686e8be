#pragma once
// Two devices of one vault against the loopback relay: device A writes (its own sync store, its
// page edits sealed into op frames, registry frames, uploads through POST /sync), device B runs a
// round whose legs are the registry restore and the incoming leg, with a last leg that keeps a
// copy of the round state for the test to read.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../run/round_support.hpp"
#include "components/sync_protocol/envelope.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/drive/run/legs_in/incoming.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::sync::test {

inline constexpr std::uint64_t kWriterActor = 77;

// Distinct bytes on every draw.
class CountingRandom final : public sync_protocol::RandomBytes {
 public:
  std::expected<void, sync_protocol::RandomError> fill(std::span<std::uint8_t> out) override;
  std::uint64_t next = 1;
  bool failing = false;
};

PageId page_id(std::uint8_t fill);

// Device A: writes to the vault B syncs, under the same generation key. Given B's actor it stands
// for B on another day: the frames it mints are B's own.
class Writer {
 public:
  Writer(test_relay::TestRelay& relay, std::int64_t account, const VaultId& vault, std::uint64_t actor = kWriterActor);
  // The op frames a commit of `text` to the page minted, not uploaded yet.
  std::vector<Envelope> edit(const PageId& page, std::string_view text);
  // Uploads the frames as one page leg of a targeted POST /sync.
  void upload(const PageId& page, std::vector<Envelope> frames);
  void write(const PageId& page, std::string_view text) { upload(page, edit(page, text)); }
  // Registry frame `seq` of this writer carrying a live register for the page at the path, sealed
  // under `key` (the vault's when none).
  Envelope register_frame(std::uint64_t seq, const PageId& page, std::string path,
                          const sync_protocol::Key32* key = nullptr);
  void upload_registry(std::vector<Envelope> frames) { upload(sync_protocol::kRegistryPageId, std::move(frames)); }
  // This device's relay context, for uploads beside the page frames (snapshots).
  RelayVaultContext& context() { return *context_; }

  // The text a page's first commit seeds it from, as on a device that found the note already
  // written; the empty note for a page not named.
  std::map<PageId, std::string> seeds;

  testing::TempDir dir{"tovel-incoming-writer"};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  SyncDb db{dir.path(), exhaustion, false};
  VaultId vault;
  std::uint64_t actor;
  sync_protocol::Key32 key = key_of(7);
  CountingRandom random;

 private:
  RelayClient client_;
  RoundClock round_;
  std::optional<RelayVaultContext> context_;
  std::map<PageId, PageState> pages_;
  std::map<PageId, std::uint64_t> uploaded_;
};

// Device B with its round.
struct Reader {
  RoundDevice r;
  FileWriteLock write_lock;
  IncomingHooks overrides;  // hooks that replace the round's own
  std::optional<RoundState> seen;  // the round state after the incoming leg
  CountingRandom random;

  Reader();
  // One round: registry restore, then the incoming leg; the result of the round's legs.
  Result<void> round(bool heartbeat_due = false);
  // A baseline for the page, as after it was first synced here (empty text).
  void map_page(const PageId& page);
  // The frames stored with their frontier, as after an earlier round took them.
  void hold_frames(const PageId& page, const std::vector<Envelope>& frames);
  void set_registry_cursor(std::uint64_t through);
  std::uint64_t registry_cursor();
  std::vector<StoredFrame> frames(const PageId& page);
  std::optional<VersionVector> frontier(const PageId& page);
  std::string scalar(std::string_view sql);
  // The POST /sync bodies the relay received since the last call, parsed.
  std::vector<json::Value> sync_requests();
  test_relay::TestRelay& relay() { return r.d.relay; }
  // The relay's change position of the vault, and a script of its page plane.
  std::uint64_t relay_through();
  void script_pages(const json::Value& body);
};

std::string hex(const PageId& page);
json::Value numbers(const Id16& id);

}  // namespace tovel::sync::test
