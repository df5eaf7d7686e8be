// Op payloads, engine-state blobs and envelopes: byte layouts, refusals and validation.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "components/sync_engine/replica_sim.hpp"
#include "components/sync_protocol/engine_state.hpp"
#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/op_payload.hpp"
#include "fuzz_targets.hpp"

namespace tovel::sync_protocol {
namespace {

namespace se = sync_engine;

// First value refused as an element counter or the physical part of a clock: 2^61-1 passes as
// physical time and 2^61 does not. The logical part stops two values earlier, as the shape cases
// show.
constexpr std::uint64_t kBound = std::uint64_t{1} << 61;
const se::BlockId kBlock{1};

// The logical part comes last here because most ops leave it 0, while the wire order is physical,
// logical, actor. So oid(6, 3) is written as the bytes 6, 0, 3.
se::OpId oid(std::uint64_t phys, std::uint64_t actor, std::uint64_t logical = 0) {
  return se::OpId{{phys, logical}, se::ActorId{actor}};
}
// Actor first, then counter. Actor 0 marks seeded elements: ops may anchor on them or delete them,
// but an insert that claims to create one is refused.
se::ElemId eid(std::uint64_t actor, std::uint64_t counter) { return se::ElemId{se::ActorId{actor}, counter}; }
se::Pos pos(std::uint32_t digit, std::uint64_t actor) { return se::Pos{{{digit, se::ActorId{actor}}}}; }

// Actors run from 1 to n, so the list is strictly ascending and leaves out baseline actor 0, and
// each clock is a valid {5, 0}. A list of 1025 therefore breaks the length rule and no other.
std::vector<se::FrontierEntry> frontier_of(std::size_t n) {
  std::vector<se::FrontierEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({se::ActorId{i + 1}, se::Hlc{5, 0}});
  return out;
}

// One op of every kind, with multi-byte values where they matter.
std::vector<se::Op> sample_ops() {
  // Values above 127, such as block 200 and actor 300, need varints of several bytes, so
  // truncation also cuts inside a number. The second Trash holds an empty frontier, which is not
  // the same as none: std::nullopt could not make the round trip in version 2.
  return {
      {oid(1'700'000'000'000, 300, 2), se::Create{kBlock, se::Parent::Block(se::BlockId{9}),
                                                  se::Pos{{{0x80000000u, se::ActorId{300}}, {7, se::ActorId{1}}}},
                                                  "heading:2"}},
      {oid(5, 3), se::Move{se::BlockId{200}, se::Parent::Root, pos(0xFFFFFFFFu, 3)}},
      {oid(6, 3), se::Trash{kBlock, frontier_of(2)}},
      {oid(7, 3), se::Trash{kBlock, std::vector<se::FrontierEntry>{}}},
      {oid(8, 3), se::SetType{kBlock, "task:todo"}},
      {oid(9, 3), se::TextInsert{kBlock, eid(3, 128), eid(0, 4), se::Side::Left, U'😀'}},
      {oid(10, 3), se::TextInsert{kBlock, eid(3, 129), std::nullopt, se::Side::Right, U'é'}},
      {oid(11, 3), se::TextDelete{kBlock, eid(3, 1)}},
  };
}

// Takes the first argument by value and appends to that copy, so a caller can extend a payload and
// go on using the original.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- op payloads -----------------------------------------------------------------------

TEST(OpPayload, EveryKindRoundTripsAndEveryTruncationIsRefused) {
  for (const se::Op& op : sample_ops()) {
    const Bytes payload = encode_op_payload(op);
    ASSERT_EQ(payload[0], 2);
    // A payload is the version byte followed by the bare op encoding, with nothing in between.
    EXPECT_EQ(Bytes(payload.begin() + 1, payload.end()), encode_op(op));
    auto back = decode_op_payload(payload);
    ASSERT_TRUE(back.has_value()) << op.body.index();
    EXPECT_EQ(back->op, op);
    EXPECT_TRUE(back->from_v2);
    // Bytes after the op are ignored.
    auto padded = decode_op_payload(concat(payload, {0xFF, 0x00, 0x13}));
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(padded->op, op);
    // Starts at 1 to keep the version byte. An empty input fails in another way, as an unsupported
    // version with no number, which the malformed cases cover.
    for (std::size_t cut = 1; cut < payload.size(); ++cut) {
      auto r = decode_op_payload(ByteView(payload).first(cut));
      ASSERT_FALSE(r.has_value()) << "kind " << op.body.index() << " cut " << cut;
      EXPECT_EQ(r.error(), BlobError::undecodable());
    }
  }
}

TEST(OpPayload, ExactBytesOfAnInsert) {
  const se::Op op{oid(300, 5, 1), se::TextInsert{se::BlockId{2}, eid(5, 7), eid(5, 6), se::Side::Right, U'é'}};
  // Version 2; physical 300 as 0xAC 0x02 (44 + 2 * 128); logical 1; actor 5; kind 4 for an insert;
  // block 2; element 5, 7; tag 1 for a present parent, then 5, 6; side 1 for Right; a text length
  // of 2 bytes and the UTF-8 form of the character.
  const Bytes expected{2, 0xAC, 0x02, 1, 5, 4, 2, 5, 7, 1, 5, 6, 1, 2, 0xC3, 0xA9};
  EXPECT_EQ(encode_op_payload(op), expected);
}

TEST(OpPayload, VersionOneTrashHasNoFrontierAndVersionTwoRequiresOne) {
  // Op id {6, 0, 3}, kind 2, block 1.
  const Bytes v1{1, 6, 0, 3, 2, 1};
  // Version 1 ends a trash after its block. Decoding leaves the frontier empty and clears from_v2,
  // so later steps can tell an old op from one that recorded its frontier.
  auto legacy = decode_op_payload(v1);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_FALSE(legacy->from_v2);
  EXPECT_EQ(legacy->op, (se::Op{oid(6, 3), se::Trash{kBlock, std::nullopt}}));

  // The same op with the version-2 optional tag set to 0, meaning no frontier. The tag itself is
  // well formed, but version 2 refuses a trash without a list.
  const Bytes v2_all{2, 6, 0, 3, 2, 1, 0};
  EXPECT_EQ(decode_op_payload(v2_all).error(), BlobError::undecodable());
  // This entry point takes the body without its version byte, hence subspan(1), and has to refuse
  // the same op on its own.
  EXPECT_EQ(decode_op_payload_v2(ByteView(v2_all).subspan(1)).error(), BlobError::undecodable());
  // A locally held trash with no frontier therefore has no version-2 form that decodes.
  EXPECT_FALSE(decode_op_payload(encode_op_payload(legacy->op)).has_value());
}

TEST(OpPayload, MalformedInputsAreRefused) {
  // The expected error is a whole BlobError, so for a version failure the comparison also covers
  // the version number it carries.
  struct Case {
    const char* what;
    Bytes input;
    BlobError error;
  };
  // Most rows open with version 2 and op id 1, 0, 3, then the kind, and go wrong at one later
  // point. In "digit above 32 bits" the fifth varint byte adds 0x10 << 28, which is 2^32, one too
  // many. Ten varint bytes carry 70 bits, so the tenth may add only bit 63 and a value of 2
  // overflows. The frontier row claims 127 entries with two bytes left, so the count cannot be
  // believed before the input is read.
  const Case cases[] = {
      {"empty", {}, BlobError::unsupported(std::nullopt)},
      {"version 3", {3, 1, 0, 3, 3, 1, 0}, BlobError::unsupported(3)},
      {"version 0", {0}, BlobError::unsupported(0)},
      {"kind 6", {2, 1, 0, 3, 6, 1}, BlobError::undecodable()},
      {"parent index 3", {2, 1, 0, 3, 1, 1, 3, 0}, BlobError::undecodable()},
      {"side 2", {2, 1, 0, 3, 4, 1, 3, 0, 0, 2, 1, 'a'}, BlobError::undecodable()},
      {"optional tag 2", {2, 1, 0, 3, 4, 1, 3, 0, 2, 1, 1, 'a'}, BlobError::undecodable()},
      {"empty character", {2, 1, 0, 3, 4, 1, 3, 0, 0, 1, 0}, BlobError::undecodable()},
      {"five-byte character", {2, 1, 0, 3, 4, 1, 3, 0, 0, 1, 5, 'a', 'b', 'c', 'd', 'e'}, BlobError::undecodable()},
      {"character not UTF-8", {2, 1, 0, 3, 4, 1, 3, 0, 0, 1, 1, 0xFF}, BlobError::undecodable()},
      {"surrogate character", {2, 1, 0, 3, 4, 1, 3, 0, 0, 1, 3, 0xED, 0xA0, 0x80}, BlobError::undecodable()},
      {"label not UTF-8", {2, 1, 0, 3, 3, 1, 1, 0xC0}, BlobError::undecodable()},
      {"varint of 11 bytes", {2, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, BlobError::undecodable()},
      {"tenth varint byte 2", {2, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, BlobError::undecodable()},
      {"digit above 32 bits", {2, 1, 0, 3, 1, 1, 0, 1, 0x80, 0x80, 0x80, 0x80, 0x10, 3}, BlobError::undecodable()},
      {"frontier count past the input", {2, 1, 0, 3, 2, 1, 1, 0x7F, 1, 1}, BlobError::undecodable()},
  };
  for (const Case& c : cases) {
    auto r = decode_op_payload(c.input);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The version prints as None when there was no byte to read and as Some(n) otherwise, so an
  // empty input can be told from an unknown version in a log.
  EXPECT_EQ(BlobError::unsupported(std::nullopt).message(), "unsupported blob version None");
  EXPECT_EQ(BlobError::unsupported(7).message(), "unsupported blob version Some(7)");

  // A character text of several characters yields its first one.
  auto several = decode_op_payload(Bytes{2, 1, 0, 3, 4, 1, 3, 0, 0, 1, 2, 'x', 'y'});
  // The text length counts bytes, here 2, and the decoder takes lengths of 1 to 4. Anything after
  // the first character in that range is dropped without an error.
  ASSERT_TRUE(several.has_value());
  EXPECT_EQ(std::get<se::TextInsert>(several->op.body).ch, U'x');
}

TEST(OpPayload, ShapeChecks) {
  struct Case {
    const char* what;
    se::Op op;
    // std::nullopt means that the op must pass.
    std::optional<PayloadError> error;
  };
  // Starting point for the insert rows: written by actor 3, the author of the op, and anchored to
  // the right of a seeded element. It breaks no rule, so a refusal comes from the edit alone.
  const se::TextInsert good_insert{kBlock, eid(3, 1), eid(3, 0), se::Side::Right, U'a'};
  // Edits a copy, so rows do not affect each other and their order does not matter.
  auto insert = [&](auto edit) {
    se::TextInsert i = good_insert;
    edit(i);
    return se::Op{oid(5, 3), i};
  };
  auto frontier_op = [](std::vector<se::FrontierEntry> f) { return se::Op{oid(5, 3), se::Trash{kBlock, std::move(f)}}; };
  // Each limit is tried at the last accepted and the first refused value where the two are close
  // together. A logical part of 2^61-3 passes because a merge takes it to 2^61-2 and the next mint
  // to 2^61-1, still below the bound; 2^61-2 would end on the bound itself. Actor 0 may not author
  // an op, appear in a frontier or create an element, yet deleting its element is allowed.
  const Case cases[] = {
      {"good insert", insert([](auto&) {}), std::nullopt},
      {"baseline op", se::Op{oid(5, 0), se::SetType{kBlock, "x"}}, PayloadError::BaselineActor},
      {"physical 0", se::Op{oid(0, 3), se::SetType{kBlock, "x"}}, PayloadError::ClockBound},
      {"physical 2^61-1", se::Op{oid(kBound - 1, 3), se::SetType{kBlock, "x"}}, std::nullopt},
      {"physical 2^61", se::Op{oid(kBound, 3), se::SetType{kBlock, "x"}}, PayloadError::ClockBound},
      {"logical 2^61", se::Op{oid(5, 3, kBound), se::SetType{kBlock, "x"}}, PayloadError::ClockBound},
      // The page merges an applied clock and mints one more: two steps stay below the bound.
      {"logical 2^61-3", se::Op{oid(5, 3, kBound - 3), se::SetType{kBlock, "x"}}, std::nullopt},
      {"logical 2^61-2", se::Op{oid(5, 3, kBound - 2), se::SetType{kBlock, "x"}}, PayloadError::ClockBound},
      {"logical 2^61-1", se::Op{oid(5, 3, kBound - 1), se::SetType{kBlock, "x"}}, PayloadError::ClockBound},
      {"create under trash", se::Op{oid(5, 3), se::Create{kBlock, se::Parent::Trash, pos(1, 3), "p"}},
       PayloadError::TrashParent},
      {"move under trash", se::Op{oid(5, 3), se::Move{kBlock, se::Parent::Trash, pos(1, 3)}}, PayloadError::TrashParent},
      {"frontier of 1024", frontier_op(frontier_of(1024)), std::nullopt},
      {"frontier of 1025", frontier_op(frontier_of(1025)), PayloadError::FrontierTooLong},
      {"frontier baseline actor", frontier_op({{se::ActorId{0}, {5, 0}}}), PayloadError::BaselineActor},
      {"frontier repeated actor", frontier_op({{se::ActorId{4}, {5, 0}}, {se::ActorId{4}, {6, 0}}}),
       PayloadError::FrontierOrder},
      {"frontier descending", frontier_op({{se::ActorId{5}, {5, 0}}, {se::ActorId{4}, {6, 0}}}), PayloadError::FrontierOrder},
      {"frontier physical 0", frontier_op({{se::ActorId{4}, {0, 0}}}), PayloadError::ClockBound},
      {"frontier logical bound", frontier_op({{se::ActorId{4}, {5, kBound}}}), PayloadError::ClockBound},
      {"insert by baseline", insert([](auto& i) { i.id = eid(0, 1); }), PayloadError::BaselineActor},
      {"insert counter bound", insert([](auto& i) { i.id.counter = kBound; }), PayloadError::CounterCeiling},
      {"insert parent counter bound", insert([](auto& i) { i.parent = eid(3, kBound); }), PayloadError::CounterCeiling},
      {"start anchor on the left", insert([](auto& i) { i.parent.reset(), i.side = se::Side::Left; }),
       PayloadError::AnchorShape},
      {"anchored on itself", insert([](auto& i) { i.parent = i.id; }), PayloadError::AnchorShape},
      {"delete counter bound", se::Op{oid(5, 3), se::TextDelete{kBlock, eid(3, kBound)}}, PayloadError::CounterCeiling},
      {"delete of a seeded element", se::Op{oid(5, 3), se::TextDelete{kBlock, eid(0, 3)}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // This check sees the op alone, with no frame and no engine, so it can run before anything
    // about the page is known.
    auto r = check_op_shape(c.op);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      // The streamed text is evaluated only when the expectation fails, so r.error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << message(r.error());
    }
  }
  EXPECT_EQ(message(PayloadError::FrontierTooLong), "delete frontier past 1024 entries");
  EXPECT_EQ(message(PayloadError::ClockBound), "HLC at a numeric bound");
  EXPECT_EQ(message(PayloadError::AnchorShape), "anchor shape the sequence cannot hold");
}

TEST(OpPayload, FrameChecks) {
  // The second argument of the frame check is the actor the frame names. It has to match the
  // author of the op and, for an insert, the actor inside the new element's id.
  const se::Op insert{oid(5, 3), se::TextInsert{kBlock, eid(3, 1), std::nullopt, se::Side::Right, U'a'}};
  EXPECT_TRUE(check_op_against_frame(insert, 3).has_value());
  EXPECT_EQ(check_op_against_frame(insert, 4).error(), PayloadError::CoordinateMismatch);
  // The op's author matches the frame here, so only the element's actor, 4 instead of 3, can cause
  // the mismatch.
  const se::Op foreign_element{oid(5, 3), se::TextInsert{kBlock, eid(4, 1), std::nullopt, se::Side::Right, U'a'}};
  EXPECT_EQ(check_op_against_frame(foreign_element, 3).error(), PayloadError::CoordinateMismatch);
  // The frame check runs the shape check before the element's actor.
  const se::Op bad_shape{oid(5, 3), se::TextInsert{kBlock, eid(4, kBound), std::nullopt, se::Side::Right, U'a'}};
  // The element is both foreign and past the counter ceiling. Getting CounterCeiling rather than
  // CoordinateMismatch pins the order of the two checks.
  EXPECT_EQ(check_op_against_frame(bad_shape, 3).error(), PayloadError::CounterCeiling);
}

TEST(OpPayload, StateChecks) {
  auto engine = se::Engine::create(se::ActorId{7});
  ASSERT_TRUE(engine);
  // The splice returns one insert op per typed character. The first supplies an element known to
  // live in kBlock, the second is replayed at the end of the test.
  auto typed = engine->apply_text_splice(kBlock, 0, 0, "ab", 1);
  ASSERT_TRUE(typed);
  const se::ElemId a = std::get<se::TextInsert>((*typed)[0].body).id;
  const se::BlockId other{2};
  // Seeded text in another block.
  ASSERT_TRUE(engine->apply(se::Op{oid(0, 0), se::TextInsert{other, eid(0, 0), std::nullopt, se::Side::Right, U's'}},
                            2, true));

  // Id (9, 3) has not been applied to this engine. That matters in all the refusals below, since
  // an applied id would pass without its content being looked at.
  const se::Op dup{oid(9, 3), se::TextInsert{kBlock, a, std::nullopt, se::Side::Right, U'x'}};
  EXPECT_EQ(check_op_against_state(dup, *engine).error(), PayloadError::DuplicateElement);
  // Element ids from real actors are unique across the whole page, so naming a different block
  // does not make a used id free again.
  const se::Op dup_elsewhere{oid(9, 3), se::TextInsert{other, a, std::nullopt, se::Side::Right, U'x'}};
  EXPECT_EQ(check_op_against_state(dup_elsewhere, *engine).error(), PayloadError::DuplicateElement);
  // The new element is unused, which leaves the parent as the only fault: it lives in kBlock while
  // the insert goes to the other block.
  const se::Op wrong_parent{oid(9, 3), se::TextInsert{other, eid(3, 1), a, se::Side::Right, U'x'}};
  EXPECT_EQ(check_op_against_state(wrong_parent, *engine).error(), PayloadError::WrongBlock);
  const se::Op wrong_target{oid(9, 3), se::TextDelete{other, a}};
  EXPECT_EQ(check_op_against_state(wrong_target, *engine).error(), PayloadError::WrongBlock);
  // Seeded elements are never checked for the block.
  const se::Op seeded_elsewhere{oid(9, 3), se::TextDelete{kBlock, eid(0, 0)}};
  EXPECT_TRUE(check_op_against_state(seeded_elsewhere, *engine).has_value());
  // An op already applied passes whatever it holds.
  se::Op replay = (*typed)[1];
  // With its block changed, this op would insert an element that already exists elsewhere, which
  // is a DuplicateElement for a new op. It passes only because its op id is in the applied set.
  std::get<se::TextInsert>(replay.body).block = other;
  EXPECT_TRUE(check_op_against_state(replay, *engine).has_value());
}

TEST(OpPayload, VersionOneOpsRecordNoTouch) {
  auto engine = se::Engine::create(se::ActorId{7});
  ASSERT_TRUE(engine);
  const se::Op op{oid(5, 3), se::TextInsert{kBlock, eid(3, 0), std::nullopt, se::Side::Right, U'a'}};
  // The false flag marks the op as version 1. It is still applied in full: the character enters
  // the text and the actor's clock advances, and only the touch record is left out.
  ASSERT_TRUE(apply_op(*engine, DecodedOp{op, false}, 1));
  EXPECT_TRUE(engine->touches().empty());
  EXPECT_EQ(engine->actor_clocks().at(se::ActorId{3}), (se::Hlc{5, 0}));
  const se::Op v2{oid(6, 3), se::TextInsert{kBlock, eid(3, 1), eid(3, 0), se::Side::Right, U'b'}};
  ASSERT_TRUE(apply_op(*engine, DecodedOp{v2, true}, 1));
  // Only the version-2 op leaves an entry, although both ops wrote to the same block. The text
  // check below shows that neither was lost.
  EXPECT_EQ(engine->touches().size(), 1u);
  EXPECT_EQ(engine->visible_text(kBlock), "ab");
}

// ---- engine-state blobs ------------------------------------------------------------------

// The blob round-trips, validates and loads back to the same engine for every state the
// convergence simulation reaches.
TEST(EngineStateProperty, SimulatedStatesRoundTrip) {
  // Counts the states checked, so that a simulation that stopped producing any could not make the
  // test pass with empty loops.
  std::size_t states = 0;
  for (std::uint64_t seed = 0xB10B00; seed < 0xB10B00 + 200; ++seed) {
    se::testing::SimStates sim;
    // Convergence is asserted first: if replicas disagree, the failure text names that cause
    // instead of a later encoding mismatch.
    const auto outcome = se::testing::run_replicas(seed, 60, &sim);
    ASSERT_TRUE(outcome.converged) << outcome.failure;
    // States from both lists are checked, since a replica that is not yet level with the others
    // can hold buffered ops, and these have to survive a save as well.
    for (const auto* list : {&sim.partial, &sim.final}) {
      for (const se::Engine& e : *list) {
        const se::EngineSnapshot snap = e.snapshot();
        const Bytes blob = encode_compaction_blob(snap);
        auto back = decode_compaction_state(blob);
        ASSERT_TRUE(back.has_value()) << "seed " << seed;
        ASSERT_EQ(*back, snap) << "seed " << seed;
        // Validation has to accept whatever the engine itself produces. A rule that is too strict
        // would make a page refuse its own saved state.
        auto valid = validate_engine_state(*back);
        ASSERT_TRUE(valid.has_value()) << "seed " << seed << ": " << message(valid.error());
        auto loaded = se::Engine::load_snapshot(*back);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        // Compares bytes rather than snapshots, so a load that kept the content but changed the
        // order of a list would also fail.
        ASSERT_EQ(encode_compaction_blob(loaded->snapshot()), blob) << "seed " << seed;
        ++states;
      }
    }
  }
  // With 200 seeds this asks for more than five checked states per seed on average.
  EXPECT_GT(states, 1000u);
}

// A small state with one of everything.
se::EngineSnapshot small_state() {
  // The validation cases edit this state by index, so the order and number of entries in each list
  // matter to them. It has to stay valid as a whole, or those cases would fail for the wrong
  // reason.
  se::EngineSnapshot s;
  s.actor = se::ActorId{3};
  s.clock = {40, 1};
  // Actor 3 has used counters 0 and 1 in the text below, so 2 is the next free one.
  s.next_counter = 2;
  // Strictly ascending, starting with the baseline id (0, 0). The last id is that of the buffered
  // op, and one validation case relies on this by popping it off.
  s.applied = {oid(0, 0), oid(10, 3), oid(20, 3), oid(21, 3), oid(22, 3), oid(30, 4)};
  // The move log ascends by op id. The first entry is not a trash and carries no frontier; the
  // second goes under Trash and has to carry one.
  s.moves = {se::MoveEntry{oid(10, 3), kBlock, se::Parent::Root, pos(0x80000000u, 3), std::nullopt},
             se::MoveEntry{oid(20, 3), se::BlockId{2}, se::Parent::Trash, pos(0x80000000u, 0),
                           se::DeleteFrontier::List({{se::ActorId{4}, {29, 0}}})}};
  s.types = {se::TypeEntry{kBlock, "paragraph", oid(10, 3)}};
  // Records stand in the order of the text, with a parent before its children: the left child of
  // the first element comes ahead of its right child. Swapping the last two keeps parents first
  // but breaks the text's order, while swapping the first two puts a child before its parent, and
  // the two faults give different errors.
  s.texts = {se::TextEntry{kBlock,
                           {se::TextRecord{eid(0, 0), std::nullopt, se::Side::Right, U'a', false},
                            se::TextRecord{eid(3, 1), eid(0, 0), se::Side::Left, U'c', false},
                            se::TextRecord{eid(3, 0), eid(0, 0), se::Side::Right, U'b', true}}}};
  // Its parent, element (4, 9), is in no record, so the insert cannot be placed yet. Its id is
  // already in the applied list, which a buffered op requires.
  s.buffered = {se::Op{oid(30, 4), se::TextInsert{kBlock, eid(4, 0), eid(4, 9), se::Side::Right, U'd'}}};
  // Each clock equals the newest applied id of that actor: 22 for actor 3 and 30 for actor 4.
  s.touches = {se::TouchEntry{kBlock, {{se::ActorId{3}, {22, 0}}, {se::ActorId{4}, {30, 0}}}}};
  return s;
}

TEST(EngineState, TruncationsAreRefusedAndTrailingBytesIgnored) {
  const se::EngineSnapshot s = small_state();
  // Establishes that the state is valid before it is cut up, so the refusals below come from the
  // missing bytes.
  ASSERT_TRUE(validate_engine_state(s).has_value());
  const Bytes blob = encode_compaction_blob(s);
  EXPECT_EQ(*decode_compaction_state(concat(blob, {0x01, 0xFF})), s);
  EXPECT_EQ(decode_compaction_state({}).error(), BlobError::unsupported(std::nullopt));
  EXPECT_EQ(decode_compaction_state(Bytes{3, 1}).error(), BlobError::unsupported(3));
  // No prefix may decode: the lists at the end are counted, and an input that stops early cannot
  // be taken for a state with fewer entries.
  for (std::size_t cut = 1; cut < blob.size(); ++cut) {
    auto r = decode_compaction_state(ByteView(blob).first(cut));
    ASSERT_FALSE(r.has_value()) << "cut " << cut;
    EXPECT_EQ(r.error(), BlobError::undecodable());
  }
}

TEST(EngineState, VersionOneBlobDecodesWithoutTouchesAndWithTrashFrontiersAll) {
  // The blob is written by hand because the encoder used in these tests produces version 2.
  Writer w;
  w.u8(1);
  w.varint(3);                                  // actor
  w.varint(40), w.varint(0);                    // clock
  w.varint(1);                                  // next counter
  w.varint(2);                                  // applied
  for (std::uint64_t p : {10, 20}) w.varint(p), w.varint(0), w.varint(3);
  w.varint(2);                                  // moves: a create, then a trash (no frontier member)
  // Per entry: op id, block, parent variant, number of position levels, then a digit and an actor
  // for each level. Variant 0 takes no further value, so the 1 after it is the level count. No
  // frontier tag follows, which is where version 2 differs.
  w.varint(10), w.varint(0), w.varint(3), w.varint(1), w.variant(0), w.varint(1), w.varint(0x80000000u), w.varint(3);
  // Parent variant 1 is Trash, so decoding has to supply a frontier that the bytes do not hold.
  w.varint(20), w.varint(0), w.varint(3), w.varint(1), w.variant(1), w.varint(1), w.varint(0x80000000u), w.varint(0);
  w.varint(0);                                  // types
  w.varint(0);                                  // texts
  w.varint(1);                                  // buffered: a version-1 trash op
  // Op id, kind 2 for a trash, block 5. The id (20, 0, 3) also stands in the applied list above,
  // which validation demands of a buffered op.
  w.varint(20), w.varint(0), w.varint(3), w.variant(2), w.varint(5);
  const Bytes blob = std::move(w).take();

  auto s = decode_compaction_state(blob);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->from_v2);
  EXPECT_TRUE(s->touches.empty());
  ASSERT_EQ(s->moves.size(), 2u);
  EXPECT_FALSE(s->moves[0].frontier.has_value());
  // A missing frontier in the move log becomes All, while the first move, which is not a trash,
  // gets none. A frontier on a plain move would fail validation.
  EXPECT_EQ(s->moves[1].frontier, se::DeleteFrontier::All());
  ASSERT_EQ(s->buffered.size(), 1u);
  // A buffered op keeps its empty frontier instead of getting All. The difference disappears once
  // loading integrates the op into the move log.
  EXPECT_EQ(s->buffered[0], (se::Op{oid(20, 3), se::Trash{se::BlockId{5}, std::nullopt}}));
  EXPECT_TRUE(validate_engine_state(*s).has_value());
  // The same body under version 2 lacks the frontier tags and the touches.
  Bytes as_v2 = blob;
  // Only the version byte changes, so the refusal shows that it really selects another layout.
  as_v2[0] = 2;
  EXPECT_FALSE(decode_compaction_state(as_v2).has_value());
}

TEST(EngineState, ValidationRefusesWhatTheEngineCannotHold) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. Each one gets a
    // fresh small_state() to damage.
    void (*edit)(se::EngineSnapshot&);
    std::optional<PayloadError> error;
  };
  // An edit should break one rule while leaving the others intact, as validation reports a single
  // error and an extra fault could hide the intended one. Rows with std::nullopt mark the limits
  // of the rules: a frontier of All is valid on a trash, and the cap of 1024 entries applies to
  // delete frontiers but not to touches.
  const Case cases[] = {
      {"valid", [](se::EngineSnapshot&) {}, std::nullopt},
      {"owner is the baseline", [](se::EngineSnapshot& s) { s.actor = se::ActorId{0}; }, PayloadError::BaselineActor},
      {"clock bound", [](se::EngineSnapshot& s) { s.clock.logical = kBound; }, PayloadError::ClockBound},
      {"counter ceiling", [](se::EngineSnapshot& s) { s.next_counter = kBound; }, PayloadError::CounterCeiling},
      {"applied physical 0 by an actor", [](se::EngineSnapshot& s) { s.applied.push_back(oid(0, 5)); },
       PayloadError::ClockBound},
      {"applied baseline actor with a clock", [](se::EngineSnapshot& s) { s.applied.push_back(oid(3, 0)); },
       PayloadError::ClockBound},
      {"applied at the bound", [](se::EngineSnapshot& s) { s.applied.push_back(oid(kBound, 5)); },
       PayloadError::ClockBound},
      {"move ids repeated", [](se::EngineSnapshot& s) { s.moves[1].id = s.moves[0].id; }, PayloadError::MoveLogOrder},
      {"move ids descending", [](se::EngineSnapshot& s) { std::swap(s.moves[0], s.moves[1]); },
       PayloadError::MoveLogOrder},
      {"move id physical 0", [](se::EngineSnapshot& s) { s.moves[0].id = oid(0, 3); }, PayloadError::ClockBound},
      {"trash without frontier", [](se::EngineSnapshot& s) { s.moves[1].frontier.reset(); }, PayloadError::Undecodable},
      {"trash with frontier All", [](se::EngineSnapshot& s) { s.moves[1].frontier = se::DeleteFrontier::All(); },
       std::nullopt},
      {"frontier on a non-trash move",
       [](se::EngineSnapshot& s) { s.moves[0].frontier = se::DeleteFrontier::All(); }, PayloadError::Undecodable},
      {"frontier of 1025",
       [](se::EngineSnapshot& s) { s.moves[1].frontier = se::DeleteFrontier::List(frontier_of(1025)); },
       PayloadError::FrontierTooLong},
      {"frontier unordered",
       [](se::EngineSnapshot& s) {
         // Actor 5 ahead of actor 4. Both clocks are valid, so the order is the only fault.
         s.moves[1].frontier = se::DeleteFrontier::List({{se::ActorId{5}, {1, 0}}, {se::ActorId{4}, {1, 0}}});
       },
       PayloadError::FrontierOrder},
      {"touch blocks repeated", [](se::EngineSnapshot& s) { s.touches.push_back(s.touches[0]); },
       PayloadError::FrontierOrder},
      {"touch by the baseline",
       [](se::EngineSnapshot& s) { s.touches[0].clocks.insert(s.touches[0].clocks.begin(), {se::ActorId{0}, {1, 0}}); },
       PayloadError::BaselineActor},
      {"touch physical 0", [](se::EngineSnapshot& s) { s.touches[0].clocks[0].clock = {0, 0}; },
       PayloadError::ClockBound},
      {"records out of the text's order",
       [](se::EngineSnapshot& s) { std::swap(s.texts[0].records[1], s.texts[0].records[2]); }, PayloadError::NonCanonical},
      {"touch entry without clocks",
       [](se::EngineSnapshot& s) { s.touches.push_back(se::TouchEntry{se::BlockId{9}, {}}); },
       PayloadError::NonCanonical},
      {"touches past 1024 entries are fine",
       [](se::EngineSnapshot& s) { s.touches[0].clocks = frontier_of(2000); }, std::nullopt},
      {"type writer bound", [](se::EngineSnapshot& s) { s.types[0].writer = oid(kBound, 3); }, PayloadError::ClockBound},
      {"record counter ceiling", [](se::EngineSnapshot& s) { s.texts[0].records[2].id.counter = kBound; },
       PayloadError::CounterCeiling},
      {"record before its parent",
       [](se::EngineSnapshot& s) { std::swap(s.texts[0].records[0], s.texts[0].records[1]); }, PayloadError::AnchorShape},
      {"start record on the left", [](se::EngineSnapshot& s) { s.texts[0].records[0].side = se::Side::Left; },
       PayloadError::AnchorShape},
      {"element repeated in a block", [](se::EngineSnapshot& s) { s.texts[0].records[2].id = eid(3, 1); },
       PayloadError::DuplicateElement},
      {"seeded element repeated in a block", [](se::EngineSnapshot& s) { s.texts[0].records[2].id = eid(0, 0); },
       PayloadError::DuplicateElement},
      // Every block's seed counts from 0 on every device, so seeded ids repeat across blocks.
      {"seeded elements numbered again in another block",
       [](se::EngineSnapshot& s) {
         // Block 2 follows block 1, so the list of texts stays in order and only the reuse of (0,
         // 0) is under test.
         s.texts.push_back(se::TextEntry{se::BlockId{2}, {se::TextRecord{eid(0, 0), std::nullopt, se::Side::Right, U'z', false}}});
       },
       std::nullopt},
      {"element repeated in another block",
       [](se::EngineSnapshot& s) {
         // The same shape as the case above, but with an id from actor 3. Reuse in a second block
         // is refused for real actors.
         s.texts.push_back(se::TextEntry{se::BlockId{2}, {se::TextRecord{eid(3, 1), std::nullopt, se::Side::Right, U'z', false}}});
       },
       PayloadError::DuplicateElement},
      {"buffered not applied", [](se::EngineSnapshot& s) { s.applied.pop_back(); }, PayloadError::BufferedNotApplied},
      {"applied repeated", [](se::EngineSnapshot& s) { s.applied.insert(s.applied.begin() + 1, s.applied[1]); },
       PayloadError::NonCanonical},
      {"applied descending", [](se::EngineSnapshot& s) { std::swap(s.applied[1], s.applied[2]); },
       PayloadError::NonCanonical},
      {"types repeated", [](se::EngineSnapshot& s) { s.types.push_back(s.types[0]); }, PayloadError::NonCanonical},
      {"types descending",
       [](se::EngineSnapshot& s) { s.types.insert(s.types.begin(), se::TypeEntry{se::BlockId{9}, "p", oid(10, 3)}); },
       PayloadError::NonCanonical},
      {"text blocks repeated",
       [](se::EngineSnapshot& s) {
         // Element (3, 7) is new, so the repeated block is the only fault and DuplicateElement
         // cannot come first.
         s.texts.push_back(se::TextEntry{kBlock, {se::TextRecord{eid(3, 7), std::nullopt, se::Side::Right, U'z', false}}});
       },
       PayloadError::NonCanonical},
      {"text blocks descending",
       [](se::EngineSnapshot& s) {
         // Puts block 9 ahead of block 1, again with an unused element.
         s.texts.insert(s.texts.begin(),
                        se::TextEntry{se::BlockId{9}, {se::TextRecord{eid(3, 7), std::nullopt, se::Side::Right, U'z', false}}});
       },
       PayloadError::NonCanonical},
      {"buffered descending",
       [](se::EngineSnapshot& s) {
         se::Op earlier{oid(29, 4), se::TextInsert{kBlock, eid(4, 1), eid(4, 9), se::Side::Right, U'e'}};
         // The id goes in just before the last one, giving 22, 29, 30, so the applied list stays
         // ascending and holds both buffered ops. Without this step the case would fail on the
         // applied list instead.
         s.applied.insert(s.applied.end() - 1, earlier.id);
         // Appended after the op with physical time 30, which leaves the buffered list descending.
         s.buffered.push_back(earlier);
       },
       PayloadError::NonCanonical},
      {"buffered with a bad shape", [](se::EngineSnapshot& s) { s.buffered[0].id = oid(30, 0); },
       PayloadError::BaselineActor},
      {"buffered insert of an existing element",
       [](se::EngineSnapshot& s) { std::get<se::TextInsert>(s.buffered[0].body).id = eid(3, 1); },
       PayloadError::DuplicateElement},
      {"buffered insert of an element of another block",
       [](se::EngineSnapshot& s) {
         // Element (4, 0) now exists in block 2 while the buffered op still waits to insert it in
         // block 1, so the later insert would create it twice.
         s.texts.push_back(se::TextEntry{se::BlockId{2}, {se::TextRecord{eid(4, 0), std::nullopt, se::Side::Right, U'z', false}}});
       },
       PayloadError::DuplicateElement},
      {"two buffered inserts of one element",
       [](se::EngineSnapshot& s) {
         se::Op again = s.buffered[0];
         // A new, higher id keeps both the applied and the buffered list ascending. What remains
         // is two ops that insert the same element.
         again.id = oid(31, 4);
         s.applied.push_back(again.id);
         s.buffered.push_back(again);
       },
       PayloadError::DuplicateElement},
  };
  for (const Case& c : cases) {
    // Built anew for each row, since the edits are destructive.
    se::EngineSnapshot s = small_state();
    c.edit(s);
    auto r = validate_engine_state(s);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what << ": " << message(r.error());
    } else {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << message(r.error());
    }
  }
}

Bytes hex(std::string_view text) {
  Bytes out;
  // Reads two digits at a time. The bound i + 1 < size() is false at once for an empty text, and
  // it drops a single digit left at the end.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    // std::stoi needs a std::string, so each pair is copied out of the view. It throws when a pair
    // does not start with a hex digit.
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A buffered version-1 trash has no version-2 op form: loading integrates it (it is always
// ready), so what the page writes next is a blob that version 2 reads back.
TEST(EngineState, VersionOneBufferedTrashUpgradesToABlobThatReadsBack) {
  auto decoded = decode_compaction_state(hex("010328000001140005000000011400050207"));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->buffered.size(), 1u);
  // The state is valid as decoded, with the trash still buffered. Validation does not demand a
  // frontier there, otherwise old blobs could not be loaded at all.
  ASSERT_TRUE(validate_engine_state(*decoded).has_value());
  auto engine = se::Engine::load_snapshot(*decoded);
  ASSERT_TRUE(engine.has_value());
  const se::EngineSnapshot written = engine->snapshot();
  // Loading moved the trash from the buffer to the move log. Left in the buffer, it would be
  // written as a version-2 op without a frontier, and the next read would refuse the whole blob.
  EXPECT_TRUE(written.buffered.empty());
  ASSERT_EQ(written.moves.size(), 1u);
  // The move keeps the op's original id, 0x14 being physical time 20, so other replicas still
  // recognise it as the same op.
  EXPECT_EQ(written.moves[0].id, oid(0x14, 5));
  EXPECT_EQ(written.moves[0].parent, se::Parent::Trash);
  EXPECT_EQ(written.moves[0].frontier, se::DeleteFrontier::All());

  auto reread = decode_compaction_state(encode_compaction_blob(written));
  ASSERT_TRUE(reread.has_value()) << reread.error().message();
  EXPECT_EQ(*reread, written);
  ASSERT_TRUE(validate_engine_state(*reread).has_value());
  auto reloaded = se::Engine::load_snapshot(*reread);
  ASSERT_TRUE(reloaded.has_value());
  // A second load changes nothing, so the upgrade happens once and later saves are stable.
  EXPECT_EQ(reloaded->snapshot(), written);
}

// Repeated or unordered lists would be merged or sorted by loading, which would then not give
// the snapshot back.
TEST(EngineState, ValidationRefusesARepeatedAppliedId) {
  auto decoded = decode_compaction_state(hex("0203280000020500020500020000000000"));
  ASSERT_TRUE(decoded.has_value());
  // Decoding keeps both entries as they came. It judges only the layout, and lists in the wrong
  // form are left to validation, which therefore has to run before a load.
  ASSERT_EQ(decoded->applied.size(), 2u);
  auto r = validate_engine_state(*decoded);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PayloadError::NonCanonical);
  EXPECT_EQ(message(PayloadError::NonCanonical), "snapshot list not in canonical form");
}

// The largest value in [0, 2^64) that `accepts` takes, where it takes every smaller value down
// to some point and nothing above: read off the checks themselves, not copied from them.
std::uint64_t largest_accepted(std::uint64_t low, const std::function<bool(std::uint64_t)>& accepts) {
  // Binary search with a fixed invariant: `low` is accepted and `high` is refused. The caller has
  // to pass an accepted `low`, or the result means nothing.
  std::uint64_t high = std::numeric_limits<std::uint64_t>::max();
  // Handles a check without an upper limit. Past this line the maximum is known to be refused,
  // which makes it a valid `high`.
  if (accepts(high)) return high;
  while (high - low > 1) {
    // Written as an offset from `low` because low + high could overflow 64 bits. The loop ends
    // when the two are neighbours, and `low` is then the last accepted value.
    const std::uint64_t mid = low + (high - low) / 2;
    (accepts(mid) ? low : high) = mid;
  }
  return low;
}

// Actor and body are fixed and valid, so the answer depends on the clock alone.
bool shape_accepts(const se::Hlc& clock) {
  return check_op_shape(se::Op{se::OpId{clock, se::ActorId{9}}, se::SetType{kBlock, "p"}}).has_value();
}

// A page that applied a peer's op at the top of the accepted clock range still mints ops that
// every peer accepts, each above every id applied before it, or refuses the edit outright.
TEST(OpPayload, OpsMintedAfterTheLargestAcceptedClockPassEveryCheck) {
  // The reproducer of a peer op that once wedged a page is refused before it is applied.
  auto reproducer = decode_op_payload(hex("0206ffffffffffffffff1fffffc8450000000000103b05fe66ffffffffffffffffffffffff5b37"));
  ASSERT_TRUE(reproducer.has_value());
  // Passes the op's own actor as that of the frame, so a mismatch with the author cannot be the
  // reason for the refusal.
  auto refused = check_op_against_frame(reproducer->op, reproducer->op.id.actor.value);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PayloadError::ClockBound);

