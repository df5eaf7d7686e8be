/*
 * Exercises the registers that tie a page to a path in a vault's store: minting their clocks,
 * creating pages, moving, displacing, deleting and removing them. Most tests first place a live
 * register at a low time, then run one operation and read the tables back. The lookup rows,
 * register blobs, vault clock, pending moves and frames all live in one store, so a failed
 * operation must leave them all as they were. The vault clock carries over from call to call
 * within a test, which makes the order of calls part of the expected numbers.
 */
#include "features/sync/db/registers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "features/sync/db/frames.hpp"
#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::RegisterMove;
using sync::RegisterProposal;
using sync::RegistryEntry;
using sync::RegistryFrameRow;
// The top of the logical counter, used to show that a clock at its ceiling stays there.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds the lowercase digits for an SQL blob literal, high half of each byte first: 0x1f gives
// "1f".
std::string hex_of(const PageId& page) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : page) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Adds helpers that return plain values, so tests read as before and after. They report trouble
// with EXPECT and hand back an empty value, because ASSERT cannot be used in a function that
// returns something.
class RegistersTest : public RegistryTest {
 protected:
  // Minting reads and advances the vault clock, so it runs inside a write on the vault's
  // connection.
  PageRegister mint(const RegisterProposal& proposal) {
    auto minted = db_.write(vault_, [&](sqlite::Connection& conn) { return sync::mint_register(conn, proposal); });
    EXPECT_TRUE(minted) << minted.error().message();
    return minted ? *minted : PageRegister{};
  }
  // Registers `page` at `path` as a live register minted at `now`.
  PageRegister place(std::string path, std::uint8_t page, std::uint64_t now) {
    // The base clock is zero, there is no move and no frame. On a vault clock below `now` the
    // register therefore gets {now, 0}, such as {4000, 0}, and that also becomes the vault clock.
    auto placed = sync::apply_register_batch(db_, vault_, RegisterProposal{path, {}, now, kActor, page_id(page), false},
                                             std::nullopt, std::nullopt);
    EXPECT_TRUE(placed) << placed.error().message();
    return placed ? *placed : PageRegister{};
  }
  // No value means that the path has no page. A failed lookup also gives none, but marks the test
  // as failed first.
  std::optional<PageId> page_at(std::string_view path) {
    auto page = sync::page_id_for_path(db_, vault_, path);
    EXPECT_TRUE(page) << page.error().message();
    return page ? *page : std::nullopt;
  }
};

// A new clock takes the greatest of the vault clock, the base and the current time, so that it
// sorts above what was known before, even if the device's time runs behind.
TEST_F(RegistersTest, MintingTicksAboveTheVaultClockAndTheBase) {
  struct Case {
    RegisterClock vault;
    RegisterClock base;
    std::uint64_t now;
    RegisterClock want;
  };
  // In the third row the base {5500, 7} is ahead of both the vault and the time 5100, so its
  // physical part is kept and the logical part goes to 8. At time 6000 the time wins and the
  // logical part restarts at 0. In the last two rows the logical part is already at its maximum
  // and stays there instead of wrapping to 0.
  const Case cases[] = {
      {{0, 0}, {0, 0}, 5000, {5000, 0}},
      {{5000, 0}, {0, 0}, 5000, {5000, 1}},
      {{5000, 3}, {5500, 7}, 5100, {5500, 8}},
      {{5000, 3}, {5500, 7}, 6000, {6000, 0}},
      {{5500, 7}, {5000, 3}, 5100, {5500, 8}},
      {{10, kMax}, {0, 0}, 10, {10, kMax}},
      {{0, 0}, {10, kMax}, 9, {10, kMax}},
  };
  for (const Case& c : cases) {
    // Set again for each row, because every mint stores its result and would otherwise shift the
    // next row.
    set_vault_clock(c.vault);
    const PageRegister minted = mint(RegisterProposal{"a.md", c.base, c.now, 9, page_id(3), true});
    EXPECT_EQ(minted.clock, c.want) << c.now;
    // The result is written back even when it came from the base, so the next mint starts above
    // it.
    EXPECT_EQ(vault_clock(), c.want) << c.now;
    EXPECT_EQ(minted, (PageRegister{c.want, 9, true, page_id(3), "a.md"}));
  }
}

