// The shared image intake: the intake cap, refusals with their quarantine links, and the attempt
// marks that count deaths across crashes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "components/images/codec.hpp"
#include "components/images/containers.hpp"
#include "features/capture/drain/intake.hpp"
#include "features/files/paste/images_config.hpp"
#include "fixture.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::capture {
namespace {

namespace fs = std::filesystem;
using testing::DrainFixture;

// A small PNG with a text chunk after its header, so that stripping rewrites it without what follows.
std::string png_with_text() {
  // 4 by 3 pixels at 3 bytes each make the 36 bytes of the buffer.
  images::Bitmap b{4, 3, 3, std::vector<std::uint8_t>(36, 90)};
  const auto png = *images::encode_png(b);
  // The PNG checksum covers a chunk's type and data but not its length field, so the length 3 (for
  // "k", a zero byte and "v") is added only when the pieces are joined.
  std::vector<std::uint8_t> chunk = {'t', 'E', 'X', 't', 'k', 0, 'v'};
  const std::uint32_t crc = images::crc32(images::ByteView(chunk));
  const std::string whole(png.begin(), png.end());
  std::string text(chunk.begin(), chunk.end());
  // PNG stores the checksum with its highest byte first, hence the shifts 24, 16, 8, 0.
  for (int shift = 24; shift >= 0; shift -= 8) text.push_back(char(std::uint8_t(crc >> shift)));
  // The signature takes 8 bytes and IHDR 25 (length 4, type 4, data 13, checksum 4), so the cut
  // falls at 33. The explicit length 4 keeps the zero bytes that would otherwise end the literal
  // at once.
  return whole.substr(0, 33) + std::string("\0\0\0\x03", 4) + text + whole.substr(33);  // after the signature and IHDR
}

class Intake : public DrainFixture {
 protected:
  void SetUp() override {
    DrainFixture::SetUp();
    ASSERT_TRUE(paste::set_images_config(state(), {false, true, false}));
  }
  void TearDown() override {
    // The hook outlives the test body and may refer to its locals, such as a counter, so it has to
    // go before the next test runs an intake.
    set_intake_attempt_hook_for_tests(nullptr);
    DrainFixture::TearDown();
  }
};

// Both sides of the limit in one capture: the refused picture counts as skipped, while the capture
// itself still files with the other one.
TEST_F(Intake, APictureOfExactlyTheCapIsPlacedAndOneByteMoreIsRefused) {
  CaptureRecord r = worked_example();
  attach(r, "0.png", png_with_text());
  attach(r, "1.png", png_with_text());
  // Sparse: the picture, then nothing up to the cap (and one byte past it).
  fs::resize_file(inbox / r.id / "0.png", paste::kPasteCeiling);
  fs::resize_file(inbox / r.id / "1.png", paste::kPasteCeiling + 1);
  stage(r);
  tovel::testing::LogCapture logs;
  const auto report = drain(DrainMode::Full);
  EXPECT_EQ(report.filed, 1u);
  EXPECT_EQ(report.skipped, 1u);
  ASSERT_EQ(report.changed_assets.size(), 1u);
  // The staged file was as large as the cap, so a result under 1000 bytes shows that the padding
  // after the picture was not copied into the vault.
  EXPECT_LT(fs::file_size(root / report.changed_assets[0]), 1000u);
  EXPECT_TRUE(fs::exists(inbox / (r.id + ".unreadable") / "1.png"));
  const auto refused = logs.matching("a shared image was refused and is not filed");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("over the intake cap"), std::string::npos) << refused[0];
  EXPECT_NE(page("2025-05-14").find("![[" + report.changed_assets[0] + "]]"), std::string::npos) << page("2025-05-14");
}

TEST_F(Intake, PicturesTovelCannotStoreAreRefusedWithTheirReasons) {
  CaptureRecord r = worked_example();
  attach(r, "0.png", "only words, no picture");
  // The literal is split after \x18 because a hex escape takes in every hex digit that follows,
  // and the "f" of "ftyp" is one. The length 16 counts 4 size bytes, 8 letters and 4 zeros.
  attach(r, "1.heic", std::string("\0\0\0\x18" "ftypheic" "\0\0\0\0", 16));
  // No attachment names this file; it stands for the remains of an earlier transcoding, which the
  // drain has to clear away, as the last check shows.
  tovel::testing::spit(inbox / r.id / "transcoded.jpg", "a transcoder's leftover");
  attach(r, "2.jpg", png_with_text());  // a PNG under another name is stored as what it is
  stage(r);
  tovel::testing::LogCapture logs;
  const auto report = drain(DrainMode::Full);
  EXPECT_EQ(report.filed, 1u);
  EXPECT_EQ(report.skipped, 2u);
  ASSERT_EQ(report.changed_assets.size(), 1u);
  EXPECT_TRUE(report.changed_assets[0].ends_with(".png")) << report.changed_assets[0];
  const std::string text = logs.text();
  EXPECT_NE(text.find("not an image type Tovel stores"), std::string::npos);
  EXPECT_NE(text.find("not a picture iOS can transcode"), std::string::npos);
  EXPECT_FALSE(fs::exists(inbox / r.id / "transcoded.jpg"));
}

struct Crash {};

