// The batch exchange's wire forms without a relay: request bodies against hand-written fixtures,
// the answer reader's cases as tables, the moved-data rule, the verdict judgement and the refusal
// sentence.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/batch/batch_request.hpp"
#include "features/sync/client/batch/batch_response.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync::batch {
namespace {

// Returns a file's raw bytes. A file that won't open is recorded as a failure and the function
// still returns empty text, since it has a return value and gtest's ASSERT macros work only in
// void functions; the caller's comparison then runs against an empty string.
std::string fixture(std::string_view name) {
  // Starts from this source file's own directory, so the working directory doesn't matter. Four
  // steps up from tests/features/sync/client/batch lead to tests, then down to fixtures/relay.
  // Moving this file to another depth means changing the number of steps.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../../../fixtures/relay" / name;
  // Binary mode keeps line endings untranslated, which matters because the text is compared byte
  // for byte.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds ids, nonces and digests of one repeated byte. Giving each member its own byte value lets
// a comparison show when two members of the same length have been swapped.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> out;
  out.fill(v);
  return out;
}

// Bytes 0 to 15 in order rather than one repeated value, so a vault id written reversed or shifted
// would not match the fixtures.
VaultId fixture_vault() {
  VaultId v{};
  for (std::uint8_t i = 0; i < 16; ++i) v[i] = i;
  return v;
}

// Writes a JSON list without spaces: numbers(3, 7) gives [7,7,7] and numbers(0, 7) gives [].
// Several cases cut its text at a counted position, so the spacing must stay as it is. For example
// numbers(15, 0) is 31 characters, and keeping the first 30 drops just the closing bracket.
std::string numbers(std::size_t n, int v) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(v);
  return out + "]";
}

// Sets just the vault and the mode, leaving the other members at their defaults, so a fixture
// comparison shows what each mode writes by itself.
BatchRequest empty(BatchMode mode) { return BatchRequest{.vault = fixture_vault(), .mode = std::move(mode)}; }

Envelope fixture_envelope() {
  return Envelope{fixture_vault(), filled<16>(7), 1, 2, sync_protocol::FrameKind::Op, filled<24>(9), {1, 2, 3}};
}

// Fills in every part that a bare page writes as null, false or an empty list, plus the commit.
// The result goes into two comparisons, once inside the targeted fixture and once as
// page_entry_full.json.
PageRequest full_page() {
  PageRequest page{.page = filled<16>(7)};
  page.report = VersionVector::from_map({{1, 2}});
  page.have = VersionVector::from_map({{1, 1}});
  page.continue_at = PageCursor{1, 2};
  page.want_snapshot = page.want_compaction = true;
  page.upload.push_back(fixture_envelope());
  page.snapshot = SealedSnapshot{filled<24>(5), {4}};
  // Actors 10 and 2 sort one way as numbers and the other way as text, so the exact comparison
  // pins which order the writer uses for map keys.
  page.descent = DescentAsk{VersionVector::from_map({{10, 3}, {2, 7}}), {}};
  page.compaction = SealedCompaction{VersionVector::from_map({{1, 2}}), filled<24>(6), {}};
  // The quote inside the token makes the writer escape it; written raw, it would end the JSON
  // string early.
  page.commit = PartCommit{"t\"ok"};
  return page;
}

// Compares whole bodies as text, not as parsed JSON, so member order, spacing and number spelling
// are all part of what is checked. A writer change that yields equivalent JSON in another layout
// still fails here.
TEST(BatchRequestBody, EachModeMatchesItsFixture) {
  BatchRequest targeted = empty({BatchMode::Targeted{}});
  targeted.pages.push_back(full_page());
  // The absent second value sits among set ones, so the fixture also pins how an unset member of
  // this plane is written.
  targeted.assets = AssetPlaneRequest{3, std::nullopt, filled<16>(2), {}};
  targeted.assets->writes.push_back(AssetWrite{filled<16>(3), {5, 9}, filled<24>(4), {8}, true});
  targeted.history = HistoryPlaneRequest{std::nullopt, 11, HistoryCoordinate{4, 5}, {}, {{4, 1}}, false};
  // The ciphertext holds both ends of the byte range, 255 and 0, which must come out as plain
  // numbers. The row's blob is left unset.
  targeted.history->writes.push_back(HistoryRow{4, 6, std::nullopt, filled<24>(1), {255, 0}});
  const std::pair<BatchRequest, std::string_view> cases[] = {
      {empty({BatchMode::Poll{42}}), "batch_poll.json"},
      {empty({BatchMode::Push{7}}), "batch_push.json"},
      {empty({BatchMode::SweepStart{}}), "batch_sweep_start.json"},
      {empty({BatchMode::SweepContinue{0, {}}}), "batch_sweep_continue.json"},
      {targeted, "batch_targeted.json"},
  };
  for (const auto& [request, name] : cases) EXPECT_EQ(write_batch_request(request), fixture(name)) << name;
  // Splices the page fixture into the middle of a body, so a line break at the end of that file
  // would break the match. The request names neither vault nor mode: the expected text shows
  // sixteen zeros and "targeted" as the defaults.
  EXPECT_EQ(write_batch_request(BatchRequest{.pages = {full_page()}}),
            R"({"vault":)" + numbers(16, 0) + R"(,"mode":"targeted","pages":[)" + fixture("page_entry_full.json") + "]}");
}

// Pins what is written for parts that were never set. The two planes are left out of the body
// altogether, while pages is written as an empty list.
TEST(BatchRequestBody, EmptyPartsAndOrdering) {
  const std::string vault = numbers(16, 0);
  EXPECT_EQ(write_batch_request(BatchRequest{}), R"({"vault":)" + vault + R"(,"mode":"targeted","pages":[]})");

  BatchRequest bare;
  bare.pages.push_back(PageRequest{});
  // Within a page, unset parts are written out as null, false or an empty list. The commit is the
  // exception: the expected text has no such member at all.
  EXPECT_EQ(write_batch_request(bare),
            R"({"vault":)" + vault + R"(,"mode":"targeted","pages":[{"page":)" + vault +
                R"(,"report":null,"have":null,"continue":null,"want_snapshot":false,"want_compaction":false,)"
                R"("upload":[],"snapshot":null,"descent":null,"compaction":null}]})");

  BatchRequest history_only;
  history_only.history = HistoryPlaneRequest{};
  // A request for history alone still carries the empty page list, and history follows it
  // directly. Searching for the two joined together checks both the presence and the order.
  EXPECT_NE(write_batch_request(history_only).find(R"("pages":[],"history":{"after":null,)"), std::string::npos);

  // One page uploads a frame of each listed kind, in the same order as the names searched for
  // below.
  BatchRequest kinds;
  kinds.pages.push_back(PageRequest{});
  for (auto kind : {sync_protocol::FrameKind::Op, sync_protocol::FrameKind::Snapshot, sync_protocol::FrameKind::Register,
                    sync_protocol::FrameKind::Compaction}) {
    Envelope e;
    e.kind = kind;
    kinds.pages[0].upload.push_back(e);
  }
  const std::string body = write_batch_request(kinds);
  std::size_t at = 0;
  for (std::string_view kind : {"\"Op\"", "\"Snapshot\"", "\"Register\"", "\"Compaction\""}) {
    // Each search starts where the last match was found, so the names must appear in upload order.
    // Once one is missing, the position is npos and the searches after it fail too.
    at = body.find(kind, at);
    EXPECT_NE(at, std::string::npos) << kind;
  }
}

