/*
 * Checks that the index follows the notes on disk. rebuild loads a whole vault from nothing,
 * reconcile_index compares every note with the index, and reconcile_index_paths and
 * reconcile_index_page do so for named paths. Content hashes tell whether a note has changed, and
 * a recorded witness of the folder guards against writing for the wrong one. The tests take
 * snapshots of rows or schema before a call and compare them afterwards, which shows both what
 * changed and what had to stay.
 */
#include "features/derived/reconcile.hpp"

#include "features/derived/link_stamps.hpp"
#include "features/derived/page_writer.hpp"
#include "features/files/listing.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/store/derived_index.hpp"
#include "kernel/store/witness.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::derived {
namespace {

using testing::count_of;
using testing::fts_hits;
using testing::IndexFixture;
using testing::Row;
using testing::rows_of;

// Path and content hash together reveal an added, removed or altered page, which makes this a
// cheap snapshot for checking that a refused run left the index alone.
std::vector<Row> indexed(sqlite::Connection& conn) {
  return rows_of(conn, "SELECT rel_path, content_hash FROM pages ORDER BY rel_path", 2);
}

// The schema and the full-text settings: a rebuild leaves both as it found them.
std::vector<Row> schema(sqlite::Connection& conn) {
  auto rows = rows_of(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name", 3);
  for (auto& row : rows_of(conn, "SELECT k, v FROM blocks_fts_config WHERE k IN ('automerge', 'hashsize') ORDER BY k", 2)) {
    rows.push_back(std::move(row));
  }
  return rows;
}

// The hook outlives the test that sets it and captures that test's locals by reference. Clearing
// it in a destructor also covers an early return from a failed ASSERT. Declare it after the
// fixture, so that the hook goes before the things it refers to.
struct HookReset {
  ~HookReset() { set_walk_done_hook_for_tests(nullptr); }
};

TEST(Rebuild, IndexesEveryNoteAndNothingElse) {
  IndexFixture f;
  f.write("a.md", "- alpha\n");
  f.write("sub/b.md", "- beta [[A]]\n");
  f.write("Plan.MD", "- not a note\n");
  f.write(".hidden/c.md", "- hidden\n");
  f.write(".tovel-write-x.md", "- scratch\n");
  // The lone byte E9 followed by a line break is not valid UTF-8, so this note is logged and left
  // out while the rebuild goes on.
  f.write("bad.md", "- caf\xE9\n");
  // Left over from an earlier use of the file: the rebuild starts from nothing.
  ASSERT_TRUE(index_page(f.conn, "gone.md", "- stale [[Old]]\n"));

  const auto before = schema(f.conn);
  tovel::testing::LogCapture logs;
  ASSERT_TRUE(rebuild(f.conn, f.root));
  // Six notes were written and two are indexed. The others fall out for an upper-case extension, a
  // hidden folder, a scratch-file prefix and invalid UTF-8.
  EXPECT_EQ(rows_of(f.conn, "SELECT rel_path FROM pages ORDER BY rel_path"), (std::vector<Row>{{"a.md"}, {"sub/b.md"}}));
  EXPECT_EQ(schema(f.conn), before);
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'links_%'"), 2);
  // INDEXED BY makes SQLite reject the statement if it cannot use that index, so the count also
  // proves that the index is there after the load.
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM blocks INDEXED BY blocks_page_seq WHERE page_id > 0"), 2);
  EXPECT_EQ(rows_of(f.conn, "SELECT target FROM links"), (std::vector<Row>{{"a"}}));
  EXPECT_EQ(fts_hits(f.conn, "stale"), 0);
  EXPECT_EQ(logs.count("skipping non-UTF-8 file during index rebuild"), 1u);
  EXPECT_TRUE(f.conn.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)"));
}

TEST(Rebuild, ManyNotesKeepListingOrderAndEveryRow) {
  IndexFixture f;
  // Numbering from 1000 gives every name the same width, so path order and number order agree.
  for (int i = 0; i < 150; ++i) f.write("n" + std::to_string(1000 + i) + ".md", "- word" + std::to_string(i) + "\n");
  // The connection has read the full-text index before: it must not go on answering from that.
  ASSERT_TRUE(index_page(f.conn, "gone.md", "- stale word149\n"));
  ASSERT_EQ(fts_hits(f.conn, "stale"), 1);
  const auto before = schema(f.conn);
  ASSERT_TRUE(rebuild(f.conn, f.root));
  EXPECT_EQ(schema(f.conn), before);
  EXPECT_EQ(fts_hits(f.conn, "stale"), 0);
  EXPECT_TRUE(f.conn.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)"));

  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM pages"), 150);
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM blocks"), 150);
  // Pages were written in listing order, so ids rise with the paths.
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM pages p JOIN pages q ON p.id < q.id WHERE p.rel_path > q.rel_path"), 0);
  // gone.md held word149 too, so exactly one hit means the old entry went and the new one was
  // added.
  EXPECT_EQ(fts_hits(f.conn, "word149"), 1);
  // A later save's reindex goes on from the loaded index.
  ASSERT_TRUE(index_page(f.conn, "n1000.md", "- changed\n"));
  EXPECT_EQ(fts_hits(f.conn, "word0"), 0);
  EXPECT_EQ(fts_hits(f.conn, "changed"), 1);
  EXPECT_TRUE(f.conn.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)"));
}

// Every stored value of the page, block and link rows with its type, in id and rowid order.
std::vector<Row> stored_rows(sqlite::Connection& conn) {
  // quote() writes each value as an SQL literal: the text 5 comes out in quotes, the integer 5
  // bare, and NULL as a word. Comparing the results therefore catches a value stored with the
  // wrong type.
  auto rows =
      rows_of(conn, "SELECT quote(id), quote(rel_path), quote(title), quote(content_hash) FROM pages ORDER BY id", 4);
  for (auto& row : rows_of(conn,
                           "SELECT quote(id), quote(page_id), quote(seq), quote(depth), quote(block_type), "
                           "quote(content), quote(anchor_id), quote(task_state), quote(heading_level), "
                           "quote(task_scheduled), quote(task_due), quote(task_done), quote(task_cancelled), "
                           "quote(task_rule), quote(task_estimate_min), quote(task_close_marks) "
                           "FROM blocks ORDER BY id",
                           16)) {
    rows.push_back(std::move(row));
  }
  for (auto& row : rows_of(conn,
                           "SELECT rowid, quote(source_block_id), quote(target), quote(kind), quote(display), "
                           "quote(anchor), quote(target_page), quote(source_page) FROM links ORDER BY rowid",
                           8)) {
    rows.push_back(std::move(row));
  }
  return rows;
}

// Notes of every kind of row: long ones whose blocks and links take several statements of a
// whole-vault load, tasks with close marks, anchors, headings, links to listed and missing notes.
std::string varied_note(int i, int notes) {
  // One empty note puts a page without any blocks in the middle of the load.
  if (i == 7) return "";
  const std::string done = "\xE2\x9C\x85", cancelled = "\xE2\x9D\x8C";
  // Every fifth note has 75 blocks, the others 1 to 4: note 3 gets 1 + 3 = 4.
  const int blocks = i % 5 == 0 ? 75 : 1 + i % 4;
  std::string text;
  for (int j = 0; j < blocks; ++j) {
    const std::string n = std::to_string(i) + "x" + std::to_string(j);
    // Adding the note number shifts the starting kind, so short notes differ from each other. Note
    // 0 starts with kind 0, which gives its first block the word w0x0 that the full-text check
    // looks for.
    switch ((i + j) % 6) {
      case 0: text += "- plain words w" + n + "\n"; break;
      case 1:
        // The remainder by 9 keeps the day to one added digit, so the dates run from 2027-01-10 to
        // 2027-01-18.
        text += "- [ ] task " + n + " [due:: 2027-01-1" + std::to_string(j % 9) + "] " + done + " " + cancelled + "\n";
        break;
      case 2:
        // The first link is kept below the number of notes and so names a listed one; the second
        // names a note that does not exist.
        text += "- see [[n" + std::to_string((i + j) % notes) + "]] and [[Missing" + std::to_string(j) + "]] #tag" +
                std::to_string(j % 3) + "\n";
        break;
      case 3: text += "- anchored w" + n + " ^a" + n + "\n"; break;
      case 4: text += "## heading " + n + "\n"; break;
      default: text += "- [x] done " + n + " " + done + "\n"; break;
    }
  }
  // Notes 3, 13, 23 and so on get one block with 40 links, to test a block whose links alone are
  // numerous.
  if (i % 10 == 3) {
    text += "- many";
    for (int k = 0; k < 40; ++k) text += " [[n" + std::to_string(k) + "]]";
    text += "\n";
  }
  return text;
}

TEST(Rebuild, WholeVaultLoadStoresTheRowsThatWritingEachPageAloneStores) {
  constexpr int kNotes = 80;  // enough for the load that writes rows many to a statement
  // Both vaults get the same notes. One is loaded by rebuild, the other page by page, and the
  // stored rows must come out identical, ids included.
  IndexFixture f, reference;
  for (int i = 0; i < kNotes; ++i) {
    f.write("n" + std::to_string(i) + ".md", varied_note(i, kNotes));
    reference.write("n" + std::to_string(i) + ".md", varied_note(i, kNotes));
  }
  // Rows of an earlier use: the load numbers its blocks from the emptied table, as a fresh one does.
  ASSERT_TRUE(index_page(f.conn, "gone.md", "- stale [[n1]]\n- more\n"));
  ASSERT_TRUE(rebuild(f.conn, f.root));

  // The reference: the same numbered rows, each row in a statement of its own.
  auto listed = files::list_vault_notes(reference.root);
  ASSERT_TRUE(listed);
  std::vector<std::string> paths;
  for (const auto& note : *listed) paths.push_back(note.rel_path);
  const ListedLinkTargets targets(paths);
  {
    auto tx = sqlite::Transaction::begin(reference.conn);
    ASSERT_TRUE(tx);
    auto writer = PageWriter::prepare(reference.conn);
    ASSERT_TRUE(writer);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto bytes = read_file_if_present(reference.root / paths[i]);
      // The outer check is for a failed read, the inner one for a missing file; the text itself is
      // reached by the double dereference below.
      ASSERT_TRUE(bytes && *bytes);
      PageRows rows = page_rows(paths[i], **bytes);
      // i is the note's position in the list that targets was built from, so this loop must keep
      // to that list's order.
      targets.stamp(i, rows);
      ASSERT_TRUE(writer->insert_page(std::as_const(rows)));
    }
    ASSERT_TRUE(tx->commit());
  }

  // The fixture reaches past one statement's rows: a page of 75 blocks, a block of 40 links.
  EXPECT_EQ(count_of(f.conn, "SELECT max(c) FROM (SELECT count(*) AS c FROM blocks GROUP BY page_id)"), 75);
  EXPECT_GE(count_of(f.conn, "SELECT max(c) FROM (SELECT count(*) AS c FROM links GROUP BY source_block_id)"), 40);
  EXPECT_GT(count_of(f.conn, "SELECT count(*) FROM blocks WHERE task_close_marks = 2"), 0);
  EXPECT_GT(count_of(f.conn, "SELECT count(*) FROM links WHERE target_page IS NOT NULL"), 0);
  // The stale page took block ids before the rebuild; a lowest id of 1 shows that numbering
  // started over.
  EXPECT_EQ(count_of(f.conn, "SELECT min(id) FROM blocks"), 1);
  const auto expected = stored_rows(reference.conn);
  // Guards against two empty or tiny results comparing equal. The 16 notes of 75 blocks alone give
  // 1200 block rows.
  ASSERT_GT(expected.size(), 1000u);
  EXPECT_EQ(stored_rows(f.conn), expected);
  // The full-text rows carry the ids the blocks took.
  EXPECT_EQ(count_of(f.conn,
                     "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH 'w0x0' AND rowid = (SELECT b.id FROM "
                     "blocks b JOIN pages p ON p.id = b.page_id WHERE p.rel_path = 'n0.md' AND b.seq = 0)"),
            1);
  EXPECT_TRUE(f.conn.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)"));
}

TEST(Reconcile, UnchangedVaultWritesNothing) {
  IndexFixture f;
  for (int i = 0; i < 40; ++i) f.write("n" + std::to_string(i) + ".md", "- text " + std::to_string(i) + "\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  // This counter also rises when a row is rewritten with the same values, so an equal count proves
  // that nothing was written at all.
  const auto before = f.conn.total_changes();
  auto summary = reconcile_index(f.conn, f.root);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(summary->reindexed.empty());
  EXPECT_TRUE(summary->removed.empty());
  EXPECT_TRUE(summary->skipped_non_utf8.empty());
  EXPECT_EQ(f.conn.total_changes(), before);
  auto changed = reconcile_index_paths(ReindexScope::everything(), f.conn, f.root);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

TEST(Reconcile, EditedAddedAndDeletedNotes) {
  IndexFixture f;
  f.write("keep.md", "- keep\n");
  f.write("edit.md", "- before\n");
  f.write("gone.md", "- vanishing\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  ASSERT_TRUE(f.conn.exec("INSERT INTO view_state (path, block_key) VALUES ('gone.md', 'k'), ('keep.md', 'k')"));

  f.write("edit.md", "- after\n");
  f.write("new.md", "- fresh\n");
  f.remove("gone.md");
  auto summary = reconcile_index(f.conn, f.root);
  ASSERT_TRUE(summary) << summary.error().message();
  // Each reindexed path comes with the hash of its new bytes. keep.md is absent because its hash
  // still matches.
  const std::vector<std::pair<std::string, std::uint64_t>> expected_indexed = {
      {"edit.md", fnv1a64("- after\n")}, {"new.md", fnv1a64("- fresh\n")}};
  EXPECT_EQ(summary->reindexed, expected_indexed);
  EXPECT_EQ(summary->removed, std::vector<std::string>{"gone.md"});
  EXPECT_TRUE(summary->skipped_non_utf8.empty());
  EXPECT_EQ(fts_hits(f.conn, "before"), 0);
  EXPECT_EQ(fts_hits(f.conn, "after"), 1);
  EXPECT_EQ(fts_hits(f.conn, "vanishing"), 0);
  // Removing gone.md from the index also drops its view state, while the row of keep.md survives.
  EXPECT_EQ(rows_of(f.conn, "SELECT path FROM view_state"), (std::vector<Row>{{"keep.md"}}));
  // The stored text is the hex form of the hash of the file's bytes, which is what a later
  // reconcile compares with.
  EXPECT_EQ(indexed(f.conn), (std::vector<Row>{{"edit.md", witness_hex(fnv1a64("- after\n"))},
                                               {"keep.md", witness_hex(fnv1a64("- keep\n"))},
                                               {"new.md", witness_hex(fnv1a64("- fresh\n"))}}));
  auto list = list_indexed_paths(f.conn);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
}

TEST(Reconcile, NonUtf8NoteIsSkippedAndKeepsItsRows) {
  IndexFixture f;
  f.write("n.md", "- searchable\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  // The byte FF cannot occur in UTF-8, so the note as a whole is refused.
  const std::string bad = "- broken \xFF\n";
  f.write("n.md", bad);
  tovel::testing::LogCapture logs;
  auto summary = reconcile_index(f.conn, f.root);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->reindexed.empty());
  // The hash reported is that of the unreadable bytes on disk, while the index keeps the rows of
  // the last readable text.
  EXPECT_EQ(summary->skipped_non_utf8, (std::vector<std::pair<std::string, std::uint64_t>>{{"n.md", fnv1a64(bad)}}));
  EXPECT_EQ(fts_hits(f.conn, "searchable"), 1);
  EXPECT_EQ(logs.count("skipping non-UTF-8 file during reconcile"), 1u);
  // A skipped page alone does not count as a change.
  auto changed = reconcile_index_paths(ReindexScope::only({"n.md"}), f.conn, f.root);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

TEST(Reconcile, WitnessOfAnotherFolderRefusesAndKeepsTheIndex) {
  IndexFixture f;
  f.write("a.md", "- one\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  // The temporary folder exists but has a different identity from the vault folder, so recording
  // its device and inode makes the vault look like another one.
  const auto other = is_existing_dir(f.temp.path());
  ASSERT_TRUE(other);
  ASSERT_TRUE(record_vault_witness(f.conn, other->dev, other->ino, std::nullopt));
  // A pending change gives the run something to write; without it, an unchanged index would not
  // show that the refusal worked.
  f.write("b.md", "- two\n");
  const auto before = indexed(f.conn);
  const std::string expected = "vault error: this folder isn't the vault Tovel recorded, so nothing was written. "
                               "Reconnect the drive, then confirm the vault again: " +
                               f.root.string();
  auto summary = reconcile_index(f.conn, f.root);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), expected);
  // A rebuild starts by discarding the old rows, so it must refuse before that loss can stick; the
  // snapshot below confirms it.
  auto rebuilt = rebuild(f.conn, f.root);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().message(), expected);
  EXPECT_EQ(indexed(f.conn), before);
}

TEST(Reconcile, FolderVanishingBeforeTheCommitRollsBack) {
  IndexFixture f;
  f.write("a.md", "- one\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  const auto me = is_existing_dir(f.root);
  ASSERT_TRUE(me);
  // Records the folder's true identity, so the failure below comes from the folder being gone and
  // not from a mismatch.
  ASSERT_TRUE(record_vault_witness(f.conn, me->dev, me->ino, std::nullopt));
  f.write("a.md", "- changed\n");
  f.write("b.md", "- two\n");
  const auto before = indexed(f.conn);

  HookReset reset;
  const auto moved = f.temp.path() / "unplugged";
  // The hook fires once the walk is over, so the notes have been listed when the folder
  // disappears. Renaming it stands in for a drive being unplugged.
  set_walk_done_hook_for_tests([&] { std::filesystem::rename(f.root, moved); });
  auto summary = reconcile_index(f.conn, f.root);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(),
            "vault error: this vault's folder isn't available, so nothing was written: " + f.root.string());
  // A failed run must not leave its transaction open, or later work on this connection would join
  // it.
  EXPECT_FALSE(f.conn.in_transaction());
  EXPECT_EQ(indexed(f.conn), before);

  // The folder goes back first, so that the rebuild gets through its walk and fails at the same
  // late point.
  std::filesystem::rename(moved, f.root);
  set_walk_done_hook_for_tests([&] { std::filesystem::rename(f.root, moved); });
  const auto schema_before = schema(f.conn);
  ASSERT_FALSE(rebuild(f.conn, f.root));
  EXPECT_EQ(indexed(f.conn), before);
  EXPECT_EQ(schema(f.conn), schema_before);
  // SQLite reads a negative cache size as KiB, and -2000 is its default. A rollback does not
  // restore connection settings, so a failed rebuild has to leave this one in order itself.
  EXPECT_EQ(rows_of(f.conn, "PRAGMA cache_size"), (std::vector<Row>{{"-2000"}}));
}

TEST(ReconcilePaths, OnlyTheGivenPathsAreLookedAt) {
  IndexFixture f;
  f.write("a.md", "- one\n");
  f.write("b.md", "- two\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  f.write("a.md", "- uno\n");
  f.remove("b.md");
  // never.md is neither on disk nor in the index; a view state row is all there is of it.
  ASSERT_TRUE(f.conn.exec("INSERT INTO view_state (path, block_key) VALUES ('never.md', 'k')"));

  auto nothing = reconcile_index_paths(ReindexScope::only({"never.md"}), f.conn, f.root);
  ASSERT_TRUE(nothing);
  // Dropping leftover view state does not count as a change: the row is gone, yet the answer is
  // false.
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM view_state"), 0);
  EXPECT_EQ(fts_hits(f.conn, "one"), 1);  // a.md was not named

  auto changed = reconcile_index_paths(ReindexScope::only({"a.md"}), f.conn, f.root);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(fts_hits(f.conn, "uno"), 1);
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM pages WHERE rel_path = 'b.md'"), 1);  // not named, not removed

  // The file was deleted before the earlier calls, but its rows go only now that its path is
  // named.
  auto removed = reconcile_index_paths(ReindexScope::only({"b.md"}), f.conn, f.root);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM pages WHERE rel_path = 'b.md'"), 0);
}

TEST(ReconcilePage, PathsThatEscapeTheVaultCountAsRemoved) {
  IndexFixture f;
  f.write("a.md", "- one\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  auto writer = PageWriter::prepare(f.conn);
  ASSERT_TRUE(writer);
  std::uint64_t reads = 0;
  // Passing a stored hash says that the index holds this page, so a path that leaves the vault is
  // reported as Removed. With no hash there is nothing to remove, and the next call answers
  // Unchanged.
  auto escaped = reconcile_index_page(*writer, f.root, "../a.md", std::string("0000000000000000"), reads);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->kind, PageOutcomeKind::Removed);
  auto unknown = reconcile_index_page(*writer, f.root, "../x.md", std::nullopt, reads);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kind, PageOutcomeKind::Unchanged);
  // The hash passed in equals that of the file's bytes, so the page is left as it is.
  auto same = reconcile_index_page(*writer, f.root, "a.md", witness_hex(fnv1a64("- one\n")), reads);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->kind, PageOutcomeKind::Unchanged);
  // The counter is shared by the three calls and rises by one for each, including the two whose
  // paths were refused.
  EXPECT_EQ(reads, 3u);
}

}  // namespace
}  // namespace tovel::derived

namespace tovel::derived {
namespace {

TEST(ReconcilePaths, SymbolicLinksAreNeverFollowed) {
  IndexFixture f;
  f.write("a.md", "- inside\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  const auto outside = f.temp.path() / "outside";
  testing::write_note(outside, "secret.md", "- secret words\n");
  f.remove("a.md");
  // The links test two positions: a.md is itself a link to a file, while linked/secret.md passes
  // through a linked folder.
  std::filesystem::create_symlink(outside / "secret.md", f.root / "a.md");
  std::filesystem::create_symlink(outside, f.root / "linked");

  auto changed = reconcile_index_paths(ReindexScope::only({"a.md", "linked/secret.md"}), f.conn, f.root);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);  // a.md no longer resolves inside the vault: removed
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM pages"), 0);
  EXPECT_EQ(fts_hits(f.conn, "secret"), 0);

  // A rebuild finds notes by walking the vault instead of being given paths, so it needs its own
  // check that links are passed over.
  ASSERT_TRUE(rebuild(f.conn, f.root));
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM pages"), 0);
}

}  // namespace
}  // namespace tovel::derived
