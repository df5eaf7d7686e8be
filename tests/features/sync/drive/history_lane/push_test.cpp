// History pushes answered by scripted batch verdicts over a real history store: which rows become
// shared, local only or stay pending, the holds and pause rows, the deletes, and refused forgets.
#include "features/sync/drive/history_lane/support.hpp"

namespace tovel::sync::history_lane {
namespace {

using namespace lane_testing;
using O = batch::HistoryWriteOutcome;

// Fixture that calls the push step directly with a pass of its own. The pass keeps its skip set,
// counts and first hold from one push to the next within a test.
struct Push : Pending {
  PublishPass pass;
  // Packs two columns into one number: shared times 10, plus 1 if the nonce is gone. So 0 is
  // pending with its nonce, 11 is on the relay and 21 is local only.
  std::int64_t shared(std::int64_t seq) {
    return query("SELECT shared * 10 + (nonce IS NULL) FROM history_records WHERE seq = " + std::to_string(seq));
  }
  // Takes the rows by seq without looking at the pass's skip set, so a test can send a held record
  // again. Each seq must still be pending, because its first pending row is used unchecked. The
  // false marks records without an upload session.
  HistoryPushBatch batch_of(std::initializer_list<std::uint64_t> seqs) {
    HistoryPushBatch out;
    for (auto s : seqs) out.push(seal_outgoing_history_record(*context, pending(1, s).front()), false);
    return out;
  }
  static batch::BatchResponse ok(std::vector<batch::HistoryWriteResult> writes,
                                 std::optional<batch::HistoryDeleteOutcome> deletes = std::nullopt) {
    batch::BatchResponse r;
    r.history = batch::HistoryResponse{};
    r.history->writes = std::move(writes);
    r.history->deletes = deletes;
    return r;
  }
  std::uint64_t health(std::string_view cause) {
    const auto record = db->health_snapshot(kVault);
    const auto it = record.causes.find(cause);
    return it == record.causes.end() ? 0 : it->second.count;
  }
};

// The reply lists seq 3 before seq 1 and leaves out seq 2, so matching by position would give the
// wrong rows their verdicts.
TEST_F(Push, VerdictsAreAppliedByCoordinateAndAnUnansweredRecordStaysPending) {
  revision(1, "one");
  revision(2, "two");
  revision(3, "three");
  budgeted.batch_answers.push_back(ok({{9, 3, O::Refused, "no"}, {9, 1, O::Stored, std::nullopt}}));
  LogCapture logs;
  ASSERT_TRUE(push_history_records(*context, pass, batch_of({1, 2, 3})));
  ASSERT_EQ(budgeted.batches.size(), 1u);
  const auto& request = budgeted.batches[0];
  EXPECT_TRUE(std::holds_alternative<batch::BatchMode::Push>(request.mode.value));
  ASSERT_TRUE(request.history);
  EXPECT_EQ(request.history->writes.size(), 3u);
  EXPECT_EQ(request.history->writes[0].nonce, nonce_for(1));
  EXPECT_EQ(shared(1), 11);  // on the relay, nonce gone
  EXPECT_EQ(shared(2), 0);   // pending, nonce kept for a byte-identical retry
  EXPECT_EQ(shared(3), 21);  // local only
  EXPECT_EQ(pass.stored_count, 1u);
  // The unanswered record is skipped for the rest of this pass, or the pass would pick up the same
  // pending row again and again.
  EXPECT_EQ(pass.skip, (std::set<Coordinate>{{9, 2}}));
  EXPECT_EQ(logs.count("the relay's history reply carried no verdict for a sent record"), 1u);
  EXPECT_EQ(health("publish-refused"), 1u);
}

// The relay took nothing, so both rows stay pending and the owed delete remains. The records go
// into the skip set, and the state asks for another round to send them in.
TEST_F(Push, AWithheldPushChangesNoRowAndAsksForAnotherRound) {
  revision(1, "one");
  revision(2, "two");
  owe_delete(50, std::nullopt);
  pass.pending_deletes = {{77, 50}};
  batch::BatchResponse withheld;
  withheld.verdict = batch::BatchVerdict::PushWithheld;
  budgeted.batch_answers.push_back(withheld);
  ASSERT_TRUE(push_history_records(*context, pass, batch_of({1, 2})));
  EXPECT_EQ(shared(1), 0);
  EXPECT_EQ(shared(2), 0);
  EXPECT_TRUE(pass.withheld);
  EXPECT_EQ(pass.skip, (std::set<Coordinate>{{9, 1}, {9, 2}}));
  EXPECT_EQ(query("SELECT count(*) FROM history_relay_deletes"), 1);
  auto more = state.take_more_rounds(kVault);
  ASSERT_TRUE(more);
  EXPECT_TRUE(*more);
}

// Neither answer says what became of the record, so the push fails and the row stays pending. That
// also lets the second case seal and send the same row again.
TEST_F(Push, AnswersThatDoNotFitAPushFail) {
  revision(1, "one");
  struct Case {
    batch::BatchVerdict verdict;
    bool history;
    std::string message;
  };
  const Case cases[] = {
      {batch::BatchVerdict::CursorOverAdvanced, false,
       "sync error: the relay gave an answer that doesn't fit a history push (CursorOverAdvanced)"},
      {batch::BatchVerdict::Ok, false, "sync error: a history push was not answered on its plane"},
  };
  for (const auto& c : cases) {
    batch::BatchResponse answer;
    answer.verdict = c.verdict;
    budgeted.batch_answers.push_back(answer);
    auto got = push_history_records(*context, pass, batch_of({1}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(shared(1), 0);
  }
}

// The same verdict has two meanings. The inline record has no blob to put up again, so a retry
// could not help and it becomes local only. The other one was uploaded through a session and can
// be repaired by a new upload.
TEST_F(Push, AMissingBlobRefusesAnInlineRecordAndResendsASessionBackedOne) {
  revision(1, "inline");
  revision(2, std::string(kInlineRecordLimit + 5, 'b'));
  auto prepared = upload_history_blobs(*context, pending(1, 2).front(), moved);
  ASSERT_TRUE(prepared && prepared->kind == HistoryUploadResult::Kind::Ready);
  // Copied before the outgoing record is moved into the batch, because the session is looked up by
  // this id afterwards.
  const auto blob = *prepared->outgoing->blob;
  HistoryPushBatch b = batch_of({1});
  b.push(std::move(*prepared->outgoing), true);
  budgeted.batch_answers.push_back(ok({{9, 1, O::MissingBlob, std::nullopt}, {9, 2, O::MissingBlob, std::nullopt}}));
  ASSERT_TRUE(push_history_records(*context, pass, std::move(b)));
  EXPECT_EQ(shared(1), 21);
  EXPECT_EQ(health("publish-refused"), 1u);
  EXPECT_EQ(shared(2), 0);
  EXPECT_EQ(pass.skip, (std::set<Coordinate>{{9, 2}}));
  auto row = read_history_part_session(*db, kVault, context->plane, blob);
  // The stored upload session has to go, or the next round would take the blob for uploaded and
  // meet the same verdict again.
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);  // so the next round puts the blob up again
}

// Deferred holds back the pass but writes no pause. Quota does write one, dated by the test clock.
TEST_F(Push, RoomHoldsPauseThePlaneAndTheUpsertKeepsOrRestartsItsStart) {
  revision(1, "one");
  budgeted.batch_answers.push_back(ok({{9, 1, O::Deferred, std::nullopt}}));
  ASSERT_TRUE(push_history_records(*context, pass, batch_of({1})));
  EXPECT_EQ(pass.first_hold, HistoryHold::Deferred);
  EXPECT_EQ(query("SELECT count(*) FROM history_paused"), 0);

  budgeted.batch_answers.push_back(ok({{9, 1, O::Quota, std::nullopt}}));
  ASSERT_TRUE(push_history_records(*context, pass, batch_of({1})));
  EXPECT_EQ(pass.first_hold, HistoryHold::Deferred);  // the first hold of the pass stays
  const std::int64_t start = query("SELECT since_ms FROM history_paused");
  EXPECT_EQ(start, static_cast<std::int64_t>(unix_now_ms(clock)));

  struct Step {
    std::string reason;
    std::int64_t at;
    std::string want_reason;
    std::int64_t want_since;
  };
  // Each step works on the row the one before it left. Quota again keeps the start, capped
  // replaces reason and start, and update replaces both once more. The last quota changes nothing,
  // since a lack of room must not cover up a pause that waits for an update.
  const Step steps[] = {{"quota", start + 5, "quota", start},
                        {"capped", start + 9, "capped", start + 9},
                        {"update", start + 20, "update", start + 20},
                        {"quota", start + 30, "update", start + 20}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.reason);
    ASSERT_TRUE(pause_history_sharing(*db, kVault, context->plane, s.reason, s.at));
    EXPECT_EQ(query("SELECT since_ms FROM history_paused"), s.want_since);
    EXPECT_EQ(query("SELECT count(*) FROM history_paused WHERE reason = '" + s.want_reason + "'"), 1);
  }
  ASSERT_TRUE(clear_history_pause(*db, kVault, context->plane, "quota"));
  EXPECT_EQ(query("SELECT count(*) FROM history_paused"), 1);  // an update pause is not the pass's to clear
}

// Seq 50 was sent and applied, so it goes. Seq 51 waits for the forget at seq 1, which is refused
// here and will not reach the relay; the forget at seq 2 is still pending and takes over as the
// gate.
TEST_F(Push, AppliedDeletesGoAndARefusedForgetHandsItsGatesOn) {
  forget(1);
  forget(2);
  owe_delete(50, std::nullopt);
  owe_delete(51, 1);
  owe_delete(52, std::nullopt);  // added meanwhile, not sent
  pass.pending_deletes = {{77, 50}};
  budgeted.batch_answers.push_back(
      ok({{9, 1, O::Refused, std::nullopt}}, batch::HistoryDeleteOutcome{batch::HistoryDeleteOutcome::Kind::Applied, ""}));
  ASSERT_TRUE(push_history_records(*context, pass, batch_of({1})));
  EXPECT_EQ(query("SELECT group_concat(seq) FROM history_relay_deletes ORDER BY seq"), 51);
  // An applied answer covers only the deletes that the pass sent. Removing every ungated row would
  // lose this one, which the relay was not asked about.
  EXPECT_EQ(query("SELECT count(*) FROM history_relay_deletes WHERE seq = 52"), 1);
  EXPECT_EQ(query("SELECT gate_seq FROM history_relay_deletes WHERE seq = 51"), 2);  // the later pending forget
  EXPECT_TRUE(pass.pending_deletes.empty());

  // Once that forget is on the relay, refusing another earlier forget clears the gate.
  sql("UPDATE history_records SET shared = 1, nonce = NULL WHERE seq = 2");
  // Puts the gate back on seq 1 and makes that forget pending again, while seq 2 is now on the
  // relay. Refusing seq 1 then finds no pending forget to wait for, so the delete is free to go.
  sql("UPDATE history_relay_deletes SET gate_seq = 1 WHERE seq = 51");
  sql("UPDATE history_records SET shared = 0, nonce = zeroblob(24) WHERE seq = 1");
  ASSERT_TRUE(settle_refused_history_records(*context, {{9, 1}}));
  EXPECT_EQ(query("SELECT gate_actor IS NULL AND gate_seq IS NULL FROM history_relay_deletes WHERE seq = 51"), 1);
}

// Runs twice: the relay first deletes the blob of the refused record, then answers that it keeps
// it. The record ends as local only both times, since the cleanup must not decide the outcome.
TEST_F(Push, ARefusedRecordsBlobIsDeletedOnTheRelayAndAKeptOneOnlyLogs) {
  for (const bool relay_keeps : {false, true}) {
    SCOPED_TRACE(relay_keeps);
    const std::int64_t seq = relay_keeps ? 2 : 1;
    // Different fill letters give the two rounds different texts, so the second doesn't reuse the
    // first one's content.
    revision(seq, std::string(kInlineRecordLimit + 5, relay_keeps ? 'k' : 'd'));
    auto prepared = upload_history_blobs(*context, pending(1, seq).front(), moved);
    ASSERT_TRUE(prepared && prepared->kind == HistoryUploadResult::Kind::Ready);
    ref.blob = *prepared->outgoing->blob;
    ref.nonce = pending(1, seq).front().blob->nonce;
    // Makes sure that the blob can be read on the relay before the push; otherwise its absence
    // afterwards would prove nothing.
    ASSERT_NE(relay_text(), "<unreadable>");
    const std::string path = history_blob_path(context->vault, ref.blob, "");
    if (relay_keeps) {
      // Bound to this one path and to DELETE, so the upload and the reads are answered as usual.
      relay.add_fault({{"method", "DELETE"}, {"path", path}, {"kind", "answer"}, {"status", 409},
                       {"body", R"({"kind":"blob_named","sentence":"kept"})"}});
    }
    HistoryPushBatch b;
    b.push(std::move(*prepared->outgoing), true);
    budgeted.batch_answers.push_back(ok({{9, static_cast<std::uint64_t>(seq), O::Refused, std::nullopt}}));
    LogCapture logs;
    ASSERT_TRUE(push_history_records(*context, pass, std::move(b)));
    EXPECT_EQ(shared(seq), 21);
    // One attempt is made either way, with no retry after the 409, and the local session is
    // dropped even if the relay keeps the blob.
    EXPECT_EQ(sent("DELETE", path), 1u);
    EXPECT_FALSE(session());
    EXPECT_EQ(logs.count("the relay kept a refused record's history blob"), relay_keeps ? 1u : 0u);
    EXPECT_EQ(relay_text() == "<unreadable>", !relay_keeps);
  }
}

}  // namespace
}  // namespace tovel::sync::history_lane