// Checks that the header text wipes itself. The object is built inside a buffer owned by the test,
// because the memory of an ordinary local could not be inspected after its destruction.
TEST(BatchRequestBody, CapabilityHeaderTextIsZeroAfterUse) {
  alignas(CapabilityHeaderText) unsigned char storage[sizeof(CapabilityHeaderText)];
  const auto capability = filled<32>(0xab);
  // Placement new puts the object in the buffer without allocating. Nothing will destroy it
  // automatically, hence the explicit destructor call below.
  auto* text = new (storage) CapabilityHeaderText(std::span<const std::uint8_t, 32>(capability));
  std::string expected;
  // Each of the 32 bytes becomes two lower-case hex digits, 64 characters in all.
  for (int i = 0; i < 32; ++i) expected += "ab";
  EXPECT_EQ(text->view(), expected);
  text->~CapabilityHeaderText();
  // Looks at the object's whole size, not just the characters of the text, so a length or other
  // member left behind also fails. ASSERT stops at the first such byte instead of reporting each
  // one.
  for (unsigned char c : storage) ASSERT_EQ(c, 0);
}

// ---- The answer ----

const std::string kPage = numbers(16, 7);
// Holds the page id and the three members whose absence is refused by the "result without ..."
// cases below. It is built from kPage at start-up, so it must stay after it: globals in one source
// file are initialised in the order they are written.
const std::string kMinimalResult =
    R"({"page":)" + kPage + R"(,"server_vv":{},"summary":{"actors":{}},"has_snapshot":false})";

// Wraps raw member text in an answer with one page. The page id and the comma after it are
// supplied here, so the argument starts directly with a member name; this form is for cases that
// leave out or alter a required member.
std::string with_result(std::string_view members) {
  return R"({"verdict":"ok","pages":[{"page":)" + kPage + "," + std::string(members) + "}]}";
}
// Adds the required members and ends them with a comma. The extra text must therefore be non-empty
// and must not start with a comma itself, or the body would not be valid JSON.
std::string result_with(std::string_view extra) {
  return with_result(std::string(R"("server_vv":{},"summary":{"actors":{}},"has_snapshot":false,)") +
                     std::string(extra));
}

// One body and what should come of it. The check runs only after the body has been read
// successfully, so it can look straight at the result.
struct ReplyCase {
  std::string name;
  std::string body;
  std::function<void(const BatchResponse&)> check;  // none: the body must fail
};