// Without a preset clock the first mint takes the time as it is. The second finds {5000, 0} stored
// at the same time and has to step the logical part.
TEST_F(RegistersTest, MintingTwiceOnAFreshStoreAtTheSameTime) {
  EXPECT_EQ(mint(RegisterProposal{"a.md", {}, 5000, 1, page_id(1), false}).clock, (RegisterClock{5000, 0}));
  EXPECT_EQ(mint(RegisterProposal{"a.md", {}, 5000, 1, page_id(1), false}).clock, (RegisterClock{5000, 1}));
}

// A free path has no old page to retire, so the register is stored locally and no frame is sealed.
TEST_F(RegistersTest, ANewPageAtAFreePathTakesARandomIdAndShipsNothingYet) {
  auto state = fresh_state();
  auto made = sync::register_new_page(db_, state, kKey, vault_, "notes/a.md", kActor, random_);
  ASSERT_TRUE(made) << made.error().message();
  PageId expected{};
  // The fixture's random source counts upwards, so the page id must be the bytes 1, 2, 3 and so
  // on, unaltered.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(made->page, expected);
  EXPECT_TRUE(made->journal.empty());
  EXPECT_EQ(page_at("notes/a.md"), made->page);
  auto reg = sync::page_register(db_, vault_, "notes/a.md");
  ASSERT_TRUE(reg && *reg);
  EXPECT_EQ(**reg, (PageRegister{{5000, 0}, kActor, false, made->page, "notes/a.md"}));
  EXPECT_EQ(rows("sync_frames"), 0);
  // Sequence number 1 is still unused; taking it without storing a frame would leave a gap in this
  // actor's stream.
  EXPECT_EQ(state.next_seq, 1u);
}

// When the path belongs to another page, that page must be tombstoned in a frame that other
// devices can receive, before the path goes to the new page.
TEST_F(RegistersTest, ANewPageOverAnotherPagesRegisterRetiresItInARegistryFrame) {
  place("a.md", 0x11, 4000);
  auto state = fresh_state();
  auto made = sync::register_new_page(db_, state, kKey, vault_, "a.md", kActor, random_);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_NE(made->page, page_id(0x11));
  // The journal lists the sequence numbers sealed by this call. One tombstone takes number 1 and
  // moves next_seq to 2.
  EXPECT_EQ(made->journal, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(state.next_seq, 2u);
  EXPECT_EQ(page_at("a.md"), made->page);

  auto frames = db_.page_frames(vault_, sync_protocol::kRegistryPageId);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].actor, kActor);
  EXPECT_EQ((*frames)[0].seq, 1u);
  const auto tombstone = open_registry_frame((*frames)[0].frame);
  ASSERT_TRUE(tombstone);
  // The tombstone names the old page, not the new one. Its clock is {5000, 0}, since the time 5000
  // is past the vault clock {4000, 0} left by place.
  EXPECT_EQ(*tombstone, (PageRegister{{5000, 0}, kActor, true, page_id(0x11), "a.md"}));
  // The in-memory state has to follow the store: the tombstone is among the known registers and
  // the forest ends at the frame just written.
  ASSERT_NE(state.registers.find(page_id(0x11)), nullptr);
  EXPECT_EQ(*state.registers.find(page_id(0x11)), *tombstone);
  EXPECT_EQ(state.forest.end_of(kActor), 1u);

  // The new page's register is minted after the tombstone, above it.
  auto reg = sync::page_register(db_, vault_, "a.md");
  ASSERT_TRUE(reg && *reg);
  EXPECT_EQ((*reg)->clock, (RegisterClock{5000, 1}));
  EXPECT_FALSE((*reg)->deleted);
}

