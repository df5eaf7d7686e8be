// Pushes armed at the registry, withheld pushes absorbed or refused, targeted batches and part
// commits against the loopback relay, with the registry applied into a real sync store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/client/batch/batch_request.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/part_sessions.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "features/sync/drive/registry/registry_rig.hpp"
#include "kernel/fs/paths.hpp"
#include "support/log_capture.hpp"
#include "relay_device.hpp"
#include "support/relay/test_relay.hpp"

namespace tovel::sync {
namespace {

using batch::Envelope;
using sync_testing::kOwnActor;
using sync_testing::kPeer;
using sync_testing::kVault;
using sync_testing::page_of;
using sync_testing::reg_of;
using test_relay::TestRelay;

// Byte i is 0xa0 + i, so the array runs from 0xa0 to 0xbf. The fixture's own device and the peer
// device built in peer_pushes both present this value, which makes them two actors of one account
// with the same write capability.
std::array<std::uint8_t, 32> capability() {
  std::array<std::uint8_t, 32> out{};
  for (std::uint8_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(0xa0 + i);
  return out;
}

// One signed-in device with its round on the rig's clock.
struct Device : sync_testing::RelayDevice {
  Device(TestRelay& relay, std::int64_t account, std::uint64_t actor, const Clock& clock)
      : RelayDevice(relay, account, actor, clock, capability()) {}
};

// The frame carries filler instead of sealed data: the nonce repeats the low byte of seq and the
// ciphertext is 40 copies of the page number. Two calls with the same arguments therefore compare
// equal, which the frame comparisons below depend on.
Envelope op_frame(std::uint8_t page, std::uint64_t seq) {
  Envelope e;
  e.page = page_of(page);
  e.actor = kOwnActor;
  e.seq = seq;
  e.nonce.fill(static_cast<std::uint8_t>(seq));
  e.ciphertext.assign(40, static_cast<std::uint8_t>(page));
  return e;
}

// Frames get the sequence numbers 1 to frames without a gap, so upload_leg(3, 2) uploads seq 1 and
// 2 of page 3. With zero frames the leg has an empty upload.
PageLeg upload_leg(std::uint8_t page, std::uint64_t frames) {
  PageLeg leg;
  leg.page = page_of(page);
  for (std::uint64_t s = 1; s <= frames; ++s) leg.upload.push_back(op_frame(page, s));
  return leg;
}

class PushRelay : public ::testing::Test, public sync_testing::Rig {
 protected:
  // The members below initialise in declaration order and build on one another: the account is
  // created on this relay, and the device opens its session for that account. Moving one above
  // what it uses would read a member that is not constructed yet.
  TestRelay relay{data.path() / "relay.db"};
  std::int64_t account = relay.create_account("a@example.com").id;
  Device device{relay, account, kOwnActor, clock};
  // Loaded once, while the fixture is built. A test that writes rows with put_local afterwards has
  // to call restore() again, or the push would start from a registry without those rows.
  RegistryState registry = restore();

  PushRegistry keys() { return {registry, key(), random}; }
  // registry_at is the registry seq the batch is armed at. effects is filled in place and may
  // already hold entries from earlier work, so a test can read it even when the push fails.
  Result<AcceptedPush> push(const std::vector<PageLeg>& batch, std::uint64_t registry_at, LateEffects& effects) {
    return push_page_batch(device.context, db, kVault, vault_id, keys(), batch, registry_at, effects);
  }
  // A peer's registry frames stored on the relay, as its own push would leave them.
  void peer_pushes(std::vector<Envelope> frames) {
    // The peer arms its push at 0, which fits a relay registry with no frames yet, so call this
    // before anything else writes to the registry. Its request lands in the same relay log and
    // shows up in pushes_armed_at as a leading 0.
    Device peer(relay, account, kPeer, clock);
    batch::BatchRequest request;
    request.vault = vault_id;
    request.mode.value = batch::BatchMode::Push{0};
    request.pages.push_back(PageLeg{.page = sync_protocol::kRegistryPageId, .upload = std::move(frames)});
    auto answer = post_sync_batch(peer.context, request);
    // An ASSERT in a helper returns from the helper alone. The calling test is marked as failed
    // but runs on.
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(answer->verdict, batch::BatchVerdict::Ok);
  }
  // Gives POST /sync a fixed body with status 200, so a test can present a verdict without
  // bringing the relay's own state to the point of producing it.
  void answer(std::string body) {
    relay.add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "answer"}, {"status", 200}, {"body", body},
                     {"headers", json::Value::object()}});
  }
  // Steers the real relay instead of replacing its answer. A withhold_push script holds back one
  // push and serves the given seq with the refusal; the resend that follows is judged normally.
  void script(json::Value body) { relay.control("POST", "/control/sync-pages", body); }
  // The registry_at of every push the relay saw, in order.
  std::vector<std::uint64_t> pushes_armed_at() {
    // The log covers the relay's whole life, so pushes from earlier steps of a test and from peers
    // are counted too. Requests to other targets, bodies that don't parse and bodies in another
    // mode are skipped; the empty default keeps a body without a mode from matching.
    std::vector<std::uint64_t> out;
    for (const auto& entry : relay.log()) {
      if (entry.target != "/sync") continue;
      auto body = json::parse(entry.body);
      if (body && body->value("mode", std::string()) == "push") {
        out.push_back((*body)["registry_at"].get<std::uint64_t>());
      }
    }
    return out;
  }
};