  constexpr std::uint64_t kNow = 5;  // the page's own time value
  // By the shape cases this finds 2^61-3. Searching for it keeps the test at the true edge if the
  // limit moves.
  const std::uint64_t max_logical = largest_accepted(0, [](std::uint64_t l) { return shape_accepts({kNow, l}); });
  // Starts at 1 because physical time 0 is refused for a real actor and would break the search's
  // precondition. The small logical part keeps that limit out of the result.
  const std::uint64_t max_physical = largest_accepted(1, [](std::uint64_t p) { return shape_accepts({p, 3}); });
  // These two guards keep the cases meaningful: a very low limit would make the clocks below
  // ordinary ones, and a peer has to be able to run ahead of the page's own time.
  ASSERT_GT(max_logical, 1000u);
  ASSERT_GT(max_physical, kNow);
  struct Case {
    const char* what;
    se::Hlc peer;
    bool mints;
  };
  // In the first case the logical part is used up at time 5, so higher accepted ids need a
  // physical part above 5. In the second, physical time cannot grow but the logical part has
  // plenty of room. In the third both are at their limit, which leaves no id and makes refusal the
  // only right answer.
  const Case cases[] = {
      {"largest logical at the page's own time", {kNow, max_logical}, true},
      {"largest physical, small logical", {max_physical, 3}, true},
      {"largest physical and logical", {max_physical, largest_accepted(0, [&](std::uint64_t l) {
                                                       return shape_accepts({max_physical, l});
                                                     })},
       false},
  };
  constexpr std::size_t kMinted = 1001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Page a mints; page b holds the same ops and checks each one as a peer would.
    auto a = se::Engine::create(se::ActorId{7});
    auto b = se::Engine::create(se::ActorId{8});
    ASSERT_TRUE(a && b);
    auto first = a->apply_text_splice(kBlock, 0, 0, "a", kNow);
    ASSERT_TRUE(first.has_value());
    const se::Op peer{se::OpId{c.peer, se::ActorId{9}}, se::Create{se::BlockId{2}, se::Parent::Root, pos(5, 9), "p"}};
    // Page b takes a's first character and then the peer's op, each one through both checks. It
    // needs the first character because the ops minted later anchor in the text that holds it.
    for (const se::Op& op : {first->front(), peer}) {
      ASSERT_TRUE(check_op_against_frame(op, op.id.actor.value).has_value());
      ASSERT_TRUE(check_op_against_state(op, *b).has_value());
      ASSERT_TRUE(apply_op(*b, DecodedOp{op, true}, kNow).has_value());
    }
    // Page a already holds its own first op, so it gets only the peer's. This step brings the
    // peer's extreme clock into the page's own.
    ASSERT_TRUE(apply_op(*a, DecodedOp{peer, true}, kNow).has_value());

