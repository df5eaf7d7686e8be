// The voice inbox's records: their exact form, what reads back, what is refused, and deletion.
#include <gtest/gtest.h>

#include "features/voice/recorder/inbox.hpp"
#include "support.hpp"

namespace tovel::voice::testing {
namespace {

namespace fs = std::filesystem;

// The tests write records to a temporary folder, read them back by id and compare both the exact
// bytes and the parsed value. Reading has two layers: the text must first parse into the expected
// shape, and the values must then be ones the drain could have produced. Each layer has its own
// message under the same error variant, while a missing file is a different variant. The last test
// covers the inverse of naming a recording, from name back to time.
constexpr std::string_view kAt = "2025-03-04T09:15:00+01:00";

// The bytes are compared exactly, so key order and the absence of spaces are part of the format,
// and absent values leave out their key instead of writing null. "later" passes as a capture time,
// so the record code does not check that text.
TEST(VoiceRecords, WrittenCompactlyWithOnlyThePresentKeys) {
  TempDir dir;
  struct Case {
    VoiceRecord record;
    std::string bytes;
  } cases[] = {
      {{"abc", std::string(kAt), std::nullopt, std::nullopt}, R"({"id":"abc","capturedAt":"2025-03-04T09:15:00+01:00"})"},
      {{"abc", std::string(kAt), VoiceRecordOutcome::NoSound,
        Placed{"v1", "assets/voice-20250304-081500-2.ogg", "2025-03-04"}},
       R"({"id":"abc","capturedAt":"2025-03-04T09:15:00+01:00","outcome":"no-sound","placed":{"vaultId":"v1","assetPath":"assets/voice-20250304-081500-2.ogg","day":"2025-03-04"}})"},
      {{"x9", "later", VoiceRecordOutcome::Claimed, std::nullopt}, R"({"id":"x9","capturedAt":"later","outcome":"claimed"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_voice_record(dir.path(), c.record));
    EXPECT_EQ(slurp(voice_record_path(dir.path(), c.record.id)), c.bytes);
    auto back = read_voice_record(dir.path(), c.record.id);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.record) << c.bytes;
  }
}

// A null is read like a missing key, and an unknown key does not make the record unreadable.
TEST(VoiceRecords, NullsReadAsNoneAndExtraKeysAreIgnored) {
  TempDir dir;
  spit(dir.path() / "abc.json", R"({"id":"abc","capturedAt":"x","outcome":null,"placed":null,"more":[1,2]})");
  auto record = read_voice_record(dir.path(), "abc");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(*record, (VoiceRecord{"abc", "x", std::nullopt, std::nullopt}));
}

TEST(VoiceRecords, RecordsTheDrainCouldNotHaveWrittenAreRefused) {
  TempDir dir;
  // Supplies a valid day and closes both objects, so each row that uses it has just its asset path
  // wrong.
  const std::string placed_tail = R"(,"day":"2025-03-04"}})";
  // All rows are well-formed JSON. They break one rule each: the id must equal the file's name,
  // the path must be a recording name directly under assets, its date must exist (month 13 does
  // not), and the day must be padded with zeros.
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"id":"abd","capturedAt":"x"})", "a voice record named abc, carrying the id abd, is not one the drain wrote"},
      {R"({"id":"abc","capturedAt":"x","placed":{"vaultId":"v","assetPath":"assets/../x.ogg")" + placed_tail,
       "a voice record named abc, carrying the id abc, is not one the drain wrote"},
      {R"({"id":"abc","capturedAt":"x","placed":{"vaultId":"v","assetPath":"notes/voice-20250304-081500.ogg")" + placed_tail,
       "a voice record named abc, carrying the id abc, is not one the drain wrote"},
      {R"({"id":"abc","capturedAt":"x","placed":{"vaultId":"v","assetPath":"assets/other.ogg")" + placed_tail,
       "a voice record named abc, carrying the id abc, is not one the drain wrote"},
      {R"({"id":"abc","capturedAt":"x","placed":{"vaultId":"v","assetPath":"assets/voice-20250304-081500.ogg","day":"2025-3-4"}})",
       "a voice record named abc, carrying the id abc, is not one the drain wrote"},
      {R"({"id":"abc","capturedAt":"x","placed":{"vaultId":"v","assetPath":"assets/voice-20251304-081500.ogg")" + placed_tail,
       "a voice record named abc, carrying the id abc, is not one the drain wrote"},
  };
  for (const auto& c : cases) {
    spit(dir.path() / "abc.json", c.json);
    auto record = read_voice_record(dir.path(), "abc");
    ASSERT_FALSE(record) << c.json;
    EXPECT_TRUE(record.error().is(AppError::Variant::InvalidPath)) << c.json;
    EXPECT_EQ(record.error().message(), "invalid path: " + c.message) << c.json;
  }
  // These fail in the first layer: broken syntax, a repeated key, a missing capture time, an
  // unknown outcome, a placement without its day, an id that is a number, and an array in place of
  // an object.
  for (std::string bad : {"not json", R"({"id":"abc","id":"abc","capturedAt":"x"})", R"({"id":"abc"})",
                          R"({"id":"abc","capturedAt":"x","outcome":"maybe"})",
                          R"({"id":"abc","capturedAt":"x","placed":{"vaultId":"v","assetPath":"assets/voice-20250304-081500.ogg"}})",
                          R"({"id":7,"capturedAt":"x"})", "[]"}) {
    spit(dir.path() / "abc.json", bad);
    auto record = read_voice_record(dir.path(), "abc");
    ASSERT_FALSE(record) << bad;
    EXPECT_TRUE(record.error().is(AppError::Variant::InvalidPath)) << bad;
    // Just the start is compared, because the rest of the message depends on what went wrong.
    EXPECT_TRUE(record.error().message().starts_with("invalid path: an unreadable voice record: "))
        << bad << " " << record.error().message();
  }
  // An absent record gives an I/O error, so a caller can tell it from one that exists but cannot
  // be used.
  fs::remove(dir.path() / "abc.json");
  auto absent = read_voice_record(dir.path(), "abc");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(AppError::Variant::Io)) << absent.error().message();
}

