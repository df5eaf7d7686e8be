// The open lineage transition of a vault: its payload encoding, the record's writes and reads,
// refusals, and a refusal that fails or is killed at every disk write.
#include "features/sync/state/transition.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "features/sync/account/support.hpp"
#include "features/sync/db/fault_vfs.hpp"

namespace tovel::sync::test {
namespace {

Id16 id_of(std::uint8_t b) {
  Id16 out{};
  out.fill(b);
  return out;
}

Blob concat(std::initializer_list<Blob> parts) {
  Blob out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Blob raw(const Id16& id) { return Blob(id.begin(), id.end()); }

// The generation is always the root's byte plus one, so publish(0x10, ...) carries generation 0x11
// and the expected bytes below can be written out by hand.
RootPublish publish(std::uint8_t root, std::optional<std::uint8_t> predecessor) {
  RootPublish p;
  p.root = id_of(root);
  p.blob = Blob{0xb1, 0xb2};
  p.generation = id_of(root + 1);
  if (predecessor) p.predecessor = id_of(*predecessor);
  return p;
}

transition::Handover handover(std::uint64_t epoch) {
  transition::Handover h;
  h.root = id_of(1);
  h.parent = id_of(2);
  h.generation = id_of(3);
  h.epoch = epoch;
  h.record = Blob{0xee, 0xef, 0xf0};
  h.write_verifier.fill(0x5a);
  return h;
}

TEST(PendingTransitionCodec, RoundTripsEveryVariantInItsExactBytes) {
  // A publish is the 16 bytes of the root, the blob behind its length (2), the 16 bytes of the
  // generation and a presence byte. That byte is 0 when there is no predecessor, and 1 with the
  // predecessor's id after it.
  const Blob publish_no_pred = concat({raw(id_of(0x10)), {2, 0xb1, 0xb2}, raw(id_of(0x11)), {0}});
  const Blob publish_pred = concat({raw(id_of(0x10)), {2, 0xb1, 0xb2}, raw(id_of(0x11)), {1}, raw(id_of(0x0f))});
  const Blob verifier(32, 0x5a);
  struct Case {
    std::string name;
    PendingTransition transition;
    std::string_view label;
    Blob bytes;
  };
  // The first byte tells the variants apart, from 0 to 5. Epochs 127 and 128 stand on both sides
  // of the step from one varint byte to two: 127 stays one byte, 128 becomes 0x80 0x01. Enable and
  // EnableCertified share a label, so the label alone cannot choose a decoder.
  const std::vector<Case> cases = {
      {"handover epoch 127", handover(127), "handover",
       concat({{0}, raw(id_of(1)), raw(id_of(2)), raw(id_of(3)), {127}, {3, 0xee, 0xef, 0xf0}, verifier})},
      {"handover epoch 128", handover(128), "handover",
       concat({{0}, raw(id_of(1)), raw(id_of(2)), raw(id_of(3)), {0x80, 0x01}, {3, 0xee, 0xef, 0xf0}, verifier})},
      {"enable", transition::Enable{publish(0x10, std::nullopt)}, "enable", concat({{1}, publish_no_pred})},
      {"rejoin", transition::Rejoin{id_of(7), id_of(8)}, "rejoin", concat({{2}, raw(id_of(7)), raw(id_of(8))})},
      {"new root", transition::NewRoot{id_of(4), id_of(5), publish(0x10, 0x0f), Blob{9}}, "new_root",
       concat({{3}, raw(id_of(4)), raw(id_of(5)), publish_pred, {1, 9}})},
      {"supersede", transition::Supersede{id_of(6), publish(0x10, std::nullopt), Blob{}}, "supersede",
       concat({{4}, raw(id_of(6)), publish_no_pred, {0}})},
      {"enable certified", transition::EnableCertified{publish(0x10, 0x0f), Blob{8, 8}}, "enable",
       concat({{5}, publish_pred, {2, 8, 8}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Blob encoded = encode_pending_transition(c.transition);
    EXPECT_EQ(encoded, c.bytes);
    EXPECT_EQ(transition_kind_label(c.transition), c.label);
    auto decoded = decode_pending_transition(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.transition);
  }
  // The 4 is the record's length byte and its three bytes. The verifier has a fixed size and no
  // length in front of it, which makes 86 bytes in all.
  EXPECT_EQ(encode_pending_transition(handover(127)).size(), 1u + 16 + 16 + 16 + 1 + 4 + 32);
}

TEST(PendingTransitionCodec, RefusesMalformedPayloads) {
  const Blob good = encode_pending_transition(transition::Rejoin{id_of(7), id_of(8)});
  Blob unknown = good;
  unknown[0] = 6;
  // Ten bytes end inside the first id. The payload below has the opposite fault, one byte too
  // many, which must be refused as well and not silently ignored.
  const Blob cut(good.begin(), good.begin() + 10);
  Blob trailing = good;
  trailing.push_back(0);
  // The tag and 48 id bytes bring the decoder to the epoch of a handover. Eleven continuation
  // bytes follow there, but a 64-bit varint takes at most ten, so the decoder has to give up
  // instead of reading on.
  Blob long_varint = {0};
  for (int i = 0; i < 48; ++i) long_varint.push_back(1);
  for (int i = 0; i < 11; ++i) long_varint.push_back(0x80);
  long_varint.push_back(0);
  for (const Blob& bad : {unknown, cut, trailing, long_varint, Blob{}}) {
    auto decoded = decode_pending_transition(bad);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().message().starts_with("sync error: a stored lineage transition does not decode: "))
        << decoded.error().message();
  }
}

struct TransitionFixture : AccountFixture {
  std::shared_ptr<AccountStore> store = open();

  void sign_in(std::string_view email) {
    ASSERT_TRUE(store->device_actor_id());
    exec("UPDATE account SET email = '" + std::string(email) + "' WHERE id = 0");
  }
  // The row is written by SQL, past the staging call, so a test can store a kind that disagrees
  // with the payload, or bytes that do not decode.
  void put_row(std::string_view kind, const Blob& payload, int committed) {
    auto conn = raw();
    auto stmt = conn.prepare(
        "INSERT OR REPLACE INTO pending_transition (local_vault_id, kind, payload, relay_committed) VALUES "
        "('v', ?1, ?2, ?3)");
    ASSERT_TRUE(stmt && stmt->bind(1, kind) && stmt->bind_blob(2, payload) && stmt->bind(3, std::int64_t{committed}) &&
                stmt->run());
  }
  Blob payload() {
    auto conn = raw();
    auto stmt = conn.prepare("SELECT payload FROM pending_transition WHERE local_vault_id = 'v'");
    if (!stmt) return {};
    auto row = stmt->step();
    return row && *row ? stmt->column_bytes(0) : Blob{};
  }
  std::optional<StoredTransition> read() {
    auto r = read_pending_transition(*store, "v");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
};

TEST(PendingTransitionRecord, WritesResetTheCommitMarkAndReadsIgnoreTheKind) {
  TransitionFixture f;
  EXPECT_EQ(f.read(), std::nullopt);
  ASSERT_TRUE(clear_pending_transition(*f.store, "v"));

  ASSERT_TRUE(stage_pending_transition(*f.store, "v", handover(9)));
  ASSERT_TRUE(mark_transition_relay_committed(*f.store, "v"));
  EXPECT_EQ(f.read(), (StoredTransition{handover(9), true}));
  const transition::Rejoin rejoin{id_of(7), id_of(8)};
  // Staging over a committed record replaces it and puts the commit mark back to false. If the
  // mark carried over, the new transition would count as accepted by the relay before it was ever
  // sent.
  ASSERT_TRUE(stage_pending_transition(*f.store, "v", rejoin));
  EXPECT_EQ(f.read(), (StoredTransition{rejoin, false}));
  EXPECT_EQ(f.count("SELECT count(*) FROM pending_transition WHERE kind = 'rejoin'"), 1);

  // The column says handover and the payload holds a rejoin. The payload decides what is read, and
  // the commit mark comes from its own column.
  f.put_row("handover", encode_pending_transition(rejoin), 1);
  EXPECT_EQ(f.read(), (StoredTransition{rejoin, true}));

  Blob bad = encode_pending_transition(rejoin);
  bad[0] = 6;
  f.put_row("rejoin", bad, 0);
  auto r = read_pending_transition(*f.store, "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("sync error: a stored lineage transition does not decode: "));
  // The failed read leaves the row as it was, byte for byte, so an undecodable record is neither
  // dropped nor rewritten behind the caller's back.
  EXPECT_EQ(f.payload(), bad);

  ASSERT_TRUE(clear_pending_transition(*f.store, "v"));
  EXPECT_EQ(f.count("SELECT count(*) FROM pending_transition"), 0);
}

TEST(RefuseLineage, FilesUnderTheSignedInAccountAndReplacesOrEndsTheRecord) {
  const transition::Rejoin successor{id_of(1), id_of(0x30)};
  {
    SCOPED_TRACE("no signed-in email");
    TransitionFixture f;
    ASSERT_TRUE(stage_pending_transition(*f.store, "v", handover(4)));
    // Without an email there is no account to file the refusal under, so that table stays empty.
    // The open record is replaced by the successor all the same, and the later call without a
    // successor removes it.
    ASSERT_TRUE(refuse_lineage(*f.store, "v", id_of(1), LineageArtifact{HandedOver{4, id_of(3)}}, successor));
    EXPECT_EQ(f.count("SELECT count(*) FROM refused_lineage"), 0);
    EXPECT_EQ(f.read(), (StoredTransition{successor, false}));
    ASSERT_TRUE(refuse_lineage(*f.store, "v", id_of(1), LineageArtifact{HandedOver{4, id_of(3)}}, std::nullopt));
    EXPECT_EQ(f.read(), std::nullopt);
  }
  {
    SCOPED_TRACE("signed in");
    TransitionFixture f;
    f.sign_in("a@example.org");
    ASSERT_TRUE(stage_pending_transition(*f.store, "v", handover(4)));
    ASSERT_TRUE(mark_transition_relay_committed(*f.store, "v"));
    const LineageArtifact handed{HandedOver{4, id_of(3)}};
    ASSERT_TRUE(refuse_lineage(*f.store, "v", id_of(1), handed, successor));
    // The same refusal is made twice on purpose. The list read below must hold the artifact once,
    // so repeating a refusal is harmless.
    ASSERT_TRUE(refuse_lineage(*f.store, "v", id_of(1), handed, successor));
    EXPECT_EQ(f.read(), (StoredTransition{successor, false}));
    const LineageArtifact founded{Founded{id_of(0x10)}};
    ASSERT_TRUE(refuse_lineage(*f.store, "v", id_of(0x0f), founded, std::nullopt));
    EXPECT_EQ(f.read(), std::nullopt);

    auto held = f.store->lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(refused_lineage(**held, id_of(1)).value_or(std::vector<Blob>{}),
              std::vector<Blob>{encode_refused_artifact(handed)});
    EXPECT_EQ(refused_lineage(**held, id_of(0x0f)).value_or(std::vector<Blob>{}),
              std::vector<Blob>{encode_refused_artifact(founded)});
  }
}

// What stands after a refusal with a successor: both its parts, or the old record alone.
enum class Outcome { Old, New, Torn };
// The commit mark is part of the test: the old record was marked committed and the new one must
// not be. With the count of filed refusals this leaves two whole states, and every other mix, a
// missing or unreadable record included, counts as torn.
Outcome outcome_of(TransitionFixture& f) {
  const auto refused = f.count("SELECT count(*) FROM refused_lineage");
  auto stored = read_pending_transition(*f.open(), "v");
  if (!stored || !*stored) return Outcome::Torn;
  const bool is_new = std::holds_alternative<transition::Rejoin>((*stored)->transition) && !(*stored)->relay_committed;
  const bool is_old = std::holds_alternative<transition::Handover>((*stored)->transition) && (*stored)->relay_committed;
  if (refused == 1 && is_new) return Outcome::New;
  if (refused == 0 && is_old) return Outcome::Old;
  return Outcome::Torn;
}

void prepare(TransitionFixture& f) {
  // The sign-in is needed here. Without an email no refusal is filed, the count would stay at 0,
  // and even a complete refusal would be judged torn.
  f.sign_in("a@example.org");
  ASSERT_TRUE(stage_pending_transition(*f.store, "v", handover(4)));
  ASSERT_TRUE(mark_transition_relay_committed(*f.store, "v"));
}

bool refuse(AccountStore& store) {
  return refuse_lineage(store, "v", id_of(1), LineageArtifact{HandedOver{4, id_of(3)}},
                        PendingTransition{transition::Rejoin{id_of(1), id_of(0x30)}})
      .has_value();
}

TEST(RefuseLineage, IsAllOrNothingWhenAnyDiskWriteFailsOrTheProcessEnds) {
  using tovel::testing::FaultAction;
  using tovel::testing::FaultVfs;
  FaultVfs::install();
  FaultVfs::skip_real_sync(true);
  bool saw_failure = false;
  // Each turn starts from a new store and fails one call later than the last. The loop ends when
  // the armed call is no longer reached, which means every call of the refusal has had its turn.
  for (std::uint64_t at = 1;; ++at) {
    SCOPED_TRACE("fail at call " + std::to_string(at));
    TransitionFixture f;
    prepare(f);
    FaultVfs::arm(FaultAction::IoError, at);
    const bool ok = refuse(*f.store);
    const bool fired = FaultVfs::fired();
    FaultVfs::reset();
    f.store.reset();
    const Outcome outcome = outcome_of(f);
    // This asks for more than a whole state: the result must also match it. A refusal that reports
    // failure has to leave the old record, and one that reports success the new one.
    EXPECT_EQ(outcome, ok ? Outcome::New : Outcome::Old);
    saw_failure = saw_failure || !ok;
    if (!fired) break;
    ASSERT_LT(at, 200u);
  }
  EXPECT_TRUE(saw_failure);
  std::uint64_t kills = 0;
  for (std::uint64_t at = 1;; ++at) {
    SCOPED_TRACE("end at call " + std::to_string(at));
    TransitionFixture f;
    prepare(f);
    // The store is closed before the fork because an SQLite connection must not be carried into a
    // child process. The child opens its own, and arms the fault after that so that the calls made
    // by opening are not counted.
    f.store.reset();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      auto store = f.open();
      FaultVfs::arm(FaultAction::Exit, at);
      const bool ok = refuse(*store);
      // _exit ends the child without running the test framework's exit handlers or the destructors
      // copied from the parent.
      _exit(ok ? 2 : 3);  // reached only when the armed call never came (the armed one exits 0)
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const Outcome outcome = outcome_of(f);
    // A killed process cannot report a result, so both whole states are accepted: the end may fall
    // before or after the commit. Only a mix of the two is wrong.
    EXPECT_NE(outcome, Outcome::Torn);
    if (WEXITSTATUS(status) != 0) {
      EXPECT_EQ(WEXITSTATUS(status), 2);
      EXPECT_EQ(outcome, Outcome::New);
      break;
    }
    ++kills;
    ASSERT_LT(at, 200u);
  }
  // At least three kill points must have been hit. With fewer, the loop could pass while hardly
  // interrupting the refusal at all.
  EXPECT_GT(kills, 2u);
  FaultVfs::skip_real_sync(false);
}

}  // namespace
}  // namespace tovel::sync::test