// Pins what the reader tolerates and what it refuses. A member named twice is refused even when
// its name is unknown, yet a repeated actor inside a version map takes the later value, 9 rather
// than 4. An enum may come as a string or as a map with one entry. Null stands for an absent plane
// but not for an absent page list.
TEST(BatchResponseReading, PageSideCases) {
  // Failing bodies are kept right in everything but one point. In "byte over 255", for instance,
  // fifteen zeros lose their closing bracket and gain a sixteenth value, 256, so the list has the
  // proper length and only the value can be the reason for refusal.
  const std::vector<ReplyCase> cases = {
      {"verdict only", R"({"verdict":"ok"})",
       [](const BatchResponse& r) { EXPECT_EQ(r, BatchResponse{}); }},
      {"no verdict", "{}", nullptr},
      {"verdict twice", R"({"verdict":"ok","verdict":"ok"})", nullptr},
      {"unknown verdict", R"({"verdict":"maybe"})", nullptr},
      {"verdict as map", R"({"verdict":{"ok":null}})",
       [](const BatchResponse& r) { EXPECT_EQ(r.verdict, BatchVerdict::Ok); }},
      {"verdict map of two", R"({"verdict":{"ok":null,"refused":null}})", nullptr},
      {"each verdict", R"({"verdict":"write_refused","sentence":"s"})",
       [](const BatchResponse& r) {
         EXPECT_EQ(r.verdict, BatchVerdict::WriteRefused);
         EXPECT_EQ(r.sentence, "s");
       }},
      {"pages null", R"({"verdict":"ok","pages":null})", nullptr},
      {"planes null", R"({"verdict":"ok","assets":null,"history":null})",
       [](const BatchResponse& r) {
         // A plane given as null reads the same as one that was not sent.
         EXPECT_FALSE(r.assets);
         EXPECT_FALSE(r.history);
       }},
      {"minimal page result", R"({"verdict":"ok","pages":[)" + kMinimalResult + "]}",
       [](const BatchResponse& r) {
         // Asserted before indexing, since reading the first element of an empty vector is
         // undefined.
         ASSERT_EQ(r.pages.size(), 1u);
         EXPECT_FALSE(r.pages[0].report_acked);
         EXPECT_FALSE(r.pages[0].upload);
       }},
      {"result without server_vv", with_result(R"("summary":{"actors":{}},"has_snapshot":false)"), nullptr},
      {"result without summary", with_result(R"("server_vv":{},"has_snapshot":false)"), nullptr},
      {"result without has_snapshot", with_result(R"("server_vv":{},"summary":{"actors":{}})"), nullptr},
      {"upload ok", result_with(R"("upload":"ok")"),
       [](const BatchResponse& r) { EXPECT_EQ(r.pages[0].upload, UploadOutcome{}); }},
      {"upload ok map", result_with(R"("upload":{"ok":null})"),
       [](const BatchResponse& r) { EXPECT_EQ(r.pages[0].upload, UploadOutcome{}); }},
      {"upload refused bare", result_with(R"("upload":"refused")"), nullptr},
      {"upload refused", result_with(R"("upload":{"refused":{"reason":"gap"}})"),
       [](const BatchResponse& r) {
         EXPECT_EQ(r.pages[0].upload->kind, UploadOutcome::Kind::Refused);
         EXPECT_EQ(r.pages[0].upload->reason, RefusalReason::Gap);
       }},
      {"upload refused positional", result_with(R"("upload":{"refused":["quota"]})"),
       [](const BatchResponse& r) { EXPECT_EQ(r.pages[0].upload->reason, RefusalReason::Quota); }},
      {"straggler without ref", result_with(R"("upload":{"straggler":{}})"),
       [](const BatchResponse& r) {
         EXPECT_EQ(r.pages[0].upload->kind, UploadOutcome::Kind::Straggler);
         // The reference is optional for a straggler, whereas "refused" without its content, in
         // the case named "upload refused bare", makes the whole body fail.
         EXPECT_FALSE(r.pages[0].upload->compaction_ref);
       }},
      {"blob ref without cut",
       result_with(R"("snapshot_ref":{"kind":"snapshot","seal":)" + numbers(16, 1) + R"(,"total_len":3,"nonce":)" +
                   numbers(24, 2) + "}"),
       [](const BatchResponse& r) {
         ASSERT_TRUE(r.pages[0].snapshot_ref);
         EXPECT_FALSE(r.pages[0].snapshot_ref->cut);
         // The wire calls this member total_len. The seal here has exactly sixteen bytes; the next
         // case differs from this one just by having fifteen, and is refused.
         EXPECT_EQ(r.pages[0].snapshot_ref->total_length, 3u);
       }},
      {"blob ref seal of 15",
       result_with(R"("snapshot_ref":{"kind":"snapshot","seal":)" + numbers(15, 1) + R"(,"total_len":3,"nonce":)" +
                   numbers(24, 2) + "}"),
       nullptr},
      {"summary entry of two", with_result(R"("server_vv":{},"summary":{"actors":{"1":[1,2]}},"has_snapshot":false)"),
       nullptr},
      {"summary entry of three",
       with_result(R"("server_vv":{},"summary":{"actors":{"1":[1,2,)" + numbers(32, 3) + R"(]}},"has_snapshot":false)"),
       [](const BatchResponse& r) { EXPECT_EQ(r.pages[0].summary.actors.at(1).second, 2u); }},
      {"repeated actor", with_result(R"("server_vv":{"1":4,"1":9},"summary":{"actors":{}},"has_snapshot":false)"),
       [](const BatchResponse& r) { EXPECT_EQ(r.pages[0].server_vv.get(1), 9u); }},
      {"escapes and text past ASCII", "{\"verdict\":\"refused\",\"sentence\":\"a\\\"b \xc3\xa9\"}",
       [](const BatchResponse& r) { EXPECT_EQ(r.sentence, "a\"b \xc3\xa9"); }},
      {"trailing space and line break", std::string(R"({"verdict":"ok"})") + "  \n",
       [](const BatchResponse& r) { EXPECT_EQ(r.verdict, BatchVerdict::Ok); }},
      {"trailing character", std::string(R"({"verdict":"ok"})") + " x", nullptr},
      {"negative number", R"({"verdict":"ok","through":-1})", nullptr},
      {"fractional number", R"({"verdict":"ok","through":1.5})", nullptr},
      {"byte over 255", R"({"verdict":"ok","next":)" + numbers(15, 0).substr(0, 30) + ",256]}", nullptr},
      {"unknown member skipped", R"({"verdict":"ok","later":{"a":[1,{"b":null}]}})",
       [](const BatchResponse& r) { EXPECT_EQ(r, BatchResponse{}); }},
      {"unknown member twice", R"({"verdict":"ok","later":1,"later":2})", nullptr},
      {"unknown signed and fractional numbers skipped", R"({"verdict":"ok","later":[-3,{"b":2.5}],"credit":-1})",
       [](const BatchResponse& r) { EXPECT_EQ(r, BatchResponse{}); }},
      {"minus zero is zero", R"({"verdict":"ok","through":-0})",
       [](const BatchResponse& r) { EXPECT_EQ(r.through, 0u); }},
      {"raw NUL then more", std::string(R"({"verdict":"ok"})") + '\0' + "x", nullptr},
      {"positional answer", R"(["ok",5])", [](const BatchResponse& r) { EXPECT_EQ(r.through, 5u); }},
      {"positional too long", R"(["ok",null,null,null,null,[],[],[],{},null,null,null,1])", nullptr},
      {"envelope kind", result_with(R"("download":[{"vault":)" + numbers(16, 0) + R"(,"page":)" + numbers(16, 0) +
                                    R"(,"actor":1,"seq":1,"kind":"Register","nonce":)" + numbers(24, 0) +
                                    R"(,"ciphertext":[]}])"),
       [](const BatchResponse& r) { EXPECT_EQ(r.pages[0].download.at(0).kind, sync_protocol::FrameKind::Register); }},
      {"every byte value in a ciphertext", result_with(R"("download":[{"vault":)" + numbers(16, 0) + R"(,"page":)" +
                                                       numbers(16, 0) + R"(,"actor":1,"seq":1,"kind":"Op","nonce":)" +
                                                       numbers(24, 0) + R"(,"ciphertext":)" + [] {
                                                         std::string out = "[";
                                                         // Lists 0 to 255 in order, so the number reader
                                                         // meets each one-digit, two-digit and three-digit
                                                         // spelling a byte can have.
                                                         for (int b = 0; b < 256; ++b) out += (b ? "," : "") + std::to_string(b);
                                                         return out + "]";
                                                       }() + "}]"),
       [](const BatchResponse& r) {
         const auto& ciphertext = r.pages.at(0).download.at(0).ciphertext;
         // The size is asserted first so that the loop below cannot index past the end.
         ASSERT_EQ(ciphertext.size(), 256u);
         for (std::size_t b = 0; b < 256; ++b) EXPECT_EQ(ciphertext[b], b) << b;
       }},
      {"ciphertext of 1,000 bytes", result_with(R"("download":[{"vault":)" + numbers(16, 0) + R"(,"page":)" +
                                                numbers(16, 0) + R"(,"actor":1,"seq":1,"kind":"Op","nonce":)" +
                                                numbers(24, 0) + R"(,"ciphertext":)" + [] {
                                                  std::string out = "[";
                                                  // Steps by 7 modulo 256. As 7 and 256 share no
                                                  // factor, all 256 values appear before the sequence
                                                  // repeats, and short and long numbers are mixed: 0,
                                                  // 7, 14, up to 252, then 3. That keeps the digits
                                                  // from lining up at a fixed stride.
                                                  for (int b = 0; b < 1000; ++b) out += (b ? "," : "") + std::to_string(b * 7 % 256);
                                                  return out + "]";
                                                }() + "}]"),
       [](const BatchResponse& r) {
         const auto& ciphertext = r.pages.at(0).download.at(0).ciphertext;
         ASSERT_EQ(ciphertext.size(), 1000u);
         // Recomputes the formula used to build the body, so a byte lost or doubled anywhere
         // shifts the rest and shows up at its index.
         for (std::size_t b = 0; b < 1000; ++b) EXPECT_EQ(ciphertext[b], b * 7 % 256) << b;
       }},
      {"byte lists with spaces and line breaks", R"({"verdict":"ok","next":[ 1 , 2,)" + std::string("\n") + R"(3,200,)" +
                                                    R"(4,5,6,7,8,9,10,11,12,13,14,255 ]})",
       [](const BatchResponse& r) {
         ASSERT_TRUE(r.next);
         // The three positions checked sit next to the awkward spots: index 2 follows a line
         // break, index 3 is a three-digit number, and index 15 has a space between it and the
         // closing bracket.
         EXPECT_EQ((*r.next)[2], 3);
         EXPECT_EQ((*r.next)[3], 200);
         EXPECT_EQ((*r.next)[15], 255);
       }},
      {"envelope kind lower case", result_with(R"("download":[{"vault":)" + numbers(16, 0) + R"(,"page":)" +
                                               numbers(16, 0) + R"(,"actor":1,"seq":1,"kind":"op","nonce":)" +
                                               numbers(24, 0) + R"(,"ciphertext":[]}])"),
       nullptr},
  };
  for (const ReplyCase& c : cases) {
    auto read = read_batch_response(c.body);
    // Only the fact of refusal is checked here; the wording of refusals is pinned by the next
    // test.
    if (!c.check) {
      EXPECT_FALSE(read.has_value()) << c.name;
      continue;
    }
    // Stops the whole test, because the check would otherwise use a result that isn't there. An
    // ASSERT inside a check behaves differently: it leaves just that lambda, and the loop goes on
    // with the next case.
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    c.check(*read);
  }
}

