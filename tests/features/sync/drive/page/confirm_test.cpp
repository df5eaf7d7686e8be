// Confirmation and reshipping of own frames on real stores: a device commits edits into its page
// state, the relay's vectors are handed in as a round would get them, and what the store then
// holds is read back through a restart.
#include "features/sync/drive/page/confirm.hpp"

#include <gtest/gtest.h>

#include "../../db/page_support.hpp"
#include "../../db/support.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/own_registry_frames.hpp"

namespace tovel::sync {
namespace {

// The error's own sentence, without the kind's prefix.
std::string text_of(const AppError& error) { return error.text() ? *error.text() : error.message(); }

using sync_testing::Device;
using sync_testing::exec_on;
using sync_testing::put_frame;
using sync_testing::vv;

constexpr std::uint64_t kActor = 5;

// Order is kept, so comparing the result with a range checks the order of the queue as well as its
// content.
std::vector<std::uint64_t> seqs(const std::vector<Envelope>& frames) {
  std::vector<std::uint64_t> out;
  for (const Envelope& f : frames) out.push_back(f.seq);
  return out;
}

// Both ends are included: range(3, 5) is 3, 4, 5, and a first above last gives an empty list.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = first; s <= last; ++s) out.push_back(s);
  return out;
}

struct ConfirmFixture : ::testing::Test {
  Device d{kActor, sync_testing::page_id(3)};
  std::uint64_t last = 0;  // the last own seq

  void SetUp() override {
    d.restore();
    for (const char* text : {"one\n", "one\ntwo\n", "one\ntwo\nthree\n", "one\nthree\n"}) d.commit(text);
    // One commit may seal several frames, so the last own seq is read from the state rather than
    // assumed. The tests below cut at 2 and 3, hence the floor of 3.
    last = d.state->next_seq - 1;
    ASSERT_GE(last, 3u);
    // Every own frame starts out queued, numbered from 1 without a gap. The tests rely on this
    // when they describe the outbox as a range.
    ASSERT_EQ(seqs(d.state->outbox), range(1, last));
  }
  Result<void> confirm(const VersionVector& v) { return confirm_pushed_frames(*d.state, d.db(), Device::kVault, v); }
  Result<void> reship(const VersionVector& v) {
    return queue_own_frames_for_reship(*d.state, d.db(), Device::kVault, v);
  }
  // Reads the store, not the page state. A page without a row counts as 0, so 0 means that no
  // confirmation was ever written.
  std::uint64_t stored_through() {
    auto rows = confirmed_for_actor(d.db(), Device::kVault, kActor);
    EXPECT_TRUE(rows);
    auto it = rows->find(d.page);
    return it == rows->end() ? 0 : it->second;
  }
  // The reship mark as a restart reads it back.
  std::optional<std::uint64_t> stored_reship() {
    // Builds a second state from the stored rows and leaves d.state alone, so only a mark that
    // reached the store can show up here.
    auto restored = restore_page_state(d.db(), Device::kVault, d.state->vault, d.page, kActor, d.key);
    EXPECT_TRUE(restored);
    return restored->reship_from;
  }
};

TEST_F(ConfirmFixture, AVectorClaimingMoreThanExistsConfirmsUpToTheLastOwnFrame) {
  // Only the entry for kActor matters. Its claim of last + 40 is cut down to last, and the entry
  // for actor 9 confirms nothing.
  ASSERT_TRUE(confirm(vv({{kActor, last + 40}, {9, 3}})));
  EXPECT_EQ(d.state->through, last);
  EXPECT_TRUE(d.state->outbox.empty());
  EXPECT_FALSE(d.state->confirmation_pending);
  EXPECT_EQ(stored_through(), last);
}

TEST_F(ConfirmFixture, APartialVectorReleasesTheCoveredFramesAndNeverLowersTheMark) {
  ASSERT_TRUE(confirm(vv({{kActor, 2}})));
  EXPECT_EQ(seqs(d.state->outbox), range(3, last));
  EXPECT_EQ(stored_through(), 2u);

  // Three vectors without news: one naming only another actor, an empty one, and one claiming 1
  // when 2 is already confirmed. None may move the mark back or put a released frame in the outbox
  // again.
  for (const VersionVector& v : {vv({{9, 50}}), vv({}), vv({{kActor, 1}})}) {
    ASSERT_TRUE(confirm(v));
    EXPECT_EQ(d.state->through, 2u);
    EXPECT_EQ(seqs(d.state->outbox), range(3, last));
    EXPECT_EQ(stored_through(), 2u);
  }
}

TEST_F(ConfirmFixture, AFailedConfirmationWriteStaysPendingAndTheNextConfirmationStoresIt) {
  // The trigger makes each insert into sync_confirmed fail while reads still work, so the stored
  // mark can be read back in the meantime.
  exec_on(d.db(), Device::kVault,
          "CREATE TRIGGER refuse_confirmed BEFORE INSERT ON sync_confirmed BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(confirm(vv({{kActor, 2}})));
  EXPECT_TRUE(d.state->confirmation_pending);
  // The state runs ahead of the store here: 2 in memory, 0 on disk. The pending flag is what
  // remembers the difference for the next confirmation.
  EXPECT_EQ(d.state->through, 2u);
  EXPECT_EQ(stored_through(), 0u);

  exec_on(d.db(), Device::kVault, "DROP TRIGGER refuse_confirmed");
  ASSERT_TRUE(confirm(vv({})));  // no news from the relay, yet the earlier change is written
  EXPECT_FALSE(d.state->confirmation_pending);
  EXPECT_EQ(stored_through(), 2u);
}

TEST_F(ConfirmFixture, AReshipKeepsTheEarliestMarkAndQueuesNoFrameTwice) {
  // With the outbox emptied first, whatever a reship queues must have come from the stored frames.
  ASSERT_TRUE(confirm(vv({{kActor, last}})));
  ASSERT_TRUE(d.state->outbox.empty());

  // The mark is the relay's own seq, here 1, and the queue starts one above it.
  ASSERT_TRUE(reship(vv({{kActor, 1}, {9, 7}})));
  EXPECT_EQ(d.state->reship_from, 1u);
  EXPECT_EQ(seqs(d.state->outbox), range(2, last));

  // A later vector with a higher seq doesn't raise the mark: of 1 and 3 the lower stays. Frames
  // above 3 are queued already and must not appear a second time.
  ASSERT_TRUE(reship(vv({{kActor, 3}})));
  EXPECT_EQ(d.state->reship_from, 1u);
  EXPECT_EQ(seqs(d.state->outbox), range(2, last));
  EXPECT_EQ(stored_reship(), 1u);

  // The queued frames are the stored ones, byte for byte.
  auto stored = d.db().frames_after(Device::kVault, d.page, kActor, 1, -1);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), d.state->outbox.size());
  for (std::size_t i = 0; i < stored->size(); ++i) EXPECT_EQ((*stored)[i], d.state->outbox[i].encode());
}

