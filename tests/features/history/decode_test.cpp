// The record decoder: what is skipped, what is degraded, the content states,
// publishability, and the small readers of roster actors and counts.
#include <gtest/gtest.h>

#include "features/history/db/decode.hpp"
#include "features/history/db/reads.hpp"

namespace tovel::history {
namespace {

// Baseline row that decodes cleanly as a publishable save. Tests copy it and change a few columns,
// so a different outcome can be put down to that edit.
StoredRecordRow revision_row() {
  StoredRecordRow row;
  row.plane = std::string(16, '\0');
  row.actor = actor_blob(5);
  row.seq = 3;
  row.kind = "revision";
  row.page = std::string(16, 'p');
  row.minted_at_ms = 1000;
  row.own = 1;
  row.shared = 0;
  row.path = "a.md";
  row.revision_kind = "save";
  row.actors = encode_actor_list(std::vector<std::uint64_t>{5});
  row.provenance = "observed";
  row.content = std::string(32, 'h');
  row.content_state = "present";
  // Equal to the content column, which marks the content as held. Clearing this column alone turns
  // Present into PresentNotHeld.
  row.content_hash = row.content;
  row.content_utf8 = 1;
  return row;
}

using Kind = ContentState::Kind;

// Separates three outcomes: a row that yields no record, a record flagged as degraded, and a sound
// record. A malformed actor, page or record kind skips the row, while trouble inside the
// revision's own columns degrades it.
TEST(HistoryDecode, RowsDecodeDegradeOrSkip) {
  const struct {
    std::string_view name;
    void (*edit)(StoredRecordRow&);
    // When this is false the three fields after it are placeholders, because the loop moves on
    // before comparing them.
    bool decodes;
    bool degraded;
    Kind content;
    // Stricter than not being degraded: a projection, content not held, owed content and a missing
    // path all decode soundly and still may not be published. A tombstone has no content and may
    // be.
    bool publishable;
  } cases[] = {
      {"plain save", [](StoredRecordRow&) {}, true, false, Kind::Present, true},
      {"7-byte actor", [](StoredRecordRow& r) { r.actor.resize(7); }, false, false, Kind::None, false},
      {"15-byte page", [](StoredRecordRow& r) { r.page.resize(15); }, false, false, Kind::None, false},
      {"unknown kind", [](StoredRecordRow& r) { r.kind = "note"; }, false, false, Kind::None, false},
      {"unknown revision kind", [](StoredRecordRow& r) { r.revision_kind = "rename"; }, true, true, Kind::Present, false},
      {"invalid UTF-8 kind", [](StoredRecordRow& r) { r.revision_kind = "\xff"; }, true, true, Kind::Present, false},
      {"projection", [](StoredRecordRow& r) { r.revision_kind = "projection"; }, true, false, Kind::Present, false},
      {"content row gone", [](StoredRecordRow& r) { r.content_hash.reset(); }, true, false, Kind::PresentNotHeld, false},
      {"present, short hash", [](StoredRecordRow& r) { r.content = std::string(31, 'h'); r.content_hash.reset(); },
       true, true, Kind::Damaged, false},
      {"owed without blob sha",
       [](StoredRecordRow& r) { r.content.reset(); r.content_hash.reset(); r.content_state = "owed"; },
       true, true, Kind::Damaged, false},
      {"owed with blob sha",
       [](StoredRecordRow& r) {
         // Owed content needs the 32-byte blob sha to count as Owed. The case above differs just
         // in lacking it and comes out Damaged and degraded.
         r.content.reset(); r.content_hash.reset(); r.content_state = "owed"; r.blob_sha = std::string(32, 's');
       },
       true, false, Kind::Owed, false},
      {"tombstone", [](StoredRecordRow& r) { r.content.reset(); r.content_hash.reset(); r.content_state = "none"; },
       true, false, Kind::None, true},
      {"unknown state", [](StoredRecordRow& r) { r.content_state = "later"; }, true, true, Kind::Present, false},
      {"actors undecodable", [](StoredRecordRow& r) { r.actors = std::string("\x02\x01"); }, true, true, Kind::Present,
       false},
      {"half a source", [](StoredRecordRow& r) {
         // The page and sequence are well formed but the actor has 7 bytes, so the source cannot
         // be used. The record survives as degraded.
         r.source_page = std::string(16, 'q'); r.source_actor = std::string(7, 'a'); r.source_seq = 1;
       }, true, true, Kind::Present, false},
      {"own out of range", [](StoredRecordRow& r) { r.own = 3; }, true, true, Kind::Present, false},
      {"no path", [](StoredRecordRow& r) { r.path.reset(); }, true, false, Kind::Present, false},
  };
  for (const auto& c : cases) {
    StoredRecordRow row = revision_row();
    c.edit(row);
    auto rec = decode_history_record(row);
    // An assertion rather than an expectation, so the rest of the loop body can rely on the two
    // agreeing.
    ASSERT_EQ(rec.has_value(), c.decodes) << c.name;
    if (!rec) continue;
    EXPECT_EQ(rec->degraded, c.degraded) << c.name;
    ASSERT_NE(rec->revision(), nullptr) << c.name;
    EXPECT_EQ(rec->revision()->content.kind, c.content) << c.name;
    EXPECT_EQ(is_publishable_record(*rec), c.publishable) << c.name;
  }
}

// A degraded record must still be readable: an unknown label is kept as text, and out-of-range
// flags fall back to fixed values.
TEST(HistoryDecode, KeepsUnknownLabelsAndReadsSafeValues) {
  StoredRecordRow row = revision_row();
  row.revision_kind = "rename";
  row.own = 7;
  row.shared = 9;
  auto rec = decode_history_record(row);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->revision()->kind.label(), "rename");
  // The stored 7 is neither 0 nor 1 and reads as not own, so a damaged flag cannot claim a record
  // for this device.
  EXPECT_FALSE(rec->own);
  // The stored 9 reads as 2, the same value that a local forget carries, and not as the 0 of a
  // record pending publication.
  EXPECT_EQ(rec->shared, 2);

