// Which assets the notes use: the reference rule on single notes, the quick many-name search agreeing
// with it, the census of a vault folder and the single-name test.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "features/assets/census.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::assets {
namespace {

namespace fs = std::filesystem;
using testing::put;

// Runs the exact rule the way a caller must: the text is prepared and the name turned into a key
// before the two are compared, so both sides are in the form the match expects.
bool references(std::string_view text, std::string_view name) {
  return note_references(prepare_note_text_for_reference(std::string(text)), asset_reference_key(name));
}

// A name counts wherever its bytes appear, in prose as well as in a link. Percent escapes and
// composed or decomposed accents are treated alike, but letter case matters for the name itself. A
// .vtt name is also matched by its stem with an audio extension, and there the extension's case is
// ignored.
TEST(ReferenceRule, NamesInAnyFormCount) {
  struct Case {
    std::string_view text;
    std::string_view name;
    bool expected;
  };
  const Case cases[] = {
      {"see photo.png in plain prose", "photo.png", true},
      {"![](assets/photo.png)", "photo.png", true},
      {"photo", "photo.png", false},
      {"photo.pn", "photo.png", false},
      {"![](my%20photo.png)", "my photo.png", true},
      {"%70%68oto.png", "photo.png", true},             // any byte may be escaped, in either case
      {"%50hoto.png", "photo.png", false},               // %50 is "P"
      {"x%41.png", "41.png", true},                      // a match may start inside an escape
      {"caf\xc3\xa9.png", "cafe\xcc\x81.png", true},     // composed text, decomposed name
      {"cafe\xcc\x81.png", "caf\xc3\xa9.png", true},     // decomposed text, composed name
      {"caf%C3%A9.png", "cafe\xcc\x81.png", true},       // escaped and composed
      {"100%.png", "100%.png", true},
      {"100%25.png", "100%.png", true},
      {"talk.OGG", "talk.vtt", true},
      {"talk.mp3", "talk.vtt", true},
      {"talk%2Eopus", "talk.vtt", true},
      {"t%61lk.m4a and more", "talk.vtt", true},
      {"talk.txt", "talk.vtt", false},
      {"talk.", "talk.vtt", false},
      {"talk. ogg", "talk.vtt", false},
      {"talk.oggx", "talk.vtt", false},                  // the whole run is the extension
      {"talk.ogg", "talk.srt", false},                   // only transcripts follow their recording
      {"", "photo.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(references(c.text, c.name), c.expected) << c.text << " / " << c.name;
}

// The last extension is swapped for .vtt when it is an audio one, whatever its case, and the
// folder is kept. A name that is nothing but an extension has no stem and gives no sidecar, nor
// does a file that is not a recording.
TEST(ReferenceRule, TranscriptSidecarNames) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"assets/voice/talk.OGG", "assets/voice/talk.vtt"},
      {"assets/a.b.mp3", "assets/a.b.vtt"},
      {"assets/x.flac", "assets/x.vtt"},
      {"assets/.ogg", std::nullopt},
      {"assets/x.png", std::nullopt},
      {"assets/x.vtt", std::nullopt},
      {"assets/x", std::nullopt},
  };
  for (const auto& [path, sidecar] : cases) EXPECT_EQ(transcript_sidecar_name(path), sidecar) << path;
}