    // A copy, so that it still shows the earlier state when compared after the splice.
    const std::set<se::OpId> applied_before = a->applied();
    auto minted = a->apply_text_splice(kBlock, 1, 0, std::string(kMinted, 'b'), kNow);
    if (!c.mints) {
      ASSERT_FALSE(minted.has_value());
      EXPECT_EQ(minted.error().message,
                "the page's clock has reached its upper bound — no operation id is left that other devices accept");
      // A refused edit leaves nothing behind: no part of the 1001 characters was applied, and both
      // the ids and the text are as before.
      EXPECT_EQ(a->applied(), applied_before);
      EXPECT_EQ(a->visible_text(kBlock), "a");
      continue;
    }
    ASSERT_TRUE(minted.has_value()) << minted.error().message;
    ASSERT_EQ(minted->size(), kMinted);
    // The last element of the ordered set is the greatest id, and the set cannot be empty after
    // the two ops above. In these cases the peer's op sets the mark.
    se::OpId highest = *applied_before.rbegin();
    // Each op is compared with the one before it, so the ids must rise strictly across the whole
    // run, not merely exceed the peer's.
    for (const se::Op& op : *minted) {
      EXPECT_GT(op.id, highest);
      highest = op.id;
      ASSERT_TRUE(check_op_shape(op).has_value()) << se::to_string(op.id);
      ASSERT_TRUE(check_op_against_frame(op, 7).has_value()) << se::to_string(op.id);
      // Checked against b before it is applied there, as a receiving peer would do. The order
      // matters: once applied, an op passes this check whatever it holds.
      ASSERT_TRUE(check_op_against_state(op, *b).has_value()) << se::to_string(op.id);
      ASSERT_TRUE(apply_op(*b, DecodedOp{op, true}, kNow).has_value());
    }
    EXPECT_EQ(b->visible_text(kBlock), a->visible_text(kBlock));
    EXPECT_TRUE(validate_engine_state(a->snapshot()).has_value());
    EXPECT_TRUE(validate_engine_state(b->snapshot()).has_value());
  }
}

