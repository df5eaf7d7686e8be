/*
 * Drives sync::apply_registry_entry with one register at a time and checks the three places its
 * outcome lands: the database rows, the in-memory RegistryState and the LateEffects filled for the
 * caller. A test seeds rows and files first, then builds the state with restore, and applies last,
 * because the decision reads both the state and the rows. The table test settles who keeps a path
 * when two registers compete. The tests after it look closer at pending moves, at frames minted
 * for a page that loses its path, at a failed transaction and at input that is refused.
 */
#include <gtest/gtest.h>

#include <vector>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/drive/mapping/conflict_names.hpp"
#include "features/sync/drive/registry/entry.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "features/sync/drive/registry/open.hpp"
#include "features/sync/db/fault_vfs.hpp"
#include "registry_rig.hpp"

namespace tovel::sync_testing {
namespace {

constexpr std::uint8_t kP = 1;  // the entry's page
constexpr std::uint8_t kQ = 2;  // another page

// The argument order matters: the copy is named after the second argument, the page that gives
// way. Expected names come from the production function, so the tests check which page receives a
// copy and not how the name is spelled.
std::string copy_of(std::string_view path, std::uint8_t named_after, std::uint8_t other) {
  return sync::conflict_copy_name(path, page_of(named_after), page_of(other));
}

// Each test gets a new fixture object, and with it a Rig of its own, so rows and files never carry
// over between tests.
class RegistryDecisions : public ::testing::Test, public Rig {
 protected:
  // A gtest ASSERT cannot be used in a function that returns a value, so a failure is thrown and
  // ends the test with its message. Tests that expect an error must call
  // sync::apply_registry_entry directly.
  LateEffects apply(RegistryState& state, const PageRegister& entry) {
    LateEffects effects;
    auto applied = sync::apply_registry_entry(state, db, kVault, key(), entry, effects, random);
    if (!applied) throw std::runtime_error("apply failed: " + applied.error().message());
    return effects;
  }
};

// One row of the decision table: what the device holds, the entry, and where things stand after.
struct DecisionCase {
  const char* name;
  std::vector<PageRegister> locals;
  std::vector<std::uint8_t> mapped;  // pages that synced content
  PageRegister entry;
  // Empty when no register may stand at the entry's path, as when the page's own newer register
  // keeps it elsewhere.
  std::optional<std::uint8_t> at_entry_path;  // the page registered at the entry's path after
  std::optional<std::string> page_path;       // the entry's page's path after
  Moves moves;
  // When set, the entry itself must come back, unchanged and alone, in effects.refused.
  bool refused = false;
  bool displaced = false;
  std::vector<std::string> superseded;
  std::size_t journaled = 0;
  // An empty string here means that the other page has no path left, since the check reads a lost
  // path as "".
  std::optional<std::pair<std::uint8_t, std::string>> other_path;  // another page's path after
};

TEST_F(RegistryDecisions, EachEntryIsAppliedMovedRefusedOrDisplacedByTheTable) {
  // Clocks are physical time, then a logical counter. The entries use mid or late, so early and
  // late occupants place a rival on either side of mid, and equal clocks leave the decision to the
  // actor.
  const RegisterClock early{50, 0}, mid{100, 0}, late{200, 0};
  // Members left out at the end of a row keep their defaults. Example: kQ holds a.md at 50 and
  // kP's entry for a.md arrives at 100. With nothing synced for kQ, kP takes a.md, kQ moves to a
  // copy name and one frame is journaled. With kQ listed in mapped, the same clocks leave kQ in
  // place and report one displacement.
  const std::vector<DecisionCase> cases = {
      {"a free path takes the register", {}, {}, reg_of("a.md", kP, mid, kPeer), kP, "a.md"},
      {"a newer register moves the page from its older path",
       {reg_of("old.md", kP, early, kPeer)}, {}, reg_of("new.md", kP, mid, kPeer), kP, "new.md",
       {{"old.md", "new.md"}}},
      {"the page's newer local register wins",
       {reg_of("old.md", kP, late, kOwnActor)}, {}, reg_of("new.md", kP, mid, kPeer), std::nullopt, "old.md", {},
       true},
      {"a live occupant that never synced moves to a copy named after it",
       {reg_of("a.md", kQ, early, kPeer)}, {}, reg_of("a.md", kP, mid, kPeer), kP, "a.md", {}, false, false, {}, 1,
       std::pair<std::uint8_t, std::string>{kQ, copy_of("a.md", kQ, kP)}},
      {"a tombstoned occupant gets no copy",
       {reg_of("a.md", kQ, early, kPeer, true)}, {}, reg_of("a.md", kP, mid, kPeer), kP, "a.md", {}, false, false, {},
       1, std::pair<std::uint8_t, std::string>{kQ, ""}},
      {"an occupant with synced content is displaced",
       {reg_of("a.md", kQ, early, kPeer)}, {kQ}, reg_of("a.md", kP, mid, kPeer), kQ, std::nullopt, {}, false, true},
      {"an entry older than the occupant loses",
       {reg_of("a.md", kQ, late, kPeer)}, {}, reg_of("a.md", kP, mid, kPeer), kQ, std::nullopt, {}, true},
      {"an entry older than both loses",
       {reg_of("old.md", kP, late, kPeer), reg_of("a.md", kQ, late, kPeer)}, {}, reg_of("a.md", kP, mid, kPeer), kQ,
       "old.md", {}, true},
      {"a path lost to a newer page moves the live page beside it",
       {reg_of("old.md", kP, early, kPeer), reg_of("a.md", kQ, late, kPeer)}, {}, reg_of("a.md", kP, mid, kPeer), kQ,
       copy_of("a.md", kP, kQ), {{"old.md", copy_of("a.md", kP, kQ)}}},
      {"a path lost by a tombstone removes the page's rows",
       {reg_of("old.md", kP, early, kPeer), reg_of("a.md", kQ, late, kPeer)}, {},
       reg_of("a.md", kP, mid, kPeer, true), kQ, std::nullopt},
      {"equal clocks: the smaller actor loses",
       {reg_of("old.md", kP, mid, 30)}, {}, reg_of("new.md", kP, mid, kPeer), std::nullopt, "old.md", {}, true},
      {"equal clocks: the greater actor wins",
       {reg_of("old.md", kP, mid, kPeer)}, {}, reg_of("new.md", kP, mid, 30), kP, "new.md", {{"old.md", "new.md"}}},
      {"a re-delivered register changes nothing",
       {reg_of("a.md", kP, mid, kPeer)}, {}, reg_of("a.md", kP, mid, kPeer), kP, "a.md"},
      {"a peer's live register beats this device's tombstone",
       {reg_of("a.md", kP, mid, kOwnActor, true)}, {}, reg_of("a.md", kP, late, kPeer), kP, "a.md", {}, false, false,
       {"a.md"}},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row runs on its own Rig instead of the fixture's, since a register left behind by one
    // case would occupy a path in the next.
    Rig rig;
    for (const PageRegister& local : c.locals) rig.put_local(local);
    for (std::uint8_t page : c.mapped) rig.put_mapping(page, "synced\n");
    RegistryState state = rig.restore();
    LateEffects effects;
    auto applied = sync::apply_registry_entry(state, rig.db, kVault, rig.key(), c.entry, effects, rig.random);
    ASSERT_TRUE(applied) << applied.error().message();

    const auto at = rig.register_at(c.entry.path);
    // Both sides become optional page ids, so an unoccupied path compares as a value and a
    // mismatch does not dereference an empty result.
    EXPECT_EQ(at ? std::optional<sync::PageId>(at->page) : std::nullopt,
              c.at_entry_path ? std::optional<sync::PageId>(page_of(*c.at_entry_path)) : std::nullopt);
    EXPECT_EQ(rig.path_of(kP), c.page_path);
    EXPECT_EQ(effects.moves, c.moves);
    EXPECT_EQ(effects.refused, c.refused ? std::vector<PageRegister>{c.entry} : std::vector<PageRegister>{});
    EXPECT_EQ(effects.displacements.size(), c.displaced ? 1u : 0u);
    EXPECT_EQ(effects.superseded_deletes, c.superseded);
    EXPECT_EQ(effects.journaled.size(), c.journaled);
    // Losing a decision is reported through refused or displacements. Notes are kept for entries
    // that are unacceptable in themselves, which this table does not contain.
    EXPECT_TRUE(effects.notes.empty());
    if (c.other_path) {
      const auto other = rig.path_of(c.other_path->first);
      EXPECT_EQ(other.value_or(""), c.other_path->second);
    }
  }
}

// Applying a move only records an obligation. The row in sync_pending_moves carries the SHA-256 of
// the file's content at the source, and the file itself stays under its old name.
TEST_F(RegistryDecisions, AMoveRecordsTheMarkOfTheFileThatStoodAtTheSource) {
  put_local(reg_of("old.md", kP, {50, 0}, kPeer));
  write_note("old.md", "the text");
  RegistryState state = restore();
  apply(state, reg_of("new.md", kP, {100, 0}, kPeer));
  const std::string text = "the text";
  const auto mark = sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(scalar("SELECT from_path FROM sync_pending_moves"), "old.md");
  EXPECT_EQ(scalar("SELECT lower(hex(mark)) FROM sync_pending_moves"), sync_protocol::encode_hex32(mark));
  EXPECT_EQ(read_note("old.md"), "the text");

  // Without a readable file at the source the obligation carries no mark.
  Rig bare;
  // Only the register is seeded here and no note is written, so there is no content to hash.
  bare.put_local(reg_of("old.md", kP, {50, 0}, kPeer));
  RegistryState bare_state = bare.restore();
  LateEffects effects;
  ASSERT_TRUE(sync::apply_registry_entry(bare_state, bare.db, kVault, bare.key(), reg_of("new.md", kP, {100, 0}, kPeer),
                                         effects, bare.random));
  EXPECT_EQ(bare.scalar("SELECT mark FROM sync_pending_moves"), "NULL");
}

// The occupant starts as a bare register row without a frame. Before its row is replaced, its old
// register is written as this device's frame 1, so that it survives in the journal.
TEST_F(RegistryDecisions, AFrameMintedForTheOccupantIsJournaledAndJoinsForestAndMapAfterCommit) {
  const PageRegister occupant = reg_of("a.md", kQ, {50, 0}, kPeer);
  put_local(occupant);
  RegistryState state = restore();
  const LateEffects effects = apply(state, reg_of("a.md", kP, {100, 0}, kPeer));
  EXPECT_EQ(effects.journaled, std::vector<std::uint64_t>{1});
  EXPECT_EQ(state.next_seq, 2u);
  EXPECT_EQ(state.forest.end_of(kOwnActor), 1u);
  ASSERT_NE(state.registers.find(page_of(kQ)), nullptr);
  // The map holds the register from the frame, still at a.md and signed by the peer, while the
  // table already holds the copy. The frame's actor is this device, but the register inside keeps
  // its own.
  EXPECT_EQ(*state.registers.find(page_of(kQ)), occupant);
  EXPECT_EQ(frame_rows(), 1);
  // The occupant's copy register was minted in the same transaction, above the clocks it met.
  const auto copy = register_at(copy_of("a.md", kQ, kP));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->page, page_of(kQ));
  EXPECT_FALSE(copy->deleted);
  EXPECT_GT(copy->clock, (RegisterClock{50, 0}));
  EXPECT_EQ(copy->actor, kOwnActor);

