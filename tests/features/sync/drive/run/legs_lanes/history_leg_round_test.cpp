// The history leg inside real rounds of two devices against the loopback relay: the once-per-start
// retry of undecodable records, the sweep settled only when the plane was read to its end, the
// retired path a deleted note's history keeps (and the cases that keep none or keep what they
// had), a binding that cannot be read failing the leg at its own note, and a failure of the lane
// that costs the round one "history" failure and nothing more.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "features/history/capture.hpp"
#include "features/history/commands/deleted.hpp"
#include "features/history/db/reader.hpp"
#include "features/history/db/reads.hpp"
#include "features/history/types.hpp"
#include "features/sync/account/history_link.hpp"
#include "features/sync/db/history_registry.hpp"
#include "features/sync/db/transition_intents.hpp"
#include "features/sync/drive/history_lane/store.hpp"
#include "features/sync/relay/relay_request.hpp"
#include "features/sync/state/held_root.hpp"
#include "leg_spy.hpp"
#include "recovered_vault.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

namespace hl = history_lane;
using one_vault::clean_round;
using one_vault::RecoveredVault;
using one_vault::SyncDevice;
using one_vault::sync_once;

constexpr std::string_view kSettled = "the history sweep settled against the relay's keys";
constexpr std::string_view kLegFailed = "history leg failed; continuing with the rest";

std::string bytes_of(const history::HistoryPageId& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

void write_sql(SyncDevice& d, const std::string& sql, const std::vector<std::string>& blobs = {}) {
  auto done = hl::with_writer(*d.notes->history, d.local_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      if (auto r = stmt->bind_blob(static_cast<int>(i + 1), blobs[i]); !r) return r;
    }
    return stmt->run();
  });
  if (!done) throw std::runtime_error(sql + ": " + done.error().message());
}

// Column 0 of the first row `sql` answers with ?1 bound to `blob`, as text; none for no row or NULL.
std::optional<std::string> read_text(SyncDevice& d, const std::string& sql, const std::string& blob) {
  auto hold = history::hold_history_reader(*d.notes->history, d.local_id);
  if (!hold || !hold->conn()) throw std::runtime_error("no history store");
  auto stmt = hold->conn()->prepare(sql);
  if (!stmt || !stmt->bind_blob(1, blob)) throw std::runtime_error("prepare " + sql);
  auto step = stmt->step();
  if (!step) throw std::runtime_error(step.error().message());
  if (!*step || stmt->column_is_null(0)) return std::nullopt;
  return stmt->column_text(0);
}

std::vector<history::HistoryPageId> history_ids(SyncDevice& d, std::string_view path) {
  auto ids = history::history_ids_for_path(*d.notes->history, d.local_id, path);
  if (!ids) throw std::runtime_error("history ids: " + ids.error().message());
  return *ids;
}

std::size_t relay_polls(test_relay::TestRelay& relay) {
  std::size_t n = 0;
  for (const auto& e : relay.log()) {
    n += e.method == "POST" && e.target == "/sync" && e.body.find(R"("mode":"poll")") != std::string::npos ? 1 : 0;
  }
  return n;
}

// Whether the vault is still marked drained after the round; the mark is taken as the heartbeat
// step takes it.
bool still_drained(SyncDevice& d) {
  auto marks = d.state->take_heartbeat_marks(d.local_id);
  if (!marks) throw std::runtime_error(marks.error().message());
  return marks->first;
}

// The note operations capture with the account's coordinates and the sync registry, as the
// program's note commands do, so that revisions are shared.
void capture_as_the_program_does(SyncDevice& d) {
  std::shared_ptr<SyncDb> sync(d.d.sync.get(), [](SyncDb*) {});  // the device owns it
  history::fill_note_history_services(
      d.notes->files.services,
      history::HistoryServices{d.notes->history, std::make_shared<AccountHistoryCoordinates>(d.d.store),
                               std::make_shared<SyncDbPageRegistry>(std::move(sync))});
}

struct Shared : RecoveredVault {
  test::LegSpy spy;

  explicit Shared(const std::vector<std::string>& notes) {
    capture_as_the_program_does(*a);
    for (const auto& path : notes) a->notes->create(path, "# " + path + "\n\nfirst words\n");
    turn_on_sync_on_a();
    clean_round(*a);
    recover_on_b();
    capture_as_the_program_does(*b);
    clean_round(*b);
    for (const auto& path : notes) a->notes->save(path, "# " + path + "\n\nsecond words\n");
    clean_round(*a);
    clean_round(*b);
    b->legs = spy.legs(LegSlot::History);
  }
  // A deletes the notes as the delete command does: the removal stands as the vault's intent first.
  void delete_on_a(const std::vector<std::string>& paths) {
    std::vector<Transition> gone;
    for (const auto& path : paths) gone.push_back(Transition::remove(path));
    if (!stand_transition_intents(*a->d.sync, a->local_id, std::span<const Transition>(gone))) {
      throw std::runtime_error("the deletes were not recorded");
    }
    for (const auto& path : paths) std::filesystem::remove(a->folder / path);
    clean_round(*a);
  }
};

