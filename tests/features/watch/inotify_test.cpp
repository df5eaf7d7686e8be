// Decoding raw inotify records and turning them into watch events, on crafted buffers.

#include <sys/inotify.h>

#include <cstring>

#include <gtest/gtest.h>

#include "features/watch/inotify.hpp"

namespace tovel::watch {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Builds byte buffers laid out as the kernel writes them and checks two stages:
// decode_inotify_records cuts a buffer into records, and EventDecoder turns records into watch
// events. The decoder keeps state between feeds: the path of every watch descriptor, and the first
// half of a rename whose second half has not come. One call of feed therefore stands for one read,
// and how records are split over calls matters. The last test covers the naming of errno values.
void append_record(std::vector<std::byte>& buf, int wd, std::uint32_t mask, std::uint32_t cookie, std::string name) {
  std::uint32_t len = 0;
  // The name takes its closing zero and is padded to a multiple of 4: "a.md" needs 5 bytes and
  // gets 8, "longer-name.md" needs 15 and gets 16. An empty name takes no bytes at all.
  if (!name.empty()) len = static_cast<std::uint32_t>((name.size() + 1 + 3) / 4 * 4);
  inotify_event header{};
  header.wd = wd;
  header.mask = mask;
  header.cookie = cookie;
  header.len = len;
  const auto at = buf.size();
  // resize fills the new bytes with zeros, which supplies both the terminator and the padding.
  buf.resize(at + sizeof header + len);
  // Copied bytewise because a record may start at any offset of the buffer, without the alignment
  // a cast pointer would need.
  std::memcpy(buf.data() + at, &header, sizeof header);
  std::memcpy(buf.data() + at + sizeof header, name.data(), name.size());
}

struct Rec {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  std::string name;
};

std::vector<RawRecord> records(std::initializer_list<Rec> recs) {
  std::vector<std::byte> buf;
  for (const auto& r : recs) append_record(buf, r.wd, r.mask, r.cookie, r.name);
  return decode_inotify_records(buf);
}

TEST(InotifyDecode, ReadsWholeRecordsAndStripsPadding) {
  std::vector<std::byte> buf;
  append_record(buf, 3, IN_CREATE, 0, "a.md");
  append_record(buf, 4, IN_Q_OVERFLOW, 0, "");
  append_record(buf, 5, IN_MOVED_FROM, 77, "longer-name.md");
  const auto whole = decode_inotify_records(buf);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[0], (RawRecord{3, IN_CREATE, 0, "a.md"}));
  EXPECT_EQ(whole[1], (RawRecord{4, IN_Q_OVERFLOW, 0, ""}));
  EXPECT_EQ(whole[2], (RawRecord{5, IN_MOVED_FROM, 77, "longer-name.md"}));
  // A record cut short is left out; those before it stay.
  buf.resize(buf.size() - 3);
  EXPECT_EQ(decode_inotify_records(buf).size(), 2u);
  // One byte less than a header: not even the length field may be trusted to be there, so no
  // record comes out.
  buf.resize(sizeof(inotify_event) - 1);
  EXPECT_TRUE(decode_inotify_records(buf).empty());
}

// A decoder over a small tree, with callbacks that note what it asks for instead of touching
// inotify. The first flag of add_watch makes new sub-folders followed; the second marks a top
// folder, whose own removal or move is reported. The callbacks capture `this`, so a fixture must
// stay where it was built.
struct DecoderFixture {
  std::vector<fs::path> appeared;
  std::vector<int> removed;
  EventDecoder decoder{EventDecoder::Actions{
      [this](const fs::path& folder, WatchOutputs& out) {
        appeared.push_back(folder);
        // Stands for a note found while scanning the new folder. It goes into the same output, so
        // tests can see where scan results fall among the other events.
        out.events.push_back(WatchEvent{EventKind::Create, EventDetail::File, {folder / "inside.md"}, false, {}});
      },
      [this](int wd) { removed.push_back(wd); }}};
  WatchOutputs out;
  DecoderFixture() {
    decoder.add_watch(1, "/v", true, true);
    decoder.add_watch(2, "/v/n", true, false);
    decoder.add_watch(3, "/v/n/deep", true, false);
    decoder.add_watch(9, "/cfg", false, true);
  }
  // `out` is not cleared between feeds, so indexes in the tests count from the first feed.
  void feed(std::vector<RawRecord> recs) { decoder.feed(recs, steady_clock::time_point{}, out); }
};

struct SimpleCase {
  const char* label;
  Rec record;
  EventKind kind;
  EventDetail detail;
  std::vector<fs::path> paths;
};

