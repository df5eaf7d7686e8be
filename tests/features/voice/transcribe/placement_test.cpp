// The transcript's paragraphs and the placement test, the embed search and the recording time read
// back from a file name.
#include "features/voice/transcribe/placement.hpp"

#include <gtest/gtest.h>

namespace tovel::voice {
namespace {

// A segment with text and paragraph flag alone; the times keep their defaults, because the
// functions tested here work on text and flags.
TranscriptSegment cue(std::string text, bool start = false) {
  TranscriptSegment s;
  s.text = std::move(text);
  s.paragraph_start = start;
  return s;
}

TEST(TranscriptParagraphs, KeptCuesCarryTheStartOfDroppedOnes) {
  // The second cue cleans to nothing: its paragraph start goes to the third.
  const std::vector<TranscriptSegment> cues = {cue("One."), cue("  ", true), cue("Two."), cue("Three.")};
  const auto kept = collect_kept_cues(cues);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_FALSE(kept[0].paragraph_start);
  EXPECT_TRUE(kept[1].paragraph_start);
  EXPECT_FALSE(kept[2].paragraph_start);
  // The flag moved to "Two." opens the second paragraph, and "Three.", which has no flag, is
  // joined to it with one space.
  EXPECT_EQ(build_transcript_paragraphs(kept), (std::vector<std::string>{"One.", "Two. Three."}));
}

// A set flag opens a new paragraph when a cue comes before it, so numbering starts at 0 whatever
// the first flag says. With flags true, true, true the second and third cues each raise the
// number, giving 0, 1, 2.
TEST(TranscriptParagraphs, FlagsNumberTheParagraphs) {
  struct Case {
    std::vector<bool> flags;
    std::vector<std::uint32_t> numbers;
    std::vector<std::string> paragraphs;
  };
  const std::vector<Case> cases = {
      {{false, false, true}, {0, 0, 1}, {"a1 a2", "a3"}},
      {{true, false, true}, {0, 0, 1}, {"a1 a2", "a3"}},  // the first cue's flag changes nothing
      {{true, true, true}, {0, 1, 2}, {"a1", "a2", "a3"}},
  };
  for (const auto& c : cases) {
    std::vector<TranscriptSegment> kept;
    // The texts follow the position, a1, a2, a3, so the expected paragraphs show which cues were
    // joined.
    for (std::size_t i = 0; i < c.flags.size(); ++i) kept.push_back(cue("a" + std::to_string(i + 1), c.flags[i]));
    EXPECT_EQ(number_paragraphs(kept), c.numbers);
    EXPECT_EQ(build_transcript_paragraphs(kept), c.paragraphs);
  }
  EXPECT_TRUE(build_transcript_paragraphs({}).empty());
}

// Whether a transcript counts as placed depends on the kind and depth of the blocks near the embed
// as well as on their text. A cue of 12 characters is accepted inside a longer child text, while
// one of 11 must equal the whole child, which keeps short common words from matching by chance. A
// heading or a deeper quote with the right text does not count, and an empty cue list is not
// placed.
TEST(TranscriptPlacement, ReadsTheNoteAroundTheEmbed) {
  const std::vector<TranscriptSegment> two = {cue("Hello there."), cue("And more.")};
  struct Case {
    const char* name;
    std::string note;
    std::vector<TranscriptSegment> cues;
    bool placed;
  };
  const std::vector<Case> cases = {
      {"paragraph then the same paragraph", "![[a.ogg]]\n\nHello there. And more.\n", two, true},
      {"paragraph then a heading", "![[a.ogg]]\n\n# Hello there. And more.\n", two, false},
      {"paragraph then another paragraph", "![[a.ogg]]\n\nSomething else.\n", two, false},
      {"item with a child holding a 12-character cue", "- ![[a.ogg]]\n  - we said: abcdefghijkl, yes\n",
       {cue("abcdefghijkl")}, true},
      {"item with a child holding an 11-character cue", "- ![[a.ogg]]\n  - we said: abcdefghijk, yes\n",
       {cue("abcdefghijk")}, false},
      {"item with a child equal to an 11-character cue", "- ![[a.ogg]]\n  - abcdefghijk\n", {cue("abcdefghijk")},
       true},
      {"quote then a deeper quote", "> ![[a.ogg]]\n\n> > Hello there. And more.\n", two, false},
      {"quote then a quote of the same depth", "> ![[a.ogg]]\n\n> Hello there. And more.\n", two, true},
      {"item, then the cues one per block after its subtree",
       "- ![[a.ogg]]\n  - child\n- Hello there.\n- And more.\n", two, true},
      {"no cues", "![[a.ogg]]\n\n\n", {}, false},
  };
  for (const auto& c : cases) {
    const auto blocks = note_blocks(c.note);
    const auto embed = find_recording_embed(blocks, "a.ogg");
    // The result is an optional index into blocks, so it has to be checked before it is
    // dereferenced below.
    ASSERT_TRUE(embed) << c.name;
    EXPECT_EQ(transcript_already_placed(blocks, *embed, collect_kept_cues(c.cues)), c.placed) << c.name;
  }
}

// The five items have depths 0, 1, 2, 1, 0. From index 0 the scan passes 1, 2 and 3 and stops at
// 4, which is no deeper; from index 1 it passes 2 and stops at 3, a sibling.
TEST(TranscriptPlacement, SubtreeEndsAtTheNextBlockNoDeeper) {
  const auto blocks = note_blocks("- a\n  - b\n    - c\n  - d\n- e\n");
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(end_of_embed_subtree(blocks, 0), 4u);
  EXPECT_EQ(end_of_embed_subtree(blocks, 1), 3u);
  EXPECT_EQ(end_of_embed_subtree(blocks, 4), 5u);  // the last block: the block count
}

TEST(TranscriptPlacement, TheTranscriptGoesAfterTheDeeperBlocksOfAnEmbed) {
  // Depths set by hand: an embed paragraph with two deeper blocks and a blank line among them.
  auto block = [](markdown::BlockKind kind, std::uint64_t depth, std::string text) {
    markdown::Block b;
    b.kind = kind;
    b.depth = depth;
    b.text = std::move(text);
    return b;
  };
  using K = markdown::BlockKind;
  const std::vector<markdown::Block> blocks = {
      block(K::Paragraph, 0, "![[a.ogg]]"), block(K::Bullet, 1, "deeper"), block(K::Raw, 0, "\n"),
      block(K::Bullet, 2, "deeper still"), block(K::Raw, 0, "\n"), block(K::Paragraph, 0, "next")};
  // The blank Raw blocks have depth 0 but do not end the subtree: the scan goes over indexes 2 and
  // 4 and stops at the paragraph "next", index 5.
  EXPECT_EQ(end_of_embed_subtree(blocks, 0), 5u);
  // The trailing blank at index 4 lies before the end but is not the last block of the subtree;
  // the answer steps back to the bullet at 3.
  EXPECT_EQ(last_block_of_embed_subtree(blocks, 0), 3u);
  EXPECT_EQ(last_block_of_embed_subtree(blocks, 5), 5u);  // no subtree: the block itself
  // The new block takes its kind and depth from the embed's paragraph layout, not from the deeper
  // bullets it will follow.
  const auto paragraphs = transcript_blocks_for_embed(blocks[0], markdown::LayoutKind::Paragraph, {"One."});
  ASSERT_EQ(paragraphs.size(), 1u);
  EXPECT_EQ(paragraphs[0].kind, K::Paragraph);
  EXPECT_EQ(paragraphs[0].depth, 0u);
}

TEST(TranscriptPlacement, FindsTheFirstEmbedOfTheRecording) {
  // The embed of b.ogg is another recording and the one inside the code fence is plain code, so
  // the list item is the first match, ahead of the paragraph after it.
  const auto blocks = note_blocks("![[b.ogg]]\n\n```\n![[a.ogg]]\n```\n\n- ![[a.ogg]]\n\n![[a.ogg]]\n");
  const auto found = find_recording_embed(blocks, "a.ogg");
  ASSERT_TRUE(found);
  EXPECT_EQ(blocks[*found].kind, markdown::BlockKind::Bullet);
  // File names are compared with their case.
  EXPECT_FALSE(find_recording_embed(blocks, "A.ogg"));
}

// The result is in milliseconds since 1970, so one second past the epoch gives 1000. A folder in
// front and a numeric suffix such as "-2" are accepted. A time without seconds, another extension,
// trailing letters, 30 February and the time 24:60 give no value instead of a rounded one.
TEST(RecordingTime, ReadsTheNameAsUtc) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"assets/voice-20240501-123000.ogg", 1714566600000},
      {"voice-20240501-123000-2.ogg", 1714566600000},
      {"voice-19700101-000001.ogg", 1000},
      {"voice-20240501-1230.ogg", std::nullopt},
      {"memo.ogg", std::nullopt},
      {"voice-20240501-123000.opus", std::nullopt},
      {"voice-20240230-123000.ogg", std::nullopt},
      {"voice-20240501-246000.ogg", std::nullopt},
      {"voice-20240501-123000x.ogg", std::nullopt},
  };
  for (const auto& [name, ms] : cases) EXPECT_EQ(recording_time_from_name(name), ms) << name;
}

}  // namespace
}  // namespace tovel::voice