// The relay's registry is still empty, so a push armed at 0 is accepted at the first attempt. That
// is why one log entry is expected and why no late effects may appear.
TEST_F(PushRelay, AnAcceptedPushReturnsTheAnswerAndTheSeqItWasArmedAt) {
  LateEffects effects;
  const std::vector<PageLeg> batch = {upload_leg(3, 2), upload_leg(4, 1)};
  auto accepted = push(batch, 0, effects);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->registry_at, 0u);
  EXPECT_EQ(accepted->response.verdict, batch::BatchVerdict::Ok);
  ASSERT_EQ(accepted->response.pages.size(), 2u);
  for (const batch::PageResult& result : accepted->response.pages) {
    ASSERT_TRUE(result.upload);
    EXPECT_EQ(result.upload->kind, batch::UploadOutcome::Kind::Ok);
  }
  EXPECT_TRUE(late_effects_is_empty(effects));
  // What went out is the batch itself, in push mode.
  batch::BatchRequest expected;
  // The comparison is on the serialised body, so an added member, a changed mode or legs in
  // another order would fail it even if the relay accepted the batch.
  expected.vault = vault_id;
  expected.mode.value = batch::BatchMode::Push{0};
  expected.pages = batch;
  ASSERT_EQ(relay.log().size(), 1u);
  EXPECT_EQ(relay.log()[0].body, batch::write_batch_request(expected));
}