  // The stored frame opens to the occupant's register, and the next restore sees the same.
  const RegistryState again = restore();
  // Restore derives the next seq from the stored frames: the highest own seq is 1, so the next is
  // 2.
  EXPECT_EQ(again.next_seq, 2u);
  ASSERT_NE(again.registers.find(page_of(kQ)), nullptr);
  EXPECT_EQ(*again.registers.find(page_of(kQ)), occupant);
}

TEST(RegistryMinting, AFrameWhoseTransactionFailedNeverJoinsTheState) {
  // SQLite binds a connection to its VFS when it is opened, so the install has to come before the
  // Rig.
  testing::FaultVfs::install();
  Rig rig;
  rig.put_local(reg_of("a.md", kQ, {50, 0}, kPeer));
  RegistryState state = rig.restore();
  // Armed only after seeding and restore, so that the first write to fail belongs to the apply.
  testing::FaultVfs::arm(testing::FaultAction::IoError, 1);
  LateEffects effects;
  auto applied = sync::apply_registry_entry(state, rig.db, kVault, rig.key(), reg_of("a.md", kP, {100, 0}, kPeer),
                                            effects, rig.random);
  // Without this check the test could pass for an unrelated error. The fault is then reset so that
  // the reads below work normally.
  ASSERT_TRUE(testing::FaultVfs::fired());
  testing::FaultVfs::reset();
  ASSERT_FALSE(applied);
  EXPECT_TRUE(effects.journaled.empty());
  EXPECT_EQ(state.forest.end_of(kOwnActor), 0u);
  EXPECT_EQ(state.registers.find(page_of(kQ)), nullptr);
  // The seq the failed mint took stays taken for the rest of the round.
  EXPECT_EQ(state.next_seq, 2u);
  EXPECT_EQ(rig.frame_rows(), 0);
  // The rollback also covers the register row, so the occupant still holds a.md.
  EXPECT_EQ(rig.register_at("a.md")->page, page_of(kQ));
}

// The tombstone at 100 loses a.md to kQ at 200 but is newer than kP's own register at 50, so the
// old.md row goes. A deleted page needs no copy name, hence neither a move nor a pending row.
TEST_F(RegistryDecisions, APathLostByATombstoneLeavesTheFileAlone) {
  put_local(reg_of("old.md", kP, {50, 0}, kPeer));
  put_local(reg_of("a.md", kQ, {200, 0}, kPeer));
  write_note("old.md", "kept");
  RegistryState state = restore();
  const LateEffects effects = apply(state, reg_of("a.md", kP, {100, 0}, kPeer, true));
  EXPECT_EQ(register_at("old.md"), std::nullopt);
  EXPECT_EQ(read_note("old.md"), "kept");
  EXPECT_TRUE(effects.moves.empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending_moves"), "0");
}

TEST_F(RegistryDecisions, RefusedEntriesBecomeNotesAndNeverReachTheStore) {
  // The bound is exclusive: a logical counter equal to it is refused, and bound - 1 at the end of
  // the test is accepted.
  const std::uint64_t bound = sync_protocol::kClockBound;
  struct Case {
    PageRegister entry;
    std::string note;
  };
  // The path a/../../b.md goes down one level and up two, ending above the root. The name with an
  // embedded NUL is built with an explicit length of 5, as a plain literal would stop after the a.
  const Case cases[] = {
      {reg_of("a.md", kP, {100, bound}, kPeer),
       "a list entry's clock Hlc { physical: 100, logical: 2305843009213693952 } was refused (out of range)"},
      {reg_of("/abs.md", kP, {100, 0}, kPeer), "the note path \"/abs.md\" was refused (it leaves the vault)"},
      {reg_of("a/../../b.md", kP, {100, 0}, kPeer), "the note path \"a/../../b.md\" was refused (it leaves the vault)"},
      {reg_of("", kP, {100, 0}, kPeer), "the note path \"\" was refused (it leaves the vault)"},
      {reg_of(".", kP, {100, 0}, kPeer), "the note path \".\" was refused (it leaves the vault)"},
      {reg_of(std::string("a\0.md", 5), kP, {100, 0}, kPeer),
       "the note path \"a\\u{0}.md\" was refused (it leaves the vault)"},
  };
  for (const Case& c : cases) {
    Rig rig;
    RegistryState state = rig.restore();
    LateEffects effects;
    // A refusal is not an error: the call succeeds and the reason travels in effects.notes, so a
    // caller that checks only the result would overlook it.
    ASSERT_TRUE(sync::apply_registry_entry(state, rig.db, kVault, rig.key(), c.entry, effects, rig.random));
    EXPECT_EQ(effects.notes, std::vector<std::string>{c.note});
    EXPECT_EQ(rig.path_of(kP), std::nullopt);
    EXPECT_EQ(rig.scalar("SELECT count(*) FROM sync_page_registers"), "0");
  }
  // One below the bound is in range.
  RegistryState state = restore();
  const LateEffects effects = apply(state, reg_of("a.md", kP, {100, bound - 1}, kPeer));
  EXPECT_TRUE(effects.notes.empty());
  EXPECT_EQ(path_of(kP), "a.md");
  EXPECT_NE(state.registers.find(page_of(kP)), nullptr);
}

}  // namespace
}  // namespace tovel::sync_testing
