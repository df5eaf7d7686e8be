// The projection leg on a device whose notes were written through the note-file operations: a
// second device's edit merged into the page's state is written into the file, never over an edit
// the user makes while the round runs; adopted pages are checked against their files; held-back
// paths and unreadable registers.
#include <gtest/gtest.h>

#include "components/sync_mappings/baseline_blob.hpp"
#include "features/sync/db/baselines.hpp"
#include "features/sync/db/intake.hpp"
#include "features/history/db/reader.hpp"
#include "features/history/types.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/drive/pages/frames.hpp"
#include "features/sync/drive/run/legs_out/placement.hpp"
#include "features/sync/drive/run/legs_out/projection.hpp"
#include "ingest_rig.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using ingest_test::Device;
using ingest_test::kLocal;

// The peer changes the first line and the user's edits in these tests add lines at the end, so a
// merge can keep both: "# Plan today" above and "- call Ann" below.
constexpr std::string_view kPath = "notes/x.md";
constexpr std::string_view kPlan = "# Plan\n\n- buy milk\n";
constexpr std::string_view kPeerEdit = "# Plan today\n\n- buy milk\n";

// Turns a failed setup step into an exception, so that a test stops there instead of failing later
// on an expectation about something else.
Result<void> must(Result<void> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return r;
}

// The peer's frames of `page` merged into this device's state as the incoming leg would leave it.
void merge_peer_frames(Device& own, Device& peer, const PageId& page) {
  // The peer's outbox holds the frames it has yet to send. Handing them over directly stands for
  // the relay's download, so both devices must already hold the page under the same id.
  auto theirs = peer.resident(page);
  auto mine = own.resident(page);
  if (!theirs || !mine || theirs->outbox.empty()) throw std::runtime_error("no peer frames");
  PageResult served{.page = page, .download = theirs->outbox};
  PageDrainGuard guard;
  // Frames go through the real merge. A compaction is answered with an error, so one that turned
  // up would fail the setup loudly.
  IntakeHooks hooks{.apply_page_frames = apply_page_frames,
                    .adopt_compaction = [](SyncDb&, PageState&, KeyView, std::string_view, PageDrainGuard&,
                                           const CompactionRef&) -> Result<std::pair<VersionVector, Seal>> {
                      return std::unexpected(AppError::sync("no compaction is served here"));
                    }};
  // This updates the page's state and stored frames but not the note file, which is the gap the
  // projection has to close.
  auto stored = store_frames(hooks, own.sync, *mine, own.context->generation_key, kLocal, guard, served, "test");
  if (!stored) throw std::runtime_error("merge: " + stored.error().message());
}

// A note with `text` on both devices, the peer's `edit` of it merged here, the file not yet written.
PageId share_with_peer_edit(Device& own, Device& peer, std::string_view path, std::string_view text,
                            std::string_view edit) {
  own.create(path, text);
  // This device's id for the path becomes the shared one; the peer is given it below instead of
  // making its own.
  const PageId page = own.page_for(path);
  own.work.registered_pages.insert(page);
  must(own.ingest(path), "own ingest");

  // Registered before the peer's note exists, so the peer's ingest files the text under this page.
  // With two ids for one path there would be no common page to merge.
  peer.put_register(path, page, false);
  peer.create(path, text);
  peer.work.registered_pages.insert(page);
  must(peer.ingest(path), "peer ingest");
  // Saved after the first ingest, so the peer's edit is a change to the shared text and not part
  // of its creation.
  peer.save(path, edit);
  must(peer.ingest(path), "peer edit");
  merge_peer_frames(own, peer, page);
  return page;
}

// This device holding a note that the peer holds too; the peer's edit merged into this device's
// state as the incoming leg would leave it, the file not yet written.
struct Projection {
  // The numbers are the devices' actors. They show up again as the authors of history revisions
  // and frames, where 9 stands for the peer.
  Device own{7};
  Device peer{9};
  PageId page{};
  std::vector<std::pair<std::string, bool>> attempts;
  std::function<void(bool second_attempt)> user;  // the user's typing at a write attempt