// ---- envelopes ---------------------------------------------------------------------------

Envelope sample_envelope() {
  Envelope e;
  // Vault, page and nonce get different fill bytes, so a swapped or shifted field shows up in the
  // layout test.
  e.vault.fill(0xA1);
  e.page.fill(0xB2);
  // The largest 64-bit value, which takes the full ten bytes of a varint.
  e.actor = 0xFFFF'FFFF'FFFF'FFFFull;
  e.seq = 300;
  e.kind = FrameKind::Compaction;
  e.nonce.fill(0xC3);
  e.ciphertext = Bytes(200, 0x5A);
  return e;
}

TEST(Envelope, RoundTripsWithTheDocumentedLayout) {
  const Envelope e = sample_envelope();
  const Bytes bytes = e.encode();
  // In order: version, vault, page, actor, sequence, kind, nonce, ciphertext length, ciphertext.
  // Byte 1 therefore starts the vault, 17 the page and 33 the actor, and the ten-byte actor puts
  // the sequence at 43 and the kind at 45. The mutations in the malformed cases use these offsets.
  ASSERT_EQ(bytes.size(), 1u + 16 + 16 + 10 + 2 + 1 + 24 + 2 + 200);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], 0xA1);
  EXPECT_EQ(bytes[17], 0xB2);
  EXPECT_EQ(bytes[42], 0x01);  // last byte of the 10-byte actor
  EXPECT_EQ(bytes[43], 0xAC);  // seq 300
  EXPECT_EQ(bytes[44], 0x02);
  EXPECT_EQ(bytes[45], 3);     // kind
  EXPECT_EQ(*Envelope::decode(bytes), e);

  // The registry page travels in the same layout, so its reserved id and the Register kind have to
  // come back unchanged.
  Envelope registry = e;
  registry.page = kRegistryPageId;
  registry.kind = FrameKind::Register;
  EXPECT_EQ(*Envelope::decode(registry.encode()), registry);
}