TEST_F(RegistersTest, ARegistryStateWithANewerRegisterForTheOldPageSealsNothing) {
  place("a.md", 0x11, 4000);
  auto state = fresh_state();
  // The state already knows page 0x11 at b.md with {9000, 0}, above the stored {4000, 0} and the
  // call's time 5000. A tombstone for a.md would lose to it, so none is sealed.
  state.registers.insert_if_newer(make_register("b.md", 0x11, {9000, 0}));
  auto made = sync::register_new_page(db_, state, kKey, vault_, "a.md", kActor, random_);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->journal.empty());
  EXPECT_EQ(rows("sync_frames"), 0);
  EXPECT_EQ(state.next_seq, 1u);
  // The path is still handed over to the new page; just the frame is left out.
  EXPECT_EQ(page_at("a.md"), made->page);
}

// Creating a page touches the store and the in-memory state, and both must come through a failure
// unchanged. a.md is occupied, so a successful call would have sealed a frame.
TEST_F(RegistersTest, ANewPageThatCannotBeMadeWritesNothingAndLeavesTheStateAlone) {
  place("a.md", 0x11, 4000);
  // Kept as text so that both halves of the clock can be compared at once after each failure.
  const std::string clock_before = read("SELECT physical || ',' || logical FROM sync_register_clock");
  struct Case {
    const char* name;
    std::function<void(sync::RegistryState&)> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"random source fails", [&](sync::RegistryState&) { random_.fail = true; }, "random source failed"},
      {"the forest is not in line with next_seq", [](sync::RegistryState& s) { s.next_seq = 5; },
       "is not the next of its stream"},
  };
  for (const Case& c : cases) {
    auto state = fresh_state();
    c.prepare(state);
    auto made = sync::register_new_page(db_, state, kKey, vault_, "a.md", kActor, random_);
    // The random source belongs to the fixture and outlives the row, so the failure must be
    // switched off before the next one.
    random_.fail = false;
    ASSERT_FALSE(made) << c.name;
    EXPECT_NE(made.error().message().find(c.message), std::string::npos) << c.name << ": " << made.error().message();
    EXPECT_EQ(page_at("a.md"), page_id(0x11)) << c.name;
    EXPECT_EQ(rows("sync_frames"), 0) << c.name;
    // Minting moves the clock, so an unchanged clock shows that a mint made before the failure was
    // undone with the rest.
    EXPECT_EQ(read("SELECT physical || ',' || logical FROM sync_register_clock"), clock_before) << c.name;
    EXPECT_TRUE(state.registers.entries().empty()) << c.name;
    EXPECT_EQ(state.forest.end_of(kActor), 0u) << c.name;
  }
}

TEST_F(RegistersTest, AnUndecodableRegisterFailsBeforeAnythingIsWritten) {
  exec_on(db_, vault_, "INSERT INTO sync_page_registers (path, blob) VALUES ('a.md', x'09')");
  auto state = fresh_state();
  auto made = sync::register_new_page(db_, state, kKey, vault_, "a.md", kActor, random_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message().rfind("sync error: corrupt local register for a.md: ", 0), 0u) << made.error().message();
  // The setup inserted a register but no lookup row, so any row found here would have been left by
  // the failed call.
  EXPECT_EQ(rows("page_registry"), 0);
  auto read_back = sync::page_register(db_, vault_, "a.md");
  ASSERT_FALSE(read_back);
  // Reading the register directly fails with the same sentence, so creating a page neither hides
  // nor rewords the cause.
  EXPECT_EQ(read_back.error().message(), made.error().message());
}