TEST_F(ConfirmFixture, AReshipFromEmptyVectorStartsAtTheFirstFrameAndFullConfirmationClearsTheMark) {
  ASSERT_TRUE(confirm(vv({{kActor, 2}})));
  // An empty vector counts as own seq 0. The mark then holds the value 0, which is different from
  // having no mark.
  ASSERT_TRUE(reship(vv({})));
  EXPECT_EQ(d.state->reship_from, 0u);
  EXPECT_EQ(seqs(d.state->outbox), range(1, last));  // 1 and 2 are queued again, in order

  // One frame short of the last, the mark must survive in memory and in the store, so that a
  // restart in between still knows of the reship.
  ASSERT_TRUE(confirm(vv({{kActor, last - 1}})));
  EXPECT_EQ(d.state->reship_from, 0u);
  EXPECT_EQ(stored_reship(), 0u);

  ASSERT_TRUE(confirm(vv({{kActor, last}})));
  // Tests that the optional is empty. A mark of 0 would still count as set and fail here.
  EXPECT_FALSE(d.state->reship_from);
  EXPECT_FALSE(stored_reship());
  EXPECT_TRUE(d.state->outbox.empty());
}

TEST(Confirm, APageWithoutOwnFramesClearsItsReshipMarkOnTheFirstConfirmation) {
  Device fresh{kActor, sync_testing::page_id(4)};
  PageState& state = fresh.restore();
  // The lowest possible value: a last own seq computed as next_seq - 1 would underflow. Confirming
  // must leave `through` at 0 although the relay claims 9.
  state.next_seq = 0;
  ASSERT_TRUE(queue_own_frames_for_reship(state, fresh.db(), Device::kVault, vv({{kActor, 4}})));
  EXPECT_EQ(state.reship_from, 4u);
  ASSERT_TRUE(confirm_pushed_frames(state, fresh.db(), Device::kVault, vv({{kActor, 9}})));
  EXPECT_EQ(state.through, 0u);
  EXPECT_FALSE(state.reship_from);
  auto restored = restore_page_state(fresh.db(), Device::kVault, state.vault, state.page, kActor, fresh.key);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->reship_from);
}

TEST_F(ConfirmFixture, AnUndecodableStoredFrameStopsTheReship) {
  // Stored just above the seq the relay is said to have, so the reship has to read it. At or below
  // that seq it would not be among the frames to queue.
  put_frame(d.db(), Device::kVault, d.page, kActor, last + 1, Bytes{1, 2, 3});
  auto queued = reship(vv({{kActor, last}}));
  ASSERT_FALSE(queued);
  EXPECT_TRUE(text_of(queued.error()).starts_with("corrupt stored frame: ")) << text_of(queued.error());
}

// ---- Registry frames --------------------------------------------------------------------------

