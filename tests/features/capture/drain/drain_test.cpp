// The inbox drain: filing, the witness and its recovery, set-aside records, the modes, the sweep and
// the background pass.
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "components/images/codec.hpp"
#include "features/activity/activity.hpp"
#include "features/activity/activity_feed.hpp"
#include "features/vaults/registry.hpp"
#include "fixture.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::capture {
namespace {

namespace fs = std::filesystem;
using testing::DrainFixture;

constexpr std::string_view kWorkedPage = "journal/2025-05-14.md";
// The first bullet ends in an anchor made of the capture's id, and the rest are indented under it.
// Tests look for that anchor to see whether a capture is on the page.
constexpr std::string_view kWorkedLines =
    "- [Tide tables](https://example.org/tides) ^k3v9q0m2x7ab\n"
    "  - Read later\n"
    "  - High water 06:12\n"
    "  - Low water 12:40 (approx)\n";

class Drain : public DrainFixture {};

TEST_F(Drain, TheWorkedExampleIsFiledWitnessedAndAnnounced) {
  // The registry is shared by the whole program, so what earlier tests left must go before the
  // finished entries are counted.
  ActivityRegistry::global().reset_for_tests();
  // An image folder with nothing in it, which has to disappear together with the record.
  fs::create_directories(inbox / "k3v9q0m2x7ab");
  const fs::path record = stage(worked_example());
  // Drops the events of the setup, so the loop below sees only those of the drain.
  h.take_events();
  const auto report = drain(DrainMode::Full);
  EXPECT_EQ(report.filed, 1u);
  EXPECT_EQ(report.skipped, 0u);
  EXPECT_EQ(report.changed_notes, std::vector<std::string>{std::string(kWorkedPage)});
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(inbox / "k3v9q0m2x7ab"));
  EXPECT_NE(page("2025-05-14").find(kWorkedLines), std::string::npos) << page("2025-05-14");
  EXPECT_EQ(witness_day("k3v9q0m2x7ab"), "2025-05-14");

  bool announced = false;
  for (const auto& e : h.take_events()) {
    // Other events may come along; what counts is that the change was announced and that each such
    // event names just this page.
    if (e.name != "vault://changed") continue;
    announced = true;
    EXPECT_EQ(e.payload["vault_id"], id);
    EXPECT_EQ(e.payload["scope"]["kind"], "paths");
    EXPECT_EQ(e.payload["scope"]["markdown"], Json::array({kWorkedPage}));
  }
  EXPECT_TRUE(announced);
  const auto finished = ActivityRegistry::global().copy().finished;
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].source, ActivitySource::Capture);
  EXPECT_EQ(Json(activity_label_json(finished[0].label)), Json::parse(R"({"kind":"capture","filed":1,"skipped":0})"));
}

TEST_F(Drain, AFiledCaptureIsNeverFiledTwice) {
  stage(worked_example());
  ASSERT_EQ(drain(DrainMode::Full).filed, 1u);
  const std::string once = page("2025-05-14");

  // The cache was rebuilt: the day page's anchor stands in for the lost row.
  forget_witness("k3v9q0m2x7ab");
  stage(worked_example());
  const auto again = drain(DrainMode::Full);
  EXPECT_EQ(again.filed, 0u);
  EXPECT_EQ(again.rewitnessed, 1u);
  EXPECT_EQ(witness_day("k3v9q0m2x7ab"), "2025-05-14");
  EXPECT_EQ(page("2025-05-14"), once);

  const fs::path third = stage(worked_example());
  // The row is back, so neither count moves and the record is simply removed. The capture is named
  // in the call, and the report says where it landed although nothing was filed this time.
  const auto report = drain(DrainMode::Full, "k3v9q0m2x7ab");
  EXPECT_EQ(report.filed + report.rewitnessed, 0u);
  EXPECT_FALSE(fs::exists(third));
  EXPECT_EQ(page("2025-05-14"), once);
  ASSERT_TRUE(report.landed);
  EXPECT_EQ(report.landed->day, "2025-05-14");
}

