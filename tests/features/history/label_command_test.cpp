// `history_set_label` through the command harness: the label rule, renames,
// clearing, the copied content fields and the local coordinate.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "features/history/db/mod.hpp"
#include "features/history/timeline.hpp"
#include "features/sync/account/store.hpp"
#include "harness/harness.hpp"
#include "kernel/time/clock.hpp"
#include "records_support.hpp"

namespace tovel::history {
namespace {

using testing::page_of;
using testing::RecordWriter;

// These tests write revisions straight into a vault's store, name them with `history_set_label`,
// and then read the newest checkpoint row back with SQL. A name is stored as an appended
// checkpoint record, so a rename or a clear adds a row and leaves the earlier ones in place.
// Successive names of one moment share a checkpoint id until the name is cleared. The fixture sets
// up the harness, the database state and the record writer in that order, because each is built
// from the one before it.
constexpr std::string_view kVault = "0123456789abcdef";

struct LabelFixture {
  tovel::testing::Harness h;
  std::shared_ptr<HistoryDb> db = h.app().states().get<HistoryDb>();
  RecordWriter w{*db, kVault};
  const std::int64_t now = static_cast<std::int64_t>(unix_now_ms());

  LabelFixture() { w.page(1, "notes/a.md"); }
  std::string id(std::uint64_t seq, std::uint64_t actor = 1) { return format_revision_id(page_of(1), actor, seq); }
  tovel::testing::Reply label(const std::string& revision, Json label) {
    Json args{{"vaultId", kVault}, {"relPath", "notes/a.md"}, {"revisionId", revision}};
    // A discarded value leaves the argument out altogether, while a JSON null is sent as null,
    // which is how the tests clear a name.
    if (!label.is_discarded()) args["label"] = label;
    return h.invoke("history_set_label", args);
  }
  std::int64_t checkpoints() { return w.count("SELECT COUNT(*) FROM history_records WHERE kind = 'checkpoint'"); }
  // `quote()` returns SQL literals, so a missing value reads `NULL`, text reads `'Draft'` and a
  // blob reads `X'..'`, and the three cannot be confused. The `seq` order breaks ties between
  // checkpoints minted in the same millisecond.
  std::string last(std::string_view column) {
    auto stmt = w.conn().prepare("SELECT quote(" + std::string(column) +
                                 ") FROM history_records WHERE kind = 'checkpoint' ORDER BY minted_at_ms DESC, seq DESC LIMIT 1");
    auto row = stmt->step();
    return row && *row ? stmt->column_text(0) : "";
  }
};

TEST(HistorySetLabel, TheLabelRule) {
  LabelFixture f;
  f.w.revision({.seq = 1, .ms = f.now - 1000, .text = "a"});
  // The string is 64 characters but 68 bytes long, so accepting it shows that the limit counts
  // characters. One more letter makes 65 and is refused.
  const std::string sixty_four = std::string(60, 'x') + "éüßø";  // four letters of two bytes each
  // Trimming covers the no-break space and the ideographic space as well as ASCII blanks. The
  // fourth case pairs a blank name with a bad id and expects the complaint about the name, so the
  // label is checked before the id.
  const struct {
    Json label;
    std::string revision;
    std::string stored_or_error;
    bool ok;
  } cases[] = {
      {sixty_four, f.id(1), "'" + sixty_four + "'", true},
      {sixty_four + "y", f.id(1), "io error: a version name must be at most 64 characters", false},
      {"  \t Draft \u00a0", f.id(1), "'Draft'", true},
      {" \u3000 ", "not an id", "io error: give this version a name", false},
      {"Name", "not an id", "io error: no such revision: not an id", false},
  };
  for (const auto& c : cases) {
    auto reply = f.label(c.revision, c.label);
    ASSERT_EQ(reply.ok, c.ok) << c.label << " " << reply.value.dump();
    if (c.ok) {
      EXPECT_EQ(reply.value, nullptr);
      EXPECT_EQ(f.last("label"), c.stored_or_error);
    } else {
      EXPECT_EQ(reply.value["message"], c.stored_or_error);
    }
  }
}

TEST(HistorySetLabel, RenameClearAndNameAgain) {
  LabelFixture f;
  f.w.revision({.seq = 1, .ms = f.now - 60'000, .text = "a"});
  ASSERT_TRUE(f.label(f.id(1), "First").ok);
  const std::string first_id = f.last("checkpoint_id");
  EXPECT_EQ(f.last("content_state"), "'present'");
  const std::uint64_t actor = *f.h.app().states().get<sync::AccountStore>()->device_actor_id();
  EXPECT_EQ(f.last("hex(actor)") + f.last("shared"), fmt::format("'{:016X}'2", actor)) << "this device's actor";

  ASSERT_TRUE(f.label(f.id(1), "Second").ok);
  // The rename appended a second record under the same checkpoint id, and the list below folds
  // both into the revision's one row, showing the newer label.
  EXPECT_EQ(f.checkpoints(), 2);
  EXPECT_EQ(f.last("checkpoint_id"), first_id);
  auto list = f.h.invoke("history_list", {{"vaultId", kVault}, {"relPath", "notes/a.md"}});
  ASSERT_EQ(list.value["rows"].size(), 1u) << list.value.dump();
  EXPECT_EQ(list.value["rows"][0]["label"], "Second");

  // The named version's own record names the same moment and keeps its id.
  const std::string named_record = f.id(static_cast<std::uint64_t>(f.w.count(
                                            "SELECT MAX(seq) FROM history_records WHERE kind = 'checkpoint'")),
                                        actor);
  ASSERT_TRUE(f.label(named_record, "Third").ok);
  EXPECT_EQ(f.last("checkpoint_id"), first_id);

  ASSERT_TRUE(f.label(f.id(1), Json()).ok);
  // First, Second, Third and the clearing record make four. Clearing is itself a record, one with
  // no label and no content.
  EXPECT_EQ(f.checkpoints(), 4);
  EXPECT_EQ(f.last("label") + f.last("content_state") + f.last("content"), "NULL'none'NULL");
  auto again = f.label(f.id(1), nullptr);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, nullptr);
  EXPECT_EQ(f.checkpoints(), 4) << "nothing left to clear: nothing written";

  ASSERT_TRUE(f.label(f.id(1), "Anew").ok);
  // Clearing ended the old name's identity, so naming the same revision again starts a new
  // checkpoint id.
  EXPECT_NE(f.last("checkpoint_id"), first_id);
}

TEST(HistorySetLabel, OwedAndTombstoneMomentsAndOtherNotes) {
  LabelFixture f;
  f.w.page(2, "notes/b.md");
  f.w.revision({.seq = 1, .ms = f.now - 3000, .text = "peer", .state = "owed"});
  f.w.revision({.seq = 2, .ms = f.now - 2000, .state = "none"});
  f.w.revision({.page = 2, .seq = 3, .ms = f.now - 1000, .text = "b"});
  ASSERT_TRUE(f.label(f.id(1), "Peer").ok);
  EXPECT_EQ(f.last("content_state") + f.last("blob") + f.last("blob_len"), "'owed'X'7365616C6564'6");
  // Joining on both the hash and the nonce shows that the checkpoint took these fields over from
  // the revision. The count is 1 because no other checkpoint exists yet.
  EXPECT_EQ(f.w.count("SELECT COUNT(*) FROM history_records c JOIN history_records r ON c.blob_sha = r.blob_sha"
                      " AND c.blob_nonce = r.blob_nonce WHERE c.kind = 'checkpoint' AND r.kind = 'revision'"),
            1);
  // A revision without content can be named too. Its checkpoint has state `none`, as a clearing
  // record does, so the state alone does not tell the two apart.
  ASSERT_TRUE(f.label(f.id(2), "Empty").ok);
  EXPECT_EQ(f.last("content_state"), "'none'");
  // This revision exists, but on the page of `notes/b.md`, while the fixture sends `notes/a.md` as
  // the path. The mismatch is refused even though the id is valid.
  auto other = f.label(format_revision_id(page_of(2), 1, 3), "B");
  ASSERT_FALSE(other.ok);
  EXPECT_EQ(other.value["message"],
            "io error: revision " + format_revision_id(page_of(2), 1, 3) + " does not belong to notes/a.md");
}

}  // namespace
}  // namespace tovel::history
