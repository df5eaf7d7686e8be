// The drain and push leg in a real round against the loopback relay: device B commits its own
// edits into its sync store, its round runs the registry restore and then the leg, and the relay's
// scripts refuse, straggle or cut answers short where a case needs them. Device A writes the frames
// B catches up with in the single-page push.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "components/sync_protocol/registry.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/batch_round/drain/drain.hpp"
#include "features/sync/drive/batch_round/single_push/single_push.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "components/sync_protocol/kdf.hpp"
#include "incoming_rig.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

std::size_t slot(LegSlot s) { return static_cast<std::size_t>(s); }

struct DrainPushTest : ::testing::Test {
  Reader b;
  Writer a{b.relay(), b.r.d.account.id, b.r.vault};
  std::uint64_t actor = *b.r.d.store->device_actor_id();
  sync_protocol::Key32 key = key_of(7);
  CountingRandom random;
  std::map<PageId, PageState> edits;
  DrainPushHooks hooks;
  std::vector<std::vector<PageId>> owed_calls;
  std::optional<RoundState> seen;  // the round state after the leg, when the pass went on
  std::vector<RoundProgress> progress;

  DrainPushTest() {
    random.next = 5'000'000;
    b.r.in.legs = {};
    b.r.in.legs[slot(LegSlot::RegistryRestore)] = make_registry_restore_leg();
    b.r.in.legs[slot(LegSlot::Projection)] = [this](const RoundContext&, RoundState& round,
                                                    PassData&) -> Result<LegFlow> {
      seen = round;
      return LegFlow::GoOn;
    };
    b.r.in.hooks.progress = [this](std::string_view, RoundProgress p) { progress.push_back(p); };
    hooks.upload_owed_snapshots = [this](const RoundContext&, RelayVaultContext&, std::uint64_t,
                                         std::span<const PageId> owed) -> Result<void> {
      owed_calls.emplace_back(owed.begin(), owed.end());
      return {};
    };
    hooks.random = &random;
  }

  Result<void> round() {
    seen.reset();
    place_drain_and_push_leg(b.r.in.legs, hooks);
    (void)b.sync_requests();
    RoundClock clock(b.r.clock);
    return run_round_legs(b.r.in, clock, false, false);
  }

  // An edit made on B: its own frames committed to B's store, not yet pushed.
  void own_edit(const PageId& page, std::string_view text) {
    auto it = edits.find(page);
    if (it == edits.end()) {
      auto restored = restore_page_state(b.r.sync, kLocal, b.r.vault, page, actor, key.view());
      if (!restored) throw std::runtime_error("restore: " + restored.error().message());
      it = edits.emplace(page, std::move(*restored)).first;
      if (auto r = commit_local_edit(b.r.sync, kLocal, it->second, key.view(), "", random); !r) {
        throw std::runtime_error("seed: " + r.error().message());
      }
    }
    if (auto r = commit_local_edit(b.r.sync, kLocal, it->second, key.view(), text, random); !r) {
      throw std::runtime_error("commit: " + r.error().message());
    }
  }
  std::vector<PageId> unconfirmed() {
    auto pages = unconfirmed_pages(b.r.sync, kLocal, actor);
    if (!pages) throw std::runtime_error(pages.error().message());
    return *pages;
  }
  std::optional<StoredFailure> failure(const PageId& page) {
    auto f = stored_failure(b.r.sync, kLocal, page);
    if (!f) throw std::runtime_error(f.error().message());
    return *f;
  }
  // The seqs of `who` the relay holds for the page.
  std::vector<std::uint64_t> relay_seqs(const PageId& page, std::uint64_t who) {
    std::vector<std::uint64_t> out;
    const auto state = b.relay().control("GET", "/control/sync-pages?vault=" + hex(b.r.vault));
    for (const auto& held : state["pages"]) {
      if (held["page"].get<std::string>() != hex(page)) continue;
      for (const auto& f : held["frames"])
        if (f["actor"].get<std::uint64_t>() == who) out.push_back(f["seq"].get<std::uint64_t>());
    }
    return out;
  }
  // The page entries of the requests of one mode since the round began, request by request.
  static std::vector<std::vector<json::Value>> entries_of(const std::vector<json::Value>& bodies,
                                                          std::string_view mode) {
    std::vector<std::vector<json::Value>> out;
    for (const auto& body : bodies) {
      if (body.value("mode", std::string()) != mode) continue;
      std::vector<json::Value> pages;
      for (const auto& leg : body["pages"]) pages.push_back(leg);
      out.push_back(std::move(pages));
    }
    return out;
  }
};