TEST(HistoryLegRounds, UndecodableRecordsAreRetriedOnTheFirstLegAfterAStartOnly) {
  Shared s({"Plan.md"});
  std::string plane;
  const std::string actor = history::actor_blob(0x4242);
  // A record kept aside as undecodable and the pause a newer build's record raised: the retry
  // takes the pause away when nothing it retried still needs a newer build.
  auto plant = [&](const RoundContext& context, RoundState&) {
    plane = std::string(hl::view_of(*context.root_id));
    write_sql(*s.b,
              "INSERT OR REPLACE INTO history_skipped (plane, actor, seq, reason, nonce, ciphertext) VALUES (?1, ?2, 9, "
              "'undecodable', zeroblob(24), x'00112233445566778899aabbccddeeff00112233445566778899')",
              {plane, actor});
    write_sql(*s.b, "INSERT OR REPLACE INTO history_paused (plane, reason, since_ms) VALUES (?1, 'update', 1)", {plane});
  };
  auto paused = [&] {
    return read_text(*s.b, "SELECT reason FROM history_paused WHERE plane = ?1", plane) == std::optional<std::string>("update");
  };

  s.spy.before = plant;
  ASSERT_TRUE(sync_once(*s.b).result);
  EXPECT_TRUE(paused()) << "this process retried the vault on its first round already";

  s.b->reopen(s.wrapping.view(), s.random);
  s.b->legs = s.spy.legs(LegSlot::History);
  s.spy.before = {};
  ASSERT_TRUE(sync_once(*s.b).result);
  EXPECT_FALSE(paused()) << "the first history leg after the start retried and cleared the pause";

  s.spy.before = plant;
  ASSERT_TRUE(sync_once(*s.b).result);
  EXPECT_TRUE(paused()) << "a later leg of the same start does not retry";
}