TEST_F(PushRelay, AWithheldPushAppliesTheRegistryNewsAndIsSentAgainAtTheServedSeq) {
  // One page is set up to lose its local row and one to keep it. For page 5 the peer's {100, 0} is
  // later than the stored {50, 0}, so old.md becomes new.md. For page 6 the peer's {200, 0} is
  // earlier than our {300, 0}, so other.md is refused.
  const std::uint8_t moved = 5, kept = 6;
  put_local(reg_of("old.md", moved, {50, 0}, kPeer));
  put_local(reg_of("keep.md", kept, {300, 0}, kOwnActor));
  // The fixture restored its registry before these two rows were stored, so it is read again here.
  registry = restore();
  peer_pushes({frame(kPeer, 1, reg_of("new.md", moved, {100, 0}, kPeer)),
               frame(kPeer, 2, reg_of("other.md", kept, {200, 0}, kPeer))});

  LateEffects effects;
  // A note placed beforehand shows that absorbing the news adds to the caller's effects and does
  // not reset them.
  effects.notes.push_back("from an earlier leg");
  testing::LogCapture log;
  auto accepted = push({upload_leg(3, 1)}, 0, effects);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->response.verdict, batch::BatchVerdict::Ok);
  EXPECT_EQ(accepted->registry_at, 2u) << "the caller arms the next batch where this one landed";
  // The relay holds two registry frames, so our push at 0 is withheld with seq 2. The news is
  // applied, then the same batch goes out again armed at 2.
  EXPECT_EQ(pushes_armed_at(), (std::vector<std::uint64_t>{0, 0, 2}));  // the peer's push first

  EXPECT_EQ(effects.notes, std::vector<std::string>{"from an earlier leg"});
  EXPECT_EQ(effects.moves, (std::vector<std::pair<std::string, std::string>>{{"old.md", "new.md"}}));
  ASSERT_EQ(effects.refused.size(), 1u);
  EXPECT_EQ(effects.refused[0].path, "other.md");
  // The frontier covers both peer frames, including seq 2, whose row was refused. A refused row
  // still counts as seen.
  EXPECT_EQ(registry.frontier, VersionVector::from_map({{kPeer, 2}}));
  EXPECT_EQ(path_of(moved), "new.md");

  // One withheld push gives one record. refused_frames and refused are separate counters, which is
  // why this record holds refused_frames=1 next to refused=0.
  const auto records = log.matching("push withheld: registry news classified mid-push");
  ASSERT_EQ(records.size(), 1u) << log.text();
  for (const char* field : {"INFO", "local_id=vault-r", "registry_seq=2", "moves=1", "displacements=0",
                            "refused_frames=1", "resurrections=0", "refused=0", "journaled=0"}) {
    EXPECT_NE(records[0].find(field), std::string::npos) << field << " in " << records[0];
  }
}

TEST_F(PushRelay, AWithheldPushAtAHigherSeqIsRetriedThereAndOneThatRepeatsItFails) {
  LateEffects effects;
  // The served seq 12 is above the armed 9, so the push is armed again at 12 and goes through.
  script({{"withhold_push", 12}});
  auto accepted = push({upload_leg(3, 1)}, 9, effects);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->registry_at, 12u);
  EXPECT_EQ(pushes_armed_at(), (std::vector<std::uint64_t>{9, 12}));

  // The served seq equals the seq the push was armed at, so another attempt would meet the same
  // refusal. The push ends with an error after one request, which brings the log from two pushes
  // to three.
  script({{"withhold_push", 9}});
  auto stuck = push({upload_leg(4, 1)}, 9, effects);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(),
            "sync error: relay withheld a push at registry seq 9 after arming at 9: the registry it refuses against is "
            "not advancing");
  EXPECT_EQ(pushes_armed_at().size(), 3u) << "a push that is not advancing is not sent again";
}

TEST_F(PushRelay, VerdictsThatEndAPush) {
  struct Case {
    const char* body;
    std::string message;
  };
  // None of these answers leads to a resend. The first is a withheld push without a registry_seq,
  // which leaves nothing to arm the next attempt at; the others are verdicts that a push doesn't
  // retry.
  const std::vector<Case> cases = {
      {R"({"verdict":"push_withheld"})", "sync error: relay withheld a push without a registry_seq"},
      {R"({"verdict":"cursor_over_advanced"})",
       "sync error: the relay gave an answer that doesn't fit the request (cursor_over_advanced on a push)"},
      {R"({"verdict":"foreign_vault"})", "sync error: relay reports this vault is owned by another account"},
      {R"({"verdict":"write_refused"})", AppError::write_refused().message()},
      {R"({"verdict":"refused","sentence":"the vault is frozen"})",
       unrecognised_refusal_error(std::string("the vault is frozen")).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LateEffects effects;
    answer(c.body);
    auto pushed = push({upload_leg(3, 1)}, 4, effects);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(), c.message);
  }
}