  Projection() {
    // The leg writes under the same lock as the note operations, so the two cannot write a file at
    // the same time.
    own.in.write_lock = &own.notes.write_lock;
    page = share_with_peer_edit(own, peer, kPath, kPlan, kPeerEdit);
    // What the ingest read: the projection's expectation of the file.
    own.work = RoundState{};
  }

  // Passing false leaves out the pass's page map, and the leg then has to work from its own reads.
  Result<LegFlow> project(bool with_candidates = true) {
    ProjectionInputs inputs{0, with_candidates ? &own.page_map() : nullptr, {}};
    // Called just before a write attempt, after the leg has formed its expectation of the file.
    // Whatever the user callback leaves on disk is therefore an edit the leg has not seen yet.
    inputs.hooks.before_write = [this](std::string_view path, bool second) {
      attempts.emplace_back(path, second);
      if (user) user(second);
    };
    return project_pages(*own.context, own.work, inputs);
  }

  std::size_t own_frames() {
    std::size_t n = 0;
    // Merged frames from the peer sit in the same list, so only those of this device's actor tell
    // whether the user's own text was taken in.
    for (const auto& f : own.frames(page)) n += f.actor == own.context->device_actor ? 1 : 0;
    return n;
  }
  // The history revisions of projected writes at the path, each with its authors.
  std::vector<std::string> projection_authors() {
    std::vector<std::string> out;
    auto hold = history::hold_history_reader(*own.history, kLocal);
    // Failures come back as marker strings rather than an empty list, which a test could mistake
    // for a history without projected writes.
    if (!hold || hold->conn() == nullptr) return {"<no history>"};
    auto stmt = hold->conn()->prepare(
        "SELECT actors FROM history_records WHERE path = ?1 AND revision_kind = 'projection' ORDER BY seq");
    if (!stmt || !stmt->bind(1, kPath)) return {"<query>"};
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      out.push_back(stmt->column_text(0));
    }
    return out;
  }
  std::set<std::string> written() {
    // Taking the paths also empties the record, so each call reports what was written since the
    // last one. That is why a second pass can be checked for an empty set.
    auto paths = own.state.take_vault_paths(kLocal);
    return paths ? paths->written : std::set<std::string>{"<poisoned>"};
  }
  std::map<std::string, PageId> decisions() {
    auto d = own.state.pending_page_decisions(kLocal);
    return d ? *d : std::map<std::string, PageId>{};
  }
};

TEST(ProjectPages, WritesTheMergedTextAndRecordsTheWrittenPath) {
  Projection t;
  auto flow = t.project();
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, LegFlow::GoOn);
  EXPECT_EQ(t.own.read(kPath), kPeerEdit);
  EXPECT_EQ(t.written(), std::set<std::string>{std::string(kPath)});
  EXPECT_TRUE(t.own.work.page_failures.empty());
  // The text came from the peer, so the revision must name actor 9 alone, although this device did
  // the writing.
  const std::vector<std::uint64_t> peer{9};
  const std::vector<std::string> revisions{history::encode_actor_list(peer)};
  EXPECT_EQ(t.projection_authors(), revisions) << "the write is one revision, authored by the peer";

  // The file now holds the projection: a second pass writes nothing.
  t.attempts.clear();
  // Runs without the page map and must still see that the file is up to date. It adds neither a
  // written path nor a history revision.
  ASSERT_TRUE(t.project(false));
  EXPECT_TRUE(t.written().empty());
  EXPECT_EQ(t.own.read(kPath), kPeerEdit);
  EXPECT_EQ(t.projection_authors(), revisions);
}