// A move drops the rows of the old path and may record where the page's file came from. Marked
// stores a content mark, Unmarked stores none, and NoFileEffect records no pending move.
TEST_F(RegistersTest, AMoveRecordsOnePendingMoveAndNoFileEffectRecordsNone) {
  const PageRegister first = place("a.md", 0x11, 4000);
  RegisterMove marked{"a.md", RegisterMove::Mark::Marked, {}};
  marked.content.fill(0xCD);
  // The old register's clock is passed as the base, so the new one is minted above it.
  auto moved = sync::apply_register_batch(db_, vault_, RegisterProposal{"b.md", first.clock, 4100, kActor, page_id(0x11), false},
                                          marked, std::nullopt);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(page_at("a.md"), std::nullopt);
  EXPECT_EQ(page_at("b.md"), page_id(0x11));
  // Both tables are checked, because a register left behind at a.md would outlive the lookup row
  // it belongs to.
  EXPECT_EQ(read("SELECT COUNT(*) FROM sync_page_registers WHERE path = 'a.md'"), "0");
  EXPECT_EQ(read("SELECT from_path FROM sync_pending_moves"), "a.md");
  std::string mark_hex;
  // The mark is 32 bytes of 0xCD and is read back as hex, which makes 64 digits.
  for (int i = 0; i < 32; ++i) mark_hex += "cd";
  EXPECT_EQ(read("SELECT mark FROM sync_pending_moves"), mark_hex);

  // A second move keeps the first pending move.
  auto again = sync::apply_register_batch(db_, vault_, RegisterProposal{"c.md", moved->clock, 4200, kActor, page_id(0x11), false},
                                          RegisterMove{"b.md", RegisterMove::Mark::Unmarked, {}}, std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(rows("sync_pending_moves"), 1);
  EXPECT_EQ(read("SELECT from_path FROM sync_pending_moves"), "a.md");
  EXPECT_EQ(page_at("c.md"), page_id(0x11));

  // Another page moved with NoFileEffect loses its old rows and records nothing.
  const PageRegister other = place("x.md", 0x22, 4300);
  auto quiet = sync::apply_register_batch(db_, vault_, RegisterProposal{"y.md", other.clock, 4400, kActor, page_id(0x22), false},
                                          RegisterMove{"x.md", RegisterMove::Mark::NoFileEffect, {}}, std::nullopt);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(page_at("x.md"), std::nullopt);
  EXPECT_EQ(read("SELECT COUNT(*) FROM sync_page_registers WHERE path = 'x.md'"), "0");
  EXPECT_EQ(page_at("y.md"), page_id(0x22));
  // Counted by page, since the first page's pending move is still in the table and must not be
  // disturbed.
  EXPECT_EQ(read("SELECT COUNT(*) FROM sync_pending_moves WHERE page = x'" + hex_of(page_id(0x22)) + "'"), "0");
  EXPECT_EQ(read("SELECT from_path FROM sync_pending_moves WHERE page = x'" + hex_of(page_id(0x11)) + "'"), "a.md");

  // An unreadable file at from_path: a pending move without a mark.
  const PageRegister third = place("m.md", 0x33, 4500);
  auto unmarked = sync::apply_register_batch(db_, vault_, RegisterProposal{"n.md", third.clock, 4600, kActor, page_id(0x33), false},
                                             RegisterMove{"m.md", RegisterMove::Mark::Unmarked, {}}, std::nullopt);
  ASSERT_TRUE(unmarked) << unmarked.error().message();
  // In SQL, joining text with NULL gives NULL, so ifnull turns the missing mark into a word that
  // can be compared.
  EXPECT_EQ(read("SELECT from_path || ':' || ifnull(mark, 'NULL') FROM sync_pending_moves WHERE page = x'" +
                 hex_of(page_id(0x33)) + "'"),
            "m.md:NULL");
}

TEST_F(RegistersTest, APageAtTwoPathsFailsTheWholeWrite) {
  place("a.md", 0x11, 4000);
  const RegisterClock before = vault_clock();
  // No move is given, so a.md keeps page 0x11 and the new row would put it at a second path. The
  // time 9000 and the frame with number 3 are there to leave traces if the write were not undone
  // as a whole.
  auto twice = sync::apply_register_batch(db_, vault_, RegisterProposal{"b.md", {}, 9000, kActor, page_id(0x11), false},
                                          std::nullopt, RegistryFrameRow{kActor, 3, bytes_of("frame")});
  ASSERT_FALSE(twice);
  EXPECT_EQ(vault_clock(), before);
  EXPECT_EQ(rows("sync_frames"), 0);
  EXPECT_EQ(read("SELECT COUNT(*) FROM sync_page_registers WHERE path = 'b.md'"), "0");
}

// Covers a foreign register winning a path that is in use here: the winner takes a.md and the
// local page gets a new path, in one write.
TEST_F(RegistersTest, ASecondProposalReRegistersADisplacedPageInTheSameWrite) {
  const PageRegister old = place("a.md", 0x11, 4000);
  const PageRegister winner = make_register("a.md", 0x22, {7000, 0}, false, 99);
  const Bytes bytes = sync_protocol::encode_page_register(winner);
  // The winner is stored from bytes already encoded, so its clock {7000, 0} and actor 99 stay as
  // received, while the second proposal is minted here. Since page 0x11 may not be at two paths,
  // its row at a.md has to go before the conflict path is registered.
  auto written = sync::apply_register_write(
      db_, vault_, "a.md", winner.page, bytes,
      RegisterMove{"a.md", RegisterMove::Mark::NoFileEffect, {}}, std::nullopt,
      RegisterProposal{"a (conflict).md", old.clock, 4500, kActor, old.page, false});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(page_at("a.md"), page_id(0x22));
  EXPECT_EQ(page_at("a (conflict).md"), page_id(0x11));
  auto stored = sync::page_register(db_, vault_, "a.md");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, winner);
  auto displaced = sync::page_register(db_, vault_, "a (conflict).md");
  ASSERT_TRUE(displaced && *displaced);
  EXPECT_EQ((*displaced)->clock, (RegisterClock{4500, 0}));  // minted: the given bytes left the vault clock at (4000, 0)
  EXPECT_EQ(vault_clock(), (RegisterClock{4500, 0}));
}