TEST_F(PushRelay, ARegistryTheKeyCannotOpenStopsTheUpload) {
  std::vector<Envelope> foreign;
  for (std::uint64_t seq = 1; seq <= 2; ++seq) {
    // The frame is made for another vault and then relabelled with this vault's id. The relay
    // stores it as part of this registry, but this vault's key cannot open it.
    Envelope e = frame_for(sync_testing::vault_of(0x77), kPeer, seq, reg_of("x.md", 8, {100 * seq, 0}, kPeer));
    e.vault = vault_id;
    foreign.push_back(e);
  }
  peer_pushes(foreign);
  LateEffects effects;
  auto pushed = push({upload_leg(3, 1)}, 0, effects);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(),
            "sync error: the relay's list of notes can't be read with the current key, so the upload stopped. The next "
            "sync will show what to do");
  // The flag in effects survives the failed result, so a caller can learn the cause without
  // reading the error text.
  EXPECT_TRUE(effects.unreadable_under_key);
  // One entry is the peer's push and one is ours. Nothing is sent again after the unreadable
  // registry.
  EXPECT_EQ(pushes_armed_at().size(), 2u);
}

// A relay that keeps advancing its registry holds every push back; the round's budget ends it.
TEST_F(PushRelay, ARelayThatWithholdsEveryPushAtARisingSeqEndsWithTheRoundOutOfTime) {
  // Written by the test thread and read by the relay thread, hence atomic.
  std::atomic<bool> stop{false};
  // The first hold is armed before the thread starts and before the push is sent, so the first
  // request cannot slip past it.
  std::uint64_t first = relay.hold("POST", "/sync");
  std::thread relay_side([&] {
    std::uint64_t held = first;
    for (std::uint64_t seq = 10;; ++seq) {
      // Blocks until a request reaches the hold. Setting stop does not wake this wait, so it takes
      // one more request before the thread can see the flag.
      relay.wait_held(held);
      if (stop) {
        relay.release(held);
        return;
      }
      // The clock moves while the request is held, so the device sees 25 seconds pass for each
      // answer. The first push, armed at 9, is answered with 10, the second with 11, and so on.
      clock.advance(std::chrono::seconds(25));
      script({{"withhold_push", seq}});
      // The next hold is armed before the current request is released. In the other order the
      // resend could reach the relay first and be answered without a script or a clock step.
      const std::uint64_t next = relay.hold("POST", "/sync");
      relay.release(held);
      held = next;
    }
  });
  LateEffects effects;
  auto pushed = push({upload_leg(3, 1)}, 9, effects);
  // Set before the extra request below, so the relay thread finds it true when that request wakes
  // it, releases the hold and returns.
  stop = true;
  // The last armed hold catches this ask and lets the relay's side finish.
  (void)post_sync_batch(device.context, batch::BatchRequest{.vault = vault_id});
  // The join comes before the assertions: an ASSERT that returned while the thread was still
  // joinable would end the process in std::thread's destructor.
  relay_side.join();

  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "sync error: this sync round ran out of time and will resume on the next one");
  // Sent at 0 s, 25 s, ... 100 s; the answer read at 125 s is not sent again.
  EXPECT_EQ(pushes_armed_at(), (std::vector<std::uint64_t>{9, 10, 11, 12, 13}));
}