  // Starts from a fresh row, since the edits above would degrade this one too. With page, actor
  // and sequence complete, the source is kept apart from the authors: source actor 9, author list
  // still 5.
  row = revision_row();
  row.provenance = "restore";
  row.source_page = std::string(16, 'q');
  row.source_actor = actor_blob(9);
  row.source_seq = 4;
  rec = decode_history_record(row);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->revision()->provenance.kind, Provenance::Kind::Restore);
  EXPECT_EQ(rec->revision()->provenance.source.actor, 9u);
  EXPECT_EQ(rec->revision()->actors, std::vector<std::uint64_t>{5});
}

// The other three record kinds. The revision columns of the baseline stay filled in throughout,
// which shows that the record kind decides which columns matter.
TEST(HistoryDecode, CheckpointsBindsAndForgets) {
  StoredRecordRow row = revision_row();
  row.kind = "checkpoint";
  row.at_ms = 900;
  row.checkpoint_id = std::string(16, 'k');
  row.label = "Final";
  auto rec = decode_history_record(row);
  ASSERT_TRUE(rec && rec->checkpoint());
  // The row was minted at 1000 but its at_ms is 900, and the checkpoint's own time is the one
  // shown.
  EXPECT_EQ(rec->shown_at_ms(), 900);
  EXPECT_EQ(rec->checkpoint()->label, "Final");
  EXPECT_TRUE(is_publishable_record(*rec));
  // A checkpoint id must be exactly 16 bytes. One byte less drops the whole record instead of
  // degrading it.
  row.checkpoint_id = std::string(15, 'k');
  EXPECT_FALSE(decode_history_record(row).has_value());

  row = revision_row();
  row.kind = "bind";
  row.generation = std::string(16, 'g');
  row.page_id = std::string(16, 'i');
  rec = decode_history_record(row);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(std::holds_alternative<BindBody>(rec->body));
  // One byte too many is refused as well, so the length check on a bind's page id works in both
  // directions.
  row.page_id = std::string(17, 'i');
  EXPECT_FALSE(decode_history_record(row).has_value());

  row = revision_row();
  row.kind = "forget";
  rec = decode_history_record(row);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(std::holds_alternative<ForgetBody>(rec->body));
  EXPECT_TRUE(is_publishable_record(*rec));
}

TEST(HistoryDecode, ActorListsRoundTripAndRefuseTrailingBytes) {
  // Zero, the two values on either side of the seven-bit limit, and the largest 64-bit value.
  const std::vector<std::uint64_t> actors{0, 127, 128, UINT64_MAX};
  EXPECT_EQ(decode_actor_list(encode_actor_list(actors)), actors);
  EXPECT_EQ(decode_actor_list(encode_actor_list({})), std::vector<std::uint64_t>{});
  EXPECT_FALSE(decode_actor_list(encode_actor_list(actors) + "x").has_value());
  // An empty list encodes to something other than an empty string: the line for the empty list
  // decodes, while no bytes at all is refused.
  EXPECT_FALSE(decode_actor_list("").has_value());
}

// Roster actors are hexadecimal text in either case with an optional plus sign. The limit is on
// the value, not the length: seventeen digits worth 2^64 are refused, while twenty digits worth 1
// are accepted.
TEST(HistoryReads, RosterActorsAndSaturatedCounts) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> actor;
  } cases[] = {{"+ff", 255},  {"FF", 255},      {"-ff", std::nullopt}, {"", std::nullopt},
               {"+", std::nullopt}, {"fg", std::nullopt}, {"ffffffffffffffff", UINT64_MAX},
               {"10000000000000000", std::nullopt}, {"00000000000000000001", 1}};
  for (const auto& c : cases) EXPECT_EQ(parse_roster_actor(c.text), c.actor) << c.text;

  // 2^32 is one more than a 32-bit count can hold and is clamped to 2^32 - 1 instead of wrapping
  // to 0.
  EXPECT_EQ(saturate_count(4'294'967'296), 4'294'967'295u);
  EXPECT_EQ(saturate_count(4'294'967'295), 4'294'967'295u);
  EXPECT_EQ(saturate_count(12), 12u);

  HistoryActorSources sources;
  // Just the roster source is filled in, so the machine list must come out empty.
  sources.roster = [] {
    return std::optional<std::vector<RosterEntry>>({{"+ff", "Desk"}, {"-ff", "Bad"}, {"a", ""}});
  };
  const auto lists = collect_history_actors(sources, "v");
  EXPECT_TRUE(lists.machine.empty());
  // The unparsable "-ff" entry is dropped without failing the others, "a" becomes 10 even with an
  // empty name, and roster order is kept.
  EXPECT_EQ(lists.known, (std::vector<std::pair<std::uint64_t, std::string>>{{255, "Desk"}, {10, ""}}));
}

}  // namespace
}  // namespace tovel::history
