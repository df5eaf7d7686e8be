// The history merge over a real history store and account store: poll answers, the cursor and the
// one transaction per answer, this device's own records coming back, forgets, and rows kept aside.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "features/history/db/reader.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/drive/history_lane/merge.hpp"
#include "features/sync/drive/history_lane/publish.hpp"
#include "features/sync/drive/history_lane/store.hpp"
#include "features/sync/drive/history_lane/support.hpp"

namespace tovel::sync::history_lane {
namespace {

using lane_testing::LogCapture;
namespace sp = sync_protocol;

// Fixture over the pending-record fixture, with an account store of its own under the test
// directory. The device under test is actor 9, so a row served at actor 9 competes with the local
// records, while rows at 77 or 8 come from other devices.
struct Merge : lane_testing::Pending {
  std::shared_ptr<AccountStore> account_store =
      AccountStore::open(dir.path() / "account", std::make_shared<ExhaustionState>(), nullptr);
  Merge() {
    context->account = account_store.get();
    context->actor = 9;
  }

  // The body names actor 77 as its writer even when a test serves it at actor 9. The coordinate a
  // record lands at comes from the row and not from this body.
  sp::HistoryRecord revision_record(std::uint64_t minted, std::string text) {
    sp::HistoryRevision body;
    body.page = page;
    body.path = "a.md";
    body.revision_kind = 0;
    body.actors = {77};
    body.content.value = sp::HistoryContent::Inline{sp::Bytes(text.begin(), text.end()), true};
    return {minted, body};
  }
  sp::HistoryRecord forget_record(std::uint64_t minted) { return {minted, sp::HistoryForget{page}}; }

  // A record as the relay serves it, sealed at (actor, seq).
  batch::HistoryRow served(std::uint64_t actor, std::uint64_t seq, const sp::HistoryRecord& record,
                           std::optional<sp::Id16> blob = std::nullopt, std::uint8_t nonce_byte = 0x61) {
    // Two rows may share this nonce byte, since the sealing also depends on the coordinate and the
    // payload. A test passes another byte when it needs the served nonce to equal a local one.
    sp::Nonce nonce{};
    nonce.fill(nonce_byte);
    return served_payload(actor, seq, sp::encode_history_record(record), blob, nonce);
  }
  // Seals bytes as they are, so a test can serve a payload that the record encoder would not
  // write, such as one with a trailing byte.
  batch::HistoryRow served_payload(std::uint64_t actor, std::uint64_t seq, const sp::Bytes& payload,
                                   std::optional<sp::Id16> blob, const sp::Nonce& nonce) {
    // The additional data binds the sealed bytes to plane, actor, seq and blob. A row opens only
    // if the reader rebuilds the same four values, so these must match the fields of the returned
    // row.
    const auto aad = sp::history_record_aad(context->plane, actor, seq, blob);
    return {actor, seq, blob, nonce, sp::seal(key, nonce, aad, payload)};
  }
  // This device's pending record at `seq` as publishing sealed it.
  batch::HistoryRow own_served(std::uint64_t seq) {
    // Sealing goes through the publisher's own function and the nonce stored in the row, so the
    // result is what the relay would hold after a push whose answer never arrived.
    auto records = pending(1, seq);
    EXPECT_EQ(records.size(), 1u);
    auto out = seal_outgoing_history_record(*context, records.front());
    return {out.actor, out.seq, out.blob, out.nonce, out.sealed};
  }

