#include "features/export/export_command.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "components/markdown/parse.hpp"
#include "features/activity/activity.hpp"
#include "features/export/commands.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "support/log_capture.hpp"

namespace tovel::exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads in binary so the length equals the byte count on disk, which the `bytes_written` check
// relies on. A file that cannot be opened reads as an empty string, so a missing export shows up
// as a failed comparison or search and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The starting point for the option sets: tests that need something else copy it and change one
// entry, so a difference in the result comes from that entry.
const Json kAllOptions = Json{{"capabilities", {"images", "diagrams", "code", "math", "fold-state", "transclusions"}},
                              {"options", Json::array()},
                              {"included_assets", Json::array()}};

// A running app with one registered vault and an output folder outside that vault, built anew by
// each test. `h` is declared first and so destroyed last, after the members filled in from it.
struct Road {
  tovel::testing::Harness h;
  fs::path root;
  fs::path out;
  std::string id;
  Road() {
    fs::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    // Gtest's fatal assertions cannot be used in a constructor, so a failed registration is thrown
    // and ends the test with the registry's own message.
    if (!vault) throw std::runtime_error(vault.error().message());
    id = vault->id;
    // Taken from the registry's record, so notes are written under the path the app itself holds
    // for this vault.
    root = vault->path;
    out = h.root() / "out";
    fs::create_directories(out);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it. Missing parent folders are not created, and a failed write is not
  // reported.
  void write(const std::string& rel, const std::string& text) { std::ofstream(root / rel, std::ios::binary) << text; }
  ExportJobs& jobs() { return *h.app().states().get<ExportJobs>(); }
  // Returns the job id that the later export, cancel and fulfil calls must carry. A refusal is
  // thrown with the reply's text, because `ASSERT_*` cannot be used in a function that returns a
  // value.
  std::string preflight(const std::string& rel) {
    const auto reply = h.invoke("export_preflight", Json{{"vaultId", id}, {"relPath", rel}});
    if (!reply.ok) throw std::runtime_error(reply.value.dump());
    return reply.value["job"].get<std::string>();
  }
  // Blocks until the export ends. If the note asks for artifacts, that means until they are
  // answered, the job is cancelled or the wait runs out.
  tovel::testing::Reply export_html(const std::string& job, const std::string& dest, Json options = kAllOptions) {
    return h.invoke("export_note_html", Json{{"vaultId", id}, {"job", job}, {"dest", dest}, {"options", options}});
  }
  // Copies both strings but reaches the Road through `this`. A future from `std::launch::async`
  // waits in its destructor, so a future declared after the Road joins the export before the Road
  // is destroyed, even when a failed assertion leaves the test early.
  std::future<tovel::testing::Reply> export_async(const std::string& job, const std::string& dest) {
    return std::async(std::launch::async, [this, job, dest] { return export_html(job, dest); });
  }
  // The batch the export sent, once it is out.
  Json wait_for_batch() {
    // Polls 2000 times with 5 ms pauses, so it gives up after about ten seconds. The null it then
    // returns is what callers assert against before they go on.
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : h.take_events()) {
        if (e.name == "export://artifacts") return e.payload;
      }
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
};

// Keeps the order of the reply, so tests can compare the whole list; an empty result means nothing
// was degraded. The reply must be a successful one, since indexing a const Json by a missing key
// is not allowed.
std::vector<std::string> degradation_kinds(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& d : reply["degradations"]) out.push_back(d["cause_spec"]["kind"].get<std::string>());
  return out;
}