// Two intakes in one process, where the exception stands in for a crash. The first leaves its mark
// on disk and dies; the second reads the mark and gives the picture up.
TEST_F(Intake, AttemptsThatKeepDyingPastTheBoundEndInQuarantine) {
  CaptureRecord r = worked_example();
  attach(r, "0.png", png_with_text());
  const std::uint64_t t = std::uint64_t(now_ms) - 2 * 86'400'000;
  // Three tries, the last of them a day ago and still unanswered, with no deaths past the bound
  // yet. The next intake therefore counts a fourth try and the first such death.
  r.decode_failures[0] = DecodeFailures{3, t, t + 86'400'000, true, 0};
  const fs::path path = stage(r);
  std::vector<fs::path> staged = {inbox / r.id / "0.png"};
  int opened = 0;
  set_intake_attempt_hook_for_tests([&] {
    ++opened;
    throw Crash{};
  });
  EXPECT_THROW((void)intake_capture_images(h.app(), id, inbox, path, r, staged), Crash);
  // The file is read back, not the record in memory, because only what was written before the hook
  // ran would survive a real crash.
  auto on_disk = deserialize_capture_record(tovel::testing::slurp(path));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->decode_failures.at(0).deaths_past_the_bound, 1u);
  EXPECT_EQ(on_disk->decode_failures.at(0).tries, 4u);
  EXPECT_TRUE(on_disk->decode_failures.at(0).unanswered);

  now_ms += 60'000;
  // Starts from the record on disk, as a new process would.
  CaptureRecord again = *on_disk;
  tovel::testing::LogCapture logs;
  auto answer = intake_capture_images(h.app(), id, inbox, path, again, staged);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(opened, 1);  // quarantined unopened
  // The answer's first alternative has one entry for each staged picture: the asset's path in the
  // vault, or nothing when it was not placed.
  ASSERT_TRUE(std::holds_alternative<std::vector<std::optional<std::string>>>(*answer));
  EXPECT_EQ(std::get<0>(*answer), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(fs::exists(inbox / (r.id + ".unreadable") / "0.png"));
  EXPECT_EQ(logs.count("a shared picture's tries kept going unanswered; it is quarantined and the rest files"), 1u);
  EXPECT_TRUE(deserialize_capture_record(tovel::testing::slurp(path))->decode_failures.empty());
}

TEST_F(Intake, ADeathSoonAfterACountedTryAddsNoTry) {
  CaptureRecord r = worked_example();
  attach(r, "0.png", png_with_text());
  // The last counted try lies 300,000 ms back and the first one second before that. So short a gap
  // keeps the count at 2, unlike the day-long gap that turns 3 into 4 in the test above.
  const std::uint64_t five_minutes_ago = std::uint64_t(now_ms) - 300'000;
  r.decode_failures[0] = DecodeFailures{2, five_minutes_ago - 1'000, five_minutes_ago, true, 0};
  const fs::path path = stage(r);
  set_intake_attempt_hook_for_tests([] { throw Crash{}; });
  EXPECT_THROW((void)intake_capture_images(h.app(), id, inbox, path, r, {inbox / r.id / "0.png"}), Crash);
  const auto on_disk = deserialize_capture_record(tovel::testing::slurp(path));
  ASSERT_TRUE(on_disk);
  // Comparing the whole struct also pins both times: a death this soon must not push the last
  // counted try forward.
  EXPECT_EQ(on_disk->decode_failures.at(0), (DecodeFailures{2, five_minutes_ago - 1'000, five_minutes_ago, true, 0}));

  // The picture answers at last: placed, its counter gone.
  set_intake_attempt_hook_for_tests(nullptr);
  CaptureRecord again = *on_disk;
  auto answer = intake_capture_images(h.app(), id, inbox, path, again, {inbox / r.id / "0.png"});
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(std::get<0>(*answer).at(0));
  EXPECT_TRUE(fs::exists(root / *std::get<0>(*answer).at(0)));
  EXPECT_TRUE(deserialize_capture_record(tovel::testing::slurp(path))->decode_failures.empty());
}

// A child process runs the intake and is killed right after the mark is written; the next drain reads
// the mark as a death and, past the bound, quarantines the picture without opening it.
TEST_F(Intake, AKilledAttemptIsCountedByTheNextDrain) {
  CaptureRecord r = worked_example();
  attach(r, "0.png", png_with_text());
  const std::uint64_t t = std::uint64_t(now_ms) - 2 * 86'400'000;
  r.decode_failures[0] = DecodeFailures{3, t, t + 86'400'000, true, 0};
  const fs::path path = stage(r);
  // The child gets its own copy of memory but shares the files, so the hook it sets never reaches
  // the parent, while its mark on disk does.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGKILL cannot be caught, so no destructor or handler can tidy the record up. Should the hook
  // not fire, _exit(0) ends the child without running the parent's test teardown, and the signal
  // check below fails.
  if (child == 0) {
    set_intake_attempt_hook_for_tests([] { ::raise(SIGKILL); });
    CaptureRecord copy = r;
    (void)intake_capture_images(h.app(), id, inbox, path, copy, {inbox / r.id / "0.png"});
    ::_exit(0);
  }
  int status = 0;
  // Waiting first ensures that the child has finished writing before the record is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const auto marked = deserialize_capture_record(tovel::testing::slurp(path));
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->decode_failures.at(0).unanswered);
  EXPECT_EQ(marked->decode_failures.at(0).deaths_past_the_bound, 1u);

  now_ms += 60'000;
  const auto report = drain(DrainMode::Full);
  // Losing its only picture does not hold the capture back: the text files, the picture counts as
  // skipped, and the staged JSON leaves the inbox.
  EXPECT_EQ(report.filed, 1u);
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_TRUE(fs::exists(inbox / (r.id + ".unreadable") / "0.png"));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tovel::capture
