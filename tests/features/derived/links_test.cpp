/*
 * Tests wiki links through the running app and through direct calls: which page a target names,
 * what following it opens or creates, which links name no page, and how a block gets its anchor.
 * The LinksApp fixture registers a vault folder, sends commands through the harness and logs the
 * history captures that note writes cause. MintApp builds on it and calls the anchor minting
 * directly, with a random source that can change the note in mid-operation. Expected effects are
 * checked in the reply and, where files may change, on disk, so a refused command must also leave
 * the vault as it was.
 */
#include "features/derived/links.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include "features/derived/blocks.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/context.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/random.hpp"
#include "support.hpp"
#include "support/file_bytes.hpp"

namespace tovel::derived {
namespace {

// Every file below a folder, as vault-relative paths.
std::set<std::string> files_below(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Generic strings use forward slashes, and the set sorts them, so two snapshots compare equal
    // whatever order the directory walk took.
    if (entry.is_regular_file()) out.insert(std::filesystem::relative(entry.path(), root).generic_string());
  }
  return out;
}

// Opened in binary so that "\r\n" reaches the comparisons unchanged; the minting tests check line
// endings byte for byte.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LinksApp : public ::testing::Test {
 protected:
  // The order matters: the folder must exist before it is registered, and the id and root that the
  // helpers use come from that registration.
  void SetUp() override {
    std::filesystem::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    // Taken from the registry's answer, not from the path passed in, so the tests write where the
    // app itself looks.
    root = vault->path;
    auto services = h.app().states().get<files::NoteServices>();
    ASSERT_TRUE(services);
    // The hook gets its own shared pointer. The member `captures` is destroyed before the harness,
    // which is declared earlier, so a hook holding a plain reference could outlive the log.
    auto log = captures;
    // Replaces the history hook with one that logs "path|kind", for example "n.md|save". An empty
    // log therefore means that no write reached history.
    services->capture_history_after_write = [log](const files::HistoryCapture& cap) {
      std::lock_guard lock(log->mutex);
      log->entries.push_back(std::string(cap.rel_path) + "|" + std::string(cap.revision_kind));
    };
  }

  void write(std::string_view rel, std::string_view bytes) { testing::write_note(root, rel, bytes); }
  // Takes the arguments by value so that it can add the vault id. A failed command marks the test
  // as failed but does not stop it, and the caller then gets the error value.
  Json ok(std::string_view command, Json args) {
    args["vaultId"] = id;
    auto reply = h.invoke(command, std::move(args));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value;
  }
  // The counterpart of ok: the command must fail, and its message is returned for an exact
  // comparison, or an empty string if the reply carries none.
  std::string failure(std::string_view command, Json args) {
    args["vaultId"] = id;
    auto reply = h.invoke(command, std::move(args));
    EXPECT_FALSE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value.value("message", std::string());
  }

  struct Captures {
    std::mutex mutex;
    std::vector<std::string> entries;
  };
  tovel::testing::Harness h;
  std::string id;
  std::filesystem::path root;
  std::shared_ptr<Captures> captures = std::make_shared<Captures>();
};

TEST(PickLinkTargetPageTest, ShortestPathWinsWhateverTheOrder) {
  std::vector<PageRow> pages{{"Notes/Plan.md", "Plan"}, {"Plan.md", "Plan"}, {"b/Plan.md", "Plan"}, {"a/Plan.md", "Plan"}};
  // The second round sees the list reversed, so an answer that merely took the first or last match
  // would fail in one of the two.
  for (int round = 0; round < 2; ++round) {
    // All four pages are titled "Plan"; "Plan.md" wins with 7 bytes against 9 for "a/Plan.md" and
    // "b/Plan.md".
    EXPECT_EQ(pick_link_target_page("plan", pages)->rel_path, "Plan.md");
    // A target with a folder matches the path key, which is the path in lower case without ".md",
    // so the shorter "Plan.md" does not compete here.
    EXPECT_EQ(pick_link_target_page("a/plan", pages)->rel_path, "a/Plan.md");
    std::ranges::reverse(pages);
  }
  // Equally long paths: the bytewise smallest.
  const std::vector<PageRow> ties{{"b/x.md", "Same"}, {"a/y.md", "Same"}};
  // Both paths have 6 bytes, so "a" before "b" decides. The file names differ from the title,
  // which shows that the match is made on the stored title.
  EXPECT_EQ(pick_link_target_page("same", ties)->rel_path, "a/y.md");
  // A path without ".md" keeps its whole path as key.
  const std::vector<PageRow> odd{{"dir/Note.MD", "Note"}};
  // Only a lower-case ".md" is cut from the key. "dir/Note.MD" keeps the key "dir/note.md", so the
  // target needs the suffix here and fails without it on the next line.
  EXPECT_EQ(pick_link_target_page("dir/note.md", odd)->rel_path, "dir/Note.MD");
  EXPECT_FALSE(pick_link_target_page("dir/note", odd));
}