// Nothing in this note needs an answer, so the export can run on the test's own thread without
// blocking. The first export spends the job, and a second one with the same id is refused as
// expired.
TEST(ExportNoteHtmlTest, ANoteWithNothingToRenderIsWrittenWithoutAskingAndOnlyOnce) {
  Road r;
  r.write("plain.md", "# Plain\n\n- a\n- b\n");
  const std::string job = r.preflight("plain.md");
  const std::string dest = (r.out / "plain.html").string();
  const auto reply = r.export_html(job, dest);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const std::string html = slurp(dest);
  // Compared as one string, so the order of the fields counts too. `bytes_written` must equal the
  // size of the file just read. The path is pasted in unescaped, which works as long as it holds
  // no character that JSON escapes.
  const std::string expected = R"({"dest":")" + dest + R"(","bytes_written":)" + std::to_string(html.size()) +
                               R"(,"host":{"blocks_in":4,"rendered":4,"degraded":0,"dropped":0},"transcluded":{"blocks_in":0,"rendered":0,"degraded":0,"dropped":0},"degradations":[]})";
  EXPECT_EQ(reply.value.dump(), expected);
  for (const auto& e : r.h.take_events()) EXPECT_NE(e.name, "export://artifacts");
  const auto again = r.export_html(job, dest);
  ASSERT_FALSE(again.ok);
  EXPECT_NE(again.value.dump().find("this export has expired. Start the export again"), std::string::npos);
  // The finished activity ran 4 of 4 to done, with the destination as its detail.
  const auto entry = ActivityRegistry::global().read([&](const ActivityRegistry::Contents& c) {
    for (const auto& f : c.finished) {
      if (f.source == ActivitySource::NoteExport && f.detail == dest) return std::optional<ActivityEntry>(f);
    }
    return std::optional<ActivityEntry>();
  });
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->progress, (ActivityProgress{4, 4}));
  ASSERT_TRUE(entry->end);
  EXPECT_EQ(entry->end->outcome, ActivityOutcome::Ok);
  // The label uses the file name without its extension, not the heading, which is spelled `Plain`.
  EXPECT_EQ(std::get<activity_label::Exporting>(entry->label).name, "plain");
}

TEST(ExportNoteHtmlTest, TheAnswerIsRenderedIntoTheFile) {
  Road r;
  r.write("code.md", "```js\nlet x\n```\n");
  const std::string job = r.preflight("code.md");
  const std::string dest = (r.out / "code.html").string();
  auto running = r.export_async(job, dest);
  const Json batch = r.wait_for_batch();
  ASSERT_FALSE(batch.is_null());
  // The fence's info word becomes `language`, and the source keeps its final newline. The request
  // has id 0, and the answer built below must carry the same id to reach this block.
  EXPECT_EQ(batch.dump(), R"({"job":")" + job +
                              R"(","deadline_ms":10000,"requests":[{"id":0,"work":{"kind":"code-highlight","source":"let x\n","language":"js"}}]})");
  Json outcome = Json::object();
  outcome["outcome"] = "rendered";
  outcome["artifact"] = "highlight";
  outcome["html"] = "<span class=\"hl\">let x</span>";
  Json result = Json::object();
  result["id"] = 0;
  result["outcome"] = outcome;
  Json response = Json::object();
  response["job"] = job;
  response["results"] = Json::array({result});
  // Filed from this thread while the export waits on the other. This has to come before
  // `running.get()`, which would otherwise block until the wait ran out.
  const auto filed = r.h.invoke("export_fulfil_artifacts", Json{{"response", response}});
  ASSERT_TRUE(filed.ok) << filed.value.dump();
  const auto reply = running.get();
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(degradation_kinds(reply.value), std::vector<std::string>{});
  // The answer's markup sits unescaped inside the block's own `div`, in place of the plain source.
  EXPECT_NE(slurp(dest).find("<div class=\"ed-block ed-codeblock\"><span class=\"hl\">let x</span></div>"),
            std::string::npos);
}

TEST(ExportNoteHtmlTest, ASilentFrontEndTimesEveryRequestOut) {
  Road r;
  // Must be set before the export starts. Nobody answers here, so without the shorter wait the
  // test would sit through the full deadline.
  r.jobs().set_artifact_wait(50ms);
  r.write("m.md", "```js\nx\n```\n\n$$a$$\n");
  const auto reply = r.export_html(r.preflight("m.md"), (r.out / "m.html").string());
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // One entry for the code block and one for the formula. A timeout degrades the blocks but the
  // export itself still succeeds.
  EXPECT_EQ(degradation_kinds(reply.value), (std::vector<std::string>{"renderer_timeout", "renderer_timeout"}));
}

// A sink that cannot deliver events.
struct RefusingSink final : EventSink {
  void emit(std::string_view, const Json&) override { throw std::runtime_error("no window"); }
};