TEST(Envelope, SmallestIs61BytesAndNothingMayFollow) {
  // With default fields the actor, the sequence and the ciphertext length shrink to one byte each:
  // 1 + 16 + 16 + 1 + 1 + 1 + 24 + 1 = 61.
  const Envelope smallest;
  const Bytes bytes = smallest.encode();
  EXPECT_EQ(bytes.size(), 61u);
  EXPECT_EQ(*Envelope::decode(bytes), smallest);
  // Stricter than op payloads and state blobs, which ignore trailing bytes: one extra byte makes
  // the envelope undecodable.
  auto trailing = Envelope::decode(concat(bytes, {0}));
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message(), "envelope frame does not decode");
}

TEST(Envelope, MalformedInputsAreRefused) {
  const Bytes good = sample_envelope().encode();
  EXPECT_EQ(Envelope::decode({}).error().message(), "unsupported envelope version None (expected 2)");
  Bytes v1 = good;
  v1[0] = 1;
  EXPECT_EQ(Envelope::decode(v1).error().message(), "unsupported envelope version Some(1) (expected 2)");
  Bytes kind4 = good;
  kind4[45] = 4;
  EXPECT_EQ(Envelope::decode(kind4).error().kind, EnvelopeError::Kind::Undecodable);
  Bytes long_varint = good;
  // Setting the high bit asks for an eleventh byte, more than a 64-bit value can use.
  long_varint[42] = 0x81;  // the actor's tenth byte continues
  EXPECT_FALSE(Envelope::decode(long_varint).has_value());
  Bytes short_ciphertext = good;
  short_ciphertext[71] = 0xCA;  // length 202 > the 200 bytes present
  EXPECT_FALSE(Envelope::decode(short_ciphertext).has_value());
  // Starts at 1, since without its version byte an envelope fails as an unsupported version
  // instead.
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    auto r = Envelope::decode(ByteView(good).first(cut));
    ASSERT_FALSE(r.has_value()) << "cut " << cut;
    EXPECT_EQ(r.error().kind, EnvelopeError::Kind::Undecodable);
  }
}