TEST(ProjectPages, AnEditDuringTheRoundIsTakenInAndNeverOverwritten) {
  struct Case {
    std::string name;
    // What the user leaves in the file at the first, second attempt; none removes the note.
    std::vector<std::optional<std::string>> typed;
    std::optional<std::string> file_after;
    // Whether the leg reported the path as written, which is not the same as whether the file
    // changed: the user changes it too.
    bool written;
    std::size_t attempts;
    // Whether the edit reached the page's state, even when the file was left alone.
    bool taken_in;
  };
  const std::string milk_ann = "# Plan\n\n- buy milk\n- call Ann\n";
  const std::string milk_ann_bob = milk_ann + "- call Bob\n";
  // In the first case the leg expects kPlan but finds the line about Ann, so it takes that in,
  // merges it with the peer's heading and writes on the second attempt. In the second case Bob's
  // line appears during that attempt and the leg gives up: Ann's line is in the page's state and
  // the file keeps the user's latest text.
  const std::vector<Case> cases = {
      {"edited once: the second attempt writes the merge", {milk_ann}, "# Plan today\n\n- buy milk\n- call Ann\n", true, 2,
       true},
      {"edited again during the second attempt: left for the next round", {milk_ann, milk_ann_bob}, milk_ann_bob, false,
       2, true},
      {"removed: not an edit to empty text and not written back", {std::nullopt}, std::nullopt, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Projection t;
    // The setup's ingest has already made frames of this device, so the check needs a count to
    // compare with.
    const std::size_t frames_before = t.own_frames();
    t.user = [&](bool second) {
      // The second attempt reads index 1. A case with one entry leaves the file alone there, which
      // lets the merged write go through.
      const std::size_t at = second ? 1 : 0;
      if (at >= c.typed.size()) return;
      if (c.typed[at]) {
        t.own.put(kPath, *c.typed[at]);
      } else {
        std::filesystem::remove(t.own.folder / kPath);
      }
    };
    auto flow = t.project();
    ASSERT_TRUE(flow) << flow.error().message();
    // A missing file reads as none and not as empty text, so the removed case can tell the two
    // apart.
    auto file = read_file_if_present(t.own.folder / kPath);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, c.file_after);
    EXPECT_EQ(t.attempts.size(), c.attempts);
    EXPECT_EQ(t.written().contains(std::string(kPath)), c.written);
    EXPECT_TRUE(t.own.work.page_failures.empty()) << "a file that keeps changing is not a failure";
    EXPECT_EQ(t.own_frames() > frames_before, c.taken_in) << "the user's edit travels as this device's frames";
  }
}

TEST(ProjectPages, AVaultReplacedBeforeTheLegStopsItUnwritten) {
  Projection t;
  ASSERT_TRUE(t.own.state.set_round_stage(kLocal, 4));
  auto flow = t.project();
  ASSERT_TRUE(flow) << flow.error().message();
  // Stop is an ordinary result, not an error: the pass ends here, no write was attempted and the
  // merged text waits in the page's state.
  EXPECT_EQ(*flow, LegFlow::Stop);
  EXPECT_TRUE(t.attempts.empty());
  EXPECT_EQ(t.own.read(kPath), kPlan);
}

