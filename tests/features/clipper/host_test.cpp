/*
 * Exercises the clipper's native-messaging host: one length-prefixed JSON request comes in, one
 * framed reply goes out, and an accepted clip is left as a JSON record in the inbox. Most tests
 * call serve_clip_request on string streams with a seeded random source and a fixed clock; the
 * last one pipes the same frames into the real program. Refusals are ordinary replies with status
 * 0, whereas a frame that can't be read gives status 1 and no reply.
 */
#include "features/clipper/host/host.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "features/capture/record.hpp"
#include "features/clipper/host/request.hpp"
#include "kernel/command/command.hpp"
#include "process.hpp"
#include "support/temp_dir.hpp"

namespace tovel::clipper {
namespace {

// A frame is a 4-byte length in the machine's byte order followed by the body. announced replaces
// the true length to build frames whose header doesn't match: frame(body, 40) around a 15-byte
// body claims 25 bytes that don't follow.
std::string frame(const std::string& body, std::optional<std::uint32_t> announced = std::nullopt) {
  const std::uint32_t n = announced.value_or(static_cast<std::uint32_t>(body.size()));
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out + body;
}

struct Reply {
  Json value;
  std::size_t frames = 0;
};

// Output too short for a length prefix comes back with frames 0 and a null value, so callers that
// need a reply should check one of them. Any bytes after the first frame fail the size check.
Reply read_reply(const std::string& out) {
  Reply r;
  if (out.size() < 4) return r;
  std::uint32_t n = 0;
  std::memcpy(&n, out.data(), 4);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and don't compile
  // in a function that returns one.
  EXPECT_EQ(out.size(), 4 + n) << "exactly one frame";
  r.value = Json::parse(out.substr(4, n));
  r.frames = 1;
  return r;
}

struct HostRun {
  int status;
  std::string out;
  std::string err;
};

class ClipperHost : public ::testing::Test {
 protected:
  HostRun run(const std::string& input, const std::filesystem::path& manifest = {}) {
    std::istringstream in(input);
    std::ostringstream out, err;
    // The inbox given here is the default; a pointer file beside the manifest can override it.
    // random and clock belong to the fixture, so a second run in the same test continues the
    // random sequence instead of repeating it.
    ClipperHostContext cx{in, out, err, dir.path() / "data" / "inbox", random, clock};
    const int status = serve_clip_request(manifest.empty() ? dir.path() / "host.json" : manifest, cx);
    return {status, out.str(), err.str()};
  }
  std::vector<std::filesystem::path> staged(const std::filesystem::path& inbox) {
    std::vector<std::filesystem::path> files;
    // With the error code, a folder that doesn't exist gives an empty range instead of an
    // exception, so "nothing staged" also holds when the inbox was never created.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(inbox, ec)) files.push_back(e.path());
    return files;
  }

  testing::TempDir dir{"tovel-shell"};
  SeededRandom random{7};
  // A day unlike the capturedAt used in the requests, so a reply of 2024-03-05 can only come from
  // the request.
  FakeClock clock{std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + std::chrono::hours{12}};
};

TEST_F(ClipperHost, StagesARecordAndAnswersItsIdAndDay) {
  const Json request = {{"kind", "clip"},
                        {"url", "https://example.org/a"},
                        {"title", "A page"},
                        {"body", "Some text"},
                        {"bodyFormat", "markdown"},
                        {"capturedAt", "2024-03-05T10:00:00Z"},
                        {"extra", {1, 2}}};
  auto r = run(frame(request.dump()));
  EXPECT_EQ(r.status, 0);
  auto reply = read_reply(r.out);
  ASSERT_EQ(reply.frames, 1u);
  ASSERT_EQ(reply.value.size(), 3u);
  // Looks at the first key in iteration order, so the position of "ok" in the reply matters, not
  // just its presence.
  EXPECT_EQ(reply.value.begin().key(), "ok");
  EXPECT_EQ(reply.value["ok"], true);
  EXPECT_EQ(reply.value["day"], "2024-03-05");
  const std::string id = reply.value["id"];
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  const auto files = staged(dir.path() / "data" / "inbox");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), id + ".json");
  std::ifstream f(files[0]);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The exact bytes of the record: fixed key order, no whitespace, null for the note the request
  // left out, and no trace of the unknown "extra" key.
  EXPECT_EQ(text, "{\"id\":\"" + id +
                      "\",\"url\":\"https://example.org/a\",\"title\":\"A page\",\"note\":null,\"body\":\"Some "
                      "text\",\"bodyFormat\":\"markdown\",\"capturedAt\":\"2024-03-05T10:00:00Z\"}");
  EXPECT_EQ(r.err,
            "tovel clipper: frame bytes=" + std::to_string(request.dump().size()) +
                "\ntovel clipper: arm=clip url=true body_len=9 format=Markdown\ntovel clipper: staged arm=clip "
                "day=2024-03-05\n");
}