// A record of exactly the limit is judged; one byte more is set aside unread.
TEST_F(Drain, OversizedRecordsAreSetAside) {
  for (const std::size_t size : {kMaxCaptureRecordFile, kMaxCaptureRecordFile + 1}) {
    CaptureRecord r = worked_example(size == kMaxCaptureRecordFile ? "aaaaaaaaaaaa" : "bbbbbbbbbbbb");
    r.body = "";
    std::string text;
    // Written once with an empty body to learn the size of everything else. Each x then adds one
    // byte, so a body of size - text.size() letters brings the file to exactly the wanted size, as
    // the check below confirms.
    ASSERT_TRUE(serialize_capture_record(r, text));
    r.body = std::string(size - text.size(), 'x');
    const fs::path path = stage(r);
    ASSERT_EQ(fs::file_size(path), size);
  }
  tovel::testing::LogCapture logs;
  const auto report = drain(DrainMode::Full);
  EXPECT_EQ(report.filed, 1u);
  EXPECT_FALSE(fs::exists(inbox / "aaaaaaaaaaaa.json"));
  EXPECT_TRUE(fs::exists(inbox / "bbbbbbbbbbbb.json.unreadable"));
  EXPECT_EQ(logs.count("a capture record is larger than this build will parse"), 1u);
}

TEST_F(Drain, RecordsThatBreakTheirFormAreSetAsideWithTheirPictures) {
  // unreadable tells the two outcomes apart: true means the whole record is set aside, false that
  // it is filed and only its picture refused.
  struct Case {
    std::string id;
    std::vector<std::string> files;
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"k3v9q0m2x7aa", {"1.jpeg"}, true},
      {"k3v9q0m2x7ab", {"123.jpg"}, true},
      {"k3v9q0m2x7ac", {"1.tar.jpg"}, true},
      {"k3v9q0m2x7ad", {"07.heic"}, false},
      {"k3v9q0m2x7ae", std::vector<std::string>(21, "x"), true},
  };
  for (const auto& c : cases) {
    CaptureRecord r = worked_example(c.id);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      // An x stands for a generated name, 0.png to 20.png, so the last case breaks its form by the
      // number of pictures and not by a name. The contents carry ftypheic at offset 4, the mark of
      // a HEIC file.
      attach(r, c.files[i] == "x" ? std::to_string(i) + ".png" : c.files[i], "....ftypheic....");
    }
    stage(r);
  }
  drain(DrainMode::Full);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(inbox / (c.id + ".json.unreadable")), c.unreadable) << c.id;
    // A set-aside image folder, or for the refused HEIC picture its quarantine link.
    EXPECT_TRUE(fs::exists(inbox / (c.id + ".unreadable") / (c.unreadable ? "" : "07.heic"))) << c.id;
    // Set aside or filed, no record may remain under its own name, or the next drain would take it
    // up again.
    EXPECT_FALSE(fs::exists(inbox / (c.id + ".json"))) << c.id;
  }
  // The HEIC picture was refused, the capture filed without it.
  EXPECT_NE(page("2025-05-14").find("^k3v9q0m2x7ad"), std::string::npos);
  // The folder itself goes even though its picture was refused, since that is kept under the
  // .unreadable name.
  EXPECT_FALSE(fs::exists(inbox / "k3v9q0m2x7ad"));
}

TEST_F(Drain, AnEarlierSetAsideEntryIsNeverReplaced) {
  tovel::testing::spit(inbox / "k3v9q0m2x7ab.json.unreadable", "the first one");
  // This text does not parse, so the drain wants to move it to the name already taken above. It
  // has to stay where it is, with one log line to say so; a plain rename would destroy the first
  // file.
  tovel::testing::spit(inbox / "k3v9q0m2x7ab.json", "{ not a record");
  tovel::testing::LogCapture logs;
  drain(DrainMode::Full);
  EXPECT_EQ(tovel::testing::slurp(inbox / "k3v9q0m2x7ab.json.unreadable"), "the first one");
  EXPECT_TRUE(fs::exists(inbox / "k3v9q0m2x7ab.json"));
  EXPECT_EQ(logs.count("could not quarantine an unreadable capture record"), 1u);
}

// "..json" and "...json" have the stems "." and "..": the inbox and the data root, which must stay.
TEST_F(Drain, RecordNamesWhoseStemIsNoFolderRemoveNoFolder) {
  // The second argument sets the file name apart from the id. An image folder found by joining the
  // inbox and this stem would be the inbox itself, and for the next record its parent.
  stage(worked_example("aaaaaaaaaaa1"), ".");
  stage(worked_example("aaaaaaaaaaa2"), "..");
  CaptureRecord waiting = worked_example("zzzzzzzzzzzz");
  attach(waiting, "0.png", "x");
  stage(waiting);
  // In this mode a record with a picture is put off and counted as deferred. Its files must still
  // be there afterwards, which shows that the inbox was not removed with the first two records.
  const auto report = drain(DrainMode::Wait);
  EXPECT_EQ(report.filed, 2u);
  EXPECT_EQ(report.deferred, 1u);
  EXPECT_TRUE(fs::exists(inbox / "zzzzzzzzzzzz.json"));
  EXPECT_TRUE(fs::exists(inbox / "zzzzzzzzzzzz" / "0.png"));
  EXPECT_TRUE(fs::exists(data_root() / id));
  EXPECT_FALSE(fs::exists(inbox / "..json"));
  EXPECT_FALSE(fs::exists(inbox / "...json"));
  EXPECT_NE(page("2025-05-14").find("^aaaaaaaaaaa2"), std::string::npos);
}