TEST_F(LinksApp, ResolveLinkByTitleOrPath) {
  write("Notes/Plan.md", "- inner\n");
  write("Plan.md", "- top\n");
  write("\u00c9t\u00e9.md", "- summer\n");
  const struct {
    const char* target;
    Json expected;
  } cases[] = {
      {" plan ", Json{{"rel_path", "Plan.md"}, {"title", "Plan"}}},
      {"notes/plan", Json{{"rel_path", "Notes/Plan.md"}, {"title", "Plan"}}},
      {"notes/plan.md", nullptr},
      {"\u00c9T\u00c9", Json{{"rel_path", "\u00c9t\u00e9.md"}, {"title", "\u00c9t\u00e9"}}},
      {"nothing", nullptr},
  };
  // The cases cover trimming, case folding beyond ASCII, and a path written with ".md", which
  // names nothing because the key of "Notes/Plan.md" is "notes/plan".
  for (const auto& c : cases) EXPECT_EQ(ok("resolve_link", {{"target", c.target}}), c.expected) << c.target;
}

TEST_F(LinksApp, FollowLinkOpensMakesADayOrANewNote) {
  write("Plan.md", "- top\n");
  const auto before = files_below(root);
  // An existing page is opened under its own spelling, and the comparison of snapshots shows that
  // nothing was created on the way.
  EXPECT_EQ(ok("follow_link", {{"target", "PLAN"}}), (Json{{"rel_path", "Plan.md"}, {"seq", nullptr}}));
  EXPECT_EQ(files_below(root), before);

  const Json day{{"rel_path", "journal/2024-03-05.md"}, {"seq", nullptr}};
  // The first target creates the day's file; the other two find it already there and must give the
  // same reply, whether written as a date or as a path.
  for (const char* target : {"2024-03-05", "journal/2024-03-05", "2024-03-05"}) {
    EXPECT_EQ(ok("follow_link", {{"target", target}}), day) << target;
  }
  EXPECT_TRUE(std::filesystem::exists(root / "journal/2024-03-05.md"));

  EXPECT_EQ(ok("follow_link", {{"target", "Ideas"}}), (Json{{"rel_path", "Ideas.md"}, {"seq", nullptr}}));
  EXPECT_TRUE(read_all(root / "Ideas.md").starts_with("# Ideas"));
  // Now a page: following again opens it.
  EXPECT_EQ(ok("follow_link", {{"target", "ideas"}}), (Json{{"rel_path", "Ideas.md"}, {"seq", nullptr}}));

  const auto settled = files_below(root);
  // "Ideas.md" has the key "ideas", so this target names no page and would have to become a new
  // note, whose name may not hold a slash. The refusal comes before any file or folder is made.
  EXPECT_EQ(failure("follow_link", {{"target", "projects/ideas"}}),
            "a name may not contain a path separator or a line break");
  EXPECT_EQ(files_below(root), settled);
}