// A bad answer is refused with the same sentence wherever the fault lies: in JSON the reader walks
// itself, in JSON it leaves to the general parser (escapes, text past ASCII, fractions, signs), or
// past a fault the reader found first.
TEST(BatchResponseReading, RefusalsKeepTheirSentences) {
  // Left open in the middle of the ciphertext, after the values 1 and 2, so each case decides how
  // the list goes on and whether anything gets closed.
  const std::string frame = R"({"vault":)" + numbers(16, 0) + R"(,"page":)" + numbers(16, 0) +
                            R"(,"actor":1,"seq":1,"kind":"Op","nonce":)" + numbers(24, 0) + R"(,"ciphertext":[1,2)";
  // Also left open, just inside the download list. A complete body therefore needs six closers
  // after its last byte: for the ciphertext, the frame, the download list, the page, the page list
  // and the answer.
  const std::string page = R"({"page":)" + numbers(16, 0) + R"(,"server_vv":{},"summary":{"actors":{}},)" +
                           R"("has_snapshot":false,"download":[)";
  // A served ciphertext of 600 plain bytes of one, two and three digits, then `rest`.
  std::string long_list;
  // Each value brings its own leading comma because the list continues after the 1 and 2 in the
  // frame text, for 602 values in total.
  for (int b = 0; b < 600; ++b) long_list += "," + std::to_string(b * 7 % 256);
  // The argument starts with a comma and carries its own closers. The length of the result also
  // serves to work out expected columns: in the leading-zero case the body up to the 0 has some
  // length n, and the offending 1 stands at column n + 1.
  const auto in_ciphertext = [&](const std::string& rest) {
    return R"({"verdict":"ok","pages":[)" + page + frame + long_list + rest;
  };
  // The tail shared by the unknown-verdict sentences. Its order is part of the compared text, so a
  // verdict added to the reader's list has to be added here in the same place.
  const std::string kVerdicts =
      ", expected one of `ok`, `cursor_over_advanced`, `foreign_vault`, `push_withheld`, `refused`, `write_refused`";
  // The first fault in reading order decides the sentence: a 300 is reported even when the text
  // after it isn't JSON, and a 256 even when an escape follows. Columns count from 1, and the end
  // of input lies one past the last character. The first body has 139 characters before the frame
  // and 40 of the frame, 179 in all, hence column 180.
  const struct {
    std::string name;
    std::string body;
    // The complete message, including the column and the quoted excerpt for syntax errors. Those
    // beginning with "[json.exception" carry the JSON library's own wording, so a change of that
    // wording would show up here.
    std::string sentence;
  } cases[] = {
      {"cut short in a frame", R"({"verdict":"ok","pages":[)" + page + frame.substr(0, 40),
       "[json.exception.parse_error.101] parse error at line 1, column 180: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal near `0,`"},
      {"byte over 255", R"({"verdict":"ok","pages":[)" + page + frame + R"(,300]}]}]})",
       "invalid value: integer `300`, expected a byte"},
      {"byte over 255, then not JSON", R"({"verdict":"ok","pages":[)" + page + frame + R"(,300 x)",
       "invalid value: integer `300`, expected a byte"},
      {"byte of four digits later in a list", R"({"verdict":"ok","next":[1,2,1000]})",
       "invalid value: integer `1000`, expected a byte"},
      {"fixed list one too long", R"({"verdict":"ok","next":)" + numbers(16, 9).substr(0, 32) + ",9,9]}",
       "invalid length, expected 16 bytes"},
      {"leading zero later in a list", R"({"verdict":"ok","next":[1,01]})",
       "[json.exception.parse_error.101] parse error at line 1, column 28: syntax error while parsing array - unexpected number literal; expected ']' near `1`"},
      {"fraction later in a list", R"({"verdict":"ok","next":[1,2.5]})",
       "invalid type: floating point `2.5`, expected u64"},
      // Faults after hundreds of plain bytes, where the list is read many values at a time.
      {"byte over 255 late in a long list", in_ciphertext(",256]}]}]}"),
       "invalid value: integer `256`, expected a byte"},
      {"byte of four digits late in a long list", in_ciphertext(",1000,1]}]}]}"),
       "invalid value: integer `1000`, expected a byte"},
      {"fraction late in a long list", in_ciphertext(",25.5,1]}]}]}"),
       "invalid type: floating point `25.5`, expected u64"},
      {"exponent late in a long list", in_ciphertext(",2e1,1]}]}]}"),
       "invalid type: floating point `2e1`, expected u64"},
      {"negative late in a long list", in_ciphertext(",-1,1]}]}]}"),
       "invalid value: integer `-1`, expected u64"},
      {"leading zero late in a long list", in_ciphertext(",01,1]}]}]}"),
       "[json.exception.parse_error.101] parse error at line 1, column " +
           std::to_string(in_ciphertext(",0").size() + 1) +
           ": syntax error while parsing array - unexpected number literal; expected ']' near `1`"},
      {"null late in a long list", in_ciphertext(",null]}]}]}"),
       "invalid type: null, expected a byte"},
      {"long list cut short", in_ciphertext(",12"),
       "[json.exception.parse_error.101] parse error at line 1, column " + std::to_string(in_ciphertext(",12").size() + 1) +
           ": syntax error while parsing array - unexpected end of input; expected ']' near `12`"},
      {"fixed list one short", R"({"verdict":"ok","next":)" + numbers(15, 200) + "}",
       "invalid length 15, expected 16 bytes"},
      {"fixed list of three-digit bytes one too long", R"({"verdict":"ok","next":)" +
                                                          numbers(16, 200).substr(0, 16 * 4 - 1) + ",200]}",
       "invalid length, expected 16 bytes"},
      {"escape after a bad byte", R"({"verdict":"ok","next":[256],"sentence":"\u0041"})",
       "invalid value: integer `256`, expected a byte"},
      {"escaped unknown verdict", R"({"verdict":"o\u006b!"})", "unknown variant `ok!`" + kVerdicts},
      {"text past ASCII", "{\"verdict\":\"\xc3\xa9\"}", "unknown variant `\xc3\xa9`" + kVerdicts},
      {"broken text past ASCII", "{\"verdict\":\"\xc3\"}",
       "[json.exception.parse_error.101] parse error at line 1, column 14: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xc3\"' near `\"\xc3\"`"},
      {"leading zero", R"({"verdict":"ok","through":01})",
       "[json.exception.parse_error.101] parse error at line 1, column 28: syntax error while parsing object - unexpected number literal; expected '}' near `1`"},
      {"number past u64", R"({"verdict":"ok","through":18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {"fraction", R"({"verdict":"ok","through":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"exponent", R"({"verdict":"ok","through":1e3})",
       "invalid type: floating point `1e3`, expected u64"},
      {"missing colon", R"({"verdict" "ok"})",
       "[json.exception.parse_error.101] parse error at line 1, column 15: syntax error while parsing object separator - unexpected string literal; expected ':' near `\"ok\"`"},
      {"missing field", R"({"through":3})",
       "missing field `verdict`"},
      {"two values", R"({"verdict":"ok"} {})",
       "[json.exception.parse_error.101] parse error at line 1, column 18: syntax error while parsing value - unexpected '{'; expected end of input near `\"ok\"} {`"},
      {"empty", "",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal near ``"},
      {"bare word", R"({"verdict":nul})",
       "[json.exception.parse_error.101] parse error at line 1, column 15: syntax error while parsing value - invalid literal; last read: '\"verdict\":nul}' near `\"verdict\":nul}`"},
  };
  for (const auto& c : cases) {
    auto read = read_batch_response(c.body);
    // Asserted first because the next line reads the error, which exists only when reading failed.
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message, c.sentence) << c.name;
  }
}

// The frames of one download are read one after another by the same reader: nothing of a frame
// (its bytes, the members it named, its form) may carry over to the next.
TEST(BatchResponseReading, ServedFramesOneAfterAnother) {
  // The start of a frame written with member names, left open after the page id.
  const std::string head = R"({"vault":)" + numbers(16, 0) + R"(,"page":)" + numbers(16, 7);
  // Completes the named form, with actor 2 throughout. The extra text goes in after the ciphertext
  // and must start with a comma; the cases use it to add unknown members or to repeat known ones.
  const auto object = [&](int seq, const std::string& ciphertext, const std::string& extra = "") {
    return head + R"(,"actor":2,"seq":)" + std::to_string(seq) + R"(,"kind":"Op","nonce":)" + numbers(24, 1) +
           R"(,"ciphertext":)" + ciphertext + extra + "}";
  };
  // The same kind of frame as a bare list of its seven values, with actor 3 and sequence 4. It
  // differs from the named frames in actor, kind and nonce, so anything carried over between the
  // two forms becomes visible.
  const std::string positional = "[" + numbers(16, 0) + "," + numbers(16, 7) + R"(,3,4,"Register",)" +
                                 numbers(24, 2) + ",[9]]";
  // Builds the envelope a frame should read as. The actor is derived from the sequence number: 4
  // belongs to the positional frame and means actor 3, anything else means actor 2. A named frame
  // added with sequence 4 would thus be given the wrong expectation.
  const auto frame = [](std::uint64_t seq, sync_protocol::FrameKind kind, std::uint8_t nonce, Bytes ciphertext) {
    return Envelope{VaultId{}, filled<16>(7), seq == 4 ? 3u : 2u, seq, kind, filled<24>(nonce), std::move(ciphertext)};
  };
  // The long ciphertext comes before the short one so that leftover bytes would show. Two frames
  // that each hold one "x" must read fine, while one frame holding "x" twice is refused, which
  // shows that the names already met are forgotten between frames.
  const struct {
    std::string name;
    std::vector<std::string> frames;
    std::vector<Envelope> read;  // empty: refused with `sentence`
    std::string sentence;
  } cases[] = {
      {"long bytes, then short, then positional",
       {object(1, "[1,2,3,4,5]", R"(,"x":1)"), object(2, "[6]", R"(,"x":2)"), positional},
       {frame(1, sync_protocol::FrameKind::Op, 1, {1, 2, 3, 4, 5}), frame(2, sync_protocol::FrameKind::Op, 1, {6}),
        frame(4, sync_protocol::FrameKind::Register, 2, {9})},
       ""},
      {"positional, then an object", {positional, object(5, "[]")},
       {frame(4, sync_protocol::FrameKind::Register, 2, {9}), frame(5, sync_protocol::FrameKind::Op, 1, {})}, ""},
      {"a later frame names a member twice", {object(1, "[1]"), object(2, "[1]", R"(,"seq":3)")}, {},
       "duplicate field `seq`"},
      {"a later frame repeats an unknown member", {object(1, "[1]"), object(2, "[1]", R"(,"x":1,"x":2)")}, {},
       "duplicate field `x`"},
      {"a later frame lacks its bytes", {object(1, "[1]"), head + R"(,"actor":2,"seq":2,"kind":"Op","nonce":)" +
                                                               numbers(24, 1) + "}"},
       {}, "missing field `ciphertext`"},
      {"a later positional frame too long", {object(1, "[1]"), positional.substr(0, positional.size() - 1) + ",1]"},
       {}, "invalid length, expected at most 7"},
      {"a later nonce too short", {object(1, "[1]"), object(2, "[1]").replace(object(2, "[1]").find(numbers(24, 1)),
                                                                              numbers(24, 1).size(), numbers(23, 1))},
       {}, "invalid length 23, expected 24 bytes"},
  };
  for (const auto& c : cases) {
    std::string list;
    // The comma depends on whether the joined text is still empty, so none precedes the first
    // frame.
    for (const std::string& f : c.frames) list += (list.empty() ? "" : ",") + f;
    auto read = read_batch_response(result_with(R"("download":[)" + list + "]"));
    if (c.read.empty()) {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message, c.sentence) << c.name;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    // Compares the entire list, and with it the number and order of frames as well as their
    // content.
    EXPECT_EQ(read->pages.at(0).download, c.read) << c.name;
  }
}

// A large answer's page list is read in parts on several threads: every body reads the same, or is
// refused with the same sentence, in one pass and in parts, whatever its strings, nesting and faults.
TEST(BatchResponseReading, PageListInPartsReadsAsOnePass) {
  // Makes page i recognisable: page 300 has id bytes of 44 (300 modulo 256), version 300, sequence
  // 301 and ciphertext bytes of 100. Ids repeat after 256 pages, but the version and the sequence
  // don't, so a page lost, doubled or misplaced at a join between parts is noticed. The extra text
  // must start with a comma.
  const auto page = [](int i, const std::string& extra = "") {
    return R"({"page":)" + numbers(16, i % 256) + R"(,"server_vv":{"1":)" + std::to_string(i) +
           R"(},"summary":{"actors":{}},"has_snapshot":false,"download":[{"vault":)" + numbers(16, 0) +
           R"(,"page":)" + numbers(16, i % 256) + R"(,"actor":1,"seq":)" + std::to_string(i + 1) +
           R"(,"kind":"Op","nonce":)" + numbers(24, 3) + R"(,"ciphertext":)" + numbers(40, i % 200) + "}]" + extra +
           "}";
  };
  // Twelve pages, the one at `odd` (when given) written as `other`.
  const auto list = [&](int odd = -1, const std::string& other = "") {
    std::string out;
    // The default of -1 matches no index, so a call without arguments gives twelve ordinary pages.
    for (int i = 0; i < 12; ++i) out += (i ? "," : "") + (i == odd ? other : page(i));
    return out;
  };
  // Ends in a comma, ready for the page list. The "changed" entry puts an object that starts like
  // a page ahead of the real ones, which a search for the list must not mistake for it.
  const std::string head = R"({"verdict":"ok","through":9,"changed":[{"page":)" + numbers(16, 1) +
                           R"(,"server_vv":{"1":2}}],)";
  // Holds a second member named "pages", nested in another object after the real list.
  const std::string tail = R"(,"truncated":[],"snapshot_gaps":{"pages":[)" + numbers(16, 2) + "]}}";
  const auto body = [&](const std::string& pages) { return head + R"("pages":[)" + pages + "]" + tail; };
  // The readable bodies are full of things that could mislead a split made by looking at the text:
  // brackets and quotes inside strings, a string ending in an escaped backslash, "pages" as a
  // value or as a nested name. The others put a fault before, inside or after the list, so a part
  // read on its own must not hide it or report a different one.
  const struct {
    std::string name;
    std::string body;
    // Whether the body is valid. Each valid body must hold twelve pages, since the loop below
    // checks that count.
    bool reads;
  } cases[] = {
      {"plain pages", body(list()), true},
      {"spaced around the list and its commas", head + " \"pages\" : [ " + list() + " ] " + tail, true},
      {"a sentence holding brackets, quotes and a page's start",
       body(list(5, page(5, R"(,"sentence":"]},{\"page\":[[{ \\ }")"))), true},
      {"a sentence whose escapes end in a backslash", body(list(3, page(3, R"(,"sentence":"a\\")"))), true},
      {"a page list inside another member first",
       R"({"verdict":"ok","snapshot_gaps":{"pages":[)" + numbers(16, 2) + R"(]},"pages":[)" + list() + "]}", true},
      {"the name \"pages\" as a value first", R"({"sentence":"pages","verdict":"ok","pages":[)" + list() + "]}", true},
      {"a page as a list of its values", body(list(7, R"([)" + numbers(16, 7) + R"(,false,null,null,null,null,)"
                                                        R"(null,null,[],null,{},{"actors":{}},{},{},false])")),
       true},
      {"a page missing its summary", body(list(8, R"({"page":)" + numbers(16, 8) + R"(,"server_vv":{},)"
                                                   R"("has_snapshot":false})")),
       false},
      {"a page with a frame too long", body(list(2, page(2).replace(page(2).find(numbers(24, 3)), 1, "[9,"))), false},
      {"a bare number among the pages", body(list(6, "7")), false},
      {"a comma after the last page", body(list() + ","), false},
      {"the page list twice", body(list()) .insert(head.size(), R"("pages":[],)"), false},
      {"the page list not a list", head + R"("pages":{"a":1})" + tail, false},
      {"a member after the list unknown twice", body(list()) .insert(body(list()).size() - 1, R"(,"x":1,"x":2)"),
       false},
      {"a NUL byte inside a page", body(list(4, page(4, std::string(R"(,"sentence":"a)") + '\0' + "\""))), false},
      {"cut short inside the list", body(list()).substr(0, body(list()).size() / 2), false},
      {"a closing bracket too many", body(list() + "]"), false},
  };
  for (const auto& c : cases) {
    // One piece is the reference that the reads in parts are measured against.
    const auto whole = read_batch_response(c.body, 1);
    ASSERT_EQ(whole.has_value(), c.reads) << c.name << (whole ? "" : ": " + whole.error().message);
    // Two, three and five pieces split the twelve pages evenly or unevenly, twelve leaves one page
    // for each piece, and thirteen asks for more pieces than there are pages.
    for (const std::size_t pieces : {2u, 3u, 5u, 12u, 13u}) {
      const auto parts = read_batch_response(c.body, pieces);
      ASSERT_EQ(parts.has_value(), whole.has_value()) << c.name << " in " << pieces;
      if (whole) {
        EXPECT_EQ(*parts, *whole) << c.name << " in " << pieces;
        EXPECT_EQ(parts->pages.size(), 12u) << c.name;
      } else {
        // The wording itself isn't pinned here, only that reading in parts refuses with the same
        // message as one pass, even when the fault lies in a later part.
        EXPECT_EQ(parts.error().message, whole.error().message) << c.name << " in " << pieces;
      }
    }
  }
  // The plain form reads a body this large in parts, with the same answer.
  std::string large;
  // Enough pages to pass the size asserted below, built with the same function so that each can
  // still be told apart.
  for (int i = 0; i < 3000; ++i) large += (i ? "," : "") + page(i);
  const std::string big = body(large);
  // 1 << 20 is 1,048,576 bytes, about 350 for each of the 3,000 pages. Should the page text ever
  // shrink below that, the test stops here instead of going on with a body that is no longer
  // large.
  ASSERT_GE(big.size(), std::size_t{1} << 20);
  const auto plain = read_batch_response(big);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  // No number of pieces was given for the first read, so this compares the reader's own choice
  // with a single pass.
  EXPECT_EQ(*plain, *read_batch_response(big, 1));
  EXPECT_EQ(plain->pages.size(), 3000u);
}

// Covers the history plane through whole answers and the asset plane through its own reader. An
// empty object is a plane that is present with nothing in it, which differs from null.
TEST(BatchResponseReading, PlaneCases) {
  // Closes the row as well, so a case supplies just the opening brace and the members before the
  // nonce.
  const std::string row_tail = R"(,"nonce":)" + numbers(24, 1) + R"(,"ciphertext":[2]})";
  // 300 one-byte characters, of which the reader keeps the first 256.
  const std::string s300(300, 'a');
  // 258 bytes: 255 letters, a two-byte character and one more letter. A cut at 256 would fall
  // between the two bytes of that character, so the reader has to stop at 255 to keep the text
  // valid UTF-8.
  const std::string split = std::string(255, 'b') + "\xc3\xa9" + "c";
  struct PlaneCase {
    std::string name;
    std::string history;  // the value under "history"
    // Receives the optional itself rather than its content, so that a case can also check for an
    // absent plane. As in ReplyCase, an empty function means the body must be refused.
    std::function<void(const std::optional<HistoryResponse>&)> check;
  };
  const std::vector<PlaneCase> cases = {
      {"empty part", "{}",
       [](const auto& h) {
         ASSERT_TRUE(h);
         EXPECT_EQ(*h, HistoryResponse{});
       }},
      {"null part", "null", [](const auto& h) { EXPECT_FALSE(h); }},
      {"row without blob", R"({"records":[{"actor":1,"seq":2)" + row_tail + "]}",
       [](const auto& h) { EXPECT_FALSE(h->records.at(0).blob); }},
      {"row blob of 15", R"({"records":[{"actor":1,"seq":2,"blob":)" + numbers(15, 1) + row_tail + "]}", nullptr},
      {"row blob of 17", R"({"records":[{"actor":1,"seq":2,"blob":)" + numbers(17, 1) + row_tail + "]}", nullptr},
      {"nonce as hex", R"({"records":[{"actor":1,"seq":2,"nonce":"0a0b","ciphertext":[]}]})", nullptr},
      {"write result without sentence", R"({"writes":[{"outcome":"missing_blob","actor":7,"seq":3}]})",
       [](const auto& h) {
         // A write result without a sentence keeps it unset instead of turning it into an empty
         // string. By contrast, the "other" outcome for deletes is refused when its sentence is
         // missing.
         EXPECT_EQ(h->writes.at(0), (HistoryWriteResult{7, 3, HistoryWriteOutcome::MissingBlob, std::nullopt}));
       }},
      {"outcome capitalised", R"({"writes":[{"outcome":"Stored","actor":7,"seq":3}]})", nullptr},
      {"deletes bare other", R"({"deletes":"other"})", nullptr},
      {"deletes other", R"({"deletes":{"other":{"sentence":"x"}}})",
       [](const auto& h) {
         EXPECT_EQ(h->deletes, (HistoryDeleteOutcome{HistoryDeleteOutcome::Kind::Other, "x"}));
       }},
      {"deletes other without sentence", R"({"deletes":{"other":{}}})", nullptr},
      {"deletes applied map", R"({"deletes":{"applied":null}})",
       [](const auto& h) { EXPECT_EQ(h->deletes->kind, HistoryDeleteOutcome::Kind::Applied); }},
      {"long sentence", R"({"writes":[{"outcome":"other","actor":1,"seq":1,"sentence":")" + s300 + R"("}]})",
       [&](const auto& h) { EXPECT_EQ(h->writes.at(0).sentence, s300.substr(0, 256)); }},
      {"sentence split at 256", R"({"deletes":{"other":{"sentence":")" + split + R"("}}})",
       [&](const auto& h) { EXPECT_EQ(h->deletes->sentence, split.substr(0, 255)); }},
      {"cut null", R"({"cut":null})", nullptr},
      {"keys positional", R"({"keys":[[4,6]],"cut":true})",
       [](const auto& h) {
         // A coordinate sent as a bare pair is accepted, as positional forms are elsewhere in the
         // answer.
         EXPECT_EQ(h->keys, (std::vector<HistoryCoordinate>{{4, 6}}));
         EXPECT_TRUE(h->cut);
       }},
  };
  for (const PlaneCase& c : cases) {
    auto read = read_batch_response(R"({"verdict":"ok","history":)" + c.history + "}");
    if (!c.check) {
      EXPECT_FALSE(read.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    c.check(read->history);
  }
  // Leaving the member out gives the same result as the null case above.
  EXPECT_FALSE(read_batch_response(R"({"verdict":"ok"})")->history);

  // This record and the one below differ in their "kept" part, here a revision without a blob.
  // Since the other one reads, that part is what causes the refusal, and it takes the whole asset
  // answer with it.
  const std::string kept_without_blob = R"({"records":[{"asset":)" + numbers(16, 1) + R"(,"revision":[5,9],"nonce":)" +
                                        numbers(24, 1) + R"(,"ciphertext":[],"kept":{"revision":[1,1]}}]})";
  EXPECT_FALSE(read_asset_response(kept_without_blob));
  auto revision = read_asset_response(R"({"records":[{"asset":)" + numbers(16, 1) + R"(,"revision":[5,9],"nonce":)" +
                                      numbers(24, 1) + R"(,"ciphertext":[]}]})");
  ASSERT_TRUE(revision) << revision.error().message;
  // The revision travels as a list of two numbers, and their order must survive: 5 first, then 9.
  EXPECT_EQ(revision->records.at(0).revision, (AssetRevision{5, 9}));
}

// Reads one answer with its parts filled in and samples a value from each. The byte values differ
// from member to member (7, 14, 15, 17), so one that landed in the wrong member would be seen.
TEST(BatchResponseReading, FullReplyFixture) {
  auto read = read_batch_response(fixture("reply_full.json"));
  ASSERT_TRUE(read) << read.error().message;
  const PageResult& page = read->pages.at(0);
  EXPECT_EQ(page.page, filled<16>(7));
  EXPECT_EQ(page.upload->compaction_ref->total_length, 1'032'193u);
  EXPECT_EQ(page.compaction, StoreOutcome::Stored);
  EXPECT_EQ(page.descent->leaves.at(3).at(0), filled<32>(14));
  // The very frame that the request fixtures upload, so both directions agree on the form of a
  // frame.
  EXPECT_EQ(page.download.at(0), fixture_envelope());
  EXPECT_EQ(page.summary.actors.at(1).digest, filled<32>(15));
  EXPECT_EQ(page.snapshot_ref->nonce, filled<24>(17));
  EXPECT_EQ(read->assets->records.at(0).kept->blob.total_len, 3u);
  EXPECT_EQ(read->history->deletes->sentence, "later");
  EXPECT_EQ(read->history->keys.at(0), (HistoryCoordinate{4, 6}));

  // The store's reading of the same result keeps what its intake uses.
  const sync::PageResult store = to_store_page_result(page);
  EXPECT_EQ(store.page, page.page);
  EXPECT_EQ(store.download, page.download);
  EXPECT_EQ(store.page_cursor, page.page_cursor);
  EXPECT_EQ(store.server_vv, page.server_vv);
  EXPECT_EQ(store.advisory, page.advisory);
  EXPECT_EQ(store.prune_floor, page.prune_floor);
  // Asserted before the members are read through the optional.
  ASSERT_TRUE(store.compaction_ref);
  // The two types name the same things differently: blob becomes seal here, and total_length
  // becomes total_len below.
  EXPECT_EQ(store.compaction_ref->seal, page.compaction_ref->blob);
  EXPECT_EQ(store.compaction_ref->total_len, page.compaction_ref->total_length);
  EXPECT_EQ(store.compaction_ref->cut, page.compaction_ref->cut);
  // The store's reference carries its kind as a number, and one made from a compaction reference
  // must carry 1.
  EXPECT_EQ(store.compaction_ref->kind, 1);
}

TEST(BatchResponseReading, MovedData) {
  // Starts from a successful answer with one empty page, applies a single change and asks the
  // rule. Each expectation thus depends on that change alone.
  auto with = [](std::function<void(BatchResponse&)> change) {
    BatchResponse r;
    r.pages.push_back(PageResult{});
    change(r);
    return batch_moved_data(r);
  };
  EXPECT_FALSE(with([](BatchResponse&) {}));
  // Frames that arrived count as moved data even if the relay refused the writes of the same
  // exchange.
  EXPECT_TRUE(with([](BatchResponse& r) {
    r.verdict = BatchVerdict::WriteRefused;
    r.pages[0].download.push_back(Envelope{});
  }));
  // An accepted upload does not count when the verdict says the writes were refused. The same
  // outcome under the default verdict does count, as checked further down.
  EXPECT_FALSE(with([](BatchResponse& r) {
    r.verdict = BatchVerdict::WriteRefused;
    r.pages[0].upload = UploadOutcome{};
  }));
  // Received asset records count, as downloaded frames do.
  EXPECT_TRUE(with([](BatchResponse& r) { r.assets = AssetResponse{.records = {AssetRecord{}}}; }));
  EXPECT_TRUE(with([](BatchResponse& r) { r.assets = AssetResponse{.writes = {AssetWriteResult{}}}; }));
  // A write result by itself isn't enough: a default one counts, a stale one does not.
  EXPECT_FALSE(with([](BatchResponse& r) {
    r.assets = AssetResponse{.writes = {AssetWriteResult{{}, AssetWriteOutcome::Stale}}};
  }));
  EXPECT_TRUE(with([](BatchResponse& r) { r.pages[0].upload = UploadOutcome{}; }));
  EXPECT_FALSE(with([](BatchResponse& r) { r.pages[0].upload = UploadOutcome{UploadOutcome::Kind::Refused}; }));
  EXPECT_TRUE(with([](BatchResponse& r) { r.pages[0].snapshot_upload = SnapshotUploadOutcome::Ok; }));
  EXPECT_FALSE(with([](BatchResponse& r) { r.pages[0].snapshot_upload = SnapshotUploadOutcome::Refused; }));
  EXPECT_TRUE(with([](BatchResponse& r) { r.pages[0].compaction = StoreOutcome::Stored; }));
  // Getting an answer to an offered compaction isn't enough either: Stored counts, Superseded does
  // not.
  EXPECT_FALSE(with([](BatchResponse& r) { r.pages[0].compaction = StoreOutcome::Superseded; }));
  EXPECT_TRUE(with([](BatchResponse& r) { r.pages[0].part_commit = PartCommitOutcome::Committed; }));
  // The same division applies to part commits: Committed counts, Replayed does not.
  EXPECT_FALSE(with([](BatchResponse& r) { r.pages[0].part_commit = PartCommitOutcome::Replayed; }));
}

// Checks how a verdict turns into an error when the caller has no special handling for it. Two of
// the verdicts belong to particular kinds of request, poll and push, and here their messages say
// that they came back to the wrong kind.
TEST(BatchVerdicts, GenericJudgement) {
  const std::string unreadable =
      "sync error: the relay answered, but its response couldn't be read. Check that the relay and the app are "
      "compatible versions";
  // These verdicts are judged without a sentence from the relay. That is why Refused gives the
  // "couldn't be read" text here, and something else at the end of the test.
  const std::pair<BatchVerdict, std::string> cases[] = {
      {BatchVerdict::CursorOverAdvanced, "sync error: relay returned cursor_over_advanced to a non-poll request"},
      {BatchVerdict::ForeignVault, "sync error: relay reports this vault is owned by another account"},
      {BatchVerdict::PushWithheld, "sync error: relay returned push_withheld to a non-push request"},
      {BatchVerdict::Refused, unreadable},
      {BatchVerdict::WriteRefused, AppError::write_refused().message()},
  };
  // A default response has the verdict Ok and must pass.
  EXPECT_TRUE(check_batch_verdict(BatchResponse{}));
  for (const auto& [verdict, message] : cases) {
    BatchResponse r;
    r.verdict = verdict;
    auto judged = check_batch_verdict(r);
    // The verdict is converted to a number so that it can be printed when the assertion fails.
    ASSERT_FALSE(judged) << static_cast<int>(verdict);
    EXPECT_EQ(judged.error().message(), message);
  }
  BatchResponse refused;
  refused.verdict = BatchVerdict::Refused;
  refused.sentence = "not today";
  auto judged = check_batch_verdict(refused);
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().variant(), AppError::Variant::RelayRefused);
  // With a sentence, the same verdict passes the relay's words on unchanged, without the "sync
  // error: " prefix, and under its own variant.
  EXPECT_EQ(judged.error().message(), "not today");
}

TEST(BatchVerdicts, UnrecognisedRefusal) {
  const std::string unreadable =
      "sync error: the relay answered, but its response couldn't be read. Check that the relay and the app are "
      "compatible versions";
  // A sentence made of spaces is treated like a missing one, so the user never gets an empty
  // message.
  for (const auto& blank : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    const AppError error = unrecognised_refusal_error(blank);
    EXPECT_EQ(error.variant(), AppError::Variant::Sync);
    EXPECT_EQ(error.message(), unreadable);
  }
  // Has to exist before the next call in order to see its log line. The two blank refusals above
  // came earlier, so they don't affect the count.
  tovel::testing::LogCapture logs;
  const AppError long_one = unrecognised_refusal_error(std::string(300, 'z'));
  EXPECT_EQ(long_one.variant(), AppError::Variant::RelayRefused);
  // The relay's sentence is cut to 256 characters, the same limit as for sentences in the history
  // plane.
  EXPECT_EQ(long_one.message(), std::string(256, 'z'));
  EXPECT_EQ(logs.matching("the relay refused for a reason this app predates").size(), 1u);
}

// Two results share an id, and only the earlier one has a snapshot, so the flag tells which of
// them was returned. The first element keeps its default id and must be passed over.
TEST(BatchPageResults, FindTakesTheFirstMatch) {
  std::vector<PageResult> results(3);
  results[1].page = filled<16>(1);
  results[1].has_snapshot = true;
  results[2].page = filled<16>(1);
  auto found = find_page_result(results, filled<16>(1));
  ASSERT_TRUE(found);
  // The result refers to an element of the vector rather than holding a copy, so the vector must
  // outlive it and must not be resized in the meantime.
  EXPECT_TRUE(found->get().has_snapshot);
  // An id without a result is an error and not an empty page, so a page the relay left out can't
  // be mistaken for one with nothing new.
  auto missing = find_page_result(results, filled<16>(2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sync error: relay omitted the requested page from its batch response");
}

}  // namespace
}  // namespace tovel::sync::batch
