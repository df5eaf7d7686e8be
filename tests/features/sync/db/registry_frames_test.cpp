/*
 * Ships this device's registry frames to a recording pusher and checks what is sent, stored and
 * remembered. A pass first takes the journaled seqs from the frame log, then fills the room left
 * with new frames for stored registers that the in-memory state doesn't reflect, the backstop. A
 * new frame is stored before it is pushed, and its seq joins the journal, so a refused push can be
 * repeated from the log without minting again. The tests seed the log, the register table and the
 * state, call `ship`, and compare batches, journal, `next_seq` and rows. Journal and state carry
 * over between calls and must be passed on together.
 */
#include "features/sync/db/registry_frames.hpp"

#include <gtest/gtest.h>

#include "components/sync_protocol/envelope.hpp"
#include "fault_vfs.hpp"
#include "features/sync/db/frames.hpp"
#include "registry_support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync_testing {
namespace {

using sync::RegistryBatchFrame;
using sync::RegistryFrameRow;
// A clock part of this size already counts as out of range, whether it is the physical or the
// logical one.
constexpr std::uint64_t kBound = std::uint64_t{1} << 61;
// Must match the logged text, since the journal test finds the warning by it.
constexpr std::string_view kMissing = "the durable log is missing journaled registry frames; shipping what it holds";
constexpr std::string_view kRefused =
    "relay refused this device's registry frames (quota); the register push did not land and is re-shipped by the "
    "registry lane's backstop";

// Keeps every batch it is given; refuses them all while `refuse` is set, and the next `failures`.
class RecordingPusher final : public sync::RegistryPusher {
 public:
  // A refused batch is not recorded, so `batches` holds only what got through. The frames are
  // copied because the span only borrows the caller's memory for the length of the call.
  Result<void> push(std::span<const RegistryBatchFrame> batch) override {
    if (refuse || failures > 0) {
      if (failures > 0) --failures;
      return std::unexpected(AppError::sync(std::string(kRefused)));
    }
    batches.emplace_back(batch.begin(), batch.end());
    return {};
  }
  // Gives the seqs in the order they were sent. Asking for a batch that was never pushed throws
  // rather than reading past the end.
  std::vector<std::uint64_t> seqs(std::size_t batch) const {
    std::vector<std::uint64_t> out;
    for (const auto& f : batches.at(batch)) out.push_back(f.envelope.seq);
    return out;
  }
  std::vector<std::vector<RegistryBatchFrame>> batches;
  bool refuse = false;
  int failures = 0;
};

// A well-formed envelope whose ciphertext is filler, not a sealed register: journaled frames are
// shipped as stored, without being opened. The fill byte is the low byte of the seq, so seqs 1 and
// 257 share a payload and differ only in the seq field.
Bytes plain_frame(std::uint64_t seq) {
  sync_protocol::Envelope env;
  env.vault = page_id(0xAA);
  env.actor = kActor;
  env.seq = seq;
  env.kind = sync_protocol::FrameKind::Register;
  env.ciphertext = Bytes(17, static_cast<std::uint8_t>(seq));
  return env.encode();
}

class RegistryFramesTest : public RegistryTest {
 protected:
  // Own frames 1..count in the log, and a state whose forest and next seq follow them.
  void journal_frames(std::uint64_t count, sync::RegistryState& state) {
    // All rows go in as one transaction, and the state follows only once that has succeeded, the
    // same order the shipping code has to keep.
    auto r = db_.write(vault_, [&](sqlite::Connection& conn) -> Result<void> {
      for (std::uint64_t seq = 1; seq <= count; ++seq) {
        if (auto w = sync::insert_frame_row(conn, RegistryFrameRow{kActor, seq, plain_frame(seq)}); !w) return w;
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
    for (std::uint64_t seq = 1; seq <= count; ++seq) state.forest.append(kActor, seq, plain_frame(seq));
    // The next seq must lie past the last logged one: with 3 frames it becomes 4. Left at 1, the
    // first backstop frame would collide with a logged seq.
    state.next_seq = count + 1;
  }
  // Stores a register without logging a frame for it, which is the very situation the backstop
  // exists to find.
  void store_register(const PageRegister& reg) {
    const Bytes bytes = sync_protocol::encode_page_register(reg);
    auto r = db_.write(vault_, [&](sqlite::Connection& conn) { return sync::upsert_register_row(conn, reg.path, bytes); });
    ASSERT_TRUE(r) << r.error().message();
  }
  // Journal and state are passed by reference, so a second call goes on from what the first one
  // left behind.
  Result<void> ship(std::deque<std::uint64_t>& journal, sync::RegistryState& state) {
    return sync::journaled_registry_frames(pusher_, db_, vault_, kActor, kKey, journal, state, random_);
  }
  RecordingPusher pusher_;
};

TEST_F(RegistryFramesTest, StoringAFrameRaisesTheVaultClockOnlyToAGreaterInRangeClock) {
  struct Case {
    RegisterClock reg;
    RegisterClock want;
  };
  // Starting from {5, 2}: {5, 0} is older and {5, 2} equal, so neither moves the clock, while {6,
  // 0} is newer and does. The last two are greater as well, but one part is out of range; taking
  // them up would push every later stamp of this device out of range too.
  const Case cases[] = {
      {{5, 0}, {5, 2}}, {{5, 2}, {5, 2}}, {{6, 0}, {6, 0}}, {{kBound, 0}, {5, 2}}, {{5, kBound}, {5, 2}},
  };
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    // The clock is put back for each case, but the frames pile up, which is why the log size is
    // compared with `seq`.
    set_vault_clock({5, 2});
    ++seq;
    auto stored = sync::store_registry_frames(db_, vault_, kActor, seq, bytes_of("f" + std::to_string(seq)),
                                              make_register("a.md", 1, c.reg));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(vault_clock(), c.want) << c.reg.physical << "," << c.reg.logical;
    auto frames = db_.page_frames(vault_, sync_protocol::kRegistryPageId);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), seq);
    // The frame is stored even when its clock is refused; the range limits only the clock.
    EXPECT_EQ(frames->back(), (sync::StoredFrame{kActor, seq, bytes_of("f" + std::to_string(seq))}));
  }
}

TEST_F(RegistryFramesTest, NothingToShipMakesNoPush) {
  auto state = fresh_state();
  const PageRegister reg = make_register("a.md", 1, {100, 0});
  store_register(reg);
  // The state already reflects the stored register, so the backstop finds nothing to mint. The
  // pusher must then not be called at all, not even with an empty batch.
  state.registers.insert_if_newer(reg);
  std::deque<std::uint64_t> journal;
  ASSERT_TRUE(ship(journal, state));
  EXPECT_TRUE(pusher_.batches.empty());
  EXPECT_EQ(state.next_seq, 1u);
  EXPECT_EQ(rows("sync_frames"), 0);
}

TEST_F(RegistryFramesTest, AnEmptyJournalStillShipsAnUnreflectedRegister) {
  auto state = fresh_state();
  const PageRegister reg = make_register("a.md", 1, {100, 0});
  store_register(reg);
  std::deque<std::uint64_t> journal;
  ASSERT_TRUE(ship(journal, state));
  ASSERT_EQ(pusher_.batches.size(), 1u);
  ASSERT_EQ(pusher_.batches[0].size(), 1u);
  const auto& shipped = pusher_.batches[0][0];
  EXPECT_EQ(shipped.envelope.seq, 1u);
  // Unlike the filler frames, a backstop frame is really sealed, and it opens to the register it
  // was made from.
  EXPECT_EQ(open_registry_frame(shipped.frame), reg);
  auto stored = db_.page_frames(vault_, sync_protocol::kRegistryPageId);
  ASSERT_TRUE(stored);
  // The log holds the very bytes that were pushed, so a later re-ship sends the same frame under
  // the same seq.
  EXPECT_EQ(*stored, (std::vector<sync::StoredFrame>{{kActor, 1, shipped.frame}}));
  EXPECT_EQ(state.next_seq, 2u);
  ASSERT_NE(state.registers.find(reg.page), nullptr);
  EXPECT_EQ(*state.registers.find(reg.page), reg);
  // Storing the frame raised the vault clock from zero to the register's own.
  EXPECT_EQ(vault_clock(), (RegisterClock{100, 0}));
}

TEST_F(RegistryFramesTest, ALongJournalShipsInBatchesToppedUpOnlyWhenThereIsRoom) {
  auto state = fresh_state();
  journal_frames(5000, state);
  const PageRegister extra = make_register("z.md", 9, {100, 0});
  store_register(extra);
  std::deque<std::uint64_t> journal;
  for (std::uint64_t seq = 1; seq <= 5000; ++seq) journal.push_back(seq);
  ASSERT_TRUE(ship(journal, state));
  // 5000 journaled frames split into 2048, 2048 and 904. The first two batches are full and take
  // no backstop frame; the last has room, so the unshipped register joins it and makes 905.
  ASSERT_EQ(pusher_.batches.size(), 3u);
  EXPECT_EQ(pusher_.batches[0].size(), 2048u);
  EXPECT_EQ(pusher_.batches[1].size(), 2048u);
  ASSERT_EQ(pusher_.batches[2].size(), 905u);
  std::vector<std::uint64_t> want(904);
  for (std::uint64_t i = 0; i < 904; ++i) want[i] = 4097 + i;
  want.push_back(5001);  // the backstop's frame, after the journaled ones
  EXPECT_EQ(pusher_.seqs(2), want);
  EXPECT_EQ(pusher_.seqs(0).front(), 1u);
  EXPECT_EQ(pusher_.seqs(1).back(), 4096u);
  // Index 5 is seq 6, which shows that the stored bytes arrive unchanged and in order.
  EXPECT_EQ(pusher_.batches[0][5].frame, plain_frame(6));
  EXPECT_TRUE(journal.empty());
}

TEST_F(RegistryFramesTest, TheBackstopPagesOnAfterAFullBatch) {
  auto state = fresh_state();
  journal_frames(2047, state);
  for (std::uint8_t i = 1; i <= 3; ++i) store_register(make_register("p" + std::to_string(i) + ".md", i, {100, i}));
  std::deque<std::uint64_t> journal;
  for (std::uint64_t seq = 1; seq <= 2047; ++seq) journal.push_back(seq);
  ASSERT_TRUE(ship(journal, state));
  // 2047 journaled frames leave one place, which p1.md takes as seq 2048. That batch is full, so
  // two registers may still be waiting and the backstop must go on: p2.md and p3.md follow as 2049
  // and 2050.
  ASSERT_EQ(pusher_.batches.size(), 2u);
  EXPECT_EQ(pusher_.batches[0].size(), 2048u);
  EXPECT_EQ(pusher_.batches[0].back().envelope.seq, 2048u);
  EXPECT_EQ(open_registry_frame(pusher_.batches[0].back().frame)->path, "p1.md");
  EXPECT_EQ(pusher_.seqs(1), (std::vector<std::uint64_t>{2049, 2050}));
  EXPECT_EQ(open_registry_frame(pusher_.batches[1][1].frame)->path, "p3.md");
  EXPECT_EQ(state.next_seq, 2051u);
}

TEST_F(RegistryFramesTest, RepeatedAndMissingJournalEntries) {
  struct Case {
    std::deque<std::uint64_t> journal;
    std::vector<std::uint64_t> shipped;
    std::string warning;  // empty: none
  };
  // A repeated seq is sent once without a warning. For {3, 1, 9} the frames go out in seq order, 1
  // then 3, and the missing 9 is reported as found=2 of asked=3. With {9} nothing is found, so
  // there is a warning but no push.
  const Case cases[] = {
      {{2, 2}, {2}, ""},
      {{3, 1, 9}, {1, 3}, "found=2"},
      {{9}, {}, "found=0"},
  };
  {
    // Only the logged rows 1 to 3 are wanted; the state is dropped and each case starts with a
    // fresh one. As no register is stored, the backstop mints nothing, and a fresh `next_seq` of 1
    // doesn't clash with the logged seqs.
    auto seeded = fresh_state();
    journal_frames(3, seeded);
  }
  for (const Case& c : cases) {
    testing::LogCapture logs;
    pusher_.batches.clear();
    auto state = fresh_state();
    std::deque<std::uint64_t> journal = c.journal;
    ASSERT_TRUE(ship(journal, state));
    if (c.shipped.empty()) {
      EXPECT_TRUE(pusher_.batches.empty());
    } else {
      ASSERT_EQ(pusher_.batches.size(), 1u);
      EXPECT_EQ(pusher_.seqs(0), c.shipped);
    }
    const auto warned = logs.matching(kMissing);
    if (c.warning.empty()) {
      EXPECT_TRUE(warned.empty()) << logs.text();
    } else {
      ASSERT_EQ(warned.size(), 1u) << logs.text();
      EXPECT_NE(warned[0].find(c.warning), std::string::npos) << warned[0];
      const std::string asked = "asked=" + std::to_string(c.journal.size());
      EXPECT_NE(warned[0].find(asked), std::string::npos) << warned[0];
    }
  }
}

TEST_F(RegistryFramesTest, TheBackstopSkipsWhatTheStateReflectsAndShipsTheRest) {
  auto state = fresh_state();
  const PageRegister same = make_register("a.md", 1, {100, 0});
  // The state knows b.md only at clock 100 while the table holds 200, so the newer register still
  // has to ship.
  const PageRegister older_in_state = make_register("b.md", 2, {100, 0});
  const PageRegister newer = make_register("b.md", 2, {200, 0});
  const PageRegister out_of_range = make_register("c.md", 3, {kBound, 0});
  const PageRegister tie_lower_actor = make_register("d.md", 4, {100, 0}, false, 1);
  const PageRegister unknown = make_register("e.md", 5, {50, 0});
  for (const auto& reg : {same, newer, out_of_range, tie_lower_actor, unknown}) store_register(reg);
  state.registers.insert_if_newer(same);
  state.registers.insert_if_newer(older_in_state);
  // Same page and clock as the stored register, but from actor 2 against actor 1. The higher actor
  // wins the tie, so the stored one is already outdone and isn't shipped.
  state.registers.insert_if_newer(make_register("d.md", 4, {100, 0}, false, 2));
  // Out-of-range registers are remembered apart from the normal ones, and the backstop has to look
  // in both places, or c.md would be shipped on every pass.
  state.out_of_range.emplace(out_of_range.page, out_of_range);
  std::deque<std::uint64_t> journal;
  ASSERT_TRUE(ship(journal, state));
  ASSERT_EQ(pusher_.batches.size(), 1u);
  ASSERT_EQ(pusher_.batches[0].size(), 2u);
  EXPECT_EQ(open_registry_frame(pusher_.batches[0][0].frame), newer);
  EXPECT_EQ(open_registry_frame(pusher_.batches[0][1].frame), unknown);
  // Skipped registers use up no seq: b.md and e.md get 1 and 2.
  EXPECT_EQ(pusher_.seqs(0), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(*state.registers.find(newer.page), newer);
  EXPECT_EQ(rows("sync_frames"), 2);
  EXPECT_EQ(state.next_seq, 3u);
}

TEST_F(RegistryFramesTest, AnOutOfRangeRegisterNotYetSeenShipsAndIsNotedAsSuch) {
  auto state = fresh_state();
  const PageRegister far = make_register("c.md", 3, {kBound, 0});
  store_register(far);
  std::deque<std::uint64_t> journal;
  ASSERT_TRUE(ship(journal, state));
  ASSERT_EQ(pusher_.batches.size(), 1u);
  // The register is sent but kept out of the normal set, and the vault clock stays at zero. Noting
  // it in `out_of_range` is what keeps the second call from sending it again.
  EXPECT_EQ(state.out_of_range.at(far.page), far);
  EXPECT_EQ(state.registers.find(far.page), nullptr);
  EXPECT_EQ(vault_clock(), (RegisterClock{0, 0}));
  pusher_.batches.clear();
  ASSERT_TRUE(ship(journal, state));
  EXPECT_TRUE(pusher_.batches.empty());
}

TEST_F(RegistryFramesTest, CorruptStoredFramesAndRegistersEndTheCall) {
  {
    auto state = fresh_state();
    auto r = db_.write(vault_, [&](sqlite::Connection& conn) {
      return sync::insert_frame_row(conn, RegistryFrameRow{kActor, 1, bytes_of("not an envelope")});
    });
    ASSERT_TRUE(r);
    std::deque<std::uint64_t> journal{1};
    auto shipped = ship(journal, state);
    ASSERT_FALSE(shipped);
    // `rfind` with position 0 matches only at the start of the text, so this tests the prefix and
    // leaves the decoder's detail open.
    EXPECT_EQ(shipped.error().message().rfind("sync error: corrupt stored registry frame: ", 0), 0u) << shipped.error().message();
  }
  {
    auto state = fresh_state();
    exec_on(db_, vault_, "INSERT INTO sync_page_registers (path, blob) VALUES ('q.md', x'07')");
    // The bad frame from the first block is still in the log, but an empty journal asks for none
    // of it, so the error here comes from the register.
    std::deque<std::uint64_t> journal;
    auto shipped = ship(journal, state);
    ASSERT_FALSE(shipped);
    EXPECT_EQ(shipped.error().message().rfind("sync error: corrupt local register: ", 0), 0u) << shipped.error().message();
  }
  EXPECT_TRUE(pusher_.batches.empty());
}

TEST_F(RegistryFramesTest, ARefusedPushEndsTheCallAndKeepsItsJournalEntries) {
  auto state = fresh_state();
  journal_frames(2, state);
  std::deque<std::uint64_t> journal{1, 2};
  pusher_.refuse = true;
  auto refused = ship(journal, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sync error: " + std::string(kRefused));
  // The seqs leave the journal only after a push has succeeded. Dropping them earlier would lose
  // track of frames the relay never took.
  EXPECT_EQ(journal, (std::deque<std::uint64_t>{1, 2}));
}

TEST_F(RegistryFramesTest, FramesOfAFailedPushShipOnceEachOnALaterCall) {
  // Three journaled frames; a new note, a rename and a delete only the backstop finds.
  const PageRegister created = make_register("n.md", 5, {300, 0});
  const PageRegister renamed = make_register("r2.md", 6, {300, 0});
  const PageRegister deleted = make_register("x.md", 7, {300, 0}, true);
  for (int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    // Both rounds share one store, so the frames and registers of the first are removed before
    // seqs start at 1 again.
    exec_on(db_, vault_, "DELETE FROM sync_frames; DELETE FROM sync_page_registers");
    pusher_.batches.clear();
    auto state = fresh_state();
    journal_frames(3, state);
    for (const auto& reg : {created, renamed, deleted}) store_register(reg);
    // The state knows page 6 under its old path and page 7 as live, both at clock 100. The stored
    // registers at 300 are newer, so the backstop sees a rename and a delete, and page 5 as new.
    state.registers.insert_if_newer(make_register("r1.md", 6, {100, 0}));
    state.registers.insert_if_newer(make_register("x.md", 7, {100, 0}));
    std::deque<std::uint64_t> journal{1, 2, 3};
    pusher_.failures = failures;
    for (int i = 0; i < failures; ++i) {
      ASSERT_FALSE(ship(journal, state));
      // The first failed call has already stored the three backstop frames as seqs 4 to 6 and
      // added them to the journal. A second failure must leave it at that; minting again would
      // give 7 to 9 for the same registers.
      EXPECT_EQ(journal, (std::deque<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    }
    // The successful call reads all six from the log and sends them as one batch, in seq order.
    ASSERT_TRUE(ship(journal, state));
    ASSERT_EQ(pusher_.batches.size(), 1u);
    EXPECT_EQ(pusher_.seqs(0), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(open_registry_frame(pusher_.batches[0][3].frame), created);
    EXPECT_EQ(open_registry_frame(pusher_.batches[0][4].frame), renamed);
    EXPECT_EQ(open_registry_frame(pusher_.batches[0][5].frame), deleted);
    EXPECT_EQ(state.next_seq, 7u);
    EXPECT_EQ(rows("sync_frames"), 6);
    EXPECT_TRUE(journal.empty());
    // With the journal empty and the state up to date, one more call adds no batch.
    ASSERT_TRUE(ship(journal, state));
    EXPECT_EQ(pusher_.batches.size(), 1u);
  }
}

TEST_F(RegistryFramesTest, AFailedStoreTakesNoSequenceNumber) {
  auto state = fresh_state();
  const PageRegister reg = make_register("a.md", 1, {100, 0});
  store_register(reg);
  ASSERT_EQ(rows("sync_frames"), 0);  // the store is open before the fault is armed
  std::deque<std::uint64_t> journal;
  // The fault hits the first counted disk call, which falls in storing the backstop's frame,
  // before any push.
  testing::FaultVfs::arm(testing::FaultAction::IoError, 1);
  auto failed = ship(journal, state);
  // Disarmed ahead of the assertions, so an early return can't leave a fault behind and the second
  // pass runs without one.
  testing::FaultVfs::reset();
  ASSERT_FALSE(failed);
  // Seq, forest and registers move only after the frame is stored. Had they moved first, seq 1
  // would be used up with no frame in the log to back it.
  EXPECT_EQ(state.next_seq, 1u);
  EXPECT_EQ(state.forest.end_of(kActor), 0u);
  EXPECT_TRUE(state.registers.entries().empty());
  EXPECT_TRUE(pusher_.batches.empty());
  // The next pass ships it as seq 1: no gap in the stream.
  ASSERT_TRUE(ship(journal, state));
  ASSERT_EQ(pusher_.batches.size(), 1u);
  EXPECT_EQ(pusher_.seqs(0), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(state.next_seq, 2u);
}

}  // namespace
}  // namespace tovel::sync_testing