TEST(Envelope, FrameKindNames) {
  const std::pair<FrameKind, std::string_view> names[] = {
      {FrameKind::Op, "Op"}, {FrameKind::Snapshot, "Snapshot"}, {FrameKind::Register, "Register"},
      {FrameKind::Compaction, "Compaction"}};
  // Checks both directions from one table, so the name and the parser cannot drift apart for these
  // kinds.
  for (const auto& [kind, name] : names) {
    EXPECT_EQ(frame_kind_name(kind), name);
    EXPECT_EQ(parse_frame_kind(name), kind);
  }
  // Names are matched by exact case.
  EXPECT_FALSE(parse_frame_kind("op").has_value());
}

// ---- randomized decoding -----------------------------------------------------------------

// Random bytes and mutations of valid encodings, with a fixed seed: the three decoders answer
// with a value or an error, never a crash, and what decodes round-trips (the fuzz bodies abort
// otherwise).
TEST(EngineWireDecoders, RandomInputsNeverCrash) {
  std::mt19937_64 rng(0x5EC0DE16);
  // Each seed carries the fuzz body for its own format, so a mutated encoding goes to the decoder
  // that can get furthest with it.
  std::vector<std::pair<Bytes, int (*)(const std::uint8_t*, std::size_t)>> seeds;
  for (const se::Op& op : sample_ops()) seeds.push_back({encode_op_payload(op), fuzz::fuzz_op_payload});
  // Version 1 is added by hand because the encoder writes version 2.
  seeds.push_back({Bytes{1, 6, 0, 3, 2, 1}, fuzz::fuzz_op_payload});
  seeds.push_back({encode_compaction_blob(small_state()), fuzz::fuzz_engine_state});
  {
    se::testing::SimStates sim;
    se::testing::run_replicas(7, 30, &sim);
    // Simulated states add longer blobs with more varied lists than the small hand-made one.
    for (const se::Engine& e : sim.partial) seeds.push_back({encode_compaction_blob(e.snapshot()), fuzz::fuzz_engine_state});
  }
  seeds.push_back({sample_envelope().encode(), fuzz::fuzz_envelope});
  seeds.push_back({Envelope{}.encode(), fuzz::fuzz_envelope});
  std::size_t decoded = 0;
  for (int round = 0; round < 30000; ++round) {
    const auto& [seed, run] = seeds[rng() % seeds.size()];
    Bytes input;
    // One round in five uses random bytes, 0 to 79 of them, and the others damage a valid
    // encoding, which keeps most of its structure.
    if (round % 5 == 0) {
      input.resize(rng() % 80);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
      // Forces version 1 or 2. A random first byte would mostly end the decode at the version
      // check.
      if (!input.empty()) input[0] = static_cast<std::uint8_t>(1 + rng() % 2);
    } else {
      input = seed;
      const int flips = 1 + static_cast<int>(rng() % 4);
      // The emptiness test guards the modulo against a zero divisor. A write may hit the same
      // place twice or store the value already there, so some inputs stay valid.
      for (int i = 0; i < flips && !input.empty(); ++i) input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
      // One mutated input in four is also cut to a length between 0 and its full size. The + 1
      // allows the full size and avoids a modulo by zero.
      if (rng() % 4 == 0) input.resize(rng() % (input.size() + 1));
    }
    run(input.data(), input.size());
    // All three formats are tried, whichever body ran above, but a round counts once at most
    // because || stops at the first success.
    decoded += decode_op_payload(input).has_value() || decode_compaction_state(input).has_value() ||
               Envelope::decode(input).has_value();
  }
  // The mutations reach past the version byte often enough to exercise the bodies.
  EXPECT_GT(decoded, 3000u);
}

}  // namespace
}  // namespace tovel::sync_protocol