// The quick search must never miss what the exact rule finds, on texts full of escapes, dots and
// near-misses of the names.
TEST(ReferenceKeySet, AgreesWithTheExactRuleOnEveryKey) {
  // The names overlap on purpose: some are parts or case variants of others, one contains a
  // percent sign and one an accent, so that a search for many names at once meets shared
  // beginnings and false starts.
  const std::vector<std::string> names = {"ab.png", "a.b.png", "b%4.png", "talk.vtt", "ta.vtt", "x", "caf\xc3\xa9.png",
                                          "Ab.PNG", "ogg.vtt", "4.vtt", "a", "note 2024.png", "memo 2024 ab.vtt"};
  std::vector<AssetReferenceKey> keys;
  for (const auto& n : names) keys.push_back(asset_reference_key(n));
  const ReferenceKeySet set(keys);
  const std::vector<std::string> pieces = {"a",   "b",   ".",   "png", "%",   "%2E", "%41", "%61", "%62", "4",
                                           "talk", "ta", "ogg", "vtt", "%25", "x",   " ",   "e\xcc\x81", "caf", "%C3%A9",
                                           "note", "memo", " 20", "24", "%32", ".png", "2024 ab."};
  // A fixed seed and unsigned wrap-around arithmetic give the same texts on each run, so a
  // mismatch can be reproduced.
  std::uint32_t state = 12345;
  int hits = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = 1 + round % 12;
    for (int i = 0; i < length; ++i) {
      state = state * 1664525u + 1013904223u;
      // Four residues out of five add a loose fragment; the fifth adds one of the names, possibly
      // damaged.
      if ((state >> 8) % 5 != 0) {
        text += pieces[(state >> 16) % pieces.size()];
        continue;
      }
      // A whole name, some of its bytes escaped, some cut off its start or end.
      const std::string& name = names[(state >> 16) % names.size()];
      const std::size_t from = (state >> 4) % 3 == 0 ? 1 : 0;
      // With a one-letter name such as "x" both cuts give the range 1 to 0 and the loop below adds
      // nothing. The size is at least 1, so the subtraction cannot wrap.
      const std::size_t to = name.size() - ((state >> 6) % 4 == 0 ? 1 : 0);
      for (std::size_t b = from; b < to; ++b) {
        state = state * 1664525u + 1013904223u;
        if ((state >> 20) % 4 == 0) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          // Writes the byte as a percent escape, for example 'a' (0x61) as %61. The cast to an
          // unsigned byte keeps accented bytes such as 0xC3 from becoming a negative index where
          // char is signed.
          text += {'%', kHex[std::uint8_t(name[b]) >> 4], kHex[std::uint8_t(name[b]) & 15]};
        } else {
          text += name[b];
        }
      }
    }
    const auto prepared = prepare_note_text_for_reference(text);
    std::vector<std::size_t> expected;
    // Asks the exact rule about one key at a time. The indices are gathered in rising order, so
    // the set has to report its hits in that order too.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (note_references(prepared, keys[k])) expected.push_back(k);
    }
    hits += int(expected.size());
    ASSERT_EQ(set.referenced_by(prepared), expected) << text;
  }
  EXPECT_GT(hits, 2000);  // the texts did reference names often enough to test something
}

// The skip list is indexed like the keys. Both names occur in the text, but key 0 is masked, and
// the remaining hit keeps its index 1 instead of being renumbered.
TEST(ReferenceKeySet, SkippedKeysAreNotReported) {
  const ReferenceKeySet set({asset_reference_key("a.png"), asset_reference_key("b.png")});
  const auto text = prepare_note_text_for_reference("a.png b.png");
  EXPECT_EQ(set.referenced_by(text), (std::vector<std::size_t>{0, 1}));
  const std::vector<bool> skip = {true, false};
  EXPECT_EQ(set.referenced_by(text, &skip), (std::vector<std::size_t>{1}));
}

class CensusTest : public ::testing::Test {
 protected:
  // Must come before root, which is initialised from its path.
  tovel::testing::TempDir dir{"census", testing::temp_area()};
  fs::path root = dir.path();
};