TEST_F(DrainPushTest, TheUnconfirmedQueryListsOwnFramesAboveTheLowerOfTheTwoMarks) {
  // Actors are stored as the store stores them: an id past 2^63 as its negative twin.
  const auto insert = [&](const PageId& page, std::uint64_t who, std::uint64_t seq) {
    auto r = b.r.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
      return conn.exec("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (x'" + hex(page) + "', " +
                       std::to_string(sqlite::to_stored(who)) + ", " +
                       std::to_string(sqlite::to_stored(seq)) + ", x'00')");
    });
    if (!r) throw std::runtime_error(r.error().message());
  };
  const PageId unmarked = page_id(0x01), confirmed = page_id(0x02), reshipping = page_id(0x03),
               partly = page_id(0x04), theirs = page_id(0x05);
  for (const PageId& page : {unmarked, confirmed, reshipping, partly}) {
    insert(page, actor, 1);
    insert(page, actor, 2);
  }
  insert(theirs, kWriterActor, 1);
  insert(sync_protocol::kRegistryPageId, actor, 1);
  ASSERT_TRUE(record_confirmed(b.r.sync, kLocal, confirmed, actor, 2, {}));
  ASSERT_TRUE(record_confirmed(b.r.sync, kLocal, reshipping, actor, 2, {}));
  ASSERT_TRUE(record_reship_from(b.r.sync, kLocal, reshipping, actor, 1));
  ASSERT_TRUE(record_confirmed(b.r.sync, kLocal, partly, actor, 1, {}));
  // Another actor's confirmed row says nothing about this device's frames.
  ASSERT_TRUE(record_confirmed(b.r.sync, kLocal, unmarked, kWriterActor, 9, {}));
  EXPECT_EQ(unconfirmed(), (std::vector<PageId>{unmarked, reshipping, partly}));
}

TEST_F(DrainPushTest, TheUnconfirmedQueryComparesSeqsAndMarksAsUnsignedValues) {
  // Seqs and marks past 2^63 are stored as their negative twins; the query must still order
  // them as the unsigned values they are, on either side of the comparison.
  constexpr std::uint64_t kHigh = std::uint64_t{1} << 63;
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  struct Case {
    std::vector<std::uint64_t> seqs;
    std::optional<std::uint64_t> through;  // none: no confirmed row
    std::optional<std::uint64_t> reship_from;
    bool listed;
  };
  const std::vector<Case> cases = {
      {{0}, std::nullopt, std::nullopt, false},
      {{5}, std::nullopt, std::nullopt, true},
      {{kHigh}, 5, std::nullopt, true},                   // a high seq above a low mark
      {{5}, kHigh, std::nullopt, false},                  // a low seq under a high mark
      {{5, kHigh}, kHigh, std::nullopt, false},
      {{kHigh + 2}, kHigh + 1, std::nullopt, true},
      {{kHigh + 1}, kHigh + 1, std::nullopt, false},
      {{1, 2, 3}, 3, std::nullopt, false},
      {{3, kHigh}, kHigh + 5, 2, true},                   // the re-ship floor is the lower mark
      {{3}, 3, kHigh, false},                             // a high re-ship floor is not lower
      {{2}, kHigh, 1, true},
      {{kHigh + 1, kHigh + 2}, kHigh + 2, kHigh + 1, true},
      {{kHigh + 1}, kHigh + 2, kHigh + 1, false},
      {{kTop}, kTop - 1, std::nullopt, true},
      {{kTop}, kTop, std::nullopt, false},
      {{kTop, 7}, 0, std::nullopt, true},
  };
  std::vector<PageId> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const PageId page = page_id(static_cast<std::uint8_t>(0x10 + i));
    for (const std::uint64_t seq : c.seqs) {
      auto r = b.r.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
        return conn.exec("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (x'" + hex(page) + "', " +
                         std::to_string(sqlite::to_stored(actor)) + ", " +
                         std::to_string(sqlite::to_stored(seq)) + ", x'00')");
      });
      ASSERT_TRUE(r) << r.error().message();
    }
    if (c.through) {
      ASSERT_TRUE(record_confirmed(b.r.sync, kLocal, page, actor, *c.through, {}));
    }
    if (c.reship_from) {
      ASSERT_TRUE(record_reship_from(b.r.sync, kLocal, page, actor, *c.reship_from));
    }
    if (c.listed) expected.push_back(page);
  }
  const std::vector<PageId> listed = unconfirmed();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PageId page = page_id(static_cast<std::uint8_t>(0x10 + i));
    EXPECT_EQ(std::find(listed.begin(), listed.end(), page) != listed.end(), cases[i].listed) << "case " << i;
  }
  EXPECT_EQ(listed, expected);
}