  // A failed merge is reported here with its message and then yields an empty result, so the
  // caller's later checks still run, against default values.
  HistoryMergeResult merge(const std::vector<batch::HistoryRow>& rows, std::optional<std::uint64_t> cursor = 5) {
    auto merged = merge_history_records(*context, rows, cursor);
    EXPECT_TRUE(merged) << merged.error().message();
    return merged.value_or(HistoryMergeResult{});
  }
  // The argument is a bare SQL condition; "1" counts every row.
  std::int64_t count(std::string where) { return query("SELECT count(*) FROM history_records WHERE " + where); }
  // Reads one column or expression of a single row. Actors are stored as eight bytes, so 9 has to
  // be written as x'0000000000000009' to match.
  std::int64_t at(std::uint64_t actor, std::int64_t seq, std::string column) {
    return query("SELECT " + column + " FROM history_records WHERE actor = x'" + hex(actor) + "' AND seq = " +
                 std::to_string(seq));
  }
  static std::string hex(std::uint64_t actor) { return fmt::format("{:016x}", actor); }
  // The hex of a nonce of 24 equal bytes, as nonce_for draws them.
  static std::string repeated(std::uint8_t b) {
    std::string out;
    for (int i = 0; i < 24; ++i) out += fmt::format("{:02x}", b);
    return out;
  }
  // A failed read gives 999, a position that none of the tests expects, so it can't pass for a
  // real cursor.
  std::uint64_t cursor() {
    auto c = read_history_cursor(*db, lane_testing::kVault, context->plane);
    EXPECT_TRUE(c);
    return c.value_or(999);
  }
  // A cause that was never recorded has no entry and counts as 0.
  std::uint64_t health(std::string_view cause) {
    auto record = db->health_snapshot(lane_testing::kVault);
    auto it = record.causes.find(cause);
    return it == record.causes.end() ? 0 : it->second.count;
  }
};

batch::BatchResponse verdict(batch::BatchVerdict v) {
  batch::BatchResponse r;
  r.verdict = v;
  return r;
}

// The stored cursor is 4 and four answers are queued, so the calls below must stay in the order of
// the list: Ok, CursorOverAdvanced, ForeignVault, WriteRefused.
TEST_F(Merge, PollAnswersAreJudgedByTheirVerdict) {
  ASSERT_TRUE(with_writer(*db, lane_testing::kVault,
                          [&](sqlite::Connection& c) { return write_history_cursor(c, context->plane, 4); }));
  auto ok = verdict(batch::BatchVerdict::Ok);
  ok.history = batch::HistoryResponse{};
  ok.history->through = 11;
  budgeted.batch_answers = {ok, verdict(batch::BatchVerdict::CursorOverAdvanced),
                            verdict(batch::BatchVerdict::ForeignVault), verdict(batch::BatchVerdict::WriteRefused)};

  auto first = check_history_poll_answer(*context);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(std::holds_alternative<batch::HistoryResponse>(*first));
  EXPECT_EQ(std::get<batch::HistoryResponse>(*first).through, 11u);
  ASSERT_EQ(budgeted.batches.size(), 1u);
  const auto& request = budgeted.batches.front();
  ASSERT_TRUE(std::holds_alternative<batch::BatchMode::Poll>(request.mode.value));
  // The poll has to start from the stored cursor, 4, and not from the beginning.
  ASSERT_TRUE(request.history && request.history->after);
  EXPECT_EQ(*request.history->after, 4u);
  EXPECT_TRUE(request.pages.empty() && !request.assets);

  // An over-advanced cursor comes back as a value of the answer, not as an error, so the caller
  // can tell it from a failed poll. The next two verdicts are errors.
  auto second = check_history_poll_answer(*context);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<CursorOverAdvanced>(*second));
  auto foreign = check_history_poll_answer(*context);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "sync error: the relay gave an answer that doesn't fit a history poll (ForeignVault)");
  // A refused write keeps its own error, unlike the foreign vault, which falls under the general
  // message that names the verdict.
  auto refused = check_history_poll_answer(*context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), AppError::write_refused().message());
}