// abc has a record without audio and abd has both; either deletion succeeds, and the empty folder
// shows that nothing stays behind. Deleting a record that never existed also counts as success, so
// a repeated clean-up does no harm.
TEST(VoiceRecords, DeletingARecordingWhoseAudioIsGoneDeletesTheRecord) {
  TempDir dir;
  ASSERT_TRUE(write_voice_record(dir.path(), {"abc", "x", std::nullopt, std::nullopt}));
  spit(inbox_audio_path(dir.path(), "abd"), "audio");
  ASSERT_TRUE(write_voice_record(dir.path(), {"abd", "x", std::nullopt, std::nullopt}));
  EXPECT_TRUE(delete_inbox_recording(dir.path(), "abc"));
  EXPECT_TRUE(delete_inbox_recording(dir.path(), "abd"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(delete_voice_record_file(dir.path(), "gone"));
}

// The time is read as UTC and returned in milliseconds: one second after the epoch gives 1000. A
// folder in front and a number such as -4 at the end do not change the result.
TEST(RecordingTimes, ReadBackFromRecordingNames) {
  struct Case {
    std::string_view path;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"assets/voice-20260301-091500.ogg", 1772356500000},
      {"voice-20260301-091500-4.ogg", 1772356500000},
      {"voice-19700101-000001.ogg", 1000},
      {"assets/voice-20260230-091500.ogg", std::nullopt},
      {"assets/voice-20260301-241500.ogg", std::nullopt},
      {"assets/voice-20260301-091500.OGG", std::nullopt},
      {"assets/voice-2026031-0915000.ogg", std::nullopt},
      {"assets/memo-20260301-091500.ogg", std::nullopt},
      {"assets/voice-20260301_091500.ogg", std::nullopt},
  };
  // The refused names include 30 February, hour 24 and an upper-case extension. In
  // "2026031-0915000" the total length is right but the hyphen sits one place early, so checking
  // the length alone would not be enough.
  for (const auto& c : cases) EXPECT_EQ(recording_time_from_name(c.path), c.ms) << c.path;
}

}  // namespace
}  // namespace tovel::voice::testing