TEST_F(Drain, ABareLinkThatIsNoWebAddressIsRemovedUnfiled) {
  CaptureRecord r;
  r.id = "k3v9q0m2x7ab";
  r.title = "Write to me";
  // A link of another scheme and nothing else worth keeping: the record counts as neither filed
  // nor skipped, and not even the journal folder is made.
  r.url = "mailto:me@example.org";
  const fs::path path = stage(r);
  const auto report = drain(DrainMode::Full);
  EXPECT_EQ(report.filed, 0u);
  EXPECT_EQ(report.skipped, 0u);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(root / "journal"));
}

TEST_F(Drain, ATryDrainStopsAtAHeldRecordAndTheBookkeepingStartsOnePass) {
  stage(worked_example());
  auto lock = capture_inbox_lock(inbox);
  // Holding the lock here plays the part of another drain at work on this inbox.
  std::unique_lock held(*lock);
  // This mode reports busy instead of waiting for the lock, and the record stays for the
  // background pass started below.
  const auto busy = drain(DrainMode::Try);
  EXPECT_TRUE(busy.busy);
  EXPECT_EQ(busy.filed, 0u);

  capture_drain_bookkeeping(h.app(), id);
  // The result is an optional inside an optional. The outer one is set while a background pass
  // exists for this inbox; the inner one holds the vault to drain next and is still empty here.
  ASSERT_TRUE(capture_drain_followup(inbox).has_value());
  EXPECT_EQ(*capture_drain_followup(inbox), std::nullopt);
  // The pass is stuck on the lock, so these requests start no others. Each overwrites the
  // follow-up, and the real vault replaces the made-up id.
  capture_drain_bookkeeping(h.app(), "00000000000000aa");
  capture_drain_bookkeeping(h.app(), id);
  EXPECT_EQ(*capture_drain_followup(inbox), id);  // one follow-up, for the last vault asked

  // The lock must be released before the wait: the pass needs it to finish, and wait_idle would
  // otherwise not return.
  held.unlock();
  h.app().runtime().wait_idle();
  EXPECT_FALSE(capture_drain_followup(inbox).has_value());
  EXPECT_EQ(witness_day("k3v9q0m2x7ab"), "2025-05-14");
  EXPECT_FALSE(fs::exists(inbox / "k3v9q0m2x7ab.json"));
}