TEST_F(Merge, AnAnswerMovesTheCursorOnlyWithThroughAndLandsWhollyOrNotAtAll) {
  LogCapture logs;
  // Without a through position even a readable record is not stored, and the merge still succeeds.
  // The wait shows only in the log.
  batch::HistoryResponse no_plane;
  no_plane.records = {served(77, 1, revision_record(2'000, "x"))};
  auto waited = merge_history_answer(*context, no_plane);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->changed);
  EXPECT_EQ(count("1"), 0);
  EXPECT_EQ(logs.count("the relay keeps no history plane for this generation; the history leg waits"), 1u);

  // An answer with no records still moves the cursor, here to 7. Its cut flag says more is
  // waiting, so the vault counts as catching up and another round is asked for.
  batch::HistoryResponse empty;
  empty.through = 7;
  empty.cut = true;
  auto moved = merge_history_answer(*context, empty);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->changed);
  EXPECT_EQ(cursor(), 7u);
  EXPECT_TRUE(*state.history_catching_up(lane_testing::kVault));
  EXPECT_TRUE(*state.take_more_rounds(lane_testing::kVault));

  // Two readable records and one of 40 filler bytes that can't be opened. The last would be kept
  // aside in history_skipped, so the rollback below covers that table as well as the records.
  batch::HistoryResponse page;
  page.through = 9;
  page.records = {served(77, 1, revision_record(2'000, "one")), served(77, 2, revision_record(2'001, "two")),
                  {77, 3, std::nullopt, {}, sp::Bytes(40, 0x01)}};
  // A failure at the last record rolls back the whole answer.
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON history_records WHEN NEW.seq = 2 BEGIN SELECT RAISE(ABORT, "
      "'injected'); END");
  EXPECT_FALSE(merge_history_answer(*context, page));
  // Seq 1 was acceptable on its own, yet it must not stay. If it did, or if the cursor went to 9,
  // the store would disagree with the position the next poll starts from.
  EXPECT_EQ(count("1"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM history_skipped"), 0);
  EXPECT_EQ(cursor(), 7u);

  // The very same answer lands once the trigger is gone, so the failed attempt left nothing behind
  // that blocks a repeat.
  sql("DROP TRIGGER temp.refuse");
  auto landed = merge_history_answer(*context, page);
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_TRUE(landed->changed);
  // Records from another device are stored as already shared and without a nonce, since this
  // device will not seal them for a push.
  EXPECT_EQ(count("own = 0 AND shared = 1 AND nonce IS NULL AND content_state = 'present'"), 2);
  EXPECT_EQ(cursor(), 9u);
  // This page was not cut, which ends the catching up that the answer before it began.
  EXPECT_FALSE(*state.history_catching_up(lane_testing::kVault));

  // Merging the same answer twice must be harmless: the coordinates are already there, so no row
  // is added and no change is reported.
  auto again = merge_history_answer(*context, page);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(count("1"), 2);
}

// Four local rows meet served records under the same actor. Seq 1 comes back as this device sealed
// it, seqs 2 and 3 come back with other contents, and seq 40 is a coordinate this store doesn't
// have.
TEST_F(Merge, OwnRecordsAreConfirmedOrMovedAside) {
  revision(1, "mine, published but unanswered");
  revision(2, "mine, at a coordinate the relay gave another record");
  revision(3, "mine, kept local only");
  // Shared value 2 marks a record that stays on this device. Such a row has no nonce because it is
  // not going to be sealed for the relay.
  sql("UPDATE history_records SET shared = 2, nonce = NULL WHERE seq = 3");
  // A pending restore that names seq 2 as its source.
  revision(4, "restored from seq 2");
  sql("UPDATE history_records SET provenance = 'restore', source_page = page, source_actor = actor, source_seq = 2 "
      "WHERE seq = 4");
  const auto lost = own_served(1);
  // The nonce byte 2 equals the one the local record at seq 2 holds. Only the contents differ, so
  // a match of coordinate and nonce is not enough to call a served record one's own.
  const auto other = served(9, 2, revision_record(5'000, "written elsewhere"), std::nullopt, 2);
  const auto over_local = served(9, 3, revision_record(5'001, "also elsewhere"));
  ASSERT_TRUE(draw_history_seq_floor(*account_store, 9));  // this device drew seq 1 before

  // The row at seq 40 raises the floor for actor 9 to 40. The two displaced records therefore go
  // to 41 and 42, not to 5, which is free locally but lies below a seq the relay already uses.
  const auto result = merge({lost, other, over_local, served(9, 40, revision_record(5'002, "far"))});
  EXPECT_TRUE(result.changed);

  // The returned copy proves that the push arrived, so the row becomes shared and gives up the
  // nonce it kept for a retry.
  EXPECT_EQ(at(9, 1, "shared"), 1);
  EXPECT_EQ(at(9, 1, "nonce IS NULL"), 1);
  EXPECT_EQ(count("content = (SELECT content FROM history_records WHERE seq = 1)"), 1) << "not duplicated";

  // The served records took seqs 2 and 3; the local ones moved to seqs past the raised floor.
  EXPECT_EQ(at(9, 2, "own"), 0);
  EXPECT_EQ(at(9, 3, "own"), 0);
  // The displaced pending record stays pending and gets a new nonce, while the local-only one
  // keeps its state 2 and still has none.
  EXPECT_EQ(count("own = 1 AND seq = 41 AND shared = 0 AND nonce IS NOT NULL"), 1);
  EXPECT_EQ(count("own = 1 AND seq = 42 AND shared = 2 AND nonce IS NULL"), 1);
  // Neither the moved record nor its dependant keeps the nonce its old sealed bytes used.
  EXPECT_EQ(at(9, 41, "nonce <> x'" + repeated(2) + "'"), 1);
  // The restore must follow its source from seq 2 to 41, or it would point at the other device's
  // record. With its source changed its contents differ, and sealing different contents under an
  // already used nonce would break the encryption.
  EXPECT_EQ(at(9, 4, "source_seq"), 41);
  EXPECT_EQ(at(9, 4, "length(nonce) = 24 AND nonce <> x'" + repeated(4) + "'"), 1);
  // The next capture draws past every seq the relay holds under this actor.
  auto next = draw_history_seq_floor(*account_store, 9);
  ASSERT_TRUE(next);
  // 41 and 42 were taken by the moved records, so the next free seq is 43.
  EXPECT_EQ(*next, 43);
}

// Records are ordered by minted time, then actor, then seq. The forget stands at (1050, 9, 50),
// and a revision is stored only if it sorts after that. A tie in the time alone decides nothing:
// (1050, 8, 2) sorts before it and (1050, 77, 3) after it.
TEST_F(Merge, RevisionsOlderThanThePagesLatestForgetAreNotStored) {
  forget(50);  // minted 1'050 by actor 9, pending
  struct Case {
    const char* what;
    std::uint64_t actor, seq, minted;
    bool stored;
  } cases[] = {
      {"minted before", 77, 1, 1'049, false},
      {"same ms, smaller actor", 8, 2, 1'050, false},
      {"same ms, larger actor", 77, 3, 1'050, true},
      {"same ms and actor, larger seq", 9, 51, 1'050, true},
  };
  std::vector<batch::HistoryRow> rows;
  // The case's description doubles as the revision's text, so each row has contents of its own.
  for (const auto& c : cases) rows.push_back(served(c.actor, c.seq, revision_record(c.minted, c.what)));
  EXPECT_TRUE(merge(rows).changed);
  for (const auto& c : cases) {
    EXPECT_EQ(query("SELECT count(*) FROM history_records WHERE kind = 'revision' AND actor = x'" + hex(c.actor) +
                    "' AND seq = " + std::to_string(c.seq)),
              c.stored ? 1 : 0)
        << c.what;
  }
  // The two revisions that were turned away still lie on the relay, so each is owed a delete. Both
  // wait for the forget at (9, 50), which is still pending; deleting first would remove history
  // before the relay holds the reason.
  EXPECT_EQ(query("SELECT count(*) FROM history_relay_deletes WHERE gate_actor = x'" + hex(9) + "' AND gate_seq = 50"),
            2);

  // Once the forget is on the relay, a delete for an older record waits for nothing.
  sql("UPDATE history_records SET shared = 1, nonce = NULL WHERE kind = 'forget'");
  merge({served(77, 4, revision_record(1'000, "older still"))});
  EXPECT_EQ(query("SELECT count(*) FROM history_relay_deletes WHERE seq = 4 AND gate_actor IS NULL"), 1);

  // A forget in the answer counts for the records served after it.
  merge({served(77, 5, revision_record(1'090, "before the new forget, served first")),
         served(77, 6, forget_record(1'100)), served(77, 7, revision_record(1'095, "before it, served after"))});
  EXPECT_EQ(count("seq = 5 AND kind = 'revision'"), 1);
  EXPECT_EQ(count("seq = 7"), 0);
  // This delete has no gate because the forget that caused it came from the relay itself.
  EXPECT_EQ(query("SELECT count(*) FROM history_relay_deletes WHERE seq = 7 AND gate_actor IS NULL"), 1);
}

// Five rows take two ways out. Those that can't be opened or don't fit their row are noted without
// their bytes, and those that open but can't be decoded keep their bytes for a later try.
TEST_F(Merge, RecordsThatDoNotOpenOrDecodeAreKeptAside) {
  LogCapture logs;
  sp::Nonce nonce{};
  nonce.fill(0x44);
  sp::Bytes newer{2, 0, 0};  // a format this build does not know
  // The forget in front is valid; the one extra byte must make the whole payload undecodable, not
  // be ignored.
  sp::Bytes trailing = sp::encode_history_record(forget_record(3'000));
  trailing.push_back(0);
  sp::HistoryCheckpoint checkpoint;
  checkpoint.page = page;
  checkpoint.at_ms = 3'001;
  // The content refers to a blob, but the row below is served with no blob id. The record opens,
  // yet it contradicts its row and is treated as unreadable.
  checkpoint.content.value = sp::HistoryContent::Blob{10, {}, true, nonce};
  const std::vector<batch::HistoryRow> rows{
      {77, 1, std::nullopt, nonce, sp::Bytes(40, 0x01)},
      {77, 2, std::nullopt, nonce, sp::Bytes(40, 0x02)},
      served_payload(77, 3, newer, std::nullopt, nonce),
      served_payload(77, 4, trailing, std::nullopt, nonce),
      served(77, 5, {3'001, checkpoint}),
  };
  const auto result = merge(rows);
  EXPECT_TRUE(result.paused_for_update);
  EXPECT_FALSE(result.changed);
  EXPECT_EQ(query("SELECT count(*) FROM history_skipped WHERE reason = 'unreadable' AND nonce IS NULL AND ciphertext "
                  "IS NULL AND seq IN (1, 2, 5)"),
            3);
  // Nonce and ciphertext are kept for these two because a retry has to open them again without
  // asking the relay.
  EXPECT_EQ(query("SELECT count(*) FROM history_skipped WHERE reason = 'undecodable' AND length(nonce) = 24 AND "
                  "ciphertext IS NOT NULL AND seq IN (3, 4)"),
            2);
  EXPECT_EQ(count("1"), 0);
  // Only seqs 1 and 2 failed to open. Seq 5 opened and was rejected afterwards, so it adds to the
  // health count of 3 but not to this log line.
  EXPECT_EQ(logs.count("a history record did not open under the vault's history key; it is skipped"), 2u);
  EXPECT_EQ(health("unreadable-record"), 3u);
  EXPECT_EQ(logs.count("a newer build wrote a history record this one cannot read; sharing history waits for an "
                       "update"),
            1u);
  EXPECT_EQ(query("SELECT count(*) FROM history_paused WHERE reason = 'update'"), 1);

  // The leg's retry: while one row stays undecodable sharing waits; once all land, it resumes.
  const auto decodable = served(77, 3, forget_record(3'000));
  sql("UPDATE history_skipped SET nonce = ?1, ciphertext = ?2 WHERE seq = 3",
      {std::string(lane_testing::raw(decodable.nonce)),
       std::string(decodable.ciphertext.begin(), decodable.ciphertext.end())});
  auto retried = retry_undecodable_history_records(*context);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_TRUE(retried->changed);
  // Seq 3 has landed but seq 4 still can't be decoded, so one retry can both change the store and
  // leave the pause in place.
  EXPECT_TRUE(retried->paused_for_update);
  EXPECT_EQ(query("SELECT count(*) FROM history_skipped WHERE seq = 3"), 0);
  EXPECT_EQ(count("seq = 3 AND kind = 'forget'"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM history_paused WHERE reason = 'update'"), 1);
  // With no undecodable row left the retry has nothing to land, yet it still has to run, because
  // it is what removes the pause.
  sql("DELETE FROM history_skipped WHERE seq = 4");
  retried = retry_undecodable_history_records(*context);
  ASSERT_TRUE(retried);
  EXPECT_FALSE(retried->paused_for_update);
  EXPECT_EQ(query("SELECT count(*) FROM history_paused"), 0);
}


// End to end through the test relay: one device publishes five revisions and a second one reads
// them two at a time.
TEST_F(Merge, TheRelayPlaneIsPolledInPagesFromTheCursorAndEachRecordLandsOnce) {
  for (std::int64_t seq = 1; seq <= 5; ++seq) revision(seq, "revision " + std::to_string(seq));
  ASSERT_TRUE(publish_history(*context, moved));
  // Five records in pages of two need three polls: 2, 2 and 1.
  relay.control("POST", "/control/sync-history", {{"page_size", 2}});

  // Device B: its own data root, stores and session, merging what A published.
  lane_testing::TempDir b_root;
  history::HistoryDb b_history(b_root.path(), exhaustion);
  auto b_account = AccountStore::open(b_root.path() / "account", exhaustion, nullptr);
  RelayClient b_client{relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))};
  b_client.access_token = relay.issue_session(account, 12, "device B").access_token;
  RoundClock b_round{clock};
  RelayVaultContext b_vault{b_client, b_round, write, std::nullopt, RelayPacing{&clock, [](std::chrono::milliseconds) {}}};
  RelayHistory b_relay{b_vault};
  SyncState b_state;
  // Vault, plane and key are the first device's, or the records would not open. The actor is 12,
  // so everything that actor 9 published counts as another device's.
  HistoryLaneContext b{b_relay, b_history, std::string(lane_testing::kVault), context->vault, context->plane, 12, key};
  b.sync = &sync_db;
  b.state = &b_state;
  b.account = b_account.get();

  std::vector<std::size_t> pages;
  // The loop stops at the first answer that isn't cut. The limit of five rounds keeps a cursor
  // that doesn't move from looping forever; the page list checked afterwards would then show it.
  for (int round = 0; round < 5; ++round) {
    auto answer = check_history_poll_answer(b);
    ASSERT_TRUE(answer) << answer.error().message();
    const auto& history = std::get<batch::HistoryResponse>(*answer);
    pages.push_back(history.records.size());
    auto merged = merge_history_answer(b, history);
    ASSERT_TRUE(merged) << merged.error().message();
    if (!merged->cut) break;
    EXPECT_TRUE(*b_state.history_catching_up(lane_testing::kVault));
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_FALSE(*b_state.history_catching_up(lane_testing::kVault));
  auto after = read_history_cursor(b_history, lane_testing::kVault, context->plane);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 5u);
  {
    // The block limits how long the reader is held: it is let go before the later merge on the
    // same store.
    auto hold = history::hold_history_reader(b_history, lane_testing::kVault);
    ASSERT_TRUE(hold && hold->conn());
    auto stmt = hold->conn()->prepare(
        "SELECT r.seq, c.bytes FROM history_records r JOIN history_content c ON c.hash = r.content WHERE r.own = 0 "
        "AND r.shared = 1 ORDER BY r.seq");
    ASSERT_TRUE(stmt);
    std::vector<std::string> texts;
    while (stmt->step().value_or(false)) texts.push_back(stmt->column_blob(1));
    EXPECT_EQ(texts, (std::vector<std::string>{"revision 1", "revision 2", "revision 3", "revision 4", "revision 5"}));
  }

  // A generation the relay keeps no plane for is answered without a position; nothing moves.
  revision(6, "revision 6");
  ASSERT_TRUE(publish_history(*context, moved));
  relay.control("POST", "/control/sync-history", {{"no_plane", json::Value::array({"unbound"})}});
  auto waiting = check_history_poll_answer(b);
  ASSERT_TRUE(waiting);
  const auto& none = std::get<batch::HistoryResponse>(*waiting);
  EXPECT_FALSE(none.through);
  EXPECT_TRUE(none.records.empty());
  // Merging an answer without a position succeeds and leaves the cursor at 5, so polling can go on
  // from there once the plane is back.
  ASSERT_TRUE(merge_history_answer(b, none));
  EXPECT_EQ(*read_history_cursor(b_history, lane_testing::kVault, context->plane), 5u);
}

}  // namespace
}  // namespace tovel::sync::history_lane