TEST_F(PushRelay, TargetedBatchesGatherEveryAnswerAndTheTruncatedPages) {
  std::vector<PageLeg> legs;
  // 65 legs do not fit in one request, so the call has to split them, which the relay_calls count
  // of 2 confirms. Page 65 is the last leg, so its truncation shows that the second answer is
  // gathered as well.
  for (std::uint8_t p = 1; p <= 65; ++p) legs.push_back(PageLeg{.page = page_of(p), .have = VersionVector{}});
  script({{"truncate", json::Value::array({sync_protocol::encode_hex16(page_of(65))})}});
  auto answers = send_targeted_batches(device.context, db, kVault, vault_id, std::move(legs));
  ASSERT_TRUE(answers) << answers.error().message();
  ASSERT_EQ(answers->results.size(), 65u);
  // Results come back in leg order across the split, so page p sits at index p - 1.
  for (std::uint8_t p = 1; p <= 65; ++p) EXPECT_EQ(answers->results[p - 1].page, page_of(p));
  EXPECT_EQ(answers->truncated, std::set<PageId>{page_of(65)});
  EXPECT_EQ(device.round.relay_calls, 2u);

  auto none = send_targeted_batches(device.context, db, kVault, vault_id, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->results.empty());
  EXPECT_EQ(device.round.relay_calls, 2u) << "no legs, no request";

  // A targeted batch is not armed at a registry seq, so a withheld verdict cannot be retried here
  // and is reported as an error, even though this one carries a seq.
  answer(R"({"verdict":"push_withheld","registry_seq":3})");
  auto withheld = send_targeted_batches(device.context, db, kVault, vault_id, {PageLeg{.page = page_of(1)}});
  ASSERT_FALSE(withheld);
  EXPECT_EQ(withheld.error().message(), "sync error: relay returned push_withheld to a non-push request");
}

TEST(PushAnswers, TheRegistryFramesAreTakenFromTheRegistryEntryAlone) {
  batch::PageResult page;
  page.page = page_of(4);
  page.download = {op_frame(4, 1)};
  batch::PageResult registry;
  // The page field of this result keeps its default, which is read as the registry's page id. The
  // frame of page 4 must stay out of the list even though it stands first.
  registry.download = {op_frame(0, 1), op_frame(0, 2)};
  EXPECT_TRUE(registry_frames_in_answer(std::vector<batch::PageResult>{page}).empty());
  EXPECT_EQ(registry_frames_in_answer(std::vector<batch::PageResult>{page, registry}), registry.download);
}