// One record must give exactly one event, with the path joined from the watch's folder and the
// record's name: watch 2 and "b.md" give "/v/n/b.md". A move-in without its other half is reported
// at once.
TEST(EventDecoder, MapsSingleRecordsToEventKinds) {
  const SimpleCase cases[] = {
      {"file created", {1, IN_CREATE, 0, "a.md"}, EventKind::Create, EventDetail::File, {"/v/a.md"}},
      {"file removed", {2, IN_DELETE, 0, "b.md"}, EventKind::Remove, EventDetail::File, {"/v/n/b.md"}},
      {"folder removed", {1, IN_DELETE | IN_ISDIR, 0, "n"}, EventKind::Remove, EventDetail::Folder, {"/v/n"}},
      {"data written", {1, IN_MODIFY, 0, "a.md"}, EventKind::Modify, EventDetail::Data, {"/v/a.md"}},
      {"mode changed", {1, IN_ATTRIB, 0, "a.md"}, EventKind::Modify, EventDetail::Metadata, {"/v/a.md"}},
      {"moved in", {1, IN_MOVED_TO, 5, "c.md"}, EventKind::Modify, EventDetail::NameTo, {"/v/c.md"}},
      {"top folder removed", {1, IN_DELETE_SELF, 0, ""}, EventKind::Remove, EventDetail::Folder, {"/v"}},
      {"top folder moved", {1, IN_MOVE_SELF, 0, ""}, EventKind::Modify, EventDetail::NameFrom, {"/v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DecoderFixture f;
    f.feed(records({c.record}));
    ASSERT_EQ(f.out.events.size(), 1u);
    EXPECT_EQ(f.out.events[0].kind, c.kind);
    EXPECT_EQ(f.out.events[0].detail, c.detail);
    EXPECT_EQ(f.out.events[0].paths, c.paths);
    EXPECT_FALSE(f.out.events[0].rescan);
  }
}

// The removal of "/v/n" already reaches the watch on "/v" as a delete of "n", so the sub-folder's
// own record would report it twice. Watch 42 was never added and has no path to report.
TEST(EventDecoder, IgnoresSelfEventsOfSubFoldersAndUnknownWatches) {
  DecoderFixture f;
  f.feed(records({{2, IN_DELETE_SELF, 0, ""}, {2, IN_MOVE_SELF, 0, ""}, {42, IN_CREATE, 0, "x.md"}}));
  EXPECT_TRUE(f.out.empty());
}

TEST(EventDecoder, OverflowBecomesRescanEvent) {
  DecoderFixture f;
  // The kernel sends an overflow with descriptor -1, so it has to be recognised before unknown
  // descriptors are dropped.
  f.feed(records({{-1, IN_Q_OVERFLOW, 0, ""}}));
  ASSERT_EQ(f.out.events.size(), 1u);
  EXPECT_TRUE(f.out.events[0].rescan);
  EXPECT_TRUE(f.out.events[0].paths.empty());
}

TEST(EventDecoder, PairsRenameWithinOneRead) {
  DecoderFixture f;
  // The shared cookie 7 joins the halves even though they come from different watches; the old
  // path is listed first.
  f.feed(records({{1, IN_MOVED_FROM, 7, "a.md"}, {2, IN_MOVED_TO, 7, "b.md"}}));
  ASSERT_EQ(f.out.events.size(), 1u);
  EXPECT_EQ(f.out.events[0].detail, EventDetail::NameBoth);
  EXPECT_EQ(f.out.events[0].paths, (std::vector<fs::path>{"/v/a.md", "/v/n/b.md"}));
}

TEST(EventDecoder, PairsRenameSplitAcrossTwoReads) {
  DecoderFixture f;
  f.feed(records({{1, IN_MOVED_FROM, 7, "a.md"}}));
  EXPECT_TRUE(f.out.empty());
  EXPECT_TRUE(f.decoder.has_pending());
  f.feed(records({{1, IN_MOVED_TO, 7, "b.md"}}));
  ASSERT_EQ(f.out.events.size(), 1u);
  EXPECT_EQ(f.out.events[0].detail, EventDetail::NameBoth);
  EXPECT_EQ(f.out.events[0].paths, (std::vector<fs::path>{"/v/a.md", "/v/b.md"}));
  EXPECT_FALSE(f.decoder.has_pending());
}

TEST(EventDecoder, UnpairedFromBecomesOldPathOnlyAfterTheNextRead) {
  DecoderFixture f;
  f.feed(records({{1, IN_MOVED_FROM, 7, "a.md"}}));
  f.feed(records({{1, IN_CREATE, 0, "z.md"}}));
  // The lone half waits through the next read in case its partner is there, so its event comes
  // after the newer create.
  ASSERT_EQ(f.out.events.size(), 2u);
  EXPECT_EQ(f.out.events[1].detail, EventDetail::NameFrom);
  EXPECT_EQ(f.out.events[1].paths, (std::vector<fs::path>{"/v/a.md"}));
  EXPECT_FALSE(f.decoder.has_pending());

  DecoderFixture g;  // no further read: flushed
  g.feed(records({{1, IN_MOVED_FROM, 8, "a.md"}}));
  g.decoder.flush_pending(steady_clock::time_point{}, g.out);
  ASSERT_EQ(g.out.events.size(), 1u);
  EXPECT_EQ(g.out.events[0].detail, EventDetail::NameFrom);
}

TEST(EventDecoder, FolderCreatedInsideRecursiveWatchIsWatchedAndScanned) {
  DecoderFixture f;
  f.feed(records({{2, IN_CREATE | IN_ISDIR, 0, "s"}, {9, IN_CREATE | IN_ISDIR, 0, "sub"}}));
  // Only the recursive watch follows the new folder; the configuration folder's does not.
  EXPECT_EQ(f.appeared, (std::vector<fs::path>{"/v/n/s"}));
  // The scan result sits directly behind its folder's event and before the next record's, so the
  // callback runs while the records are still being worked through.
  ASSERT_EQ(f.out.events.size(), 3u);
  EXPECT_EQ(f.out.events[0].detail, EventDetail::Folder);
  EXPECT_EQ(f.out.events[1].paths, (std::vector<fs::path>{"/v/n/s/inside.md"}));
  EXPECT_EQ(f.out.events[2].paths, (std::vector<fs::path>{"/cfg/sub"}));
}

// An inotify watch follows the folder itself, not its path, so descriptors 2 and 3 stay valid.
// Only their stored paths change, for the folder and for what lies below it, and no new scan is
// needed.
TEST(EventDecoder, FolderRenamedInsideTheTreeRekeysItsWatches) {
  DecoderFixture f;
  f.feed(records({{1, IN_MOVED_FROM | IN_ISDIR, 4, "n"}, {1, IN_MOVED_TO | IN_ISDIR, 4, "m"}}));
  EXPECT_EQ(f.decoder.wd_of("/v/m"), 2);
  EXPECT_EQ(f.decoder.wd_of("/v/m/deep"), 3);
  EXPECT_FALSE(f.decoder.wd_of("/v/n").has_value());
  EXPECT_TRUE(f.appeared.empty());
  f.feed(records({{3, IN_CREATE, 0, "x.md"}}));
  EXPECT_EQ(f.out.events.back().paths, (std::vector<fs::path>{"/v/m/deep/x.md"}));
}

TEST(EventDecoder, FolderMovedOutDropsItsWatches) {
  DecoderFixture f;
  f.feed(records({{1, IN_MOVED_FROM | IN_ISDIR, 4, "n"}}));
  f.decoder.flush_pending(steady_clock::time_point{}, f.out);
  // Once no partner came, the folder counts as gone from the tree. Its watches would go on
  // reporting under the old paths, so 2 and 3 are dropped; 1 and 9 remain.
  EXPECT_EQ(f.removed, (std::vector<int>{2, 3}));
  EXPECT_EQ(f.decoder.watch_count(), 2u);
  ASSERT_EQ(f.out.events.size(), 1u);
  EXPECT_EQ(f.out.events[0].detail, EventDetail::NameFrom);
}

TEST(EventDecoder, FolderMovedInIsWatchedAndScanned) {
  DecoderFixture f;
  f.feed(records({{1, IN_MOVED_TO | IN_ISDIR, 4, "came"}}));
  EXPECT_EQ(f.appeared, (std::vector<fs::path>{"/v/came"}));
  ASSERT_EQ(f.out.events.size(), 2u);
  EXPECT_EQ(f.out.events[0].detail, EventDetail::NameTo);
}

TEST(EventDecoder, IgnoredRecordForgetsTheWatch) {
  DecoderFixture f;
  // IN_IGNORED says the kernel has ended the watch, so a later record with descriptor 3 no longer
  // finds a folder.
  f.feed(records({{3, IN_IGNORED, 0, ""}, {3, IN_CREATE, 0, "x.md"}}));
  EXPECT_FALSE(f.decoder.wd_of("/v/n/deep").has_value());
  EXPECT_TRUE(f.out.empty());
}

TEST(WatchErrors, ClassesFromErrnoAndTheirNames) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "PathNotFound"}, {ENOTDIR, "PathNotFound"},       {ENOSPC, "MaxFilesWatch"},
      {EINVAL, "InvalidConfig"}, {EACCES, "Io(PermissionDenied)"}, {EMFILE, "Io(TooManyOpenFiles)"},
  };
  for (const auto& [err, name] : cases) {
    EXPECT_EQ(watch_error_class_name(watch_error_from_errno(err, {})), name) << err;
  }
}

}  // namespace
}  // namespace tovel::watch
