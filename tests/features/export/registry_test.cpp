/*
 * Exercises the table of export jobs and the round trip in which a batch of render requests is
 * answered by a JSON reply. The job tests drive ExportJobs directly: register, begin, then cancel,
 * finish or remove. The round-trip tests pair a WakeChannel with a FulfilSlot, put the slot into
 * waiting, and then look at its state, at the wake and at the collected answers. An answer and a
 * cancel compete for the same slot, and the one that settles it first decides what collection
 * returns.
 */
#include "features/export/registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "features/export/commands.hpp"
#include "harness/harness.hpp"
#include "support/log_capture.hpp"

namespace tovel::exports {
namespace {

// The title works as a fingerprint: a successful begin yields it as a string, so distinct titles
// show which snapshot was reached.
ExportSnapshot snapshot_titled(std::string title) {
  ExportSnapshot s;
  s.title = std::move(title);
  return s;
}

// Folds both outcomes into one string, so a single comparison checks success and text together. A
// begin that yields title B reads as "ok:B", while a refusal reads as its bare message.
std::string message_of(const Result<std::string>& r) { return r ? "ok:" + *r : r.error().message(); }

// Registering c as the third prepared job pushes out a, the oldest. Starting the evicted id gives
// the same expired message as starting a job twice, so a caller can't tell the two apart by text.
TEST(ExportJobsTest, OnlyTheTwoNewestPreparedJobsStay) {
  ExportJobs jobs;
  jobs.register_job("a", snapshot_titled("A"));
  jobs.register_job("b", snapshot_titled("B"));
  jobs.register_job("c", snapshot_titled("C"));
  EXPECT_EQ(message_of(jobs.begin("a")), "this export has expired. Start the export again");
  EXPECT_EQ(message_of(jobs.begin("b")), "ok:B");
  EXPECT_EQ(message_of(jobs.begin("c")), "ok:C");
}

TEST(ExportJobsTest, OnlyWrittenFilesAreKnownAndTheOldestIsForgottenPastTheBound) {
  ExportJobs jobs;
  jobs.remember_written("/home/a/Papers/Plan.html");
  // Remembering the same path again is allowed and leaves it known.
  jobs.remember_written("/home/a/Papers/Plan.html");
  const std::pair<const char*, bool> table[] = {
      {"/home/a/Papers/Plan.html", true},
      {"/home/a/Papers/Plan.htm", false},
      {"/home/a/Papers/../Papers/Plan.html", false},  // not the path written, so not opened
      {"/etc/passwd", false},
  };
  for (const auto& [path, known] : table) EXPECT_EQ(jobs.wrote(path), known) << path;
  // With Plan.html these make 65 distinct paths. Plan.html is then forgotten while /out/0.html,
  // the next oldest, is still known, so the bound is 64 paths and the oldest goes first.
  for (int i = 0; i < 64; ++i) jobs.remember_written("/out/" + std::to_string(i) + ".html");
  EXPECT_FALSE(jobs.wrote("/home/a/Papers/Plan.html"));
  EXPECT_TRUE(jobs.wrote("/out/0.html"));
  EXPECT_TRUE(jobs.wrote("/out/63.html"));
}

TEST(ExportJobsTest, ASecondStartOfTheSameJobIsRefusedAndTheFirstKeepsIt) {
  ExportJobs jobs;
  jobs.register_job("a", snapshot_titled("A"));
  EXPECT_EQ(message_of(jobs.begin("a")), "ok:A");
  const auto again = jobs.begin("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "this export has expired. Start the export again");
  // The refused second start must not disturb the running one: its snapshot is still held and it
  // can still finish.
  EXPECT_TRUE(jobs.has_snapshot("a"));
  EXPECT_TRUE(jobs.mark_finished("a").has_value());
}

TEST(ExportJobsTest, CancelsBeforeAndAfterTheStartAndAfterTheCommit) {
  ExportJobs jobs;
  jobs.register_job("before", snapshot_titled("x"));
  // A cancel before the start drops the snapshot at once but keeps the id. Without the id, the
  // later begin would have to report an expired export instead of a cancelled one.
  jobs.cancel("before");
  EXPECT_FALSE(jobs.has_snapshot("before"));
  EXPECT_TRUE(jobs.contains("before"));
  // A second cancel must not remove the id that the first one left behind.
  jobs.cancel("before");
  EXPECT_TRUE(jobs.contains("before"));
  EXPECT_EQ(message_of(jobs.begin("before")), "the transfer was cancelled. Nothing was written");
  // An id that was never registered leaves no entry, so stray cancels don't fill the table.
  jobs.cancel("never-issued");
  EXPECT_FALSE(jobs.contains("never-issued"));

  jobs.register_job("running", snapshot_titled("y"));
  ASSERT_TRUE(jobs.begin("running"));
  // Once a job has started, a cancel is no more than a recorded request. It takes effect at
  // mark_finished, which then returns the cancelled error instead of committing.
  jobs.cancel("running");
  EXPECT_TRUE(jobs.has_snapshot("running"));  // a started job keeps its snapshot
  EXPECT_TRUE(jobs.cancel_requested("running"));
  EXPECT_EQ(jobs.mark_finished("running").error().message(), "the transfer was cancelled. Nothing was written");

  jobs.register_job("done", snapshot_titled("z"));
  ASSERT_TRUE(jobs.begin("done"));
  // The commit is the point of no return: a cancel that arrives after it isn't recorded.
  ASSERT_TRUE(jobs.mark_finished("done"));
  jobs.cancel("done");
  EXPECT_FALSE(jobs.cancel_requested("done"));
  // After removal both queries answer false for the absent id rather than failing.
  jobs.remove("done");
  EXPECT_FALSE(jobs.contains("done"));
  EXPECT_FALSE(jobs.cancel_requested("done"));
}

// ---- The round trip ----------------------------------------------------------------------------

std::vector<ArtifactRequest> requests() {
  // One request of each kind. Later checks look answers up by these ids (0 highlight, 1 diagram, 2
  // maths), so ids and kinds must stay in step with good_results.
  return {ArtifactRequest{0, ArtifactRequest::Kind::CodeHighlight, "x", "js"},
          ArtifactRequest{1, ArtifactRequest::Kind::Mermaid, "graph", ""},
          ArtifactRequest{2, ArtifactRequest::Kind::BlockMath, "x", ""}};
}

// Builds the inner object of one result: its tag, the artifact kind and that kind's payload. Maths
// and highlights carry html, diagrams carry light_svg and dark_svg. An empty field list gives a
// rendered outcome with no payload, which the malformed-response test uses.
Json rendered(std::string artifact, std::initializer_list<std::pair<const char*, const char*>> fields) {
  Json o = Json::object();
  o["outcome"] = "rendered";
  o["artifact"] = artifact;
  for (const auto& [k, v] : fields) o[k] = v;
  return o;
}

// The key outcome occurs at two levels: here it holds an object, and inside that object it holds
// the tag. That is why tests write paths such as results[2]["outcome"]["dark_svg"].
Json result(std::uint32_t id, Json outcome) { return Json{{"id", id}, {"outcome", std::move(outcome)}}; }

const char* kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

// The results come as ids 2, 0, 1, so filing has to go by id and not by position. Tests that edit
// an entry index by position: 0 is the maths with id 2, 1 is the highlight with id 0, 2 is the
// diagram with id 1.
Json good_results() {
  return Json::array({result(2, rendered("math", {{"html", "<b>m</b>"}})),
                      result(0, rendered("highlight", {{"html", "<i>h</i>"}})),
                      result(1, rendered("diagram", {{"light_svg", kSvg}, {"dark_svg", kSvg}}))});
}

// Keeps a waiting slot registered for as long as the object lives. The job id is fixed and the
// command finds the slot through the shared fulfil_registry, so two of these must not be alive at
// once. The destructor frees the id for the next one.
struct RoundTrip {
  tovel::testing::Harness h;
  std::string job = "0123456789abcdef0123456789abcdef";
  std::shared_ptr<WakeChannel> wake = std::make_shared<WakeChannel>();
  // The initializer reads job, so job has to be declared before slot.
  std::shared_ptr<FulfilSlot> slot = std::make_shared<FulfilSlot>(job, requests());
  RoundTrip() {
    fulfil_registry().register_slot(job, wake, slot);
    slot->begin_awaiting();
  }
  ~RoundTrip() { fulfil_registry().unregister(job); }
  // A null katex means that the key is left out of the response, not that it is sent as null.
  tovel::testing::Reply answer(Json results, Json katex = nullptr) {
    Json response = Json{{"job", job}, {"results", std::move(results)}};
    if (!katex.is_null()) response["katex"] = std::move(katex);
    return h.invoke("export_fulfil_artifacts", Json{{"response", std::move(response)}});
  }
  // The timeout is the fallback cause, used for requests that have neither an answer nor a cause
  // recorded for the batch. A test that sees another cause here therefore also shows that the
  // recorded one wins.
  CollectedAnswers collect() { return slot->collect_answers(cause::RendererTimeout{}); }
};

DegradationCause failed(RendererFailure::Kind kind) { return cause::RendererFailed{RendererFailure{kind, {}}}; }

TEST(ArtifactRoundTripTest, ResultsInAnotherOrderAreFiledAndWakeTheJob) {
  RoundTrip t;
  const auto reply = t.answer(good_results());
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(t.slot->state(), SlotState::Answered);
  EXPECT_TRUE(t.wake->try_take());
  const auto got = t.collect();
  EXPECT_EQ(got.answers.at(0), ArtifactAnswer::of(RenderedArtifact::highlight("<i>h</i>")));
  EXPECT_EQ(got.answers.at(1), ArtifactAnswer::of(RenderedArtifact::diagram(kSvg, kSvg)));
  EXPECT_EQ(got.answers.at(2), ArtifactAnswer::of(RenderedArtifact::math("<b>m</b>")));
  EXPECT_FALSE(got.katex.has_value());
  // Collecting is a state change of its own, from Answered to Collected.
  EXPECT_EQ(t.slot->state(), SlotState::Collected);
}

// A batch is accepted or refused as a whole: with one result too few, the good answers for ids 0
// and 1 are discarded too. The command still replies ok because the failure is kept in the slot,
// and the job is still woken so that it needn't sit out its timeout.
TEST(ArtifactRoundTripTest, AnAnswerThatDoesNotFitTheBatchFailsEveryRequest) {
  const Json ok0 = result(0, rendered("highlight", {{"html", "h"}}));
  const Json ok1 = result(1, rendered("diagram", {{"light_svg", kSvg}, {"dark_svg", kSvg}}));
  const Json ok2 = result(2, rendered("math", {{"html", "m"}}));
  // The last two cases have the right count of three, so comparing sizes isn't enough. The ids {0,
  // 1, 7} and {0, 1, 1} must be compared with the requested {0, 1, 2}.
  const std::pair<const char*, Json> cases[] = {
      {"one too few", Json::array({ok0, ok1})},
      {"one extra", Json::array({ok0, ok1, ok2, result(3, rendered("math", {{"html", "m"}}))})},
      {"an unknown id", Json::array({ok0, ok1, result(7, rendered("math", {{"html", "m"}}))})},
      {"one id twice", Json::array({ok0, ok1, ok1})},
  };
  for (const auto& [name, results] : cases) {
    SCOPED_TRACE(name);
    RoundTrip t;
    ASSERT_TRUE(t.answer(results).ok);
    EXPECT_EQ(t.slot->state(), SlotState::Failed);
    EXPECT_TRUE(t.wake->try_take());
    const auto got = t.collect();
    // Without this the loop below would pass on an empty map.
    ASSERT_EQ(got.answers.size(), 3u);
    for (const auto& [id, answer] : got.answers) {
      EXPECT_EQ(answer, ArtifactAnswer::failed(failed(RendererFailure::Kind::AnswerMismatch))) << id;
    }
  }
}

TEST(ArtifactRoundTripTest, ASecondAnswerIsIgnored) {
  RoundTrip t;
  ASSERT_TRUE(t.answer(good_results()).ok);
  // Taking the first wake empties the channel, so the later false from try_take speaks for the
  // second answer alone.
  ASSERT_TRUE(t.wake->try_take());
  Json other = good_results();
  other[0]["outcome"]["html"] = "<b>other</b>";
  const auto reply = t.answer(other);
  EXPECT_TRUE(reply.ok);
  EXPECT_FALSE(t.wake->try_take());
  EXPECT_EQ(t.collect().answers.at(2), ArtifactAnswer::of(RenderedArtifact::math("<b>m</b>")));
}

// Each sheet is checked directly and then through the whole command. A refused sheet costs the
// batch its maths and its katex payload, but the highlight is still delivered.
TEST(ArtifactRoundTripTest, TheKatexSheetMayReferToDataUrlsAndFragmentsOnly) {
  // The accepted urls start with data: or #, with or without quotes and with space inside the
  // parenthesis. An import, a closing style tag, a relative font path and an unterminated url( are
  // refused, the first two even in upper case.
  const std::pair<std::string, bool> cases[] = {
      {".k{}", true},
      {"@font-face{src:url( \"data:font/woff2;base64,AAAA\")} .a{mask:URL(#a)} .b{x:url('data:x')}", true},
      {"@IMPORT 'x.css';", false},
      {".k{}</STYLE><script>", false},
      {"@font-face{src:url(KaTeX_Main.woff2)}", false},
      {"@font-face{src:url(\"fonts/a.woff\")}", false},
      {".k{background:url(", false},
  };
  for (const auto& [css, safe] : cases) {
    SCOPED_TRACE(css);
    EXPECT_EQ(is_safe_katex_css(css), safe);
    // The capture has to exist before the answer is sent, and a fresh one per case makes the
    // expected count of 1 hold for that case alone.
    tovel::testing::LogCapture logs;
    RoundTrip t;
    ASSERT_TRUE(t.answer(good_results(), Json{{"css", css}, {"faces", "used"}}).ok);
    const auto got = t.collect();
    EXPECT_EQ(got.answers.at(0), ArtifactAnswer::of(RenderedArtifact::highlight("<i>h</i>")));
    if (safe) {
      EXPECT_EQ(got.katex, (KatexAssets{css, "used"}));
      EXPECT_EQ(got.answers.at(2), ArtifactAnswer::of(RenderedArtifact::math("<b>m</b>")));
    } else {
      EXPECT_FALSE(got.katex.has_value());
      EXPECT_EQ(got.answers.at(2), ArtifactAnswer::failed(failed(RendererFailure::Kind::MathStylesheet)));
      EXPECT_EQ(logs.count("the export batch's KaTeX payload was refused at the trust boundary"), 1u);
    }
  }
}

TEST(ArtifactRoundTripTest, DiagramsMustBePlainSvgAndKindsMustMatch) {
  // Leading white space and an upper-case root tag are accepted. An XML declaration, a script
  // element in mixed case and a root other than svg are refused.
  const std::pair<std::string, bool> svgs[] = {
      {" \n\t<SVG viewBox=\"0 0 1 1\"></SVG>", true},
      {"<?xml version=\"1.0\"?><svg></svg>", false},
      {"<svg><ScRiPt>alert(1)</script></svg>", false},
      {"<div><svg></svg></div>", false},
  };
  for (const auto& [svg, safe] : svgs) {
    SCOPED_TRACE(svg);
    EXPECT_EQ(is_safe_svg(svg), safe);
    RoundTrip t;
    Json results = good_results();
    // Only the dark variant is replaced. One refused variant fails the whole diagram, although the
    // light one is fine.
    results[2]["outcome"]["dark_svg"] = svg;
    ASSERT_TRUE(t.answer(results).ok);
    const auto got = t.collect();
    EXPECT_EQ(got.answers.at(1), safe ? ArtifactAnswer::of(RenderedArtifact::diagram(kSvg, svg))
                                      : ArtifactAnswer::failed(failed(RendererFailure::Kind::UnsafeDiagram)));
  }
  // The loop's objects are gone by now, so the shared job id is free to be registered again.
  RoundTrip t;
  Json results = good_results();
  results[0]["outcome"] = rendered("highlight", {{"html", "<b>m</b>"}});  // maths answered as a highlight
  Json degraded = Json{{"outcome", "degraded"}, {"failure", "unknown-language"}, {"detail_spec", nullptr}};
  // A degraded outcome is a valid answer: its reason passes through to the highlight request with
  // id 0, and a null detail_spec becomes an empty optional.
  results[1]["outcome"] = degraded;
  ASSERT_TRUE(t.answer(results).ok);
  const auto got = t.collect();
  EXPECT_EQ(got.answers.at(2), ArtifactAnswer::failed(failed(RendererFailure::Kind::WrongKind)));
  EXPECT_EQ(got.answers.at(0), ArtifactAnswer::degraded(ArtifactFailure::UnknownLanguage, std::nullopt));
}

TEST(ArtifactRoundTripTest, AMalformedResponseIsTheArgumentError) {
  const Json invalid_without_message =
      Json{{"outcome", "degraded"}, {"failure", "invalid-source"}, {"detail_spec", {{"kind", "diagram_invalid"}}}};
  // In order: a diagram error without its message, no job, an unknown outcome tag, maths without
  // html, and a katex object without faces. Each fails while the arguments are decoded, so no
  // registered slot is needed.
  const Json cases[] = {
      Json{{"job", "x"}, {"results", Json::array({result(1, invalid_without_message)})}},
      Json{{"results", Json::array()}},
      Json{{"job", "x"}, {"results", Json::array({result(0, Json{{"outcome", "drawn"}})})}},
      Json{{"job", "x"}, {"results", Json::array({result(0, rendered("math", {}))})}},
      Json{{"job", "x"}, {"results", Json::array()}, {"katex", {{"css", ""}}}},
  };
  tovel::testing::Harness h;
  for (const auto& response : cases) {
    SCOPED_TRACE(response.dump());
    const auto reply = h.invoke("export_fulfil_artifacts", Json{{"response", response}});
    ASSERT_FALSE(reply.ok);
    EXPECT_NE(reply.value.dump().find("invalid args `response` for command `export_fulfil_artifacts`"),
              std::string::npos)
        << reply.value.dump();
  }
  // A valid answer to an unknown job is ignored.
  EXPECT_TRUE(h.invoke("export_fulfil_artifacts", Json{{"response", {{"job", "nobody"}, {"results", Json::array()}}}}).ok);
}

TEST(ArtifactRoundTripTest, CollectionGivesPendingRequestsTheBatchCauseElseTheFallback) {
  FulfilSlot slot("j", requests());
  slot.begin_awaiting();
  // Waiting ends here with no answer and no cause recorded, so the cause passed to collect_answers
  // is used for all three requests.
  slot.stop_waiting();
  auto got = slot.collect_answers(cause::RendererUnavailable{});
  for (const auto& [id, a] : got.answers) EXPECT_EQ(a, ArtifactAnswer::failed(cause::RendererUnavailable{})) << id;

  FulfilSlot mismatched("j", requests());
  mismatched.begin_awaiting();
  // An empty result list can't fit three requests. That records a mismatch for the batch, which
  // then outranks the timeout given at collection.
  mismatched.file(ArtifactBatchResponse{"j", {}, std::nullopt});
  got = mismatched.collect_answers(cause::RendererTimeout{});
  for (const auto& [id, a] : got.answers) {
    EXPECT_EQ(a, ArtifactAnswer::failed(failed(RendererFailure::Kind::AnswerMismatch))) << id;
  }
}

TEST(ArtifactRoundTripTest, ACancelEndsTheWaitAndLaterAnswersAreIgnored) {
  RoundTrip t;
  ExportJobs& jobs = *t.h.app().states().get<ExportJobs>();
  // export_cancel acts in two places under one id: it marks the started job and it ends the slot's
  // wait. Both have to be set up for the checks below.
  jobs.register_job(t.job, snapshot_titled("x"));
  ASSERT_TRUE(jobs.begin(t.job));
  const auto reply = t.h.invoke("export_cancel", Json{{"operationId", t.job}});
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(t.slot->state(), SlotState::Cancelled);
  EXPECT_TRUE(t.wake->try_take());
  EXPECT_TRUE(jobs.cancel_requested(t.job));
  // A late answer is still a successful command, but it leaves the slot as the cancel left it.
  ASSERT_TRUE(t.answer(good_results()).ok);
  EXPECT_EQ(t.slot->state(), SlotState::Cancelled);
  EXPECT_TRUE(t.h.invoke("export_cancel", Json{{"operationId", "never"}}).value.is_null());
  EXPECT_FALSE(t.h.invoke("export_cancel", Json{{"operationId", 5}}).ok);
}

TEST(ArtifactRoundTripTest, AnAnswerAndACancelRacingLeaveOneOfThem) {
  // The interleaving of the two threads isn't controlled, so many rounds are needed to meet both
  // orders. Each round gets its own registry, jobs and slot and so starts clean.
  for (int round = 0; round < 200; ++round) {
    FulfilRegistry registry;
    ExportJobs jobs;
    auto wake = std::make_shared<WakeChannel>();
    auto slot = std::make_shared<FulfilSlot>("j", requests());
    registry.register_slot("j", wake, slot);
    slot->begin_awaiting();
    ArtifactBatchResponse response{"j",
                                   {ArtifactResult{0, ArtifactAnswer::of(RenderedArtifact::highlight("h"))},
                                    ArtifactResult{1, ArtifactAnswer::of(RenderedArtifact::diagram(kSvg, kSvg))},
                                    ArtifactResult{2, ArtifactAnswer::of(RenderedArtifact::math("m"))}},
                                   std::nullopt};
    std::thread answer([&] { fulfil_artifacts(registry, response); });
    std::thread cancel([&] { cancel_export(jobs, registry, "j"); });
    // Both threads are joined before the slot is read, so the state seen is final.
    answer.join();
    cancel.join();
    const SlotState state = slot->state();
    ASSERT_TRUE(state == SlotState::Answered || state == SlotState::Cancelled) << static_cast<int>(state);
    EXPECT_TRUE(wake->try_take());
    const auto got = slot->collect_answers(cause::RendererTimeout{});
    // The collected answers must agree with the state: rendered if the answer won, failed if the
    // cancel won, never a cancelled slot that still hands out rendered content.
    const bool rendered_all = got.answers.at(0).kind == ArtifactAnswer::Kind::Rendered;
    EXPECT_EQ(rendered_all, state == SlotState::Answered);
  }
}

}  // namespace
}  // namespace tovel::exports