TEST(HistoryLegRounds, TheSweepSettlesOnlyOnceThePlaneIsReadToItsEnd) {
  struct Case {
    const char* name;
    bool cut;        // the round's own answer was cut short
    bool no_plane;   // the relay keeps no history plane
    std::size_t settled;
    std::size_t polls;  // polls the leg made of its own
    bool drained;       // still in `drained_vaults` after the round
    bool new_path_recorded;  // a note new this round gets a history page of its own
  };
  const std::vector<Case> cases = {
      {"answer cut short", true, false, 0, 0, false, false},
      {"answer complete", false, false, 1, 1, true, true},
      {"no history plane", false, true, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shared s({"Plan.md"});
    if (c.no_plane) {
      auto held = check_vault_sync_data_consistent(*s.b->d.store, *s.b->d.sync, s.b->local_id, s.vault);
      ASSERT_TRUE(held && *held);
      s.two.relay().control("POST", "/control/sync-history",
                            {{"no_plane", json::Value::array({vault_root_header_value((*held)->root.root)})}});
    }
    // Written into the folder by hand: no history yet, until the bind pass records one.
    testing::spit(s.b->folder / "Hand.md", "# By hand\n");
    bool captured = false;
    std::size_t polls_before = 0;
    std::size_t polls = 0;
    s.spy.before = [&](const RoundContext&, RoundState& round) {
      captured = round.history_sweep.has_value() && round.shared_history_snapshot.has_value();
      if (c.cut && round.history_answer) round.history_answer->cut = true;
      polls_before = relay_polls(s.two.relay());
    };
    std::vector<PageFailure> failures;
    s.spy.after = [&](const RoundContext&, RoundState& round, const Result<LegFlow>&) {
      polls = relay_polls(s.two.relay()) - polls_before;
      failures = round.page_failures;
    };
    tovel::testing::LogCapture logs;
    ASSERT_TRUE(sync_once(*s.b, /*heartbeat_due=*/true).result);
    EXPECT_TRUE(captured || c.no_plane) << "a round with the heartbeat due sweeps the history plane";
    EXPECT_EQ(logs.count(kSettled), c.settled);
    EXPECT_EQ(polls, c.polls);
    EXPECT_EQ(still_drained(*s.b), c.drained);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(logs.count(kLegFailed), 0u);
    EXPECT_EQ(logs.count("the relay keeps no history plane for this generation; the history leg waits"),
              c.no_plane ? 1u : 0u);
    EXPECT_EQ(!history_ids(*s.b, "Hand.md").empty(), c.new_path_recorded);
  }
}

TEST(HistoryLegRounds, ADeletedNotesHistoryKeepsItsPathUnlessItHasOneOrAnotherPageHoldsIt) {
  const std::vector<std::string> notes = {"Plain.md", "Elsewhere.md", "Retired.md", "Held.md"};
  Shared s(notes);
  std::map<std::string, std::vector<std::string>> pages;  // note → its history pages on B
  for (const auto& path : notes) {
    for (const auto& id : history_ids(*s.b, path)) pages[path].push_back(bytes_of(id));
    ASSERT_FALSE(pages[path].empty()) << path;
  }
  s.delete_on_a(notes);
  // Whatever retired the pages as the file went, the leg's bind pass retires them too: each page
  // starts the leg unretired, then takes the case's state.
  s.spy.before = [&](const RoundContext&, RoundState&) {
    for (const auto& [note, ids] : pages)
      for (const auto& id : ids)
        write_sql(*s.b, "UPDATE history_pages SET path = NULL, retired_path = NULL, retired_at_ms = NULL WHERE id = ?1",
                  {id});
    int n = 0;
    for (const auto& id : pages["Elsewhere.md"]) {
      write_sql(*s.b, "UPDATE history_pages SET path = 'Now here " + std::to_string(n++) + ".md' WHERE id = ?1", {id});
    }
    for (const auto& id : pages["Retired.md"]) {
      write_sql(*s.b, "UPDATE history_pages SET path = NULL, retired_path = 'Earlier.md', retired_at_ms = 1 WHERE id = ?1",
                {id});
    }
    // Another note now lives at the deleted one's path.
    write_sql(*s.b, "INSERT INTO history_pages (id, path) VALUES (x'0f0e0d0c0b0a09080706050403020100', 'Held.md')");
  };
  clean_round(*s.b);
  ASSERT_FALSE(std::filesystem::exists(s.b->folder / "Plain.md")) << "the deletes reached B";

  auto column = [&](const char* name, const std::string& id) {
    return read_text(*s.b, std::string("SELECT ") + name + " FROM history_pages WHERE id = ?1", id);
  };
  {
    SCOPED_TRACE("a plain deleted note");
    std::size_t retired = 0;
    for (const auto& id : pages["Plain.md"]) retired += column("retired_path", id) == "Plain.md" ? 1 : 0;
    EXPECT_GE(retired, 1u) << "its history keeps the path it was last at";
  }
  {
    SCOPED_TRACE("history pages that carry a path");
    int n = 0;
    for (const auto& id : pages["Elsewhere.md"]) {
      EXPECT_EQ(column("path", id), "Now here " + std::to_string(n++) + ".md");
      EXPECT_EQ(column("retired_path", id), std::nullopt);
    }
  }
  {
    SCOPED_TRACE("history pages retired before");
    for (const auto& id : pages["Retired.md"]) {
      EXPECT_EQ(column("retired_path", id), "Earlier.md");
      EXPECT_EQ(column("retired_at_ms", id), "1");
    }
  }
  {
    SCOPED_TRACE("a path another history page holds");
    for (const auto& id : pages["Held.md"]) {
      EXPECT_EQ(column("path", id), std::nullopt);
      EXPECT_EQ(column("retired_path", id), std::nullopt);
    }
  }
}

TEST(HistoryLegRounds, AForgottenDeletedNoteIsNotRetiredAgain) {
  // A note written once the vault syncs, so that every revision of it lies on the vault's plane.
  Shared s({});
  s.a->notes->create("Later.md", "# Later\n\nfirst words\n");
  clean_round(*s.a);
  clean_round(*s.b);
  s.a->notes->save("Later.md", "# Later\n\nsecond words\n");
  clean_round(*s.a);
  clean_round(*s.b);
  const auto ids = history_ids(*s.b, "Later.md");
  ASSERT_FALSE(ids.empty());
  s.delete_on_a({"Later.md"});
  clean_round(*s.b);
  auto retired_paths = [&] {
    std::vector<std::optional<std::string>> out;
    for (const auto& id : ids)
      out.push_back(read_text(*s.b, "SELECT retired_path FROM history_pages WHERE id = ?1", bytes_of(id)));
    return out;
  };
  const auto before = retired_paths();
  ASSERT_NE(std::find(before.begin(), before.end(), std::optional<std::string>("Later.md")), before.end());

  // The user forgets the deleted note's history on B, as the forget command does.
  AccountHistoryCoordinates coordinates(s.b->d.store);
  const auto context = history::build_forget_context(*s.b->notes->history, &coordinates, s.b->local_id);
  auto forgot = history::forget_history_pages(*s.b->notes->history, s.b->local_id, ids, context);
  ASSERT_TRUE(forgot) << forgot.error().message();
  ASSERT_TRUE(std::holds_alternative<std::uint32_t>(*forgot));
  const std::vector<std::optional<std::string>> none(ids.size());
  ASSERT_EQ(retired_paths(), none);
  for (const auto& id : ids) {
    ASSERT_EQ(read_text(*s.b, "SELECT count(*) FROM history_records WHERE page = ?1 AND kind IN ('revision', 'checkpoint')",
                        bytes_of(id)),
              "0");
    ASSERT_EQ(read_text(*s.b, "SELECT count(*) FROM history_records WHERE page = ?1 AND kind = 'forget'", bytes_of(id)),
              "1");
  }

  clean_round(*s.b);
  clean_round(*s.b);
  EXPECT_EQ(retired_paths(), none)
      << "the note's registry entry is still a tombstone, yet the forgotten history stays forgotten";
}

TEST(HistoryLegRounds, ABindingThatCannotBeReadFailsTheLegWhereItsNoteComesUp) {
  // Notes are bound in path order. The first needs nothing, the middle one's bindings hold a page id
  // of the wrong length, and the last lost its pages' paths, which the bind pass would claim back.
  const std::vector<std::string> notes = {"A.md", "B.md", "C.md"};
  Shared s(notes);
  std::map<std::string, std::vector<std::string>> pages;  // note → its history pages on B
  for (const auto& path : notes) {
    for (const auto& id : history_ids(*s.b, path)) pages[path].push_back(bytes_of(id));
    ASSERT_FALSE(pages[path].empty()) << path;
  }
  s.spy.before = [&](const RoundContext&, RoundState&) {
    for (const auto& id : pages["C.md"]) write_sql(*s.b, "UPDATE history_pages SET path = NULL WHERE id = ?1", {id});
    write_sql(*s.b,
              "INSERT INTO history_bindings (generation, page_id, page) SELECT generation, page_id, "
              "x'000102030405060708090a0b0c0d0e' FROM history_bindings WHERE page = ?1 LIMIT 1",
              {pages["B.md"].front()});
  };
  std::vector<PageFailure> failures;
  s.spy.after = [&](const RoundContext&, RoundState& round, const Result<LegFlow>&) { failures = round.page_failures; };
  tovel::testing::LogCapture logs;
  (void)sync_once(*s.b);
  EXPECT_EQ(logs.count(kLegFailed), 1u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, "history");
  EXPECT_NE(failures[0].detail.find("history binding page: expected 16 bytes, found 15"), std::string::npos)
      << failures[0].detail;

  auto path_of = [&](const std::string& id) {
    return read_text(*s.b, "SELECT path FROM history_pages WHERE id = ?1", id);
  };
  for (const auto& id : pages["C.md"]) EXPECT_EQ(path_of(id), std::nullopt) << "the note after it was not reached";
}

TEST(HistoryLegRounds, AFailureOfTheLaneCostsOneHistoryFailureAndTheFrontierStillRuns) {
  struct Case {
    const char* name;
    bool both_captured;  // the sweep's keys and this device's snapshot both reached the leg
    bool drained;        // still in `drained_vaults` after the round
  };
  const std::vector<Case> cases = {
      {"both sweep inputs captured", true, false},
      {"the snapshot missing", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shared s({"Plan.md"});
    bool captured = false;
    s.spy.before = [&](const RoundContext&, RoundState& round) {
      if (!c.both_captured) round.shared_history_snapshot.reset();
      captured = round.history_sweep.has_value() && round.shared_history_snapshot.has_value();
      // The leg polls the plane itself, and the relay refuses that poll.
      round.history_answer.reset();
      s.two.relay().add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", 400}});
    };
    std::vector<PageFailure> failures;
    s.spy.after = [&](const RoundContext&, RoundState& round, const Result<LegFlow>& out) {
      EXPECT_TRUE(out) << "the leg itself succeeds";
      failures = round.page_failures;
    };
    tovel::testing::LogCapture logs;
    (void)sync_once(*s.b, /*heartbeat_due=*/true);  // a sweep round: the vault is marked drained
    s.two.relay().control("DELETE", "/control/faults");
    EXPECT_EQ(captured, c.both_captured);
    EXPECT_EQ(logs.count(kLegFailed), 1u);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, "history");
    EXPECT_TRUE(s.spy.leg_ran(LegSlot::Frontier));
    EXPECT_EQ(still_drained(*s.b), c.drained);
  }
}

}  // namespace
}  // namespace tovel::sync
