// The sync identity row, registered paths and their minting, the tombstone test, the status's
// pending flags, and identity questions from asking to settling.

#include <gtest/gtest.h>

#include <algorithm>

#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/registry_access.hpp"
#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::IdentityRuling;
using sync::PendingFlag;
using sync::RegisterProposal;

// Seeds registry, register and frame rows directly, so a test chooses page id, clock and deleted
// flag itself instead of taking what the minting functions would pick.
class RegistryAccessTest : public RegistryTest {
 protected:
  // Writes the path-to-page mapping and the encoded register in one transaction, so a test never
  // starts from half a page. The ASSERT inside a void helper leaves only the helper; the calling
  // test runs on with the failure recorded.
  void place(std::string_view path, std::uint8_t page, bool deleted, RegisterClock clock = {1000, 0}) {
    const Bytes bytes = sync_protocol::encode_page_register(make_register(std::string(path), page, clock, deleted));
    auto r = db_.write(vault_, [&](sqlite::Connection& conn) -> Result<void> {
      if (auto w = sync::upsert_registry_row(conn, path, page_id(page)); !w) return w;
      return sync::upsert_register_row(conn, path, bytes);
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  // Logs seqs 1 to `count` for one page and actor. The payload is a single zero byte rather than
  // an envelope, so these rows suit queries that go by page, actor and seq. A second call for the
  // same page and actor would start again at seq 1.
  void frames(std::uint8_t page, std::uint64_t actor, std::uint64_t count) {
    for (std::uint64_t seq = 1; seq <= count; ++seq) {
      exec_on(db_, vault_,
              "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (" + blob_literal(page_id(page)) + ", " +
                  std::to_string(actor) + ", " + std::to_string(seq) + ", x'00')");
    }
  }
  // Sorts by path so the comparisons don't rest on the order the listing comes back in. A failed
  // listing is recorded as a test failure and yields an empty vector, which avoids reading the
  // value of an error result.
  std::vector<PendingFlag> flags() {
    auto listed = sync::registry_with_pending_flags(db_, vault_, kActor);
    EXPECT_TRUE(listed) << listed.error().message();
    auto out = listed.value_or(std::vector<PendingFlag>{});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
  }
};

TEST_F(RegistryAccessTest, TheIdentityRowIsCreatedByTheVaultIdAlone) {
  EXPECT_FALSE(sync::sync_enabled(db_, vault_).value());
  ASSERT_TRUE(sync::store_vault_id(db_, vault_, page_id(0xAB)));
  EXPECT_TRUE(sync::sync_enabled(db_, vault_).value());
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += "AB";
  // The three columns are joined into one string: enabled as 1, the key source as `derived`, then
  // the sixteen id bytes in hex. One comparison therefore pins the whole row.
  EXPECT_EQ(read("SELECT enabled || key_source || hex(vault_id) FROM sync_identity"), "1derived" + hex);
  // Switching sync off and then storing another id shows that a store over an existing row
  // replaces the id but leaves the enabled flag alone. Only the creation of the row turns sync on.
  ASSERT_TRUE(db_.set_sync_enabled(vault_, false));
  ASSERT_TRUE(sync::store_vault_id(db_, vault_, page_id(0xCD)));
  EXPECT_FALSE(sync::sync_enabled(db_, vault_).value());
  EXPECT_EQ(db_.stored_vault_id(vault_).value(), page_id(0xCD));
}

TEST_F(RegistryAccessTest, PathsAreMintedOnceAndAFailedRandomSourceStoresNothing) {
  place("b.md", 2, false);
  // The path already has a mapping, so its id comes back unchanged and no new one is minted.
  auto existing = sync::ensure_page_id(db_, vault_, "b.md", random_);
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, page_id(2));

  // The failure has to surface as an error and leave no row for a.md. A mapping written before the
  // random bytes were known to be good would show up in the path list below.
  random_.fail = true;
  auto failed = sync::ensure_page_id(db_, vault_, "a.md", random_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("sync error: the system's random source failed")) << failed.error().message();
  random_.fail = false;
  EXPECT_EQ(sync::registered_paths(db_, vault_).value(), (std::vector<std::string>{"b.md"}));

  auto minted = sync::ensure_page_id(db_, vault_, "a.md", random_);
  ASSERT_TRUE(minted);
  // The second call must find the row the first one stored; a fresh id here would split one note
  // into two pages.
  EXPECT_EQ(sync::ensure_page_id(db_, vault_, "a.md", random_).value(), *minted);
  EXPECT_EQ(sync::registered_paths(db_, vault_).value(), (std::vector<std::string>{"a.md", "b.md"}));
  // The one register row is the one placed for b.md. Minting an id for a.md adds a mapping only,
  // so code that walks the paths must expect some without a register.
  EXPECT_EQ(rows("sync_page_registers"), 1);
}

TEST_F(RegistryAccessTest, TombstonesAndPendingFlags) {
  place("notes/a.md", 1, false);
  place("notes/dead.md", 2, true);
  // bare.md gets a mapping but no register, the state that minting alone leaves behind.
  ASSERT_TRUE(db_.write(vault_, [](sqlite::Connection& conn) {
    return sync::upsert_registry_row(conn, "bare.md", page_id(3));
  }));
  EXPECT_FALSE(sync::page_is_tombstoned(db_, vault_, page_id(1)).value());
  EXPECT_TRUE(sync::page_is_tombstoned(db_, vault_, page_id(2)).value());
  // Neither a page without a register (3) nor a page without any row (9) is an error; both answer
  // false.
  EXPECT_FALSE(sync::page_is_tombstoned(db_, vault_, page_id(3)).value());
  EXPECT_FALSE(sync::page_is_tombstoned(db_, vault_, page_id(9)).value());

  // Page 1: own frames 1..4, confirmed through 4 but re-ship armed from 2. Page 3: own frames, no
  // confirmed row. Page 2's own frames do not list it: a tombstone.
  frames(1, kActor, 4);
  // Another actor's frames on page 1 must not make it pending, since the flag covers only what
  // this device still owes.
  frames(1, kActor + 1, 3);
  frames(2, kActor, 2);
  ASSERT_TRUE(sync::record_confirmed(db_, vault_, page_id(1), kActor, 4, vv({})));
  // bare.md is listed with a false flag because it has no own frames yet, and notes/dead.md is
  // absent although it has two unconfirmed ones.
  EXPECT_EQ(flags(), (std::vector<PendingFlag>{{"bare.md", false}, {"notes/a.md", false}}));
  // The re-ship mark overrides the confirmed mark of 4. Frames above the mark are owed: a mark of
  // 2 leaves 3 and 4 to ship, while the later mark of 4 leaves none, so the flag drops again.
  ASSERT_TRUE(sync::record_reship_from(db_, vault_, page_id(1), kActor, 2));
  frames(3, kActor, 1);
  EXPECT_EQ(flags(), (std::vector<PendingFlag>{{"bare.md", true}, {"notes/a.md", true}}));
  ASSERT_TRUE(sync::record_reship_from(db_, vault_, page_id(1), kActor, 4));
  EXPECT_EQ(flags(), (std::vector<PendingFlag>{{"bare.md", true}, {"notes/a.md", false}}));

  // A mark of 2^63 covers every seq up to it; a seq above it is owed.
  constexpr std::uint64_t kHigh = std::uint64_t{1} << 63;
  // SQLite integers are signed 64-bit, so 2^63 is stored as a negative number. A plain signed
  // comparison would put this mark below seq 1 and wrongly report page 3's frame as owed.
  ASSERT_TRUE(sync::record_confirmed(db_, vault_, page_id(3), kActor, kHigh, vv({})));
  EXPECT_EQ(flags(), (std::vector<PendingFlag>{{"bare.md", false}, {"notes/a.md", false}}));
  // The cast writes 2^63 + 1 as -9223372036854775807, the signed form of the same bits. The query
  // has to order it just above the mark of 2^63 for the flag to turn true.
  exec_on(db_, vault_, "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (" + blob_literal(page_id(3)) + ", " +
                           std::to_string(kActor) + ", " + std::to_string(static_cast<std::int64_t>(kHigh + 1)) +
                           ", x'00')");
  EXPECT_EQ(flags(), (std::vector<PendingFlag>{{"bare.md", true}, {"notes/a.md", false}}));

  // One undecodable register must not take down the whole status listing: the path stays listed
  // with its flag. The direct tombstone question on the same page does fail, and names the path.
  exec_on(db_, vault_, "UPDATE sync_page_registers SET blob = x'ff' WHERE path = 'notes/a.md'");
  EXPECT_EQ(flags(), (std::vector<PendingFlag>{{"bare.md", true}, {"notes/a.md", false}}));
  auto corrupt = sync::page_is_tombstoned(db_, vault_, page_id(1));
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with("sync error: corrupt local register for notes/a.md: "))
      << corrupt.error().message();
}

TEST_F(RegistryAccessTest, AQuestionIsAskedOnceAndRuledOnce) {
  ASSERT_TRUE(sync::ask_identity_question(db_, vault_, "b.md", page_id(2)));
  ASSERT_TRUE(sync::ask_identity_question(db_, vault_, "a.md", page_id(1)));
  // Asking again about a.md with another page succeeds but changes nothing; the listing still
  // shows page 1. The listing also comes back by path, though b.md was asked first.
  ASSERT_TRUE(sync::ask_identity_question(db_, vault_, "a.md", page_id(7)));
  EXPECT_EQ(sync::unruled_identity_questions(db_, vault_).value(),
            (std::vector<std::pair<std::string, PageId>>{{"a.md", page_id(1)}, {"b.md", page_id(2)}}));

  // The answer tells whether this call made the ruling. A second ruling on a.md and a ruling on a
  // path never asked about both give false without an error.
  EXPECT_TRUE(sync::rule_identity_question(db_, vault_, "a.md", IdentityRuling::Same).value());
  EXPECT_FALSE(sync::rule_identity_question(db_, vault_, "a.md", IdentityRuling::New).value());
  EXPECT_FALSE(sync::rule_identity_question(db_, vault_, "none.md", IdentityRuling::New).value());
  // Asking again after the ruling must neither swap the page nor wipe the ruling, or a decision
  // already made would be put to the user again.
  ASSERT_TRUE(sync::ask_identity_question(db_, vault_, "a.md", page_id(7)));
  EXPECT_EQ(sync::pending_identity(db_, vault_, "a.md").value(),
            (sync::PendingIdentity{page_id(1), IdentityRuling::Same}));

  // A label this reader does not know reads as unruled, is not listed and cannot be ruled.
  exec_on(db_, vault_, "UPDATE sync_pending_identity SET ruled = 'Same' WHERE path = 'b.md'");
  EXPECT_EQ(sync::pending_identity(db_, vault_, "b.md").value(), (sync::PendingIdentity{page_id(2), std::nullopt}));
  EXPECT_TRUE(sync::unruled_identity_questions(db_, vault_).value().empty());
  EXPECT_FALSE(sync::rule_identity_question(db_, vault_, "b.md", IdentityRuling::Delete).value());

  ASSERT_TRUE(sync::clear_pending_identity(db_, vault_, "b.md"));
  // Clearing a row that is already gone succeeds, so a caller may repeat it. The one row left is
  // a.md's.
  ASSERT_TRUE(sync::clear_pending_identity(db_, vault_, "b.md"));
  EXPECT_EQ(rows("sync_pending_identity"), 1);
}

TEST_F(RegistryAccessTest, SettlingWritesALiveRegisterAboveTheTombstone) {
  // The tombstone's clock is ahead of both the vault clock (8000) and the proposal's time (5000).
  // A register stamped from either of those alone would lose to the tombstone and the page would
  // stay deleted.
  const RegisterClock tomb{9000, 3};
  place("a.md", 1, true, tomb);
  set_vault_clock({8000, 0});
  ASSERT_TRUE(sync::ask_identity_question(db_, vault_, "a.md", page_id(1)));
  ASSERT_TRUE(sync::rule_identity_question(db_, vault_, "a.md", IdentityRuling::Same));

  // Same: the tombstone's page, no binding.
  auto same = sync::settle_identity_question(db_, vault_, "a.md", RegisterProposal{"a.md", tomb, 5000, kActor, page_id(1), false},
                                             false);
  ASSERT_TRUE(same) << same.error().message();
  auto live = sync::page_register(db_, vault_, "a.md").value();
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->deleted);
  EXPECT_EQ(live->page, page_id(1));
  // The new clock must pass the floor {9000, 3}. Time 5000 and vault clock {8000, 0} are both
  // behind it, so the physical part stays 9000 and the logical part steps from 3 to 4.
  EXPECT_EQ(live->clock, (RegisterClock{9000, 4}));
  EXPECT_EQ(vault_clock(), (RegisterClock{9000, 4}));
  // Settling also removes the question, so the register and the end of the question arrive
  // together.
  EXPECT_EQ(rows("sync_pending_identity"), 0);