// The oversized frame has no body at all and is still called too large, so the length is judged
// before the body is read. Duplicate keys, a missing kind, an unknown bodyFormat and text after
// the object are all malformed. The kind's logged len counts characters: "été" is 5 bytes but
// len=3. A scheme other than lowercase http or https leads to nothing_to_file even with a body, as
// does a body of only whitespace or control characters.
TEST_F(ClipperHost, RefusalsAnswerTheirCodeAndReason) {
  struct Case {
    std::string input;
    std::string code;
    std::string err_line;  // a line standard error must hold
  } cases[] = {
      {frame("", 1'048'577), "frame_too_large", "tovel clipper: refused FrameTooLarge\n"},
      {frame("{\"kind\":\"clip\",\"kind\":\"clip\"}"), "malformed", "tovel clipper: refused Malformed\n"},
      {frame("{\"url\":\"https://x\"}"), "malformed", "refused Malformed"},
      {frame("{\"kind\":\"clip\",\"bodyFormat\":\"html\"}"), "malformed", "refused Malformed"},
      {frame("{\"kind\":\"clip\"} x"), "malformed", "refused Malformed"},
      {frame("{\"kind\":\"Clip\"}"), "unknown_kind", "tovel clipper: kind refused len=4 first=upper\n"},
      {frame("{\"kind\":\"\"}"), "unknown_kind", "tovel clipper: kind refused len=0 first=none\n"},
      {frame("{\"kind\":\"\xc3\xa9t\xc3\xa9\"}"), "unknown_kind", "kind refused len=3 first=non-ascii\n"},
      {frame("{\"kind\":\"clip\",\"url\":\"ftp://x/y\",\"body\":\"b\"}"), "nothing_to_file",
       "tovel clipper: unclippable scheme refused\n"},
      {frame("{\"kind\":\"clip\",\"url\":\"HTTP://x/y\",\"body\":\"b\"}"), "nothing_to_file", "unclippable"},
      {frame("{\"kind\":\"clip\",\"body\":\" \\n\\t\"}"), "nothing_to_file", "refused NothingToFile"},
      {frame("{\"kind\":\"clip\",\"body\":\"\\u0001\\u007f\\u0085\"}"), "nothing_to_file", "refused NothingToFile"},
  };
  const std::map<std::string, std::string> reasons = {
      {"frame_too_large", "the request is too large"},
      {"malformed", "the request could not be read"},
      {"unknown_kind", "unknown request kind"},
      {"nothing_to_file", "there is nothing to clip on this page"}};
  for (const auto& c : cases) {
    auto r = run(c.input);
    EXPECT_EQ(r.status, 0) << c.code;
    auto reply = read_reply(r.out);
    EXPECT_EQ(reply.value, (Json{{"ok", false}, {"code", c.code}, {"reason", reasons.at(c.code)}})) << c.input;
    EXPECT_NE(r.err.find(c.err_line), std::string::npos) << r.err;
  }
  EXPECT_TRUE(staged(dir.path() / "data" / "inbox").empty());
}

TEST_F(ClipperHost, UnreadableFramesEndWithStatusOneAndNoReply) {
  // Two bytes can't hold the 4-byte length, so there is no frame to answer.
  auto none = run("ab");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "tovel clipper: no readable request frame\n");
  // The header promises 40 bytes and 15 follow. This is told apart from the case above only by the
  // line on standard error.
  auto shortened = run(frame("{\"kind\":\"clip\"}", 40));
  EXPECT_EQ(shortened.status, 1);
  EXPECT_EQ(shortened.out, "");
  EXPECT_NE(shortened.err.find("tovel clipper: request frame ended early\n"), std::string::npos);
}

TEST_F(ClipperHost, TheRecordSizeLimitIsInclusive) {
  // The serialised record is the body plus a fixed overhead; find the body that makes it 65,536 bytes.
  capture::CaptureRecord probe;
  // Twelve characters, as long as a generated id, so the probe's overhead matches that of a real
  // record.
  probe.id = "aaaaaaaaaaaa";
  probe.body = "x";
  std::string bytes;
  ASSERT_TRUE(serialize_capture_record(probe, bytes));
  // Minus the one-byte body. Each further 'x' adds exactly one byte because it needs no escaping,
  // so a body of total - overhead gives a record of total bytes.
  const std::size_t overhead = bytes.size() - 1;
  for (std::size_t total : {std::size_t{65'536}, std::size_t{65'537}}) {
    const Json request = {{"kind", "clip"}, {"body", std::string(total - overhead, 'x')}};
    auto r = run(frame(request.dump()));
    auto reply = read_reply(r.out);
    if (total == 65'536) {
      EXPECT_EQ(reply.value["ok"], true);
    } else {
      EXPECT_EQ(reply.value["code"], "body_too_large");
      EXPECT_NE(r.err.find("tovel clipper: record bytes=65537 refused\n"), std::string::npos);
    }
  }
  // Of the two runs only the one at exactly 65,536 bytes leaves a file.
  EXPECT_EQ(staged(dir.path() / "data" / "inbox").size(), 1u);
}

