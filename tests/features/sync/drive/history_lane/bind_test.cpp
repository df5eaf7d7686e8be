// History page bindings over a real history store and account store: the claim of a note's path
// (absorbing a disposable projection page), the first binding under the derived page id, alias
// classes with their forgets, and the path-reuse verdict from identity marks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "components/sync_protocol/history.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/drive/history_lane/bind.hpp"
#include "features/sync/drive/history_lane/support.hpp"

namespace tovel::sync::history_lane {
namespace {

using lane_testing::LogCapture;
using lane_testing::raw;
namespace sp = sync_protocol;

// All bytes are equal, so ids sort by their fill: id_of(0x0a) comes before id_of(0x0b). The alias
// tests rely on that order.
history::HistoryPageId id_of(std::uint8_t b) {
  history::HistoryPageId id{};
  id.fill(b);
  return id;
}

history::ContentHash hash_of(std::string_view text) {
  const auto h = sp::sha256(sp::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  history::ContentHash out{};
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

// Adds a real account store to the pending-lane fixture. The context gets a bare pointer to it, so
// the fixture holds the shared pointer for as long as the context is used.
struct Bind : lane_testing::Pending {
  std::shared_ptr<AccountStore> account_store =
      AccountStore::open(dir.path() / "account", std::make_shared<ExhaustionState>(), nullptr);
  PageId note{};  // the sync page
  Bind() {
    context->account = account_store.get();
    // Actor 9 is this device throughout: revision_on defaults to it and the forget queries match
    // it, while peers' rows use 77.
    context->actor = 9;
    note.fill(0x44);
  }
  // Gives the digits for an SQLite blob literal, which callers wrap as x'...'.
  template <std::size_t N>
  std::string hex(const std::array<std::uint8_t, N>& id) {
    std::string out;
    for (auto b : id) out += fmt::format("{:02X}", b);
    return out;
  }
  // The condition is pasted into the SQL as it stands, so a condition of "1" counts the whole
  // table.
  std::int64_t count(std::string table, std::string where) {
    return query("SELECT count(*) FROM " + table + " WHERE " + where);
  }
  std::int64_t pages_at(std::string path) { return count("history_pages", "path = '" + path + "'"); }
  bool page_at(const history::HistoryPageId& id, std::string path) {
    return count("history_pages", "id = x'" + hex(id) + "' AND path = '" + path + "'") == 1;
  }
  // Without a path the row keeps NULL there: the page exists but lives nowhere, which is the state
  // of a page known from a peer's bind record.
  void add_page(const history::HistoryPageId& id, std::optional<std::string> path) {
    sql(path ? "INSERT INTO history_pages (id, path) VALUES (?1, '" + *path + "')" : "INSERT INTO history_pages (id) VALUES (?1)",
        {std::string(raw(id))});
  }
  // Clears the live path and keeps the old one in retired_path, so a lookup by path finds no live
  // page while the identity check can still ask the retired one.
  void retire(const history::HistoryPageId& id, std::string path, std::int64_t at_ms) {
    sql("UPDATE history_pages SET path = NULL, retired_path = '" + path + "', retired_at_ms = " + std::to_string(at_ms) +
            " WHERE id = ?1",
        {std::string(raw(id))});
  }
  // Stores the hash of the text, not the text. The default provenance leaves the page disposable,
  // while a Recovery provenance makes it hold its path.
  void mark(const history::HistoryPageId& id, std::string_view text, history::Provenance provenance = {}) {
    with_conn([&](sqlite::Connection& c) {
      ASSERT_TRUE(history::write_history_page_mark(c, id, history::IdentityMark{hash_of(text), provenance}));
    });
  }
  // A revision on `on` of `kind`, by `actor`, with the share state given.
  void revision_on(const history::HistoryPageId& on, std::int64_t seq, std::string kind, int shared,
                   std::uint64_t actor = 9, bool own = true, std::int64_t minted = 0) {
    // A minted time of 0 means "not given" and becomes 1'000 + seq, so seq 100 is minted at 1'100.
    auto row = revision_row(actor, seq, minted ? minted : 1'000 + seq);
    row.page = on;
    row.revision_kind = kind;
    row.own = own;
    row.shared = shared;
    row.content_state = "none";
    // Rows not yet shared carry a nonce, in line with the pending records the tests look for with
    // shared = 0 AND nonce IS NOT NULL.
    if (shared == 0) row.nonce = nonce_for(seq);
    with_conn([&](sqlite::Connection& c) { ASSERT_TRUE(history::insert_history_record(c, row)); });
  }
  // The forget comes from actor 77, a peer, so it cannot be mistaken for one this device writes
  // while joining.
  void forget_on(const history::HistoryPageId& on, std::int64_t seq, std::int64_t minted) {
    const auto row = forget_row(77, seq, on, minted);
    with_conn([&](sqlite::Connection& c) { ASSERT_TRUE(history::insert_history_record(c, row)); });
  }
  // Writes the binding row directly. Unlike bind, this leaves no bind record behind, so tests can
  // still expect an empty history_records table.
  void bind_row(const history::HistoryPageId& page_id_page) {
    sql("INSERT INTO history_bindings (generation, page_id, page) VALUES (?1, ?2, ?3)",
        {std::string(raw(context->vault)), std::string(raw(note)), std::string(raw(page_id_page))});
  }
  // Returns whether a binding was written. An error also comes back as false but fails the test
  // through the expectation first, so EXPECT_FALSE(bind(p)) cannot pass on an error.
  bool bind(const history::HistoryPageId& p) {
    auto bound = bind_page_history(*context, context->vault, note, p);
    EXPECT_TRUE(bound) << bound.error().message();
    return bound.value_or(false);
  }
  bool claim(std::string path, const HistoryPageIds& bound) {
    auto claimed = claim_history_page_paths(*context, path, bound);
    EXPECT_TRUE(claimed) << claimed.error().message();
    return claimed.value_or(false);
  }
  // Goes through the whole path of a note's first recording: it finds or makes the binding and
  // gives the bound page the path.
  bool record_path(std::string path) {
    auto recorded = record_history_page_path(*context, path, context->vault, note);
    EXPECT_TRUE(recorded) << recorded.error().message();
    return recorded.value_or(false);
  }
  HistoryPageIds bound() {
    auto got = history_pages_bound_to(*db, lane_testing::kVault, context->vault, note);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(HistoryPageIds{});
  }
};

TEST_F(Bind, TheFirstClaimAbsorbsADisposableProjectionPage) {
  // Capture made page 05 at "a.md" when the projection wrote a peer's note before its binding.
  revision_on(page, 100, "projection", 2);
  mark(page, "the peer's note");
  // A peer's bind record, merged, named the note's page.
  const auto bound_page = id_of(0x0a);
  add_page(bound_page, std::nullopt);
  EXPECT_TRUE(bind(bound_page));
  // Asked before the claim, because the claim removes this page's row.
  auto observed = history_page_is_observed(*db, lane_testing::kVault, page);
  ASSERT_TRUE(observed);
  EXPECT_TRUE(*observed);
  EXPECT_TRUE(claim("a.md", bound()));
  EXPECT_TRUE(page_at(bound_page, "a.md"));
  // The absorbed page's row is gone, and its revision and its identity mark have moved to the
  // bound page; the checks below look for both there.
  EXPECT_EQ(count("history_pages", "id = x'" + hex(page) + "'"), 0);
  EXPECT_EQ(count("history_records", "page = x'" + hex(bound_page) + "' AND revision_kind = 'projection'"), 1);
  EXPECT_EQ(count("history_pages", "id = x'" + hex(bound_page) + "' AND mark_content = x'" + hex(hash_of("the peer's note")) + "'"), 1);
  // The bind itself went out as this device's pending record.
  EXPECT_EQ(count("history_records", "kind = 'bind' AND page = x'" + hex(bound_page) + "' AND shared = 0 AND nonce IS NOT NULL"), 1);
}

TEST_F(Bind, APageWithAHistoryOfItsOwnKeepsThePath) {
  const auto bound_page = id_of(0x0a);
  const auto another = id_of(0x0c);
  // Each setup gives the page at "a.md" one trait that makes it more than a disposable projection:
  // a saved revision, a projection with share state 1 instead of 2, a binding, an alias pointing
  // to it, or a mark from a recovery. Any one of them is enough to refuse the claim.
  const std::function<void()> setups[] = {
      [&] { revision_on(page, 1, "save", 0); },
      [&] { revision_on(page, 1, "projection", 1, 9); },
      [&] {
        // ?1 is used for both the generation and the note, so the binding belongs to a different
        // generation and a different note than the fixture's.
        sql("INSERT INTO history_bindings (generation, page_id, page) VALUES (?1, ?1, ?2)",
            {std::string(16, '\x01'), std::string(raw(page))});
      },
      [&] {
        add_page(another, std::nullopt);
        sql("INSERT INTO history_aliases (alias, canonical) VALUES (?1, ?2)",
            {std::string(raw(another)), std::string(raw(page))});
      },
      [&] { mark(page, "typed here", history::Provenance{history::Provenance::Kind::Recovery, {}}); },
  };
  add_page(bound_page, std::nullopt);
  for (std::size_t i = 0; i < std::size(setups); ++i) {
    // Clears what the previous setup left. Otherwise an earlier trait would still protect the page
    // and the later cases would pass without testing their own.
    sql("DELETE FROM history_aliases");
    sql("DELETE FROM history_bindings");
    sql("DELETE FROM history_records");
    sql("DELETE FROM history_pages WHERE id = ?1", {std::string(raw(another))});
    sql("UPDATE history_pages SET mark_content = NULL, mark_provenance = NULL WHERE id = ?1", {std::string(raw(page))});
    setups[i]();
    EXPECT_FALSE(claim("a.md", {bound_page})) << i;
    EXPECT_TRUE(page_at(page, "a.md")) << i;
    // The refused page keeps its row and stays without a path, so a refusal changes neither side.
    EXPECT_EQ(count("history_pages", "id = x'" + hex(bound_page) + "' AND path IS NULL"), 1) << i;
  }
}

TEST_F(Bind, OfTwoBoundPagesTheOneNotLiveElsewhereClaimsThePath) {
  const auto first = id_of(0x0a), second = id_of(0x0b);
  add_page(first, "c.md");
  // The first page is live at "c.md" and is passed over rather than moved. The second has no row
  // yet, so the claim also has to create it.
  EXPECT_TRUE(claim("d.md", {first, second}));
  EXPECT_TRUE(page_at(first, "c.md"));
  EXPECT_TRUE(page_at(second, "d.md"));
  // A bound page that already holds the path has nothing to do.
  EXPECT_FALSE(claim("d.md", {second}));
}

// The retired row still remembers "a.md", and that alone blocks both routes. Neither may leave a
// page, a binding or a record behind.
TEST_F(Bind, APathOnlyARetiredPageCarriesIsNeitherClaimedNorRecorded) {
  retire(page, "a.md", 5'000);
  EXPECT_FALSE(claim("a.md", {id_of(0x0a)}));
  EXPECT_FALSE(record_path("a.md"));
  EXPECT_EQ(pages_at("a.md"), 0);
  EXPECT_EQ(count("history_bindings", "1"), 0);
  EXPECT_EQ(count("history_records", "1"), 0);
}

TEST_F(Bind, TheFirstBindingOfANoteTakesThePageEveryDeviceDerives) {
  // The id depends on the plane and the note and on nothing local to a device, which is what lets
  // two devices agree without talking to each other.
  const auto derived = sp::derive_history_page_id(context->plane, note);
  EXPECT_TRUE(record_path("n.md"));
  EXPECT_TRUE(page_at(derived, "n.md"));
  EXPECT_EQ(bound(), (HistoryPageIds{derived}));
  // A second device with its own store and actor lands on the same page.
  history::HistoryDb other_db(dir.path() / "data-b", exhaustion, history::HistoryDbOptions{});
  auto other_account = AccountStore::open(dir.path() / "account-b", std::make_shared<ExhaustionState>(), nullptr);
  // Shares the vault and the plane with the first device but has its own history store, account
  // store and actor 10. Equal results can therefore come from the derivation alone.
  HistoryLaneContext other{budgeted, other_db, std::string(lane_testing::kVault), context->vault, context->plane, 10, key};
  HistoryLaneContext* b = &other;
  b->account = other_account.get();
  b->clock = &clock;
  auto recorded = record_history_page_path(*b, "n.md", b->vault, note);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_TRUE(*recorded);
  auto there = history_pages_bound_to(other_db, lane_testing::kVault, b->vault, note);
  ASSERT_TRUE(there);
  EXPECT_EQ(*there, (HistoryPageIds{derived}));
  // The note moved: the derived page follows it while no page holds the new path.
  sql("UPDATE history_pages SET path = NULL WHERE id = ?1", {std::string(raw(derived))});
  // With the binding gone, recording has to bind again. It derives the same id, finds that page
  // already there without a path, and gives it the new one.
  sql("DELETE FROM history_bindings");
  EXPECT_TRUE(record_path("moved.md"));
  EXPECT_TRUE(page_at(derived, "moved.md"));
}

TEST_F(Bind, NoBindingWithoutARootOrWithoutASeqOrTwice) {
  const auto p = id_of(0x0a);
  add_page(p, std::nullopt);
  EXPECT_TRUE(bind(p));
  EXPECT_FALSE(bind(p));  // already bound: nothing written
  EXPECT_EQ(count("history_records", "kind = 'bind'"), 1);

  // Removes the first binding and its record so that the zero counts below speak for the failed
  // attempts alone.
  sql("DELETE FROM history_bindings");
  sql("DELETE FROM history_records");
  context->account = nullptr;  // the account database cannot give a seq
  EXPECT_FALSE(bind(p));
  EXPECT_FALSE(record_path("n.md"));
  EXPECT_EQ(count("history_bindings", "1"), 0);
  EXPECT_EQ(count("history_records", "1"), 0);
  // The page is not created either: without a seq for the bind record, the whole recording is
  // dropped and not just its binding.
  EXPECT_EQ(pages_at("n.md"), 0);

  // The account is restored first, so the empty plane is the sole reason for the refusals that
  // follow.
  context->account = account_store.get();
  context->plane = history::HistoryPlane{};  // the vault has no root
  EXPECT_FALSE(bind(p));
  EXPECT_FALSE(record_path("n.md"));
  EXPECT_EQ(count("history_bindings", "1"), 0);
  EXPECT_EQ(count("history_records", "1"), 0);
}

TEST_F(Bind, ABoundPageOfAnotherLengthIsAnError) {
  // Generation and note are well formed, so the row is found and the 15-byte page is what fails.
  // The error has to name both lengths instead of padding the id or skipping the row.
  sql("INSERT INTO history_bindings (generation, page_id, page) VALUES (?1, ?2, ?3)",
      {std::string(raw(context->vault)), std::string(raw(note)), std::string(15, '\x0a')});
  auto got = history_pages_bound_to(*db, lane_testing::kVault, context->vault, note);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("history binding page: expected 16 bytes, found 15"), std::string::npos)
      << got.error().message();
}

// Starts with two pages bound to one note. The larger id is bound first, so a result that lists
// low before high follows the ids and not the order of insertion.
struct Join : Bind {
  history::HistoryPageId low = id_of(0x0a), high = id_of(0x0b);
  Join() {
    add_page(low, std::nullopt);
    add_page(high, std::nullopt);
    bind_row(high);
    bind_row(low);
  }
  // An empty result can mean that nothing was joined or that the call failed; a failure has
  // already been reported by the expectation.
  std::optional<HistoryPageIds> join() {
    auto joined = alias_history_pages(*context, context->vault, note);
    EXPECT_TRUE(joined) << joined.error().message();
    return joined.value_or(std::nullopt);
  }
};

TEST_F(Join, PagesBoundToOneNoteBecomeOneClassUnderTheSmallerId) {
  // The second round repeats the join on its own result. It must give the same class and add no
  // second alias row, since the lane may come back to the same note.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(join(), (HistoryPageIds{low, high})) << round;
    // Two pages need one alias row: high points to low, and the canonical page has no row of its
    // own.
    EXPECT_EQ(count("history_aliases", "1"), 1) << round;
    EXPECT_EQ(count("history_aliases", "alias = x'" + hex(high) + "' AND canonical = x'" + hex(low) + "'"), 1);
    EXPECT_EQ(count("history_records", "1"), 0) << round;
  }
  // Asking from the alias side still gives the whole class, canonical page first.
  auto cls = history_alias_class(*db, lane_testing::kVault, high);
  ASSERT_TRUE(cls);
  EXPECT_EQ(*cls, (HistoryPageIds{low, high}));
}

TEST_F(Join, AForgetOnOnePageOfTheClassReachesTheOthersAsOfItsMoment) {
  struct Case {
    std::optional<std::int64_t> high_forget;  // high's own forget, if any; low's is at 5000
    bool high_gets;                           // a forget of this device at 5000 on high
    bool low_gets;                            // a forget of this device at 6000 on low
  } cases[] = {{std::nullopt, true, false}, {4'000, true, false}, {5'000, false, false}, {6'000, false, true}};
  // The later forget wins for the class, and a page gets a new one when its own is missing or
  // older. With low at 5'000, a high at 4'000 receives 5'000, an equal 5'000 changes nothing, and
  // a high at 6'000 sends 6'000 back to low.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.high_forget.value_or(-1));
    sql("DELETE FROM history_aliases");
    sql("DELETE FROM history_records");
    // Minted at 4'500, between the 4'000 and 5'000 forgets, so high's own forget at 4'000 does not
    // cover it and the class's later one does.
    revision_on(high, 1, "save", 1, 77, false, 4'500);  // minted before low's forget
    forget_on(low, 2, 5'000);
    if (c.high_forget) forget_on(high, 3, *c.high_forget);
    ASSERT_TRUE(join());
    // The actor is stored as eight big-endian bytes, so this is actor 9. Together with the pending
    // state it separates this device's new forgets from the peer's rows.
    const std::string mine = "kind = 'forget' AND actor = x'0000000000000009' AND shared = 0 AND nonce IS NOT NULL AND ";
    EXPECT_EQ(count("history_records", mine + "page = x'" + hex(high) + "' AND minted_at_ms = 5000"), c.high_gets ? 1 : 0);
    EXPECT_EQ(count("history_records", mine + "page = x'" + hex(low) + "' AND minted_at_ms = 6000"), c.low_gets ? 1 : 0);
    // A newly forgotten page is thinned: the revision before the class's forget goes with it.
    EXPECT_EQ(count("history_records", "kind = 'revision'"), c.high_gets || c.low_gets ? 0 : 1);
  }
}

TEST_F(Join, ADeviceThatCannotJoinLeavesNothingAndSaysSo) {
  // Gives the join something to write: high has no forget, so joining needs a new record, and that
  // needs both an actor and a seq.
  forget_on(low, 2, 5'000);
  struct Case {
    const char* why;
    std::uint64_t actor;
    bool account;
  } cases[] = {{"no actor", 0, true}, {"no seq on a root plane", 9, false}};
  for (const auto& c : cases) {
    context->actor = c.actor;
    context->account = c.account ? account_store.get() : nullptr;
    LogCapture logs;
    auto r = join_history_keys(*context, note);
    // Being unable to join is no error for the caller. It comes back as success with a log entry,
    // and the work stays for a later round.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(logs.count("a note's history keys could not be joined this round; the next round retries"), 1u) << c.why;
    // The alias must not appear without the forget that belongs to it. Were it written alone, the
    // class would look joined while high still lacked the forget; the one forget counted below is
    // the peer's.
    EXPECT_EQ(count("history_aliases", "1"), 0) << c.why;
    EXPECT_EQ(count("history_records", "kind = 'forget'"), 1) << c.why;
  }
}

struct Identity : Bind {
  // The default path is where the fixture's own page lives.
  PathReuseVerdict verdict(std::string_view bytes, std::string path = "a.md") {
    return read_identity_mark(*db, lane_testing::kVault, path, bytes);
  }
};

TEST_F(Identity, TheMarksAtThePathDecideWhetherBytesAreTheSameDocument) {
  const auto older = id_of(0x0c), newer = id_of(0x0d);
  EXPECT_EQ(verdict("anything"), PathReuseVerdict::Ambiguous);  // a live page without a mark
  mark(page, "live text");
  EXPECT_EQ(verdict("live text"), PathReuseVerdict::SameDocument);
  EXPECT_EQ(verdict("other text"), PathReuseVerdict::Ambiguous);  // and no retired page to ask
  add_page(older, "old.md");
  add_page(newer, "new.md");
  // The marks are written while the pages are live, and the retirements below leave them in place;
  // that is what makes a retired page comparable.
  mark(older, "older text");
  mark(newer, "newer text");
  retire(older, "a.md", 1'000);
  retire(newer, "a.md", 2'000);
  struct Case {
    const char* bytes;
    PathReuseVerdict verdict;
  } cases[] = {
      {"live text", PathReuseVerdict::SameDocument},
      {"newer text", PathReuseVerdict::SameDocument},      // the newest retired page decides
      {"older text", PathReuseVerdict::DifferentDocument},
      {"unrelated", PathReuseVerdict::DifferentDocument},
  };
  // The live page's mark is asked first, then the most recently retired page's. "older text"
  // matches the page retired at 1'000, but the one retired at 2'000 decides, so the verdict is
  // DifferentDocument.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.bytes), c.verdict) << c.bytes;
  EXPECT_EQ(verdict("newer text", "elsewhere.md"), PathReuseVerdict::Ambiguous);

  LogCapture logs;
  // Renaming the column makes the query itself fail. This has to come last, because marks can no
  // longer be read or written by their name afterwards.
  sql("ALTER TABLE history_pages RENAME COLUMN mark_content TO unreadable_mark");
  EXPECT_EQ(verdict("live text"), PathReuseVerdict::Ambiguous);
  EXPECT_EQ(logs.count("the identity mark could not be read; the path-reuse question degrades to ambiguous"), 1u);
}

}  // namespace
}  // namespace tovel::sync::history_lane