TEST(ProjectPages, APageFailureSkipsThePageUnlessItIsRoundScoped) {
  struct Case {
    std::string name;
    // Gets the whole fixture because a fault may break shared state before the leg starts or act
    // through the user callback during a write.
    std::function<void(Projection&)> fault;
    // A round-scoped failure would hit the other pages as well, so it ends the leg. Other failures
    // are kept in page_failures and the leg still returns a value.
    bool leg_fails;
    // Compared as a prefix, so the rest of the message may vary.
    std::string error_start;
    std::string warning;
    std::string file_after;
  };
  const std::vector<Case> cases = {
      {"resident pages poisoned", [](Projection& t) { t.own.state.poison_part_for_test("resident"); }, true,
       "sync error: sync-state lock poisoned", "round-scoped failure in projection; aborting the round",
       std::string(kPlan)},
      {"typed bytes that are not text",
       [](Projection& t) { t.user = [&t](bool) { t.own.put(kPath, "\xff\xfe"); }; }, false,
       "page file notes/x.md is not utf-8", "page projection failed; continuing with the rest", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Projection t;
    c.fault(t);
    testing::LogCapture log;
    auto flow = t.project();
    EXPECT_EQ(flow.has_value(), !c.leg_fails);
    const std::string error = flow ? (t.own.work.page_failures.empty() ? "<none>" : t.own.work.page_failures[0].detail)
                                   : flow.error().message();
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
    EXPECT_EQ(log.count(c.warning), 1u);
    // The bytes that could not be taken in stay in the file: failing the page must not cost the
    // user what was typed.
    EXPECT_EQ(t.own.read(kPath), c.file_after);
  }
}

// Many notes, each edited by the peer and merged here: more than one group of pages the leg
// reads and writes together.
TEST(ProjectPages, EveryPageOfManyIsWrittenAndFailuresKeepTheirPageOrder) {
  constexpr std::size_t kNotes = 66;
  Device own{7};
  Device peer{9};
  own.in.write_lock = &own.notes.write_lock;
  const auto path_of = [](std::size_t i) {
    // Padded to three digits so that paths sort as their numbers do: 2 gives "notes/p002.md" and
    // 10 gives "notes/p010.md". Unpadded, p10 would sort before p2.
    std::string n = std::to_string(i);
    return "notes/p" + std::string(3 - n.size(), '0') + n + ".md";
  };
  const auto peer_text = [](std::size_t i) { return "# Note " + std::to_string(i) + " today\n\n- buy milk\n"; };
  for (std::size_t i = 0; i < kNotes; ++i) {
    share_with_peer_edit(own, peer, path_of(i), "# Note " + std::to_string(i) + "\n\n- buy milk\n", peer_text(i));
  }
  own.work = RoundState{};
  // Page 2 fails at its write (the user types bytes that are not text), page 3 in the reads
  // before it (a folder where its file should be).
  const std::string typed = path_of(2), unreadable = path_of(3);
  // A folder in the file's place makes reading the note fail without relying on file permissions.
  std::filesystem::remove(own.folder / unreadable);
  std::filesystem::create_directories(own.folder / unreadable);
  ProjectionInputs inputs{0, nullptr, {}};
  // Types into one note only, so the other writes of its group show whether they are held up by
  // the failure.
  inputs.hooks.before_write = [&](std::string_view path, bool) {
    if (path == typed) own.put(typed, "\xff\xfe");
  };
  auto flow = project_pages(*own.context, own.work, inputs);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, LegFlow::GoOn);
  std::vector<std::string> failed;
  for (const auto& f : own.work.page_failures) failed.push_back(f.path);
  // Page 3 fails in the reads and page 2 only later at its write, yet page 2 is listed first: the
  // order is that of the pages, not of the moments they failed.
  EXPECT_EQ(failed, (std::vector<std::string>{typed, unreadable}));
  for (std::size_t i = 0; i < kNotes; ++i) {
    if (i == 2 || i == 3) continue;
    EXPECT_EQ(own.read(path_of(i)), peer_text(i)) << path_of(i);
  }
}