TEST_F(Drain, OrphanedImageFoldersAreSweptAfterADay) {
  // Ages are counted back from now_ms, the fixture's time in milliseconds. The time is set after
  // the folder is made, since making it stamps the present.
  const auto age = [&](const std::string& name, std::int64_t seconds) {
    fs::create_directories(inbox / name);
    const std::int64_t at = now_ms / 1000 - seconds;
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (inbox / name).c_str(), times, 0), 0);
  };
  age("aaaaaaaaaaaa", 2 * 86'400);
  age("bbbbbbbbbbbb", 3'600);
  // The limit is strict: at 86,400 seconds a folder stays, at 86,401 the staging folder below
  // goes.
  age("cccccccccccc", 86'400);  // exactly a day
  age(".staging-dddddddddddd", 86'401);
  age(".staging-eeeeeeeeeeee", 600);
  // Far past the limit, but a set-aside record with the same id still exists, so the folder is no
  // orphan.
  age("ffffffffffff", 5 * 86'400);
  tovel::testing::spit(inbox / "ffffffffffff.json.unreadable", "kept with its record");
  drain(DrainMode::Full);
  EXPECT_FALSE(fs::exists(inbox / "aaaaaaaaaaaa"));
  EXPECT_TRUE(fs::exists(inbox / "bbbbbbbbbbbb"));
  EXPECT_TRUE(fs::exists(inbox / "cccccccccccc"));
  EXPECT_FALSE(fs::exists(inbox / ".staging-dddddddddddd"));
  EXPECT_TRUE(fs::exists(inbox / ".staging-eeeeeeeeeeee"));
  EXPECT_TRUE(fs::exists(inbox / "ffffffffffff"));
  // Only the modes that take pictures in sweep.
  age("gggggggggggg", 2 * 86'400);
  drain(DrainMode::Wait);
  EXPECT_TRUE(fs::exists(inbox / "gggggggggggg"));
}

TEST_F(Drain, APlacementInAnotherRegisteredVaultWaitsAndAForgottenOneLandsHere) {
  const fs::path png_dir = h.root() / "pics";
  CaptureRecord other = worked_example("aaaaaaaaaaaa");
  attach(other, "0.png", "not read");
  // No vault is registered under this id, so the placement is void and the capture is filed in the
  // vault being drained. The next record names a vault that does exist and must wait for it.
  other.placed = Placed{"00000000000000ff", {}};
  fs::create_directories(h.root() / "second");
  auto second = vaults::register_vault_folder(state(), h.root() / "second", std::nullopt);
  ASSERT_TRUE(second);
  CaptureRecord registered = worked_example("bbbbbbbbbbbb");
  attach(registered, "0.png", "not read");
  registered.placed = Placed{second->id, {}};
  stage(other);
  stage(registered);
  tovel::testing::LogCapture logs;
  drain(DrainMode::Full);
  // Left in the inbox, as filing it here would part the capture from its pictures in the second
  // vault.
  EXPECT_TRUE(fs::exists(inbox / "bbbbbbbbbbbb.json"));
  EXPECT_EQ(logs.count("a shared capture waits for the vault its images landed in"), 1u);
  EXPECT_EQ(logs.count("a shared capture's vault is gone; its images land here"), 1u);
  EXPECT_FALSE(fs::exists(inbox / "aaaaaaaaaaaa.json"));
  EXPECT_NE(page("2025-05-14").find("^aaaaaaaaaaaa"), std::string::npos);
}

}  // namespace
}  // namespace tovel::capture

namespace tovel::capture {
namespace {

// Opening a vault drains the inbox into it; a capture with pictures is left to the background pass,
// which files it with them.
TEST_F(Drain, ActivationFilesWaitingCaptures) {
  stage(worked_example());
  CaptureRecord pictured = worked_example("aaaaaaaaaaaa");
  // A real picture of 2 × 2 pixels, 12 bytes at three channels, unlike the placeholder text
  // attached in other tests.
  const auto png = *images::encode_png(images::Bitmap{2, 2, 3, std::vector<std::uint8_t>(12, 7)});
  attach(pictured, "0.png", std::string(png.begin(), png.end()));
  stage(pictured);
  activate(std::nullopt);
  const auto reply = h.invoke("activate_vault", {{"id", id}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // The reply can come before the pictured capture is filed, so its witness is looked for only
  // when the background work has ended.
  h.app().runtime().wait_idle();
  EXPECT_EQ(witness_day("k3v9q0m2x7ab"), "2025-05-14");
  EXPECT_EQ(witness_day("aaaaaaaaaaaa"), "2025-05-14");
  EXPECT_TRUE(fs::is_empty(inbox) || !fs::exists(inbox / "aaaaaaaaaaaa.json"));
}

}  // namespace
}  // namespace tovel::capture

namespace tovel::capture {
namespace {

TEST_F(Drain, AnEmptyInboxReportsNothing) {
  tovel::testing::LogCapture logs;
  const auto report = drain(DrainMode::Full);
  // None of the counts can be negative, so a sum of zero means that each is zero.
  EXPECT_EQ(report.filed + report.skipped + report.deferred + report.rewitnessed, 0u);
  EXPECT_FALSE(report.busy);
  const auto lines = logs.matching("drained the share-sheet inbox");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("staged=0"), std::string::npos) << lines[0];
  // The summary line is written even with nothing staged, but at debug level.
  EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
}

// Two drains of one inbox take its records one at a time: each capture is filed exactly once.
TEST_F(Drain, ConcurrentDrainsFileEachCaptureOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    // Twelve characters, as in the other ids: ten times c, a letter from a to l, and a 0.
    ids.push_back("cccccccccc" + std::string(1, char('a' + i)) + "0");
    stage(worked_example(ids.back()));
  }
  // Each thread fills its own report, and both are read only after the joins, so they need no
  // lock.
  CaptureDrainReport first, second;
  std::thread a([&] { first = drain(DrainMode::Full); });
  // Neither drain may use the Try mode, which would give up at a held record and could leave some
  // unfiled.
  std::thread b([&] { second = drain(DrainMode::Wait); });
  a.join();
  b.join();
  // How the twelve are divided between the drains depends on timing, so only the sum is checked.
  EXPECT_EQ(first.filed + second.filed, ids.size());
  const std::string text = page("2025-05-14");
  for (const auto& capture : ids) {
    const auto at = text.find("^" + capture);
    ASSERT_NE(at, std::string::npos) << capture;
    // Searching on from just behind the first hit would find a second copy of the same anchor.
    EXPECT_EQ(text.find("^" + capture, at + 1), std::string::npos) << capture;
  }
}

}  // namespace
}  // namespace tovel::capture