// Deleting is not removing: the register is minted again with the deleted flag, and the lookup row
// stays, so the path still leads to its page.
TEST_F(RegistersTest, WritingATombstoneKeepsThePageAndTheRegistryRow) {
  const PageRegister live = place("a.md", 0x11, 4000);
  auto dead = sync::write_page_register(db_, vault_, kActor, live, "a.md", true, 4500);
  ASSERT_TRUE(dead) << dead.error().message();
  EXPECT_EQ(*dead, (PageRegister{{4500, 0}, kActor, true, page_id(0x11), "a.md"}));
  EXPECT_EQ(page_at("a.md"), page_id(0x11));
  auto list = sync::registry_with_registers(db_, vault_);
  ASSERT_TRUE(list);
  // The list reads the flag from the register, as the lookup row alone cannot tell a deleted page
  // from a live one.
  EXPECT_EQ(*list, (std::vector<RegistryEntry>{{"a.md", true}}));
}

TEST_F(RegistersTest, TheRegistryListReadsMissingAndUndecodableRegistersAsLive) {
  place("c.md", 0x13, 4000);
  // a.md has a lookup row without a register, and b.md has one whose register does not decode.
  // Neither may make the list fail or drop an entry.
  exec_on(db_, vault_,
          "INSERT INTO page_registry (path, page_id) VALUES ('a.md', zeroblob(16)), ('b.md', x'01010101010101010101010101010101');"
          "INSERT INTO sync_page_registers (path, blob) VALUES ('b.md', x'0101ff')");
  auto dead = sync::write_page_register(db_, vault_, kActor, make_register("c.md", 0x13, {4000, 0}), "c.md", true, 4600);
  ASSERT_TRUE(dead);
  auto list = sync::registry_with_registers(db_, vault_);
  ASSERT_TRUE(list) << list.error().message();
  // Entries come in path order although c.md was stored first. A bad register reads as live here,
  // whereas reading that kind of register by itself is an error.
  EXPECT_EQ(*list, (std::vector<RegistryEntry>{{"a.md", false}, {"b.md", false}, {"c.md", true}}));
}

TEST_F(RegistersTest, TheRegistryListOfAVaultWithoutAStoreIsEmptyAndCreatesNothing) {
  auto list = sync::registry_with_registers(db_, "no-store");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
  // Looking at a vault must not leave a database file behind, so the missing store is noticed
  // before anything is opened for writing.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "no-store" / "sync.db"));
}

