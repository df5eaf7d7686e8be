#pragma once
// Two devices of one account on one vault, each with its note files and every built leg in its
// round's table, and the relay's own state read back through its control API.

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "components/sync_protocol/seal.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/batch_round/drain/drain.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/run/legs_in/declined.hpp"
#include "features/sync/drive/run/legs_in/incoming.hpp"
#include "features/sync/drive/run/legs_out/placement.hpp"
#include "../batch_round/relay_device.hpp"
#include "ingest_rig.hpp"
#include "round_support.hpp"

namespace tovel::sync::two_devices {

// The page a path is registered as; throws when it is none.
inline PageId page_at(SyncDb& sync, std::string_view local, std::string_view path) {
  auto id = page_id_for_path(sync, local, path);
  if (!id || !*id) throw std::runtime_error("no page for " + std::string(path));
  return **id;
}
// The seqs of `actor`'s frames of `page` in the store, in order.
inline std::vector<std::uint64_t> own_stored_seqs(SyncDb& sync, std::string_view local, const PageId& page,
                                                  std::uint64_t actor) {
  auto frames = sync.page_frames(local, page);
  if (!frames) throw std::runtime_error(frames.error().message());
  std::vector<std::uint64_t> out;
  for (const auto& f : *frames)
    if (f.actor == actor) out.push_back(f.seq);
  return out;
}
// What the relay holds of the vault's pages, read through the control API.
inline json::Value relay_pages(test_relay::TestRelay& relay, const VaultId& vault) {
  return relay.control("GET", "/control/sync-pages?vault=" + sync_protocol::encode_hex16(vault));
}
// The seqs of `who` the relay holds for the page.
inline std::vector<std::uint64_t> relay_seqs(test_relay::TestRelay& relay, const VaultId& vault, const PageId& page,
                                             std::uint64_t who) {
  std::vector<std::uint64_t> out;
  const auto held = relay_pages(relay, vault);
  for (const auto& p : held["pages"]) {
    if (p["page"].get<std::string>() != sync_protocol::encode_hex16(page)) continue;
    for (const auto& f : p["frames"])
      if (f["actor"].get<std::uint64_t>() == who) out.push_back(f["seq"].get<std::uint64_t>());
  }
  return out;
}

// A second device's relay session on the first one's account, in a home of its own.
struct SecondSeat {
  testing::TempDir dir{"tovel-second-device"};
  std::filesystem::path data_root = dir.path() / "data";
  std::shared_ptr<AccountStore> store = AccountStore::open(data_root, std::make_shared<ExhaustionState>(), nullptr);
  SharedRelayClient shared;

  SecondSeat(test_relay::TestRelay& relay, std::int64_t account, const std::string& email)
      : shared(RelayClient(relay.url(), build_relay_agent(test::kClientVersion, Env::fixed({})))) {
    const auto session = relay.issue_session(account, *store->device_actor_id(), "second device");
    if (!install_session(*store, NewSession{email, *relay_origin(relay.url()), session.refresh_token, std::nullopt})) {
      throw std::runtime_error("the second device's session could not be installed");
    }
    auto client = shared.lock();
    (*client)->access_token = session.access_token;
    (*client)->access_expires_at = session.access_expires_at;
  }
};

// One device's vault with its note files and every built leg in its round's table.
struct PushDevice {
  test::VaultRound& r;
  test_relay::TestRelay& relay;
  std::int64_t account;
  std::uint64_t actor;
  ingest_test::NoteWriter notes;

  PushDevice(test::VaultRound& round, test_relay::TestRelay& on, std::int64_t account_id, AccountStore& store,
             const std::filesystem::path& home, const std::filesystem::path& data_root)
      : r(round),
        relay(on),
        account(account_id),
        actor(*store.device_actor_id()),
        notes(home, data_root, r.folder, r.exhaustion, r.clock) {
    r.in.history = notes.history.get();
    r.in.write_lock = &notes.write_lock;
    r.in.legs = round_legs();
  }

  void round() {
    auto entered = r.enter();
    if (!entered) throw std::runtime_error("round: " + entered.error().message());
    // The entry turns some failures into the vault's status and still succeeds: none is expected.
    const auto status = r.entry();
    if (status.last_error_message) throw std::runtime_error("round left an error: " + *status.last_error_message);
    auto failed = failed_pages(r.sync, test::kLocal);
    if (!failed || !failed->empty()) throw std::runtime_error("round left failed pages");
    r.clock.advance(std::chrono::seconds(5));
  }
  PageId page(std::string_view path) { return page_at(r.sync, test::kLocal, path); }
  std::vector<std::uint64_t> stored_seqs(const PageId& page) { return own_stored_seqs(r.sync, test::kLocal, page, actor); }
  json::Value relay_pages() { return two_devices::relay_pages(relay, r.vault); }
  std::vector<std::uint64_t> relay_seqs(const PageId& page, std::uint64_t who) {
    return two_devices::relay_seqs(relay, r.vault, page, who);
  }
  // The kind and seal of each blob the relay stores for the page, read through the control API.
  std::vector<std::pair<std::string, std::string>> relay_blobs(const PageId& page) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto held = relay.control("GET", "/control/blobs");
    for (const auto& blob : held["blobs"])
      if (blob["page"].get<std::string>() == sync_protocol::encode_hex16(page))
        out.emplace_back(blob["kind"].get<std::string>(), blob["seal"].get<std::string>());
    return out;
  }
  // The text of the snapshot the relay serves for the page, opened under the vault's key; none when
  // it serves none.
  std::optional<std::string> relay_snapshot_text(const PageId& page) {
    const auto key = test::key_of(7);
    const auto capability = sync_protocol::derive_write_capability(key.view());
    std::array<std::uint8_t, 32> write{};
    std::copy(capability.view().begin(), capability.view().end(), write.begin());
    sync_testing::RelayDevice reader(relay, account, actor, r.clock, write);
    auto lineage = fetch_relay_page_lineage(reader.context, r.vault, page, relay_page_blob_fetch());
    if (!lineage) throw std::runtime_error("lineage: " + lineage.error().message());
    if (!lineage->snapshot) return std::nullopt;
    auto opened = sync_protocol::open_frame_payload(key.view(), lineage->snapshot->nonce,
                                                    sync_protocol::FrameAadKind::Snapshot, r.vault, page,
                                                    kSnapshotSealActor, kSnapshotSealSeq, lineage->snapshot->bytes);
    if (!opened) throw std::runtime_error("the relay's snapshot does not open under the vault's key");
    return std::string(opened->begin(), opened->end());
  }
};

// Device B on A's account and vault: it holds the vault's identity and generation key, as attaching
// the vault leaves them, and nothing else.
struct SecondDevice {
  SecondSeat seat;
  test::VaultRound round;
  PushDevice device;

  explicit SecondDevice(test::RoundDevice& first)
      : seat(first.d.relay, first.d.account.id, first.d.email),
        round(seat.dir.path(), seat.data_root, seat.shared, *seat.store),
        device(round, first.d.relay, first.d.account.id, *seat.store, seat.dir.path(), seat.data_root) {}
};

// Device A, and B when a test joins it.
struct Devices {
  test::RoundDevice first;
  PushDevice a{first, first.d.relay, first.d.account.id, *first.d.store, first.d.dir.path(), first.d.data_root};
  std::unique_ptr<SecondDevice> second;

  PushDevice& join() {
    second = std::make_unique<SecondDevice>(first);
    return second->device;
  }
};

}  // namespace tovel::sync::two_devices
