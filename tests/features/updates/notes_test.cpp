// The release notes: the document this build ships, the rules of the format, and the runs and JSON
// the front end receives.
#include <gtest/gtest.h>

#include "features/updates/notes/release_notes.hpp"

namespace tovel::updates {
namespace {

// Feeds small documents to parse_release_notes and checks either the exact refusal text or the
// parsed blocks, which note_blocks_json turns into the compared JSON. The origin below goes in
// with each hand-written document and decides which links keep their address. The shipped notes
// are checked against the build's own origin instead. load_whats_new adds a version condition on
// top of the parser, covered by the first and last tests.
constexpr std::string_view kSite = "https://tovel.invalid";

// `front` must end in a newline, because the closing `---` is glued straight onto it. The body
// starts right after that fence, so a body beginning with "\n" opens with a blank line. The
// default front matter is valid, leaving the body as the only thing that can be refused.
std::string doc(std::string_view body, std::string_view front = "summary: Better sync.\n") {
  return "---\n" + std::string(front) + "---\n" + std::string(body);
}

TEST(ReleaseNotes, TheShippedNotesParse) {
  auto notes = parse_release_notes(shipped_release_notes(), update_build().website_origin);
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_FALSE(notes->summary.empty());
  EXPECT_FALSE(notes->blocks.empty());
  // Needs a build whose own version is a release version; with a text such as "dev", version_ok
  // would be false and this test would fail.
  const WhatsNew whats_new = load_whats_new();
  EXPECT_TRUE(whats_new.version_ok);
  EXPECT_TRUE(whats_new.notes);
}

TEST(ReleaseNotes, AcceptsTheFormatAndRefusesEveryBrokenRule) {
  struct Case {
    std::string text;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {doc("## New\n- a\n  - b\n\n## Fixed\n- c\n"), ""},
      {doc("## New\n- a\n", "summary: S\ndate: 2026-12-18\n"), ""},
      {doc("## New\nA paragraph right under the heading.\n"), ""},
      {doc("- a\n\n- b\n"), ""},
      {doc("\n## New\n- a\n"), "the body holds a blank line where none belongs"},
      {doc("## New\n- a\n\n"), "the body ends in a blank line"},
      {doc("## New\n\n\n- a\n"), "the body holds a blank line where none belongs"},
      {doc("### Fixes \n- a\n"), "the body holds an empty or padded line: ### Fixes "},
      {doc("-x\n"), "the body holds a block it may not: -x"},
      {doc("- 1. x\n"), "a bullet holds a block: - 1. x"},
      {doc("## New\n  - a\n"), "a bullet is out of place:   - a"},
      {doc("One.\nTwo.\n"), "a paragraph is one line: Two."},
      {doc("## New\n- Fixed: x\n"), "a fix belongs under `## Fixed`: - Fixed: x"},
      {doc("## Fixed\n- a\n## New\n- b\n"), "a heading follows the fixes: ## New"},
      {doc("## New\n- a\nText.\n"), "a paragraph is one line: Text."},
      {doc("Text.\n- a\n"), "a bullet is out of place: - a"},
      {doc("## New\n"), "the body has nothing to read under its last heading"},
      {doc("- a\n", "summary:   \n"), "the summary is empty"},
      {doc("- a\n", "summary: S\nnotes: x\n"), "the front matter does not close with `---` after the summary"},
      {"--\nsummary: S\n---\n- a\n", "line 1 is not `---`"},
      {"---\nsummary S\n---\n- a\n", "line 2 does not start with `summary: `"},
  };
  for (const Case& c : cases) {
    auto notes = parse_release_notes(c.text, kSite);
    if (c.error.empty()) {
      // gtest evaluates the streamed operands only when the check fails, so error() is not called
      // on an accepted document.
      EXPECT_TRUE(notes) << c.text << " -> " << notes.error();
    } else {
      // Fatal, unlike the branch above, because the next line reads error(), which an accepted
      // document does not have. It also ends the remaining cases.
      ASSERT_FALSE(notes) << c.text;
      EXPECT_EQ(notes.error(), c.error) << c.text;
    }
  }
}

TEST(ReleaseNotes, RunsKeepMarksAndOnlyWebsiteLinks) {
  auto notes = parse_release_notes(
      doc("- **Bold** *it* `code` [ours](https://tovel.invalid/release-notes) and [theirs](https://example.com/long-path)\n"
          "  - [short](https://tovel.invalid/a)\n"),
      kSite);
  ASSERT_TRUE(notes) << notes.error();
  // The indented bullet adds no block of its own; it is found below as a child of the first item.
  ASSERT_EQ(notes->blocks.size(), 1u);
  const Json json = note_blocks_json(notes->blocks);
  const Json& runs = json[0]["items"][0]["runs"];
  // Finds a run by its text rather than its index, so the plain text between the marks does not
  // matter. It returns a copy, since a missing text has no element to refer to.
  auto run_with = [&](std::string_view text) -> Json {
    for (const auto& run : runs)
      if (run["text"] == text) return run;
    ADD_FAILURE() << "no run " << text << " in " << runs.dump();
    return Json();
  };
  // Comparing the whole dump also fixes the key order and shows that a missing link is written as
  // null, not left out.
  EXPECT_EQ(run_with("Bold").dump(), R"({"text":"Bold","strong":true,"em":false,"code":false,"href":null})");
  EXPECT_TRUE(run_with("it")["em"].get<bool>());
  EXPECT_TRUE(run_with("code")["code"].get<bool>());
  EXPECT_EQ(run_with("ours")["href"], "https://tovel.invalid/release-notes");
  // This address has 29 bytes, above the limit of 25 noted below, so its foreign origin is what
  // drops it.
  EXPECT_TRUE(run_with("theirs")["href"].is_null());
  EXPECT_EQ(json[0]["kind"], "list");
  // A child is directly an array of runs, while an item is an object with `runs` and `children`;
  // size() therefore counts runs.
  const Json& child = json[0]["items"][0]["children"][0];
  ASSERT_EQ(child.size(), 1u) << child.dump();
  EXPECT_EQ(child[0]["text"], "short");
  EXPECT_TRUE(child[0]["href"].is_null());  // 25 bytes: not longer than 25
}

TEST(ReleaseNotes, BlocksSerialiseByKind) {
  // The blank line before `- a` is required: a bullet directly under a paragraph is refused in the
  // table above.
  auto notes = parse_release_notes(doc("## New\n### Small\nText.\n\n- a\n  - b\n"), kSite);
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(note_blocks_json(notes->blocks).dump(),
            R"([{"kind":"heading","level":2,"runs":[{"text":"New","strong":false,"em":false,"code":false,"href":null}]},)"
            R"({"kind":"heading","level":3,"runs":[{"text":"Small","strong":false,"em":false,"code":false,"href":null}]},)"
            R"({"kind":"paragraph","runs":[{"text":"Text.","strong":false,"em":false,"code":false,"href":null}]},)"
            R"({"kind":"list","items":[{"runs":[{"text":"a","strong":false,"em":false,"code":false,"href":null}],)"
            R"("children":[[{"text":"b","strong":false,"em":false,"code":false,"href":null}]]}]}])");
}

TEST(ReleaseNotes, NoReleaseVersionMeansNoNotes) {
  UpdateBuild build;
  build.version_text = "dev";
  build.website_origin = std::string(kSite);
  // The document is valid, so the version text alone withholds the notes.
  const WhatsNew none = load_whats_new(build, doc("- a\n"));
  EXPECT_FALSE(none.version_ok);
  EXPECT_FALSE(none.notes);
  // A suffix after `+` still counts as a release version. With it fixed, the next two calls differ
  // only in the trailing blank line, which the parser refuses.
  build.version_text = "0.65.0+x";
  EXPECT_FALSE(load_whats_new(build, doc("- a\n\n")).notes);
  EXPECT_TRUE(load_whats_new(build, doc("- a\n")).notes);
}

}  // namespace
}  // namespace tovel::updates