// The verdict goes by file name, not by path: the mention of photo.png in the prose marks both
// files of that name. talk.OGG in a nested note marks talk.vtt through the transcript rule but not
// talk.ogg itself, whose case differs. Hidden files, files in hidden folders and symbolic links
// are left out.
TEST_F(CensusTest, ListsEveryUsableAssetSortedWithItsVerdict) {
  put(root / "assets/photo.png", "12");
  put(root / "assets/sub/photo.png", "123");
  put(root / "assets/b.png", "1");
  put(root / "assets/a/x.png", "1234");
  put(root / "assets/talk.vtt", "WEBVTT");
  put(root / "assets/talk.ogg", "O");
  put(root / "assets/.hidden.png", "h");
  put(root / "assets/.dir/inner.png", "h");
  // Left out of the list because of its percent sign, and logged exactly once.
  put(root / "assets/100%.png", "p");
  fs::create_symlink("b.png", root / "assets/link.png");
  put(root / "prose.md", "I took photo.png yesterday");
  put(root / "deep/voice.md", "listen: talk.OGG");

  tovel::testing::LogCapture logs;
  const auto census = census_vault_assets(root);
  ASSERT_TRUE(census) << census.error().message();
  // Sorted by path relative to the vault. The number is the file size in bytes, so the six letters
  // of WEBVTT give 6.
  const std::vector<AssetCensusEntry> expected = {
      {"assets/a/x.png", "x.png", 4, false},          {"assets/b.png", "b.png", 1, false},
      {"assets/photo.png", "photo.png", 2, true},     {"assets/sub/photo.png", "photo.png", 3, true},
      {"assets/talk.ogg", "talk.ogg", 1, false},       {"assets/talk.vtt", "talk.vtt", 6, true},
  };
  EXPECT_EQ(*census, expected);
  EXPECT_EQ(logs.count("asset name contains '%'; treating it as referenced"), 1u);

  EXPECT_EQ(asset_is_referenced(root, "photo.png"), true);
  EXPECT_EQ(asset_is_referenced(root, "talk.vtt"), true);
  // The file exists, but no note names it; the symbolic link that points to it does not count as a
  // use.
  EXPECT_EQ(asset_is_referenced(root, "b.png"), false);
  EXPECT_EQ(asset_is_referenced(root, "photo.jpg"), false);
}

// A missing assets folder is a normal state and gives an empty list. A symbolic link in its place
// is an error, not an empty result, even though its target holds a file that the note names.
TEST_F(CensusTest, NoAssetsFolderIsEmptyAndALinkedOneFails) {
  put(root / "n.md", "x.png");
  const auto empty = census_vault_assets(root);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  tovel::testing::TempDir elsewhere{"census-elsewhere", testing::temp_area()};
  put(elsewhere.path() / "x.png", "1");
  fs::create_directory_symlink(elsewhere.path(), root / "assets");
  const auto linked = census_vault_assets(root);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is(AppError::Variant::InvalidPath)) << linked.error().message();
}

// A note the system cannot open (its path is longer than the system takes, though its folder opens)
// fails both operations: its text could name any asset.
TEST_F(CensusTest, AnUnreadableNoteFailsTheCensusAndTheSingleTest) {
  put(root / "assets/x.png", "1");
  // The folders are made and opened one level at a time relative to an open descriptor, so no call
  // here has to pass the long full path.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string folder(200, 'd');
  std::size_t length = root.native().size();
  // Each level adds a slash and 200 characters, 201 in all; the loop stops before the folder's
  // path would reach 3900.
  while (length + 1 + folder.size() < 3900) {
    ASSERT_EQ(::mkdirat(fd, folder.c_str(), 0755), 0);
    const int next = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    length += 1 + folder.size();
  }
  // The name is 240 + 3 = 243 bytes, within the usual limit of 255 for a single path component.
  const std::string note = std::string(240, 'n') + ".md";
  const int file = ::openat(fd, note.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "x.png", 5), 5);
  ::close(file);
  ::close(fd);

  // These checks ask whether a result is present, so false means that the operation failed, not
  // that the asset is unused.
  EXPECT_FALSE(census_vault_assets(root));
  EXPECT_FALSE(asset_is_referenced(root, "x.png"));
  // Fails even though the note does not contain y.png: with the text unread, "not referenced"
  // cannot be claimed for this name either.
  EXPECT_FALSE(asset_is_referenced(root, "y.png"));
}

}  // namespace
}  // namespace tovel::assets
