/*
 * Checks how capture ids are drawn from a random source and how an image is set aside in the
 * inbox. The id tests replace the random source with scripted ones, so that the exact characters
 * and the number of draws can be predicted. The quarantine test works on real files in a temporary
 * directory, since it depends on hard links.
 */
#include "features/capture/inbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kernel/runtime/random.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::capture {
namespace {

namespace fs = std::filesystem;

// Yields 252..255 for `skips` bytes out of every `period`, counting on from `next` otherwise.
class HighBytes final : public RandomSource {
 public:
  HighBytes(int period, int skips) : period_(period), skips_(skips) {}
  Result<void> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      // Position within the period decides: with period 24 and 23 skips, bytes 0 to 22 are high
      // and byte 23 takes the next counter value. The counter advances only on ordinary bytes.
      b = (count_ % period_) < skips_ ? static_cast<std::uint8_t>(252 + count_ % 4) : next_++;
      ++count_;
      // Wrapping before 252 keeps ordinary bytes out of the range that stands for skipped ones.
      if (next_ >= 252) next_ = 0;
    }
    ++fills_;
    return {};
  }
  // Number of calls, not bytes; the test reads it to see how many draws an id took.
  int fills_ = 0;

 private:
  int period_;
  int skips_;
  int count_ = 0;
  std::uint8_t next_ = 0;
};

class FailingRandom final : public RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t>) override {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "no entropy")));
  }
};

TEST(CaptureId, TwelveCharactersOfTheAlphabetHoweverManyBytesAreSkipped) {
  struct Case {
    int period, skips;
    std::string id;
    int fills;
  } cases[] = {
      {1, 0, "0123456789ab", 1},
      // 23 of every 24 bytes are 252..255: one character per draw.
      {24, 23, "0123456789ab", 12},
      // Whole draws of skipped bytes.
      {100, 60, "0123456789ab", 3},
  };
  for (const auto& c : cases) {
    HighBytes source(c.period, c.skips);
    auto id = new_capture_id(source);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.id) << c.period << "/" << c.skips;
    // A draw is 24 bytes. For 100/60, two draws cover bytes 0 to 47, all skipped; the third covers
    // 48 to 71, where 60 to 71 give the twelve characters, hence 3.
    EXPECT_EQ(source.fills_, c.fills) << c.period << "/" << c.skips;
  }
  SeededRandom seeded(42);
  for (int i = 0; i < 200; ++i) {
    auto id = new_capture_id(seeded).value();
    ASSERT_EQ(id.size(), 12u);
    ASSERT_EQ(id.find_first_not_of(kCaptureIdAlphabet), std::string::npos) << id;
    ASSERT_TRUE(is_anchor_capture_id(id)) << id;
  }
  FailingRandom failing;
  EXPECT_FALSE(new_capture_id(failing));
}

// 248 249 250 251 252 253 254 255 0 1 2 …
class CountingFrom248 final : public RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override {
    // The unsigned byte wraps from 255 to 0, which gives the sequence above.
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_ = 248;
};

// 252 is 7 times 36, so each character comes from seven byte values; keeping 252 to 255 would
// favour four characters.
TEST(CaptureId, MapsEachByteModulo36) {
  CountingFrom248 source;
  // 248 % 36 = 32 "w", then "x", "y", "z"; 252 to 255 skipped; then 0, 1, 2 …
  EXPECT_EQ(new_capture_id(source).value(), "wxyz01234567");
}

TEST(CaptureId, OnlyIdsThatReadBackAsAnAnchorAreUsable) {
  for (const char* good : {"k3v9q0m2x7ab", "abc123"}) EXPECT_TRUE(is_anchor_capture_id(good)) << good;
  for (const char* bad : {"", "a b", "a^b", "k3v9 ^x"}) EXPECT_FALSE(is_anchor_capture_id(bad)) << bad;
}

TEST(CaptureInbox, IsTheFolderInboxUnderTheDataRoot) {
  EXPECT_EQ(capture_inbox_dir(Env::fixed({{"TOVEL_DATA", "/srv/tovel-data"}})), fs::path("/srv/tovel-data/inbox"));
}

TEST(CaptureQuarantine, LinksTheImageOnceHoweverOftenItIsAsked) {
  tovel::testing::TempDir dir;
  const fs::path inbox = dir.path() / "inbox";
  fs::create_directories(inbox / "k3v9q0m2x7ab");
  const fs::path image = inbox / "k3v9q0m2x7ab" / "1.jpg";
  tovel::testing::spit(image, "not really a jpeg");
  // The second pass finds the link already in place and must still succeed.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(quarantine_capture_image(inbox, "k3v9q0m2x7ab", image)) << i;
  const fs::path folder = inbox / "k3v9q0m2x7ab.unreadable";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);
  // Equivalence means the same file on disk; a copy with equal bytes would fail here.
  EXPECT_TRUE(fs::equivalent(folder / "1.jpg", image));
  EXPECT_EQ(fs::hard_link_count(image), 2u);  // the image itself stays for the drain to remove

  auto missing = quarantine_capture_image(inbox, "k3v9q0m2x7ab", inbox / "k3v9q0m2x7ab" / "2.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind_name(), "NotFound");
}

}  // namespace
}  // namespace tovel::capture