TEST_F(DrainPushTest, PushedFramesAreConfirmedWithTheFailureClearedTheReportStoredAndTheSnapshotOwed) {
  const PageId p = page_id(0x11);
  own_edit(p, "one");
  own_edit(p, "one two");
  ASSERT_TRUE(note_failure(b.r.sync, kLocal, p));
  ASSERT_EQ(unconfirmed(), std::vector<PageId>{p});

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  const auto stored = b.r.sync.page_frames(kLocal, p);
  ASSERT_TRUE(stored);
  EXPECT_EQ(relay_seqs(p, actor).size(), stored->size());
  EXPECT_TRUE(unconfirmed().empty());
  EXPECT_FALSE(failure(p));
  // The report the push carried is the one stored as acknowledged.
  auto pushes = entries_of(b.sync_requests(), "push");
  ASSERT_EQ(pushes.size(), 1u);
  ASSERT_EQ(pushes[0].size(), 1u);
  auto acked = last_acked(b.r.sync, kLocal, p);
  ASSERT_TRUE(acked && *acked);
  EXPECT_EQ((*acked)->entries().at(actor), pushes[0][0]["report"][std::to_string(actor)].get<std::uint64_t>());
  // The relay holds no snapshot of the page: it is owed one, uploaded once, counted once.
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->owed_snapshots.contains(p));
  ASSERT_EQ(owed_calls.size(), 1u);
  EXPECT_EQ(owed_calls[0], std::vector<PageId>{p});
}

TEST_F(DrainPushTest, NothingUnconfirmedSendsNoPushButStillUploadsOwedSnapshotsAndShipsRegisters) {
  // A register the registry stream never carried: the backstop ships it with an empty journal.
  const PageId p = page_id(0x21);
  const sync_protocol::PageRegister reg{sync_protocol::RegisterClock{1000, 0}, actor, false, p, "note.md"};
  ASSERT_TRUE(apply_register_write(b.r.sync, kLocal, "note.md", p, sync_protocol::encode_page_register(reg),
                                   std::nullopt, std::nullopt, std::nullopt));
  const PageId owed = page_id(0x22);
  b.r.in.legs[slot(LegSlot::Drains)] = [&](const RoundContext&, RoundState& round, PassData&) -> Result<LegFlow> {
    round.owed_snapshots.insert(owed);
    round.progress = RoundProgress{3, 4};
    return LegFlow::GoOn;
  };

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  auto bodies = b.sync_requests();
  std::size_t page_pushes = 0;
  for (const auto& entries : entries_of(bodies, "push"))
    for (const auto& entry : entries) page_pushes += entry["page"] != numbers(sync_protocol::kRegistryPageId);
  EXPECT_EQ(page_pushes, 0u);
  EXPECT_EQ(relay_seqs(sync_protocol::kRegistryPageId, actor).size(), 1u);
  ASSERT_EQ(owed_calls.size(), 1u);
  EXPECT_EQ(owed_calls[0], std::vector<PageId>{owed});
  // One owed page: one step of progress, never past the total.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (RoundProgress{4, 4}));
}

TEST_F(DrainPushTest, APageWhoseResidentStateHasNothingToShipIsNotPushed) {
  const PageId p = page_id(0x31);
  own_edit(p, "committed, then confirmed in memory only");
  // The resident state already let go of its outbox; the store still lists the page.
  ASSERT_TRUE(b.r.state.with_resident_pages([&](ResidentVaults& vaults) {
    auto page = load_resident_page(vaults[std::string(kLocal)], b.r.sync, kLocal, p,
                                   PageRestore{b.r.vault, actor, key.view()});
    ASSERT_TRUE(page);
    (*page)->outbox.clear();
  }));
  ASSERT_EQ(unconfirmed(), std::vector<PageId>{p});

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(entries_of(b.sync_requests(), "push").empty());
  EXPECT_TRUE(relay_seqs(p, actor).empty());
}