  // Settling the same path again still writes the register and the clock.
  auto again = sync::settle_identity_question(db_, vault_, "a.md", RegisterProposal{"a.md", tomb, 5000, kActor, page_id(1), false},
                                              false);
  ASSERT_TRUE(again);
  // The proposal is the same as before, but the vault clock now stands at {9000, 4}, above the
  // tombstone's {9000, 3}. The next step is taken from the higher one, giving {9000, 5}.
  EXPECT_EQ(sync::page_register(db_, vault_, "a.md").value()->clock, (RegisterClock{9000, 5}));
  EXPECT_EQ(vault_clock(), (RegisterClock{9000, 5}));

  // New: a fresh page bound to the path.
  place("b.md", 2, true, tomb);
  ASSERT_TRUE(sync::ask_identity_question(db_, vault_, "b.md", page_id(2)));
  // This question was never ruled; the final argument decides that the path is bound to the
  // proposal's page, 0x42, in place of page 2.
  auto fresh = sync::settle_identity_question(db_, vault_, "b.md",
                                              RegisterProposal{"b.md", tomb, 20000, kActor, page_id(0x42), false}, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(sync::page_id_for_path(db_, vault_, "b.md").value(), page_id(0x42));
  // Time 20000 is ahead of the tombstone and of the vault clock {9000, 5}, so it becomes the
  // physical part and the logical part starts again at 0.
  EXPECT_EQ(sync::page_register(db_, vault_, "b.md").value()->clock, (RegisterClock{20000, 0}));
  EXPECT_EQ(rows("sync_pending_identity"), 0);
}

}  // namespace
}  // namespace tovel::sync_testing
