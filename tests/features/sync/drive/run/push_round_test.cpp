// A note's way from one device to the relay through whole rounds: every leg of the round placed as
// the round loop places them, device A writing its note through the note-file operations, and the
// relay's own state read back through its control API.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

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

namespace tovel::sync {
namespace {

constexpr std::string_view kNote = "notes/plan.md";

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
    place_inbound_legs(r.in.legs, relay_page_blob_fetch());
    place_incoming_legs(r.in.legs);
    place_drain_and_push_leg(r.in.legs);
    place_outbound_legs(r.in.legs);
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
  PageId page(std::string_view path) {
    auto id = page_id_for_path(r.sync, test::kLocal, path);
    if (!id || !*id) throw std::runtime_error("no page for " + std::string(path));
    return **id;
  }
  std::vector<std::uint64_t> stored_seqs(const PageId& page) {
    auto frames = r.sync.page_frames(test::kLocal, page);
    if (!frames) throw std::runtime_error(frames.error().message());
    std::vector<std::uint64_t> out;
    for (const auto& f : *frames)
      if (f.actor == actor) out.push_back(f.seq);
    return out;
  }
  // What the relay holds of the vault's pages, read through the control API.
  json::Value relay_pages() {
    return relay.control("GET", "/control/sync-pages?vault=" + sync_protocol::encode_hex16(r.vault));
  }
  // The seqs of `who` the relay holds for the page.
  std::vector<std::uint64_t> relay_seqs(const PageId& page, std::uint64_t who) {
    std::vector<std::uint64_t> out;
    const auto held = relay_pages();
    for (const auto& p : held["pages"]) {
      if (p["page"].get<std::string>() != sync_protocol::encode_hex16(page)) continue;
      for (const auto& f : p["frames"])
        if (f["actor"].get<std::uint64_t>() == who) out.push_back(f["seq"].get<std::uint64_t>());
    }
    return out;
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

struct PushRound : ::testing::Test, Devices {};

TEST_F(PushRound, ANewNoteAndItsEditReachTheRelayThroughRounds) {
  a.notes.create(kNote, "# Plan\n\n- milk\n");
  a.round();

  const PageId page = a.page(kNote);
  EXPECT_FALSE(a.relay_seqs(sync_protocol::kRegistryPageId, a.actor).empty()) << "the note's register is on the relay";
  EXPECT_EQ(a.relay_snapshot_text(page), std::optional<std::string>(a.notes.read(kNote)));
  const auto blobs = a.relay_blobs(page);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].first, "snapshot");

  a.notes.save(kNote, "# Plan\n\n- milk\n- bread\n");
  a.round();

  const auto stored = a.stored_seqs(page);
  ASSERT_FALSE(stored.empty()) << "the edit became this device's frames";
  EXPECT_EQ(a.relay_seqs(page, a.actor), stored);
  auto confirmed = confirmed_for_actor(a.r.sync, test::kLocal, a.actor);
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_EQ(confirmed->at(page), stored.back());
  EXPECT_EQ(a.relay_blobs(page), blobs) << "the snapshot this process uploaded is not uploaded again";
  EXPECT_EQ(a.notes.read(kNote), "# Plan\n\n- milk\n- bread\n");

  // A round with nothing new leaves the relay as it was and the note as the user wrote it.
  const auto held = a.relay_pages();
  a.round();
  EXPECT_EQ(a.relay_pages(), held);
  EXPECT_EQ(a.stored_seqs(page), stored);
  EXPECT_EQ(a.notes.read(kNote), "# Plan\n\n- milk\n- bread\n");
}

TEST(PushRoundTwoDevices, ASecondDeviceAttachedToTheVaultWritesTheNoteAsTheFirstLeftIt) {
  struct Case {
    const char* name;
    bool round_between;  // whether A runs a round between creating the note and editing it
  };
  for (const Case& c : {Case{"edited after the note's first round", true},
                        Case{"edited before the note's first round", false}}) {
    SCOPED_TRACE(c.name);
    Devices two;
    PushDevice& a = two.a;
    const std::string text = "# Plan\n\n- milk\n- bread\n";
    a.notes.create(kNote, "# Plan\n");
    if (c.round_between) a.round();
    a.notes.save(kNote, text);
    a.round();
    const PageId page = a.page(kNote);
    ASSERT_FALSE(a.stored_seqs(page).empty());
    EXPECT_EQ(a.relay_seqs(page, a.actor), a.stored_seqs(page));

    PushDevice& b = two.join();
    ASSERT_NE(b.actor, a.actor);
    b.round();

    EXPECT_EQ(b.page(kNote), page);
    EXPECT_EQ(b.notes.read(kNote), text);
    EXPECT_EQ(a.notes.read(kNote), text);
  }
}

TEST_F(PushRound, AnEditOnTheSecondDeviceComesBackToTheFirst) {
  a.notes.create(kNote, "# Plan\n\n- milk\n");
  a.round();
  PushDevice& b = join();
  b.round();
  ASSERT_EQ(b.notes.read(kNote), "# Plan\n\n- milk\n");

  const std::string text = "# Plan\n\n- milk\n- eggs\n";
  b.notes.save(kNote, text);
  b.round();
  const PageId page = b.page(kNote);
  ASSERT_FALSE(b.stored_seqs(page).empty()) << "the edit became the second device's frames";
  EXPECT_EQ(a.relay_seqs(page, b.actor), b.stored_seqs(page));
  a.round();
  EXPECT_EQ(a.notes.read(kNote), text);
}

}  // namespace
}  // namespace tovel::sync