TEST_F(DrainPushTest, ManyPagesGoInChunksOf64) {
  std::vector<PageId> pages;
  for (std::uint16_t i = 0; i < 130; ++i) {
    PageId p{};
    p[0] = static_cast<std::uint8_t>(1 + i / 200);
    p[1] = static_cast<std::uint8_t>(i);
    own_edit(p, "x");
    pages.push_back(p);
  }
  ASSERT_TRUE(b.r.state.set_residency_budget(1));

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  // The batching may cut a chunk into several pushes, but no push mixes two chunks.
  std::map<std::string, std::size_t> chunk_of;
  for (std::size_t i = 0; i < pages.size(); ++i) chunk_of[numbers(pages[i]).dump()] = i / kPushChunkPages;
  std::vector<std::size_t> per_chunk(3);
  for (const auto& entries : entries_of(b.sync_requests(), "push")) {
    std::set<std::size_t> chunks;
    for (const auto& entry : entries) {
      const std::size_t chunk = chunk_of.at(entry["page"].dump());
      chunks.insert(chunk);
      ++per_chunk[chunk];
    }
    EXPECT_EQ(chunks.size(), 1u);
  }
  EXPECT_EQ(per_chunk, (std::vector<std::size_t>{64, 64, 2}));
  EXPECT_TRUE(unconfirmed().empty());
  // Trimmed against a budget nothing fits: no page of the vault is left resident.
  ASSERT_TRUE(b.r.state.with_resident_pages([&](ResidentVaults& vaults) {
    EXPECT_TRUE(vaults[std::string(kLocal)].empty());
  }));
}

TEST_F(DrainPushTest, ARefusedUploadKeepsItsReasonAndOnlyOtherKeepsTheSentenceCut) {
  // 200 two-byte characters: 400 bytes, cut to 256 at a character boundary.
  std::string long_sentence;
  for (int i = 0; i < 200; ++i) long_sentence += "\xc3\xa9";
  struct Case {
    std::uint8_t fill;
    const char* reason;
    std::optional<std::string> stored_sentence;
  };
  const Case cases[] = {
      {0x41, "equivocation", std::nullopt},
      {0x42, "gap", std::nullopt},
      {0x43, "quota", std::nullopt},
      {0x44, "other", long_sentence.substr(0, 256)},
  };
  json::Value refuse = json::Value::object();
  for (const Case& c : cases) {
    own_edit(page_id(c.fill), std::string("refused as ") + c.reason);
    refuse[hex(page_id(c.fill))] = {{"reason", c.reason}, {"sentence", long_sentence}};
  }
  b.script_pages({{"refuse", refuse}});

  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto stored = failure(page_id(c.fill));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->reason, std::optional<std::string>(c.reason));
    EXPECT_EQ(stored->sentence, c.stored_sentence);
  }
  EXPECT_EQ(unconfirmed().size(), std::size(cases));
}

TEST_F(DrainPushTest, StragglersLeaveThePageUnconfirmed) {
  struct Case {
    const char* script;
    const char* logged;
    const char* level;
    bool failed;
  };
  const Case cases[] = {
      {"withheld", "the relay withheld a straggler's compaction ref against its response coordinate cap", "DEBUG",
       false},
      {"ref", "a straggler's compaction record could not be fetched; the page isolates un-confirmed", "WARN", true},
  };
  std::uint8_t fill = 0x51;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const PageId p = page_id(fill++);
    own_edit(p, "straggling");
    b.script_pages({{"straggle", {{hex(p), c.script}}}});
    testing::LogCapture log;
    auto result = round();
    ASSERT_TRUE(result) << result.error().message();
    const auto lines = log.matching(c.logged);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.level), std::string::npos) << lines[0];
    EXPECT_EQ(failure(p).has_value(), c.failed);
    EXPECT_EQ(unconfirmed(), std::vector<PageId>{p});
    // The next round lists the page again and, unscripted, confirms it.
    ASSERT_TRUE(round());
    EXPECT_TRUE(unconfirmed().empty());
  }
}

TEST_F(DrainPushTest, ARoundScopedAdoptionFailureEndsTheLeg) {
  const PageId p = page_id(0x61);
  own_edit(p, "straggling");
  b.script_pages({{"straggle", {{hex(p), "ref"}}}});
  hooks.intake.adopt_compaction = [](SyncDb&, PageState&, KeyView, std::string_view, PageDrainGuard&,
                                     const CompactionRef&) -> Result<std::pair<VersionVector, Seal>> {
    return std::unexpected(AppError::sync("the relay is busy handling other requests"));
  };
  auto result = round();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("the relay is busy handling other requests"), std::string::npos);
  EXPECT_FALSE(failure(p));
  EXPECT_TRUE(owed_calls.empty());
}