TEST(ExportNoteHtmlTest, AnEventThatCannotBeSentMakesEveryRequestUnavailableAtOnce) {
  Road r;
  r.write("m.md", "```js\nx\n```\n");
  const std::string job = r.preflight("m.md");
  // The job comes from the harness's preflight, but the export is called directly with this
  // handle, so its events go to the refusing sink while the job table stays the same.
  AppHandle silent("test", std::make_shared<RefusingSink>());
  tovel::testing::LogCapture logs(*log::Filter::parse("info"));
  const auto reply = run_export_note_html(silent, r.jobs(), job, (r.out / "m.html").string(),
                                          *read_export_options(kAllOptions));
  ASSERT_TRUE(reply) << reply.error().message();
  // The cause differs from the silent case: a failed send is reported as `renderer_unavailable`,
  // not as a timeout, and the export still returns a reply.
  EXPECT_NE(reply->find("\"kind\":\"renderer_unavailable\""), std::string::npos) << *reply;
  EXPECT_EQ(logs.count("artifact"), 0u);
}

TEST(ExportNoteHtmlTest, ACancelDuringTheWaitEndsItAndWritesNothing) {
  Road r;
  r.write("c.md", "```js\nx\n```\n");
  const std::string job = r.preflight("c.md");
  const fs::path dest = r.out / "c.html";
  auto running = r.export_async(job, dest.string());
  // Seeing the batch proves that the export has reached its wait, so the cancel below hits that
  // stage and not an earlier one. The cancel command takes the job id as its `operationId`.
  ASSERT_FALSE(r.wait_for_batch().is_null());
  ASSERT_TRUE(r.h.invoke("export_cancel", Json{{"operationId", job}}).ok);
  const auto reply = running.get();
  ASSERT_FALSE(reply.ok);
  EXPECT_NE(reply.value.dump().find("the transfer was cancelled. Nothing was written"), std::string::npos);
  EXPECT_FALSE(fs::exists(dest));
}

// Newer preflights can push out a job that is still exporting. The export then finds out after its
// wait and refuses, although its artifacts were answered.
TEST(ExportNoteHtmlTest, TwoPreflightsDuringAnExportMakeItStale) {
  Road r;
  r.write("c.md", "```js\nx\n```\n");
  const std::string job = r.preflight("c.md");
  const fs::path dest = r.out / "c.html";
  auto running = r.export_async(job, dest.string());
  ASSERT_FALSE(r.wait_for_batch().is_null());
  r.preflight("c.md");
  r.preflight("c.md");
  const Json response = Json{{"job", job}, {"results", Json::array()}};
  // An empty result list is accepted and ends the wait. Without it the export would stay blocked
  // until the deadline before it could notice that its job is gone.
  ASSERT_TRUE(r.h.invoke("export_fulfil_artifacts", Json{{"response", response}}).ok);
  const auto reply = running.get();
  ASSERT_FALSE(reply.ok);
  EXPECT_NE(reply.value.dump().find("this export has expired. Start the export again"), std::string::npos);
  EXPECT_FALSE(fs::exists(dest));
}

TEST(ExportNoteHtmlTest, FoldsAreKeptUnlessTheFullyExpandedOptionIsChosen) {
  Road r;
  r.write("f.md", "- parent\n  - child\n");
  std::vector<markdown::Block> blocks;
  // Fold state is stored under a block key, so the key is worked out from the same text as the
  // file. If the two texts drift apart, the key may no longer name the parent row.
  for (const auto& p : markdown::parse_document("- parent\n  - child\n").blocks) blocks.push_back(p.block);
  const auto keys = block_keys(blocks);
  Json set = Json::object();
  set["vaultId"] = r.id;
  set["relPath"] = "f.md";
  // Key 0 belongs to `parent`, the first block, whose child is what the fold hides.
  set["blockKey"] = keys.at(0);
  set["collapsed"] = true;
  const auto stored = r.h.invoke("set_collapsed", set);
  ASSERT_TRUE(stored.ok) << stored.value.dump();
  Json expanded = kAllOptions;
  expanded["options"] = Json::array({"export-fully-expanded"});
  const std::pair<Json, bool> cases[] = {{kAllOptions, true}, {expanded, false}};
  for (const auto& [options, collapsed] : cases) {
    const fs::path dest = r.out / (collapsed ? "kept.html" : "open.html");
    // A fresh preflight for each case, because an export uses up its job. The stored fold is the
    // same in both, so the option alone decides whether the row is written as collapsed.
    const std::string job = r.preflight("f.md");
    const auto reply = r.export_html(job, dest.string(), options);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(slurp(dest).find("<li class=\"ed-row ed-has-fold ed-collapsed\"") != std::string::npos, collapsed)
        << dest;
  }
}