TEST_F(ClipperHost, ThePointerFileBesideTheManifestMovesTheInbox) {
  const auto manifests = dir.path() / "firefox";
  std::filesystem::create_directories(manifests);
  const auto pointer = manifests / "app.tovel.clipper.data-root";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the host runs. Only the first line counts, with the spaces around it trimmed.
  std::ofstream(pointer) << "  " << (dir.path() / "elsewhere").string() << "  \nignored\n";
  // The manifest itself isn't created; its path only tells the host which folder to search for the
  // pointer.
  auto r = run(frame("{\"kind\":\"clip\",\"body\":\"hello\"}"), manifests / "app.tovel.clipper.json");
  EXPECT_EQ(read_reply(r.out).value["ok"], true);
  EXPECT_EQ(staged(dir.path() / "elsewhere" / "inbox").size(), 1u);
  EXPECT_TRUE(staged(dir.path() / "data" / "inbox").empty());

  // A blank first line counts as no pointer: the host goes back to the default inbox and doesn't
  // try the second line.
  std::ofstream(pointer, std::ios::trunc) << "   \n" << (dir.path() / "elsewhere").string() << "\n";
  auto blank = run(frame("{\"kind\":\"clip\",\"body\":\"hello\"}"), manifests / "app.tovel.clipper.json");
  EXPECT_EQ(read_reply(blank.out).value["ok"], true);
  EXPECT_EQ(staged(dir.path() / "data" / "inbox").size(), 1u);
}

// The first ten characters must form a real, zero-padded date. "2024-3-5" lacks the padding and 30
// February doesn't exist, so both give the fallback day, as does a missing value.
TEST(CaptureDayOf, TakesTheCaptureDateOnlyWhenItIsAWholeDate) {
  EXPECT_EQ(capture_day_of("2024-03-05T10:00:00Z", "2025-06-01"), "2024-03-05");
  EXPECT_EQ(capture_day_of("2024-03-05", "2025-06-01"), "2024-03-05");
  EXPECT_EQ(capture_day_of("2024-3-5", "2025-06-01"), "2025-06-01");
  EXPECT_EQ(capture_day_of("2024-02-30T00", "2025-06-01"), "2025-06-01");
  EXPECT_EQ(capture_day_of(std::nullopt, "2025-06-01"), "2025-06-01");
}

TEST(ClipperProgram, ThePipedFrameIsStagedByTheRealProgram) {
  testing::TempDir dir{"tovel-shell"};
  // There is no body here: a web address alone is enough to clip.
  const std::string body = Json{{"kind", "clip"}, {"url", "https://example.org/"}, {"capturedAt", "2024-03-05T10:00:00Z"}}.dump();
  auto run = testing::run_program({TOVEL_BINARY, (dir.path() / "host.json").string(), "clipper@tovel.app"},
                                  frame(body), {{"TOVEL_DATA", (dir.path() / "data").string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  auto reply = read_reply(run.out);
  EXPECT_EQ(reply.value["ok"], true);
  EXPECT_EQ(reply.value["day"], "2024-03-05");
  std::size_t files = 0;
  // Without an error code this throws if the program created no inbox, which fails the test too.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path() / "data" / "inbox")) ++files;
  EXPECT_EQ(files, 1u);

  // This time bytes do follow the header, and the program must still answer through the pipe
  // although the announced length never arrives.
  auto big = testing::run_program({TOVEL_BINARY, (dir.path() / "host.json").string(), "clipper@tovel.app"},
                                  frame(std::string(64, 'x'), 1'048'577), {{"TOVEL_DATA", (dir.path() / "data").string()}});
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(read_reply(big.out).value["code"], "frame_too_large");

  auto clip = testing::run_program({TOVEL_BINARY, (dir.path() / "host.json").string(), "clipper@tovel.app"},
                                   frame("{\"kind\":\"Clip\"}"), {{"TOVEL_DATA", (dir.path() / "data").string()}});
  EXPECT_NE(clip.err.find("tovel clipper: kind refused len=4 first=upper\n"), std::string::npos);
}

}  // namespace
}  // namespace tovel::clipper