TEST_F(DrainPushTest, ATruncatedPageIsReaskedAloneAndConfirmedOnlyWhenAnsweredInFull) {
  struct Case {
    const char* script;
    bool confirmed;
  };
  const Case cases[] = {{"truncate", true}, {"stall", false}};
  std::uint8_t fill = 0x71;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const PageId p = page_id(fill++);
    own_edit(p, "cut short");
    b.script_pages({{c.script, {hex(p)}}});
    auto result = round();
    ASSERT_TRUE(result) << result.error().message();
    const auto targeted = entries_of(b.sync_requests(), "targeted");
    ASSERT_EQ(targeted.size(), 1u);
    ASSERT_EQ(targeted[0].size(), 1u);
    EXPECT_EQ(targeted[0][0]["page"], numbers(p));
    EXPECT_TRUE(targeted[0][0]["upload"].empty());
    EXPECT_TRUE(targeted[0][0]["report"].is_null());
    EXPECT_EQ(unconfirmed().empty(), c.confirmed);
    EXPECT_FALSE(failure(p));
  }
}

TEST_F(DrainPushTest, AResultForAPageNotResidentStillMakesItOwedASnapshot) {
  const PageId p = page_id(0x81);
  const PageId elsewhere = page_id(0x82);
  own_edit(p, "pushed");
  b.script_pages({{"stray", {{hex(p), hex(elsewhere)}}}});
  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->owed_snapshots.contains(elsewhere));
  EXPECT_TRUE(seen->owed_snapshots.contains(p));
}

TEST_F(DrainPushTest, RegistryNewsServedOnAWithheldPushReachesTheClosingDrain) {
  // The relay holds a register B has not seen: B's push is withheld until it applies it, and the
  // register's refusal is a late effect only the closing drain reports.
  a.upload_registry({a.register_frame(1, page_id(0xd2), "../escape.md")});
  const PageId p = page_id(0xd1);
  own_edit(p, "pushed after the news");
  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(entries_of(b.sync_requests(), "push").size(), 2u);
  EXPECT_TRUE(unconfirmed().empty());
  ASSERT_TRUE(seen);
  std::size_t reported = 0;
  for (const PageFailure& f : seen->page_failures)
    reported += f.path == kRegistryFailurePath && f.detail.find("../escape.md") != std::string::npos;
  EXPECT_EQ(reported, 1u);
}

TEST_F(DrainPushTest, AVaultNoLongerCurrentAtABoundaryStopsWithItsProgressCleared) {
  const PageId p = page_id(0x91);
  own_edit(p, "pushed before the vault went");
  b.r.in.legs[slot(LegSlot::Drains)] = [&](const RoundContext&, RoundState& round, PassData&) -> Result<LegFlow> {
    round.progress = RoundProgress{1, 2};
    b.r.state.report_round_progress(kLocal, round.progress, nullptr);
    EXPECT_TRUE(b.r.entry().progress);
    return LegFlow::GoOn;
  };
  // Once the leg reaches its first boundary the store names another vault.
  b.r.in.hooks.boundary = [&] {
    if (!unconfirmed().empty()) return;
    ASSERT_TRUE(store_vault_id(b.r.sync, kLocal, id_of(101)));
  };
  auto result = round();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(seen);  // the pass ended with the leg
  EXPECT_TRUE(owed_calls.empty());
  EXPECT_FALSE(b.r.entry().progress);
}

TEST_F(DrainPushTest, AFailedStepIsTheLegsError) {
  hooks.upload_owed_snapshots = [](const RoundContext&, RelayVaultContext&, std::uint64_t,
                                   std::span<const PageId>) -> Result<void> {
    return std::unexpected(AppError::sync("owed snapshots could not go up"));
  };
  const PageId p = page_id(0xa1);
  own_edit(p, "pushed");
  auto result = round();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sync error: owed snapshots could not go up");
  // The push before it stands; the registry step after it never ran.
  EXPECT_TRUE(unconfirmed().empty());
  EXPECT_FALSE(seen);
}

// ---- The single-page push ----

struct SinglePushTest : DrainPushTest {
  RoundClock meter{b.r.clock};
  LateEffects effects;