TEST(ProjectPages, AHeldBackPathIsNeitherReadNorWritten) {
  struct Case {
    std::string name;
    bool held_back;
    bool unreadable;  // a folder where the note should be: any read of it fails
    std::size_t failures;
    std::size_t attempts;
  };
  // The folder cases work as a pair. Not held back, the folder gives one failure, which proves
  // that reading it fails; held back, it gives none, which proves that it was not read.
  const std::vector<Case> cases = {
      {"held back", true, false, 0, 0},
      {"held back and unreadable", true, true, 0, 0},
      {"not held back and unreadable", false, true, 1, 0},
      {"not held back", false, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Projection t;
    if (c.unreadable) {
      std::filesystem::remove(t.own.folder / kPath);
      std::filesystem::create_directories(t.own.folder / kPath);
    }
    // Set on the round state just before the leg, as the fixture replaces that state at the end of
    // its setup.
    if (c.held_back) t.own.work.held_back_paths.insert(std::string(kPath));
    auto flow = t.project(false);
    ASSERT_TRUE(flow) << flow.error().message();
    EXPECT_EQ(t.own.work.page_failures.size(), c.failures);
    EXPECT_EQ(t.attempts.size(), c.attempts);
    if (c.unreadable) {
      EXPECT_TRUE(std::filesystem::is_directory(t.own.folder / kPath));
    } else {
      // A held-back note keeps its old text even though the peer's edit is already merged into its
      // page.
      EXPECT_EQ(t.own.read(kPath), c.held_back ? kPlan : kPeerEdit);
    }
  }
}

TEST(ProjectPages, AnAdoptedPageIsConfirmedOnlyWhileItsFileHoldsTheProjection) {
  struct Case {
    std::string name;
    std::optional<std::string> edit;  // the file's bytes after the adoption, none: untouched
  };
  const std::vector<Case> cases = {{"file still the projection", std::nullopt}, {"file edited", "# Mine\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d{7};
    d.in.write_lock = &d.notes.write_lock;
    d.create(kPath, kPlan);
    // Saved before the ingest, so the page's mapping describes kPeerEdit, the text whose hash is
    // recorded as adopted below.
    d.save(kPath, kPeerEdit);
    const PageId page = d.page_for(kPath);
    d.work.registered_pages.insert(page);
    ASSERT_TRUE(d.ingest(kPath));
    const std::size_t frames = d.frames(page).size();
    // The edited case later expects no frames, which would mean nothing if there had been none to
    // begin with.
    ASSERT_GT(frames, 0u);
    const auto mapping = d.mapping(page);
    ASSERT_TRUE(mapping);
    // The mark keeps a hash of the text the page was adopted with. An untouched file still hashes
    // to it, while "# Mine\n" does not, and that comparison decides between the two outcomes.
    ASSERT_TRUE(store_adopted_baseline(d.sync, kLocal, page, sync_mappings::encode_mapping_baseline(*mapping),
                                       fnv1a64(kPeerEdit)));
    if (c.edit) d.put(kPath, *c.edit);
    // Drops what the ingest read into the round state, so the leg has to look at the file as it is
    // now.
    d.work = RoundState{};

    auto flow = project_pages(*d.context, d.work, ProjectionInputs{0, nullptr, {}});
    ASSERT_TRUE(flow) << flow.error().message();
    auto mark = adopted_hash(d.sync, kLocal, page);
    ASSERT_TRUE(mark);
    EXPECT_FALSE(*mark) << "the mark goes either way";
    auto decisions = d.state.pending_page_decisions(kLocal);
    ASSERT_TRUE(decisions);
    EXPECT_TRUE(d.work.page_failures.empty());
    if (!c.edit) {
      // Confirmed: the page keeps its frames and mapping, and no question about the path is left
      // open.
      EXPECT_TRUE(decisions->empty());
      EXPECT_EQ(d.frames(page).size(), frames);
      EXPECT_TRUE(d.mapping(page));
      EXPECT_EQ(d.read(kPath), kPeerEdit);
    } else {
      // The adoption is undone instead of merged. The path waits for a decision about this page,
      // and the page's frames, mapping and resident state are gone, so nothing can be projected
      // over the user's text in the meantime.
      EXPECT_EQ(*decisions, (std::map<std::string, PageId>{{std::string(kPath), page}}));
      EXPECT_TRUE(d.frames(page).empty());
      EXPECT_FALSE(d.mapping(page));
      EXPECT_FALSE(d.resident(page));
      EXPECT_EQ(d.read(kPath), *c.edit) << "the user's file is not written";
    }
  }
}

TEST(ProjectPages, AnAdoptedPageWithoutItsMappingFailsThatPageOnly) {
  Device d{7};
  d.in.write_lock = &d.notes.write_lock;
  d.put(kPath, kPlan);
  const PageId page = d.page_for(kPath);
  // The row is inserted directly to get a mark without the mapping that store_adopted_baseline
  // takes along with it. The hash matches the file, so a changed file cannot be what fails the
  // page.
  ASSERT_TRUE(d.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = conn.prepare("INSERT INTO sync_adoptions (page, adopted_hash) VALUES (?1, ?2)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, std::span<const std::uint8_t>(page)); !r) return r;
    if (auto r = stmt->bind_u64(2, fnv1a64(kPlan)); !r) return r;
    return stmt->run();
  }));
  auto flow = project_pages(*d.context, d.work, ProjectionInputs{});
  // The leg itself goes on: a lost mapping concerns one page and is recorded against its path.
  ASSERT_TRUE(flow) << flow.error().message();
  ASSERT_EQ(d.work.page_failures.size(), 1u);
  EXPECT_EQ(d.work.page_failures[0].path, kPath);
  EXPECT_EQ(d.work.page_failures[0].detail, "adopted page notes/x.md lost its mapping");
}

TEST(ProjectPages, AnUnreadableRegisterFailsTheLegUnlessThePageIsACandidate) {
  struct Case {
    std::string name;
    bool candidate;
  };
  for (const Case& c : std::vector<Case>{{"not a candidate", false}, {"candidate", true}}) {
    SCOPED_TRACE(c.name);
    Projection t;
    // Writes a register first, because the UPDATE below changes nothing when the path has no row.
    t.own.put_register(kPath, t.page, false);
    ASSERT_TRUE(t.own.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
      auto stmt = conn.prepare("UPDATE sync_page_registers SET blob = x'ff00' WHERE path = ?1");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto r = stmt->bind(1, kPath); !r) return r;
      return stmt->run();
    }));
    // A candidate here is a page in the pass's page map. For it the register's failure can be
    // pinned on the page; without the map the same bad row fails the whole leg.
    auto flow = t.project(c.candidate);
    const std::string prefix = "sync error: corrupt local register for notes/x.md: ";
    if (!c.candidate) {
      ASSERT_FALSE(flow);
      EXPECT_EQ(flow.error().message().substr(0, prefix.size()), prefix) << flow.error().message();
    } else {
      ASSERT_TRUE(flow) << flow.error().message();
      ASSERT_EQ(t.own.work.page_failures.size(), 1u);
      EXPECT_EQ(t.own.work.page_failures[0].path, kPath);
    }
    // Either way the note is left as it was, although the peer's edit is ready to be written.
    EXPECT_EQ(t.own.read(kPath), kPlan);
  }
}

TEST(ProjectPages, TheLegTakesItsSlotAndReadsThePassPageMap) {
  Projection t;
  RoundLegs legs;
  // The leg is reached through its slot, as a pass would reach it, with a hook that records
  // attempts and types nothing.
  place_outbound_legs(legs, ProjectionHooks{[&](std::string_view path, bool second) { t.attempts.emplace_back(path, second); }});
  const Leg& leg = legs[static_cast<std::size_t>(LegSlot::Projection)];
  ASSERT_TRUE(leg);
  // Typed after the local ingest read the file and before the leg: only the pass's page map knows.
  t.own.put(kPath, "# Plan\n\n- buy milk\n- call Ann\n");
  auto flow = leg(*t.own.context, t.own.work, t.own.pass);
  ASSERT_TRUE(flow) << flow.error().message();
  // The first attempt finds a file that no longer matches what the pass's page map led the leg to
  // expect. The added line is then taken in, and the second attempt writes it together with the
  // peer's heading.
  EXPECT_EQ(t.attempts.size(), 2u);
  EXPECT_EQ(t.own.read(kPath), "# Plan today\n\n- buy milk\n- call Ann\n");
}

}  // namespace
}  // namespace tovel::sync