// An unknown path or page gives no value and is not an error. An error is kept for a row that
// exists but cannot be read.
TEST_F(RegistersTest, LookupsBothWaysAndAShortStoredPageId) {
  place("a.md", 0x11, 4000);
  EXPECT_EQ(page_at("a.md"), page_id(0x11));
  EXPECT_EQ(page_at("zzz.md"), std::nullopt);
  auto path = sync::path_for_page(db_, vault_, page_id(0x11));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, std::optional<std::string>("a.md"));
  auto none = sync::path_for_page(db_, vault_, page_id(0x12));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // One byte short of a page id. It has to be reported, since padding it or treating it as absent
  // would hide a damaged row.
  exec_on(db_, vault_, "INSERT INTO page_registry (path, page_id) VALUES ('short.md', zeroblob(15))");
  auto short_id = sync::page_id_for_path(db_, vault_, "short.md");
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

// Unlike a tombstone, a removal leaves neither the register nor the lookup row behind. The frame
// passed in is stored by the same call under its own number, 4.
TEST_F(RegistersTest, RemovingARegisterWritesItsFrameAndDropsBothRows) {
  place("a.md", 0x11, 4000);
  auto removed = sync::remove_page_register(db_, vault_, "a.md", RegistryFrameRow{kActor, 4, bytes_of("frame")});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(page_at("a.md"), std::nullopt);
  EXPECT_EQ(rows("sync_page_registers"), 0);
  EXPECT_EQ(read("SELECT seq FROM sync_frames WHERE page = zeroblob(16)"), "4");
}

// The callback picks the path for the copy and reports the clock found there. The proposal's base
// is the greater of that clock and the current register's, so the minted register sorts above
// both.
TEST_F(RegistersTest, AConflictCopyProposalTakesTheChosenPathAndTheGreaterClock) {
  // Deleted on purpose, to show that the flag is carried into the proposal along with the page.
  const PageRegister current = make_register("a.md", 0x11, {50, 2}, true);
  struct Case {
    RegisterClock found;
    RegisterClock base;
  };
  // Against the current {50, 2}, a found {90, 0} wins on its physical part, {50, 1} loses on the
  // logical part, and {0, 0} loses outright.
  for (const Case& c : {Case{{90, 0}, {90, 0}}, Case{{50, 1}, {50, 2}}, Case{{0, 0}, {50, 2}}}) {
    PageId seen_second{};
    auto proposal = sync::conflict_copy_register_proposal(
        db_, vault_, "a.md", current, page_id(0x33), 8, 777,
        [&](SyncDb&, std::string_view, std::string_view path, const PageId& page, const PageId& second)
            -> Result<std::pair<std::string, RegisterClock>> {
          EXPECT_EQ(path, "a.md");
          EXPECT_EQ(page, page_id(0x11));
          // Kept outside the callback so that the check afterwards also proves the callback was
          // called.
          seen_second = second;
          return std::pair<std::string, RegisterClock>{"a (copy).md", c.found};
        });
    ASSERT_TRUE(proposal);
    EXPECT_EQ(seen_second, page_id(0x33));
    EXPECT_EQ(proposal->path, "a (copy).md");
    EXPECT_EQ(proposal->base, c.base);
    EXPECT_EQ(proposal->now_ms, 777u);
    EXPECT_EQ(proposal->actor, 8u);
    EXPECT_EQ(proposal->page, page_id(0x11));
    EXPECT_TRUE(proposal->deleted);
  }
  // If no path can be chosen there is no proposal, and the callback's error comes through with its
  // message unchanged.
  auto failed = sync::conflict_copy_register_proposal(
      db_, vault_, "a.md", current, page_id(0x33), 8, 777,
      [](SyncDb&, std::string_view, std::string_view, const PageId&, const PageId&)
          -> Result<std::pair<std::string, RegisterClock>> { return std::unexpected(AppError::sync("no path")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sync error: no path");
}

}  // namespace
}  // namespace tovel::sync_testing