  Result<void> push(const PageId& page) {
    auto registry = restore_registry_frames(b.r.sync, kLocal, b.r.vault, b.r.folder, actor, key.view());
    if (!registry) return std::unexpected(registry.error());
    auto state = restore_page_state(b.r.sync, kLocal, b.r.vault, page, actor, key.view());
    if (!state) return std::unexpected(state.error());
    (void)b.sync_requests();
    auto client = b.r.d.shared.lock();
    const auto capability = sync_protocol::derive_write_capability(key.view());
    RelayVaultContext relay(**client, meter, capability.view(), std::nullopt);
    const SinglePush single{relay, b.r.sync, kLocal, b.r.vault, key.view(), PushRegistry{*registry, key.view(), random}, {}};
    return push_single_page(single, *state, 0, effects);
  }
  std::size_t targeted_asks(const std::vector<json::Value>& bodies, bool descent) {
    std::size_t n = 0;
    for (const auto& entries : entries_of(bodies, "targeted"))
      for (const auto& e : entries) n += !e["descent"].is_null() == descent;
    return n;
  }
};

TEST_F(SinglePushTest, RefusalsAndWithheldReferencesAreTheCallersErrors) {
  struct Case {
    std::uint8_t fill;
    json::Value script;
    std::string expected;
    bool noted;  // the page entered the failures set
  };
  const Case cases[] = {
      {0xb1, {{"refuse", {{hex(page_id(0xb1)), {{"reason", "quota"}}}}}},
       "sync error: relay refused the resolution push for page: Quota", false},
      {0xb2, {{"straggle", {{hex(page_id(0xb2)), "withheld"}}}},
       "sync error: relay withheld the compaction ref for page " + page_id_debug(page_id(0xb2)) +
           " on a single-page push",
       false},
      // No adoption is wired: the page-scoped refusal of the default intake is returned, the page noted.
      {0xb3, {{"straggle", {{hex(page_id(0xb3)), "ref"}}}},
       "sync error: page " + page_id_debug(page_id(0xb3)) + " was served a compaction, which this drain cannot adopt yet",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    own_edit(page_id(c.fill), "a resolution");
    b.script_pages(c.script);
    auto result = push(page_id(c.fill));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.expected);
    EXPECT_EQ(failure(page_id(c.fill)).has_value(), c.noted);
  }
}

TEST_F(SinglePushTest, APageBehindTheRelayCatchesUpInAsManyAsksAsTheCursorNeeds) {
  const PageId p = page_id(0xc1);
  a.write(p, "one");
  a.write(p, "one two");
  a.write(p, "one two three");
  const std::size_t written = a.db.page_frames("writer", p)->size();
  ASSERT_GE(written, 2u);
  own_edit(p, "mine");
  b.script_pages({{"caps", {{"frames_per_page", 1}}}});

  auto result = push(p);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(unconfirmed().empty());
  const auto bodies = b.sync_requests();
  EXPECT_EQ(entries_of(bodies, "push").size(), 1u);
  EXPECT_EQ(targeted_asks(bodies, false), written);
  EXPECT_EQ(targeted_asks(bodies, true), 0u);  // the summaries agree
  const std::vector<StoredFrame> held = b.frames(p);
  EXPECT_EQ(relay_seqs(p, actor).size(), held.size() - written);
  std::size_t from_writer = 0;
  for (const StoredFrame& f : held) from_writer += f.actor == kWriterActor;
  EXPECT_EQ(from_writer, written);
}

TEST_F(SinglePushTest, ADescentRunsOnlyWhenTheSummariesDiffer) {
  // Nothing of B's to push: the first answer naming the page is the catch-up's, which carries a
  // summary whose digest for the writer's one frame is not the one B computes.
  const PageId p = page_id(0xc2);
  a.write(p, "theirs");
  json::Value digest = json::Value::array();
  for (int i = 0; i < 32; ++i) digest.push_back(7);
  b.script_pages({{"summary", {{hex(p), {{"actors", {{std::to_string(kWriterActor), json::Value::array({0, 1, digest})}}}}}}}});
  (void)push(p);  // the verdict on a relay whose summary lies is the descent's own
  const auto bodies = b.sync_requests();
  EXPECT_TRUE(entries_of(bodies, "push").empty());
  EXPECT_EQ(targeted_asks(bodies, true), 1u);
}

}  // namespace
}  // namespace tovel::sync