TEST(ExportNoteHtmlTest, DestinationsAndArguments) {
  Road r;
  r.write("d.md", "text\n");
  const auto web = r.export_html(r.preflight("d.md"), "https://x/y.html");
  ASSERT_FALSE(web.ok);
  EXPECT_NE(web.value.dump().find("invalid path: not a file path or file URL: https://x/y.html"), std::string::npos);
  fs::create_directories(r.out / "a b");
  // The `%20` must be decoded: the file is expected in the folder `a b` made above, not in one
  // named `a%20b`.
  const auto url = r.export_html(r.preflight("d.md"), "file://" + (r.out / "a%20b" / "d.html").string());
  ASSERT_TRUE(url.ok) << url.value.dump();
  EXPECT_TRUE(fs::exists(r.out / "a b" / "d.html"));
  // A number where the job id should be a string is rejected while the arguments are read, and the
  // message names the argument and the command.
  const auto bad_job = r.h.invoke("export_note_html", Json{{"vaultId", r.id}, {"job", 7}, {"dest", "x"}, {"options", kAllOptions}});
  ASSERT_FALSE(bad_job.ok);
  EXPECT_NE(bad_job.value.dump().find("invalid args `job` for command `export_note_html`"), std::string::npos);
  Json unknown = kAllOptions;
  // One unknown capability is enough to refuse the whole options argument, even though the other
  // entries are valid.
  unknown["capabilities"].push_back("sound");
  const auto bad_options = r.export_html(r.preflight("d.md"), (r.out / "o.html").string(), unknown);
  ASSERT_FALSE(bad_options.ok);
  EXPECT_NE(bad_options.value.dump().find("invalid args `options`"), std::string::npos);
}

TEST(ExportNoteHtmlTest, TheActivityShowsALongTitleShortenedAndAnotherVaultIdChangesNothing) {
  Road r;
  const std::string title = "abcdefghijklmnopqrstuvwxyz123";  // 29 characters
  r.write(title + ".md", "text\n");
  const std::string dest = (r.out / "t.html").string();
  // The job alone decides which note is exported: it was made under the real vault id, and the
  // different id passed here does not stop it.
  const auto reply = r.h.invoke("export_note_html", Json{{"vaultId", "another-vault"},
                                                         {"job", r.preflight(title + ".md")},
                                                         {"dest", dest},
                                                         {"options", kAllOptions}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto name = ActivityRegistry::global().read([&](const ActivityRegistry::Contents& c) {
    for (const auto& f : c.finished) {
      if (f.source == ActivitySource::NoteExport && f.detail == dest) {
        return std::get<activity_label::Exporting>(f.label).name;
      }
    }
    return std::string();
  });
  // The 29 characters become 24: the first 12, an ellipsis and the last 11.
  EXPECT_EQ(name, "abcdefghijkl\u2026stuvwxyz123");
}

TEST(ExportNoteHtmlTest, TheSizeBudget) {
  // The limit is inclusive: 50 × 1024 × 1024 = 52,428,800 bytes pass. One byte more is refused,
  // and the size is rounded up in the message, hence 51 MiB.
  EXPECT_TRUE(check_export_budget(52'428'800));
  EXPECT_EQ(check_export_budget(52'428'801).error().message(),
            "this export was refused: it would be 51 MiB, over the 50 MiB limit");
  Road r;
  r.write("big.md", "![[huge.png]]\n");
  std::ofstream(r.root / "huge.png").flush();
  // Base64 turns 3 bytes into 4 characters, so 39,321,600 bytes become 52,428,800, which is
  // exactly the budget. The markup around the image then takes the page over it. Resizing an empty
  // file gives that length without building the bytes in memory.
  fs::resize_file(r.root / "huge.png", 39'321'600);
  Json options = kAllOptions;
  options["included_assets"] = Json::array({"huge.png"});
  const fs::path dest = r.out / "big.html";
  const auto reply = r.export_html(r.preflight("big.md"), dest.string(), options);
  ASSERT_FALSE(reply.ok);
  EXPECT_NE(reply.value.dump().find("this export was refused: it would be 51 MiB, over the 50 MiB limit"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace tovel::exports