// The part commit's outcome against the page's part session and its failures row.
class PartCommits : public ::testing::Test, public sync_testing::Rig {
 protected:
  // Leaves a session for the page that is stored and marked covered. Starting from covered lets
  // the tests tell a session whose flag was cleared, shown as open, from one that was not touched.
  void open_session(const PageId& page, sync_protocol::BlobKind kind) {
    const Bytes sealed(64, 3);
    ASSERT_TRUE(put_part_session(db, kVault, page, kind, "tok", sync_protocol::sha256(sealed), {}, sealed,
                                 std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(set_part_session_covered(db, kVault, page, kind, true));
  }
  // "none", "covered" or "open" for the session; the failure as "reason/sentence", or "-".
  std::string state_of(const PageId& page, sync_protocol::BlobKind kind) {
    // Each read has two layers: the outer result says whether the store could be read, the inner
    // optional whether there is a row. A failed read throws, because ASSERT cannot be used in a
    // function that returns a value.
    auto session = part_session(db, kVault, page, kind);
    auto failure = stored_failure(db, kVault, page);
    if (!session || !failure) throw std::runtime_error("store read failed");
    std::string out = !*session ? "none" : (*session)->covered ? "covered" : "open";
    if (!*failure) return out + " -";
    // A ~ stands for a reason or sentence that is absent from an existing row, so "open ~/~"
    // differs from "open -", where there is no failure row at all.
    return out + " " + (*failure)->reason.value_or("~") + "/" + (*failure)->sentence.value_or("~");
  }
};

TEST_F(PartCommits, EachOutcomeActsOnTheSessionAndTheFailureByTheTable) {
  using O = batch::PartCommitOutcome;
  struct Case {
    std::optional<O> outcome;
    bool committed;
    std::string after;  // the session and the failure, from "covered" with a gap failure standing
  };
  // Committed and Replayed drop the session and clear the failure. MissingParts and Refused keep
  // the session but clear its covered flag. HashMismatch drops the session and keeps the failure,
  // while Superseded drops it and overwrites the failure. A result without a part commit changes
  // nothing.
  const std::vector<Case> cases = {
      {O::Committed, true, "none -"},
      {O::Replayed, true, "none -"},
      {O::MissingParts, false, "open gap/before"},
      {O::HashMismatch, false, "none gap/before"},
      {O::Refused, false, "open gap/before"},
      {O::Superseded, false, "none compaction_refused/~"},
      {std::nullopt, false, "covered gap/before"},
  };
  // Both blob kinds are held to the same table, so Superseded records compaction_refused for a
  // snapshot too.
  for (const auto kind : {sync_protocol::BlobKind::Snapshot, sync_protocol::BlobKind::Compaction}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      const PageId page = page_of(static_cast<std::uint8_t>(10 + i));
      open_session(page, kind);
      // The standing failure has a recognisable sentence, so the final state shows whether the
      // outcome kept it, cleared it or replaced it.
      ASSERT_TRUE(record_failure(db, kVault, page, FailureReason::Gap, "before"));
      batch::PageResult result;
      result.page = page;
      result.part_commit = cases[i].outcome;
      auto applied = apply_part_commit_outcome(db, kVault, result, kind);
      ASSERT_TRUE(applied) << applied.error().message();
      EXPECT_EQ(*applied, cases[i].committed);
      EXPECT_EQ(state_of(page, kind), cases[i].after);
      // The second kind uses the same pages 10 to 16, so the failure and the session are removed
      // before the next pass.
      ASSERT_TRUE(clear_failure(db, kVault, page));
      ASSERT_TRUE(drop_part_session(db, kVault, page, kind));
    }
  }
  // A page outside the failures set enters it on a refused or mismatched commit.
  open_session(page_of(30), sync_protocol::BlobKind::Snapshot);
  batch::PageResult refused;
  refused.page = page_of(30);
  refused.part_commit = O::Refused;
  ASSERT_TRUE(apply_part_commit_outcome(db, kVault, refused, sync_protocol::BlobKind::Snapshot));
  // A new row is made without reason or sentence. In the table above the same outcome left
  // "gap/before" in place, so a refusal adds a row where there is none and does not overwrite one.
  EXPECT_EQ(state_of(page_of(30), sync_protocol::BlobKind::Snapshot), "open ~/~");
}

TEST_F(PushRelay, ACommitTheRelayDoesNotKnowIsRefusedAndLeavesTheSessionToBeCoveredAgain) {
  const Bytes sealed(64, 3);
  ASSERT_TRUE(put_part_session(db, kVault, page_of(7), sync_protocol::BlobKind::Snapshot, "unknown-token",
                               sync_protocol::sha256(sealed), {}, sealed, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(set_part_session_covered(db, kVault, page_of(7), sync_protocol::BlobKind::Snapshot, true));
  PageLeg leg;
  leg.page = page_of(7);
  // The leg carries nothing but a commit with a token the relay did not issue. The batch itself
  // succeeds, and the refusal arrives as this page's part_commit.
  leg.commit = batch::PartCommit{"unknown-token"};
  auto answers = send_targeted_batches(device.context, db, kVault, vault_id, {leg});
  ASSERT_TRUE(answers) << answers.error().message();
  ASSERT_EQ(answers->results.size(), 1u);
  EXPECT_EQ(answers->results[0].part_commit, batch::PartCommitOutcome::Refused);
  auto applied = apply_part_commit_outcome(db, kVault, answers->results[0], sync_protocol::BlobKind::Snapshot);
  ASSERT_TRUE(applied) << applied.error().message();
  // A refused commit is an ordinary outcome: the call succeeds and returns false. An error is kept
  // for the case where the outcome could not be applied.
  EXPECT_FALSE(*applied);
  auto session = part_session(db, kVault, page_of(7), sync_protocol::BlobKind::Snapshot);
  ASSERT_TRUE(session && *session);
  EXPECT_FALSE((*session)->covered);
  EXPECT_TRUE(stored_failure(db, kVault, page_of(7)).value().has_value());
}

}  // namespace
}  // namespace tovel::sync