TEST_F(LinksApp, FollowLinkLeavesADeletedDayDeleted) {
  auto services = h.app().states().get<files::NoteServices>();
  // Makes the history report this day as deleted. Following the link must still answer with the
  // day's path, but without bringing the file back.
  services->deleted_notes = [](std::string_view) -> Result<std::vector<files::DeletedNote>> {
    return std::vector<files::DeletedNote>{files::DeletedNote{"journal/2024-03-06.md", 1, {}, 1}};
  };
  EXPECT_EQ(ok("follow_link", {{"target", "2024-03-06"}}),
            (Json{{"rel_path", "journal/2024-03-06.md"}, {"seq", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(root / "journal/2024-03-06.md"));
}

TEST_F(LinksApp, UnresolvedLinksListsOnlyLinksNamingNoPage) {
  // The tails are sized around the snippet limit: "[[far]] " has 8 bytes and gets 192 more for a
  // total of 200, while "[[near]] " has 9 and gets 151 for exactly 160.
  const std::string long_tail(200 - std::string_view("[[far]] ").size(), 'x');
  const std::string exact_tail(160 - std::string_view("[[near]] ").size(), 'y');
  write("Plan.md", "# Plan\n");
  // "[[Plan#^nope]]" stays out of the list because its page exists, even though the block does
  // not; only the page part decides.
  write("a.md",
        "# Top\n"
        "- see [[Missing|alias]]\n"
        "  - [[ PLAN ]] and [[plan]]\n"
        "- [[Plan#^nope]] and [[Gone#^x]]\n");
  write("long.md", "[[far]] " + long_tail + "\n");
  write("exact.md", "[[near]] " + exact_tail + "\n");
  // A link inside a template page is not reported, although "Nowhere" names no page.
  write("templates/t.md", "- [[Nowhere]]\n");

  const Json hits = ok("unresolved_links", Json::object());
  ASSERT_TRUE(hits.is_array());
  std::vector<std::string> targets;
  for (const auto& hit : hits) targets.push_back(hit["target"]);
  // Hits follow the pages a, exact, long and then the blocks within a page, not the order of
  // writing: "far" was written before "near" but comes last.
  EXPECT_EQ(targets, (std::vector<std::string>{"alias", "Gone#^x", "near", "far"}));
  // Stops the test here on a wrong count, since the checks below index the hits up to 3.
  ASSERT_EQ(hits.size(), 4u);

  const Json& alias = hits[0];
  EXPECT_EQ(alias, (Json{{"rel_path", "a.md"},
                         {"title", "a"},
                         {"seq", 1},
                         {"block_type", "bullet"},
                         {"snippet", "see [[Missing|alias]]"},
                         {"context", Json{{"kind", "heading"}, {"text", "Top"}, {"chain", {"Top"}}}},
                         {"target", "alias"}}));
  // Exactly 160 characters are shown whole, without an ellipsis; the 200 of the other note are cut
  // to 160 and get one.
  EXPECT_EQ(hits[2]["snippet"], "[[near]] " + exact_tail);
  EXPECT_EQ(hits[2]["context"], nullptr);
  const std::string far = "[[far]] " + long_tail;
  EXPECT_EQ(hits[3]["snippet"], far.substr(0, 160) + "\u2026");
}

TEST_F(LinksApp, FollowBlockRefFindsTheAnchoredBlock) {
  write("Plan.md", "- one\n- two\n- three ^k3x9\n");
  const struct {
    const char* page;
    const char* anchor;
    Json expected;
  } cases[] = {
      {"plan", "k3x9", Json{{"rel_path", "Plan.md"}, {"seq", 2}}},
      {" Plan ", "k3x9", Json{{"rel_path", "Plan.md"}, {"seq", 2}}},
      {"plan", "K3X9", Json{{"rel_path", "Plan.md"}, {"seq", nullptr}}},
      {"plan", "zzzz", Json{{"rel_path", "Plan.md"}, {"seq", nullptr}}},
      {"2024-03-05", "k3x9", Json{{"rel_path", "journal/2024-03-05.md"}, {"seq", nullptr}}},
      {"Fresh", "k3x9", Json{{"rel_path", "Fresh.md"}, {"seq", nullptr}}},
  };
  // The page name is trimmed and matched without regard to case, but the anchor is case-sensitive:
  // "K3X9" opens the page with a null seq, just as an unknown anchor does.
  for (const auto& c : cases) {
    EXPECT_EQ(ok("follow_block_ref", {{"page", c.page}, {"anchor", c.anchor}}), c.expected) << c.page << c.anchor;
  }
  // A reference to a page that does not exist creates it as following a plain link would, although
  // the anchor cannot be found in the new file.
  EXPECT_TRUE(std::filesystem::exists(root / "Fresh.md"));
  EXPECT_TRUE(std::filesystem::exists(root / "journal/2024-03-05.md"));
}

TEST_F(LinksApp, ListPageBlocksReadsTheFile) {
  // The front matter is block 0, with its fences in the content, so the heading is block 1.
  // Anchors are reported separately but also stay in the content.
  write("n.md", "---\nmode: outliner\n---\n# Head ^h1\n- one\n- two ^t2\n");
  const Json expected = Json::parse(R"([
    {"seq":0,"block_type":"raw","content":"---\nmode: outliner\n---\n","anchor":null},
    {"seq":1,"block_type":"heading","content":"Head ^h1","anchor":"h1"},
    {"seq":2,"block_type":"bullet","content":"one","anchor":null},
    {"seq":3,"block_type":"bullet","content":"two ^t2","anchor":"t2"}])");
  const Json got = ok("list_page_blocks", {{"relPath", "n.md"}});
  EXPECT_EQ(got, expected);

  EXPECT_EQ(failure("list_page_blocks", {{"relPath", "../outside.md"}}),
            "invalid path: parent traversal not allowed: ../outside.md");
  write("bad.md", std::string("ok\xff\n"));
  // Invoked directly because the error's kind is checked too, and the failure helper returns only
  // the message.
  auto reply = h.invoke("list_page_blocks", {{"vaultId", id}, {"relPath", "bad.md"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["kind"], "Io") << reply.value.dump();
  EXPECT_NE(reply.value["message"].get<std::string>().find("valid UTF-8"), std::string::npos) << reply.value.dump();
  EXPECT_FALSE(h.invoke("list_page_blocks", {{"vaultId", id}, {"relPath", "absent.md"}}).ok);
}

// A random source that lets another writer change the note while the anchor is being made.
class MeddlingRandom final : public RandomSource {
 public:
  // Runs ahead of the random bytes, which minting asks for after it has read the note and before
  // it writes it back. Left empty, it changes nothing.
  std::function<void()> before;
  // A fixed seed makes the minted anchors repeat from run to run.
  SeededRandom inner{7};
  Result<void> fill(std::span<std::uint8_t> out) override {
    if (before) before();
    return inner.fill(out);
  }
};

TEST(AnchorIdTest, LowerCaseBaseThirtySixWithoutLeadingZeros) {
  const struct {
    std::uint64_t value;
    const char* id;
  } cases[] = {{0, "0"}, {35, "z"}, {36, "10"}, {UINT64_MAX, "3w5e11264sgsf"}};
  // 36 is the first value with two digits, "10". The largest 64-bit value takes 13 digits, which
  // is the upper length the minting test allows.
  for (const auto& c : cases) EXPECT_EQ(anchor_id_of(c.value), c.id) << c.value;
}

class MintApp : public LinksApp {
 protected:
  // Bypasses the command so that the test's own random source can be passed in.
  Result<std::string> mint(std::string_view rel, std::uint32_t index) {
    auto ctx = files::files_context(h.app());
    EXPECT_TRUE(ctx);
    return mint_block_anchor(*ctx, random, id, rel, index);
  }
  std::string mint_error(std::string_view rel, std::uint32_t index) {
    auto got = mint(rel, index);
    EXPECT_FALSE(got) << rel << " " << index;
    return got ? std::string() : got.error().message();
  }
  MeddlingRandom random;
};

TEST_F(MintApp, ExistingAnchorIsAnsweredWithoutAWrite) {
  write("n.md", "- one ^ab12\n");
  // The same bytes written again would pass the content check, so the time stamp is compared as
  // well.
  const auto stamp = std::filesystem::last_write_time(root / "n.md");
  auto got = mint("n.md", 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ab12");
  EXPECT_EQ(read_all(root / "n.md"), "- one ^ab12\n");
  EXPECT_EQ(std::filesystem::last_write_time(root / "n.md"), stamp);
  EXPECT_TRUE(captures->entries.empty());
}

TEST_F(MintApp, NewAnchorIsWrittenCapturedAndIndexed) {
  // "^ABC" is in upper case and does not count as an anchor, so a new one is appended behind it.
  // The heading is block 0, the blank line block 1 and the item block 2.
  write("n.md", "# Title\r\n\r\n- item ^ABC\r\n- other\r\n");
  auto got = mint("n.md", 2);
  ASSERT_TRUE(got) << got.error().message();
  const std::string id_text = *got;
  EXPECT_TRUE(id_text.size() >= 1 && id_text.size() <= 13) << id_text;
  EXPECT_TRUE(std::ranges::all_of(id_text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }));
  EXPECT_EQ(read_all(root / "n.md"), "# Title\r\n\r\n- item ^ABC ^" + id_text + "\r\n- other\r\n");
  EXPECT_EQ(captures->entries, std::vector<std::string>{"n.md|save"});
  // The index knows the anchor at once: a block reference finds it.
  EXPECT_EQ(ok("follow_block_ref", {{"page", "n"}, {"anchor", id_text}}), (Json{{"rel_path", "n.md"}, {"seq", 2}}));
  // Minting again answers the same identifier.
  auto again = mint("n.md", 2);
  // The second call finds the anchor that the first one wrote, so it answers without another write
  // and the log stays at one entry.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, id_text);
  EXPECT_EQ(captures->entries.size(), 1u);
}

TEST_F(MintApp, RefusedBlocksAndPositions) {
  write("n.md", "---\nmode: outliner\n---\n```\ncode\n```\n| a | b |\n|---|---|\n| 1 | 2 |\n\n---\n\n$$\nx\n$$\n");
  const std::string before = read_all(root / "n.md");
  // Blocks: front matter, code, table, blank line, rule, blank line, "$$" raw block.
  const char* const refused[] = {"front matter", "a code block", "a table", "a raw block",
                                 "a rule",       "a raw block",  "a raw block"};
  const auto count = static_cast<std::uint32_t>(std::size(refused));
  // Ties the list of refusals to the parser's own block count; were the two out of step, the loop
  // would check the wrong blocks.
  ASSERT_EQ(ok("list_page_blocks", {{"relPath", "n.md"}}).size(), count);
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(mint_error("n.md", i), "editor error: cannot mint an anchor on " + std::string(refused[i]) + " (block " +
                                         std::to_string(i) + " in n.md)");
  }
  // The index equal to the count, 7 here, is the first one past the end.
  EXPECT_EQ(mint_error("n.md", count), "invalid path: no block " + std::to_string(count) + " in n.md");
  // No such file was written, yet the error is about the name: the suffix is checked before the
  // file matters.
  EXPECT_EQ(mint_error("other.txt", 0), "invalid path: not a note: other.txt");
  EXPECT_EQ(read_all(root / "n.md"), before);
  EXPECT_TRUE(captures->entries.empty());
}

TEST_F(MintApp, HeadingAndParagraphTakeAnAnchor) {
  write("n.md", "# Head\n\nSome text.\n");
  auto heading = mint("n.md", 0);
  ASSERT_TRUE(heading) << heading.error().message();
  // Index 2 still fits after the first mint, because an anchor extends its line and adds no block;
  // the blank line between is block 1.
  auto paragraph = mint("n.md", 2);
  ASSERT_TRUE(paragraph) << paragraph.error().message();
  EXPECT_EQ(read_all(root / "n.md"), "# Head ^" + *heading + "\n\nSome text. ^" + *paragraph + "\n");
}

TEST_F(MintApp, AnotherWriterBetweenReadAndWriteWins) {
  write("n.md", "- one\n");
  // Puts other content in the file between minting's read and its write. The mint must then fail
  // and leave the other writer's text in place.
  random.before = [&] { write("n.md", "- theirs\n"); };
  EXPECT_EQ(mint_error("n.md", 0), "file changed on disk since it was opened: n.md");
  EXPECT_EQ(read_all(root / "n.md"), "- theirs\n");
  EXPECT_TRUE(captures->entries.empty());
}

TEST_F(MintApp, BlockIndexBeyondThirtyTwoBitsIsAnArgumentError) {
  write("n.md", "- one\n");
  // 4294967296 is 2^32 and would become 0 if cut to 32 bits. Block 0 can take an anchor, so a
  // silent cut would show as a changed file.
  auto reply = h.invoke("mint_block_anchor", {{"vaultId", id}, {"relPath", "n.md"}, {"blockIndex", 4294967296LL}});
  ASSERT_FALSE(reply.ok);
  EXPECT_NE(reply.value.dump().find("blockIndex"), std::string::npos) << reply.value.dump();
  EXPECT_EQ(read_all(root / "n.md"), "- one\n");
  auto minted = h.invoke("mint_block_anchor", {{"vaultId", id}, {"relPath", "n.md"}, {"blockIndex", 0}});
  ASSERT_TRUE(minted.ok) << minted.value.dump();
  EXPECT_EQ(read_all(root / "n.md"), "- one ^" + minted.value.get<std::string>() + "\n");
}

}  // namespace
}  // namespace tovel::derived