Envelope registry_frame(std::uint64_t actor, std::uint64_t seq) {
  Envelope e;
  e.vault = sync_testing::sync_vault_id();
  e.actor = actor;
  e.seq = seq;
  e.kind = sync_protocol::FrameKind::Register;
  // The nonce and ciphertext are fillers derived from the seq, so frames differ and can be
  // compared whole: seq 3 gives nonce bytes of 3 and forty bytes of 9. Nothing is sealed, so such
  // a frame can be decoded but not opened.
  e.nonce.fill(static_cast<std::uint8_t>(seq));
  e.ciphertext = Bytes(40, static_cast<std::uint8_t>(seq * 3));
  return e;
}

struct RegistryFixture : sync_testing::SyncDbTest {
  std::vector<std::vector<std::uint64_t>> pushed;  // seqs of each batch
  std::vector<std::uint64_t> armed;

  // Stands in for the network push. The lambda writes into this fixture, so it must not outlive
  // it. Answering registry_at + 1 lets a test see whether each push starts from the value the
  // previous one returned.
  PushRegistryBatch recorder() {
    return [this](const std::vector<PageLeg>& batch, std::uint64_t registry_at) -> Result<AcceptedPush> {
      EXPECT_EQ(batch.size(), 1u);
      EXPECT_EQ(batch.front().page, sync_protocol::kRegistryPageId);
      pushed.push_back(seqs(batch.front().upload));
      armed.push_back(registry_at);
      return AcceptedPush{batch::BatchResponse{}, registry_at + 1};
    };
  }
  void store(std::uint64_t actor, std::uint64_t first, std::uint64_t last) {
    auto stored = db_.write(vault_, [&](sqlite::Connection& conn) -> Result<void> {
      for (std::uint64_t s = first; s <= last; ++s) {
        auto r = insert_frame(conn, sync_protocol::kRegistryPageId, actor, s, registry_frame(actor, s).encode());
        if (!r) return r;
      }
      return {};
    });
    // A failed assertion only leaves this helper; the test that called it goes on.
    ASSERT_TRUE(stored);
  }
};

TEST_F(RegistryFixture, OwnFramesAboveTheRelaysSeqAreReadInSeqOrderUpToTheLimit) {
  store(kActor, 1, 6);
  store(9, 1, 4);  // another device's
  // After seq 2 with a limit of 3: frames 3, 4 and 5 are read, 6 falls to the limit, and the other
  // actor's 3 and 4 are left out.
  auto read = read_own_registry_frames_after(db_, vault_, kActor, 2, 3);
  ASSERT_TRUE(read);
  EXPECT_EQ(seqs(*read), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(read->front(), registry_frame(kActor, 3));
}

TEST_F(RegistryFixture, FramesAboveTheRelaysSeqAreReshippedInChunksOf2048) {
  // 2056 frames with the relay at 7 leave 2049 to ship, one more than a chunk holds, which forces
  // a second read.
  store(kActor, 1, 2049 + 7);
  auto reshipped = reship_registry_frames(recorder(), db_, vault_, kActor, vv({{kActor, 7}, {9, 2000}}), 30);
  ASSERT_TRUE(reshipped);
  std::vector<std::uint64_t> all;
  for (const auto& b : pushed) all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(all, range(8, 2049 + 7));
  // The second read holds only the last frame, and each push is armed where the last one ended.
  EXPECT_EQ(pushed.back(), std::vector<std::uint64_t>{2049 + 7});
  for (std::size_t i = 0; i < armed.size(); ++i) EXPECT_EQ(armed[i], 30 + i);
  // The result is what the last push answered: two pushes from 30 would be armed at 30 and 31 and
  // return 32.
  EXPECT_EQ(*reshipped, 30 + armed.size());
  for (const auto& b : pushed) EXPECT_LE(b.size(), 2048u);
}

TEST_F(RegistryFixture, NothingAboveTheRelaysSeqPushesNothing) {
  store(kActor, 1, 3);
  // The relay's seq equals the last stored one, so no push happens and the registry value passed
  // in, 12, comes back unchanged.
  auto reshipped = reship_registry_frames(recorder(), db_, vault_, kActor, vv({{kActor, 3}}), 12);
  ASSERT_TRUE(reshipped);
  EXPECT_EQ(*reshipped, 12u);
  EXPECT_TRUE(pushed.empty());
}

TEST_F(RegistryFixture, AnUndecodableOwnRegistryFrameStopsTheReshipWithNothingPushed) {
  store(kActor, 1, 2);
  put_frame(db_, vault_, sync_protocol::kRegistryPageId, kActor, 3, Bytes{9, 9});
  auto reshipped = reship_registry_frames(recorder(), db_, vault_, kActor, vv({}), 0);
  ASSERT_FALSE(reshipped);
  EXPECT_TRUE(text_of(reshipped.error()).starts_with("corrupt stored registry frame: ")) << text_of(reshipped.error());
  // Frames 1 and 2 are readable, yet they aren't pushed either: the bad third frame is found
  // before the first push.
  EXPECT_TRUE(pushed.empty());
}

}  // namespace
}  // namespace tovel::sync
