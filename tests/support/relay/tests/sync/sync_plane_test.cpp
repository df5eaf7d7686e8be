// The test relay's page plane, driven through the relay client's batch exchange: frames stored per
// page and actor and served past a report or a `have`, windows cut at the frame cap and continued,
// the vault verdicts, the withheld push, the sweep walk, slots, stragglers, descent leaves, the
// forked view and a restart on the same database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "components/sync_protocol/merkle.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/sync/client/assets/asset_commit.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/batch/batch_request.hpp"
#include "features/sync/client/batch/batch_response.hpp"
#include "features/sync/client/blobs/blob_reads.hpp"
#include "features/sync/client/blobs/part_uploads.hpp"
#include "features/sync/client/devices/devices.hpp"
#include "features/sync/db/support.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/drive/assets/transfer.hpp"
#include "features/sync/drive/blobs/post_blobs.hpp"
#include "kernel/fs/paths.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

using batch::BatchMode;
using batch::BatchRequest;
using batch::BatchResponse;
using batch::BatchVerdict;
using batch::PageRequest;
using sync_protocol::Envelope;
using test_relay::TestRelay;
using tovel::testing::TempDir;

// kB has to stay the greater number: the asset test counts on two revisions with the same counter
// being ordered by actor, and the capped vector in ScriptedFaultsAreUsedOnceByTheirPage keeps the
// lower actor. The scripted summaries also name kA by its value, as the JSON key "1".
constexpr std::uint64_t kA = 1;
constexpr std::uint64_t kB = 2;

// Gives 32 consecutive byte values starting at `first`, so 0xa0 yields a0 to bf. Two capabilities
// with different starts differ at every index, and equal starts give equal capabilities, which is
// how a test binds a vault to the very bytes a Device sends.
std::array<std::uint8_t, 32> capability(std::uint8_t first) {
  std::array<std::uint8_t, 32> out{};
  for (std::uint8_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The same byte sixteen times, so ids sort by `v`, which the sweep's expected order uses.
// page_of(0) equals PageId{}, the registry page, so ordinary pages start at 1. Roots and assets
// are built or compared with it as well, since a filled id has the same bytes there.
PageId page_of(std::uint8_t v) {
  PageId out;
  out.fill(v);
  return out;
}

// The fixed first byte keeps a vault id apart from the page id made from the same small number:
// vault_of(1) is 7a 01 01 and so on, page_of(1) is all 01.
VaultId vault_of(std::uint8_t v) {
  VaultId out;
  out.fill(v);
  out[0] = 0x7a;
  return out;
}

std::string hex(const sync_protocol::Id16& id) { return sync_protocol::encode_hex16(id); }

// Builds a frame from its arguments alone, so a test can make the identical frame again to resend
// it or to compare it with a served one. A different `fill` changes the nonce and ciphertext but
// leaves page, actor and seq alone, which gives other bytes at the same coordinate. For actor 1,
// seq 2 the ciphertext is 19 bytes of 18; with fill 7 it is 19 bytes of 25.
Envelope frame(std::uint64_t actor, std::uint64_t seq, const PageId& page, std::uint8_t fill = 0) {
  Envelope e;
  e.vault = vault_of(1);
  e.page = page;
  e.actor = actor;
  e.seq = seq;
  // The kind follows from the page: the all-zero id is the registry and takes Register frames,
  // every other page takes Op frames.
  e.kind = page == PageId{} ? sync_protocol::FrameKind::Register : sync_protocol::FrameKind::Op;
  e.nonce.fill(static_cast<std::uint8_t>(seq + fill));
  e.ciphertext.assign(17 + seq % 5, static_cast<std::uint8_t>(actor * 16 + seq + fill));
  return e;
}

// One device's relay session and round, with the write capability it sends.
struct Device {
  // Members are initialised in the order they are declared, and the context is built from the
  // clock, client and round above it, so it must stay last. The pacing is handed the address of
  // this clock, so a Device must not be copied or moved; tests that need to replace one hold it by
  // pointer.
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600))};
  RelayClient client;
  RoundClock round{clock};
  RelayVaultContext context;

  // The pacing callback ignores the duration it is given, so no test waits in real time. The
  // default `write` matches the capability the tests bind the vault with; passing another start
  // makes a device that a bound vault refuses.
  Device(TestRelay& relay, std::int64_t account, std::uint64_t actor, std::uint8_t write = 0xa0)
      : client(relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))),
        context(client, round, capability(write), std::nullopt,
                RelayPacing{&clock, [](std::chrono::milliseconds) {}}) {
    // The session ties the client to one account and one actor on this particular relay, so a
    // relay started afresh needs new Devices.
    client.access_token = relay.issue_session(account, actor).access_token;
  }

  // Sets the shared test vault on the request, whatever the caller left there. A failed exchange
  // is thrown and so fails the test, while a verdict such as WriteRefused is an ordinary answer
  // and is returned. A test that expects the exchange itself to fail has to call post_sync_batch
  // directly.
  BatchResponse send(BatchRequest request) {
    request.vault = vault_of(1);
    auto answer = post_sync_batch(context, request);
    if (!answer) throw std::runtime_error(answer.error().message());
    return std::move(*answer);
  }
  // `registry_at` tells the relay how much of the registry this device has seen. Zero is enough
  // while the registry is empty; once it holds frames, a push that states less is withheld whole,
  // so such tests pass the last registry seq or a number beyond it.
  BatchResponse push(const PageId& page, std::vector<Envelope> frames, std::uint64_t registry_at = 0) {
    BatchRequest request;
    request.mode.value = BatchMode::Push{registry_at};
    request.pages.push_back(PageRequest{.page = page, .upload = std::move(frames)});
    return send(std::move(request));
  }
  // Leaves the mode at its default, targeted, which is not held back for unseen registry frames.
  // One entry can carry an upload, a snapshot, a compaction or a commit as well as a question.
  BatchResponse ask(PageRequest entry) {
    BatchRequest request;
    request.pages.push_back(std::move(entry));
    return send(std::move(request));
  }
  // `after` is a position in the vault's stream: 0 lists every page changed so far, and a position
  // beyond the stream's end is answered with CursorOverAdvanced instead of an empty list.
  BatchResponse poll(std::uint64_t after, std::vector<PageRequest> pages = {}) {
    BatchRequest request;
    request.mode.value = BatchMode::Poll{after};
    request.pages = std::move(pages);
    return send(std::move(request));
  }
};

// The directory is declared before the relay, so it is destroyed after it and the database file
// outlives the process using it. The relay is held by pointer so that a test can stop it and start
// another on the same file, where the account id is still valid.
struct Relay {
  TempDir dir;
  std::unique_ptr<TestRelay> relay = std::make_unique<TestRelay>(dir.path() / "relay.db");
  std::int64_t account = relay->create_account("a@example.com").id;

  // Scripts the relay's next answers or sets its caps. A script the relay does not accept throws,
  // which the tests of unknown fault names rely on.
  void control(const json::Value& body) { relay->control("POST", "/control/sync-pages", body); }
  // The `through` member read by the tests is the live position of the test vault; writes of a
  // forked device do not move it.
  json::Value state() { return relay->control("GET", "/control/sync-pages?vault=" + hex(vault_of(1))); }
};

// Returns a reference into `answer`, so the answer must outlive its use. Passing a temporary works
// only where the member is read or copied in the same expression, as in result_for(a.push(...),
// p).upload. A page without a result throws, so a test expecting absence calls find_page_result
// itself.
const batch::PageResult& result_for(const BatchResponse& answer, const PageId& page) {
  auto found = find_page_result(answer.pages, page);
  if (!found) throw std::runtime_error(found.error().message());
  return found->get();
}

// Three separate pushes of one frame each move the vault to position 3, and device B then reads
// the page in each of the ways a download can be asked for.
TEST(SyncPlane, PushedFramesAreServedPastAReportOrHaveAndInWindows) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  Device b(*r.relay, r.account, kB);
  const PageId p = page_of(9);
  std::vector<Envelope> frames;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    frames.push_back(frame(kA, seq, p));
    const auto pushed = a.push(p, {frames.back()});
    ASSERT_EQ(pushed.verdict, BatchVerdict::Ok);
    // A default UploadOutcome is the accepted one, so this comparison also rules out a refusal
    // reason or a compaction reference.
    EXPECT_EQ(result_for(pushed, p).upload, batch::UploadOutcome{}) << seq;
  }

  const auto polled = b.poll(0);
  EXPECT_EQ(polled.through, 3u);
  ASSERT_EQ(polled.changed.size(), 1u);
  EXPECT_EQ(polled.changed[0].page, p);
  // A changed page is listed once however many frames arrived, with its whole vector and not just
  // the part past the poll's position.
  EXPECT_EQ(polled.changed[0].server_vv, VersionVector::from_map({{kA, 3}}));
  // Nothing moved after the answer's position.
  EXPECT_TRUE(b.poll(3).changed.empty());

  // The frames served are those beyond `have`: nothing held gives all three, {A:2} gives frame 3,
  // and {A:3} gives none. The relay's own vector stays {A:3} in all cases.
  const struct {
    VersionVector have;
    std::vector<Envelope> served;
  } asks[] = {{VersionVector(), frames}, {VersionVector::from_map({{kA, 2}}), {frames[2]}}, {VersionVector::from_map({{kA, 3}}), {}}};
  for (const auto& c : asks) {
    const auto answer = b.ask(PageRequest{.page = p, .have = c.have});
    EXPECT_EQ(result_for(answer, p).download, c.served);
    EXPECT_EQ(result_for(answer, p).server_vv, VersionVector::from_map({{kA, 3}}));
    EXPECT_FALSE(result_for(answer, p).page_cursor);
  }
  // A poll's report is served what lies past it and acknowledged.
  const auto reported = b.poll(0, {PageRequest{.page = p, .report = VersionVector::from_map({{kA, 1}})}});
  EXPECT_EQ(result_for(reported, p).download, (std::vector<Envelope>{frames[1], frames[2]}));
  EXPECT_TRUE(result_for(reported, p).report_acked);

  // With two frames a page, the first answer holds frames 1 and 2 and a cursor. The second request
  // repeats the empty `have`, so it is the cursor that makes it start at frame 3; the missing
  // cursor in the last answer marks the end.
  r.control({{"caps", {{"frames_per_page", 2}}}});
  const auto first = b.ask(PageRequest{.page = p, .have = VersionVector()});
  EXPECT_EQ(result_for(first, p).download, (std::vector<Envelope>{frames[0], frames[1]}));
  ASSERT_TRUE(result_for(first, p).page_cursor);
  const auto rest = b.ask(PageRequest{.page = p, .have = VersionVector(), .continue_at = result_for(first, p).page_cursor});
  EXPECT_EQ(result_for(rest, p).download, std::vector<Envelope>{frames[2]});
  EXPECT_FALSE(result_for(rest, p).page_cursor);
}

// A page a device sent as a snapshot alone, with no frame, has changed for a poll from before it.
TEST(SyncPlane, APageSentAsASnapshotAloneIsListedAsChanged) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  Device b(*r.relay, r.account, kB);
  const PageId p = page_of(6);
  // An empty covering vector and 33 opaque bytes: the page gets a slot but no frame, so its
  // listing cannot come from a frame's position.
  const batch::SealedSnapshot snapshot{{}, sync_protocol::Bytes(33, 0x42)};
  ASSERT_EQ(a.ask(PageRequest{.page = p, .snapshot = snapshot}).verdict, BatchVerdict::Ok);

  const auto polled = b.poll(0);
  ASSERT_TRUE(polled.through);
  ASSERT_EQ(polled.changed.size(), 1u);
  EXPECT_EQ(polled.changed[0].page, p);
  // Polling from the returned position finds nothing, which shows that the page was listed for its
  // place in the stream and is not reported for ever.
  EXPECT_TRUE(b.poll(*polled.through).changed.empty());
}

// Served frames are spliced into the answer from their stored text and its scalars written by the
// relay itself: the body stays the compact dump of the answer, with every frame in its place and
// every text escaped as the dump escapes it.
TEST(SyncPlane, AnswersServingFramesAreTheCompactDumpOfTheirValue) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  const PageId p = page_of(9);
  const std::vector<Envelope> frames{frame(kA, 1, p), frame(kA, 2, p, 7)};
  // The page goes first, while the registry is still empty and registry_at 0 is enough; the
  // registry frame follows.
  ASSERT_EQ(a.push(p, frames).verdict, BatchVerdict::Ok);
  ASSERT_EQ(a.push(PageId{}, {frame(kA, 1, PageId{})}).verdict, BatchVerdict::Ok);
  const auto session = r.relay->issue_session(r.account, kB);
  // The request is sent by hand because a Device returns the decoded answer and this test needs
  // the raw body. The write capability differs from the one Device sends, which the relay accepts
  // as long as the vault is not bound.
  const test_relay::Headers headers{{"authorization", "Bearer " + session.access_token},
                                    {"tovel-vault-root", "unbound"},
                                    {"tovel-vault-write", std::string(64, 'a')}};
  // The answer to a request, read, once its body was found to be its own compact dump.
  const auto compact_answer = [&](BatchRequest request) -> BatchResponse {
    request.vault = vault_of(1);
    const auto answer = test_relay::exchange(r.relay->port(), "POST", "/sync", headers,
                                             batch::write_batch_request(request));
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto value = json::parse(answer.body);
    if (!value) throw std::runtime_error("not JSON: " + answer.body);
    // Parsing the body and dumping it again must give the same text, so stray whitespace or a
    // character escaped in another way in a spliced frame shows up here, even where a JSON reader
    // would accept both forms.
    EXPECT_EQ(value->dump(), answer.body);
    auto read = batch::read_batch_response(answer.body);
    if (!read) throw std::runtime_error(read.error().message + ": " + answer.body);
    return std::move(*read);
  };
  BatchRequest poll;
  poll.mode.value = BatchMode::Poll{0};
  poll.pages.push_back(PageRequest{.page = p, .report = VersionVector()});
  const BatchResponse read = compact_answer(poll);
  EXPECT_EQ(result_for(read, p).download, frames);
  // The poll named only `p`; the registry's frames come with it unasked.
  EXPECT_EQ(result_for(read, PageId{}).download, std::vector<Envelope>{frame(kA, 1, PageId{})});

  // A refusal's sentence with what a text must have escaped, or may carry past ASCII.
  for (const std::string sentence : {"plain words", "a \"quoted\" back\\slash", "line\nbreak\ttab\x01",
                                     "caf\xc3\xa9 \xe2\x82\xac"}) {
    SCOPED_TRACE(sentence);
    const PageId refused = page_of(10);
    // The refusal is used up by one upload, so each sentence scripts its own. The refused frame is
    // not stored, which is why seq 1 is still the right next frame in every round.
    r.control({{"refuse", {{hex(refused), {{"reason", "other"}, {"sentence", sentence}}}}}});
    BatchRequest push;  // targeted: a push would be withheld for the registry frame it has not seen
    push.pages.push_back(PageRequest{.page = refused, .upload = {frame(kA, 1, refused)}});
    EXPECT_EQ(result_for(compact_answer(push), refused).sentence, sentence);
  }

  // An answer gathered from more pieces than one send takes (many small frames), with a few frames
  // of about a megabyte each as the wire writes them (each larger than a socket's buffer).
  const PageId many = page_of(11);
  const PageId large = page_of(12);
  std::vector<Envelope> small_frames;
  for (std::uint64_t seq = 1; seq <= 1'500; ++seq) small_frames.push_back(frame(kA, seq, many));
  std::vector<Envelope> large_frames;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    Envelope e = frame(kA, seq, large);
    // Length and byte value both depend on seq (300,001 bytes of 7, then 300,002 of 14, then
    // 300,003 of 21), so large pieces that were cut short or swapped cannot compare equal.
    e.ciphertext.assign(300'000 + seq, static_cast<std::uint8_t>(seq * 7));
    large_frames.push_back(std::move(e));
  }
  // The registry holds one frame by now, so these pushes state a position well past it to avoid
  // being withheld.
  ASSERT_EQ(a.push(many, small_frames, 1'000).verdict, BatchVerdict::Ok);
  ASSERT_EQ(a.push(large, large_frames, 1'000).verdict, BatchVerdict::Ok);
  BatchRequest both;
  both.mode.value = BatchMode::Poll{0};
  both.pages = {PageRequest{.page = many, .report = VersionVector()}, PageRequest{.page = large, .report = VersionVector()}};
  const BatchResponse gathered = compact_answer(both);
  EXPECT_EQ(result_for(gathered, many).download, small_frames);
  EXPECT_EQ(result_for(gathered, large).download, large_frames);
}

// A scripted poll's answers, byte for byte as recorded: the frames served past each report and
// cut at the frame cap, two actors' vectors and summaries, a prune floor, a snapshot mark, the
// acknowledged reports, changed, dropped and truncated pages and the registry stream, in the order
// and form the relay writes them. A relay made faster must not answer differently.
TEST(SyncPlane, AScriptedPollIsAnsweredWithTheRecordedBytes) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  Device c(*r.relay, r.account, 3);
  const PageId registry{};
  // Three registry frames, so the page pushes below state 3. The setup's answers are not checked
  // one by one: a write that failed would change the recorded bytes compared at the end.
  a.push(registry, {frame(kA, 1, registry), frame(kA, 2, registry), frame(kA, 3, registry)}, 0);
  for (std::uint8_t id = 1; id <= 12; ++id) {
    const PageId p = page_of(id);
    std::vector<Envelope> frames;
    // Page sizes vary with the id: page 4 gets five frames, page 5 one, page 12 three. Passing the
    // id as `fill` makes frames at the same coordinate differ between pages, so a frame served
    // under the wrong page is visible.
    for (std::uint64_t seq = 1; seq <= id % 5 + 1u; ++seq) frames.push_back(frame(kA, seq, p, id));
    a.push(p, frames, 3);
    // Pages 3, 6, 9 and 12 also get two frames of actor 3, which gives them vectors and summaries
    // with two actors.
    if (id % 3 == 0) c.push(p, {frame(3, 1, p, id), frame(3, 2, p, id)}, 3);
  }
  a.ask(PageRequest{.page = page_of(2),
                    .compaction = batch::SealedCompaction{VersionVector::from_map({{kA, 1}}), {}, sync_protocol::Bytes(40, 0x5c)}});
  a.ask(PageRequest{.page = page_of(4), .snapshot = batch::SealedSnapshot{{}, sync_protocol::Bytes(24, 0x3a)}});
  const auto session = r.relay->issue_session(r.account, kB);
  const test_relay::Headers headers{{"authorization", "Bearer " + session.access_token},
                                    {"tovel-vault-root", "unbound"},
                                    {"tovel-vault-write", std::string(64, 'a')}};
  BatchRequest poll;
  poll.vault = vault_of(1);
  // Starting at position 2 leaves the third registry frame and all page writes past the poll.
  poll.mode.value = BatchMode::Poll{2};
  poll.assets = batch::AssetPlaneRequest{.after = 0};
  for (std::uint8_t id = 1; id <= 12; ++id) {
    // Odd pages report nothing and even ones the first frame of both actors, even where actor 3
    // wrote none. With the cap of 3 set below, page 12 has exactly three frames left (A 2, A 3 and
    // actor 3's second), while page 4 has four left and is cut.
    poll.pages.push_back(PageRequest{.page = page_of(id),
                                     .report = id % 2 ? VersionVector() : VersionVector::from_map({{kA, 1}, {3, 1}})});
  }
  poll.pages.push_back(PageRequest{.page = page_of(30), .report = VersionVector()});  // a page the relay never held
  // Scripted after the setup, since a fault waits for the next answer about its page and an
  // earlier request could use it up.
  r.control({{"caps", {{"frames_per_page", 3}}},
             {"truncate", {hex(page_of(5))}},
             {"drop", {hex(page_of(6))}},
             {"changed", {hex(page_of(31))}}});
  // The first answer acknowledges the reports; the second carries them back as advisories.
  std::string answers;
  // The same request goes out twice. The truncation and the drop are spent on the first answer, so
  // the second also records how pages 5 and 6 are answered without them, while the frame cap still
  // applies.
  for (int round = 0; round < 2; ++round) {
    const auto answer = test_relay::exchange(r.relay->port(), "POST", "/sync", headers, batch::write_batch_request(poll));
    ASSERT_EQ(answer.status, 200) << answer.body;
    answers += answer.body + "\n";
  }
  // Found from the path of this source file, four directories up and then into fixtures/relay, so
  // the test needs the source tree at the place it was built from. The recording depends on
  // frame(), page_of() and the setup above as much as on the relay: changing any of them changes
  // the bytes.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../../../fixtures/relay/poll_answers.json";
  // Opened in binary so that no platform rewrites line ends, which would break a comparison by
  // bytes. A missing file reads as an empty string and is caught by the assertion below.
  std::ifstream in(path, std::ios::binary);
  const std::string recorded(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(recorded.empty()) << path;
  EXPECT_EQ(answers, recorded);
}

TEST(SyncPlane, StoredFramesFollowTheirActorsSequence) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  const PageId p = page_of(4);
  ASSERT_EQ(result_for(a.push(p, {frame(kA, 1, p), frame(kA, 2, p)}), p).upload, batch::UploadOutcome{});
  const struct {
    Envelope sent;
    std::optional<batch::RefusalReason> refused;
  } cases[] = {
      {frame(kA, 2, p), std::nullopt},                            // the same bytes again
      {frame(kA, 2, p, 7), batch::RefusalReason::Equivocation},   // other bytes at a held coordinate
      {frame(kA, 4, p), batch::RefusalReason::Gap},               // seq 3 skipped
      {frame(kA, 3, page_of(5)), batch::RefusalReason::Mismatch}, // a frame of another page
  };
  // None of the cases moves the page, so each is judged against the same held frames 1 and 2 and
  // their order does not matter.
  for (const auto& c : cases) {
    const auto outcome = result_for(a.push(p, {c.sent}), p).upload;
    ASSERT_TRUE(outcome);
    if (!c.refused) {
      EXPECT_EQ(outcome->kind, batch::UploadOutcome::Kind::Ok);
    } else {
      EXPECT_EQ(outcome->kind, batch::UploadOutcome::Kind::Refused);
      EXPECT_EQ(outcome->reason, *c.refused);
    }
  }
  // Only the two accepted frames advanced the position.
  EXPECT_EQ(r.state()["through"], 2);
}

TEST(SyncPlane, VaultVerdictsAndTheWithheldPush) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  Device b(*r.relay, r.account, kB);
  // Nothing is stored yet, so the vault is at position 0 and 5 lies beyond it.
  EXPECT_EQ(a.poll(5).verdict, BatchVerdict::CursorOverAdvanced);

  // Once the vault is bound, a write capability other than the bound one is refused.
  RootId root;
  root.fill(0x3c);
  const auto account_write = capability(0x10);
  // The same bytes that Device sends by default, so `a` still passes after the binding while
  // `stranger`, of the same account but starting at 0xb0, does not.
  const auto vault_write = capability(0xa0);
  auto bound = bind_root(a.client, vault_of(1), root, sync_protocol::KeyView(vault_write),
                         sync_protocol::KeyView(account_write), RelayPacing{&a.clock, [](std::chrono::milliseconds) {}});
  ASSERT_TRUE(bound) << bound.error().message();
  Device stranger(*r.relay, r.account, 3, 0xb0);
  EXPECT_EQ(stranger.poll(0).verdict, BatchVerdict::WriteRefused);
  EXPECT_EQ(a.poll(0).verdict, BatchVerdict::Ok);
  // A device of another account is told the vault is not its account's, whatever it sends.
  Device elsewhere(*r.relay, r.relay->create_account("b@example.com").id, 4, 0xa0);
  EXPECT_EQ(elsewhere.poll(0).verdict, BatchVerdict::ForeignVault);

  const PageId registry{};
  const Envelope created = frame(kA, 1, registry);
  ASSERT_EQ(result_for(a.push(registry, {created}), registry).upload, batch::UploadOutcome{});
  const PageId p = page_of(6);
  // B claims to have seen none of the registry while the relay holds one frame. The answer gives
  // what B needs to catch up: the registry's seq, 1, and the frame it missed.
  const auto withheld = b.push(p, {frame(kB, 1, p)}, 0);
  EXPECT_EQ(withheld.verdict, BatchVerdict::PushWithheld);
  EXPECT_EQ(withheld.registry_seq, 1u);
  EXPECT_EQ(result_for(withheld, registry).download, std::vector<Envelope>{created});
  EXPECT_EQ(r.state()["through"], 1);  // nothing of the withheld push was kept

  // The same frame at the same seq is sent again, which is accepted as new because the withheld
  // attempt stored nothing.
  const auto accepted = b.push(p, {frame(kB, 1, p)}, *withheld.registry_seq);
  EXPECT_EQ(accepted.verdict, BatchVerdict::Ok);
  EXPECT_EQ(result_for(accepted, p).upload, batch::UploadOutcome{});
}

TEST(SyncPlane, SweepWalksThePagesHeldAtItsCapture) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  const PageId registry{};
  std::vector<Envelope> registered;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) registered.push_back(frame(kA, seq, registry));
  a.push(registry, registered, 0);
  // Each push adds one position, so three registry frames and five pages bring the vault to 8, the
  // capture expected below.
  for (std::uint8_t id = 1; id <= 5; ++id) a.push(page_of(id), {frame(kA, 1, page_of(id))}, 3);
  // A cap holds until it is changed, unlike a scripted fault, so it shapes every answer of the
  // walk.
  r.control({{"caps", {{"pages_per_answer", 2}}}});

  BatchRequest start;
  start.mode.value = BatchMode::SweepStart{};
  auto answer = a.send(start);
  ASSERT_TRUE(answer.capture);
  const std::uint64_t capture = *answer.capture;
  EXPECT_EQ(capture, 8u);
  // A page stored after the walk began is not part of it.
  a.push(page_of(6), {frame(kA, 1, page_of(6))}, 3);

  // The expected summary is computed here from the encoded frames, independently of the relay. The
  // two sides use different struct types, hence the comparison as tuples.
  sync_protocol::MerkleForest forest;
  for (const auto& e : registered) forest.append(e.actor, e.seq, e.encode());
  const auto& registry_result = result_for(answer, registry);
  ASSERT_EQ(registry_result.summary.actors.size(), 1u);
  const auto& entry = registry_result.summary.actors.at(kA);
  const auto& expected = forest.summaries().at(kA);
  EXPECT_EQ((std::tuple{entry.first, entry.second, entry.digest}), (std::tuple{expected.base, expected.end, expected.root}));

  std::vector<std::vector<PageId>> walked;
  std::optional<PageId> previous;
  // Each pass checks the answer in hand and then asks for the next one with the same capture,
  // until an answer names no next page. The registry is filtered out because it may come with an
  // answer although the walk did not reach it as a page.
  for (;;) {
    std::vector<PageId> pages;
    for (const auto& result : answer.pages)
      if (result.page != registry) pages.push_back(result.page);
    walked.push_back(pages);
    EXPECT_EQ(answer.capture, capture);
    ASSERT_TRUE(answer.assets && answer.history);
    // Assets have a stream and a capture of their own, so this stays 0 while the page and history
    // captures are 8.
    EXPECT_EQ(answer.assets->capture, 0u);  // the asset stream holds nothing yet
    EXPECT_EQ(answer.history->capture, capture);
    EXPECT_TRUE(answer.assets->records.empty() && answer.history->keys.empty());
    if (!answer.next) break;
    // The next page must grow with every answer; a walk that stepped back would repeat pages or
    // never finish.
    if (previous) {
      EXPECT_GT(*answer.next, *previous);
    }
    previous = answer.next;
    // Three answers are expected, so this only stops a walk that keeps naming a next page.
    ASSERT_LT(walked.size(), 5u);
    BatchRequest more;
    more.mode.value = BatchMode::SweepContinue{capture, *answer.next};
    answer = a.send(more);
  }
  EXPECT_EQ(walked, (std::vector<std::vector<PageId>>{{page_of(1), page_of(2)}, {page_of(3), page_of(4)}, {page_of(5)}}));
}

// The ciphertext byte is counter * 16 + actor, so the served bytes tell which write won: for
// counter 2 it is 33 from actor 1 and 34 from actor 2.
batch::AssetWrite asset_write(std::uint8_t asset, std::uint64_t counter, std::uint64_t actor) {
  batch::AssetWrite w;
  w.asset.fill(asset);
  w.revision = {counter, actor};
  w.nonce.fill(static_cast<std::uint8_t>(counter));
  w.ciphertext.assign(3, static_cast<std::uint8_t>(counter * 16 + actor));
  return w;
}

// Sends a request with no pages, only the asset half, and returns that half of the answer. Left at
// its default, the mode is targeted, which is enough for writes; polls and sweeps pass their own.
batch::AssetResponse asset_plane(Device& d, batch::AssetPlaneRequest plane, BatchMode mode = {}) {
  BatchRequest request;
  request.mode = mode;
  request.assets = std::move(plane);
  auto answer = d.send(std::move(request));
  if (!answer.assets) throw std::runtime_error("the answer has no asset plane");
  return std::move(*answer.assets);
}

// Sends a single write and returns its outcome; any other number of results is thrown, since the
// outcome could not be matched to the write.
batch::AssetWriteOutcome push(Device& d, batch::AssetWrite w) {
  auto answer = asset_plane(d, {.writes = {std::move(w)}});
  if (answer.writes.size() != 1) throw std::runtime_error("one write, one result");
  return answer.writes[0].outcome;
}

TEST(SyncPlane, AssetWritesAreKeptByRevisionAndServedInStreamAndAssetOrder) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  Device b(*r.relay, r.account, kB);
  // Assets are named by the hex of their id, and page_of(9) has the same sixteen bytes as the id
  // asset_write(9, ...) fills in.
  r.relay->control("POST", "/control/sync-assets", {{"refuse", {hex(page_of(9))}}});
  using batch::AssetWriteOutcome;
  struct Case {
    const char* name;
    batch::AssetWrite write;
    AssetWriteOutcome outcome;
  };
  // The order matters, as each write is judged against the revision held at that moment. Revisions
  // compare by counter first and then by actor: after (2, A) is stored, (1, B) is stale despite
  // its higher actor, and (2, B) replaces it.
  const Case cases[] = {
      {"first write of asset 3", asset_write(3, 2, kA), AssetWriteOutcome::Stored},
      {"the same write again", asset_write(3, 2, kA), AssetWriteOutcome::Stale},
      {"an older counter", asset_write(3, 1, kB), AssetWriteOutcome::Stale},
      {"the held counter, a higher actor", asset_write(3, 2, kB), AssetWriteOutcome::Stored},
      {"asset 1", asset_write(1, 1, kA), AssetWriteOutcome::Stored},
      {"asset 2", asset_write(2, 5, kB), AssetWriteOutcome::Stored},
      {"a refused asset", asset_write(9, 1, kA), AssetWriteOutcome::Refused},
  };
  // Each write is sent by the device whose actor its revision names.
  for (const Case& c : cases) EXPECT_EQ(push(c.write.revision.actor == kA ? a : b, c.write), c.outcome) << c.name;

  // Stream order: asset 3 at (2, B) took position 2, then assets 1 and 2; the refused one is not held.
  r.relay->control("POST", "/control/sync-assets", {{"page_size", 2}});
  // With two records an answer, the first poll returns assets 3 and 1. Asset 3 appears once, at
  // its newer revision, because the replaced write no longer has a place in the stream.
  auto first = asset_plane(b, {.after = 0}, BatchMode{BatchMode::Poll{0}});
  ASSERT_EQ(first.records.size(), 2u);
  EXPECT_EQ(first.records[0].asset, asset_write(3, 2, kB).asset);
  EXPECT_EQ(first.records[0].revision, (AssetRevision{2, kB}));
  EXPECT_EQ(first.records[0].ciphertext, asset_write(3, 2, kB).ciphertext);
  EXPECT_EQ(first.records[1].asset, asset_write(1, 1, kA).asset);
  EXPECT_FALSE(first.records[0].blob || first.records[0].kept);
  ASSERT_TRUE(first.through);
  // `through` marks where the first answer stopped and not the end of the stream, so polling from
  // it returns asset 2 alone and then reports 4, the last position.
  auto second = asset_plane(b, {.after = *first.through}, BatchMode{BatchMode::Poll{0}});
  ASSERT_EQ(second.records.size(), 1u);
  EXPECT_EQ(second.records[0].revision, (AssetRevision{5, kB}));
  EXPECT_EQ(second.through, 4u);
  EXPECT_TRUE(asset_plane(b, {.after = 4}, BatchMode{BatchMode::Poll{0}}).records.empty());

  // The sweep walks asset ids from a capture taken at its start, two records an answer.
  auto walk = asset_plane(b, {}, BatchMode{BatchMode::SweepStart{}});
  EXPECT_EQ(walk.capture, 4u);
  ASSERT_EQ(walk.records.size(), 2u);
  // Ordered by asset id here, where the poll gave 3 before 1 because of the order of writing.
  EXPECT_EQ(walk.records[0].asset, asset_write(1, 1, kA).asset);
  EXPECT_EQ(walk.records[1].asset, asset_write(2, 5, kB).asset);
  ASSERT_TRUE(walk.next);
  // An asset written after the walk began is left to the poll.
  EXPECT_EQ(push(a, asset_write(4, 1, kA)), AssetWriteOutcome::Stored);
  // The asset half carries its own capture and starting id, and only that half is read here, so
  // the page half is given plain zero values. Asset 4 took a position after capture 4 and is
  // therefore absent from the rest of the walk.
  auto rest = asset_plane(b, {.capture = 4, .from = *walk.next}, BatchMode{BatchMode::SweepContinue{0, page_of(0)}});
  ASSERT_EQ(rest.records.size(), 1u);
  EXPECT_EQ(rest.records[0].asset, asset_write(3, 2, kB).asset);
  EXPECT_FALSE(rest.next);
}

// A device that polled a register entry before its bytes landed is served it again, with them,
// once the upload commits; otherwise it would never learn there is something to fetch.
TEST(SyncPlane, AnAssetEntryIsServedAgainOnceItsBytesLand) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  Device b(*r.relay, r.account, kB);
  const auto write = asset_write(6, 1, kA);
  ASSERT_EQ(push(a, write), batch::AssetWriteOutcome::Stored);
  auto before = asset_plane(b, {.after = 0}, BatchMode{BatchMode::Poll{0}});
  ASSERT_EQ(before.records.size(), 1u);
  EXPECT_FALSE(before.records[0].blob);
  ASSERT_TRUE(before.through);
  // Nothing new while the bytes are still on their way.
  EXPECT_TRUE(asset_plane(b, {.after = *before.through}, BatchMode{BatchMode::Poll{0}}).records.empty());

  const std::string sealed(300, '\x5a');
  const sync_protocol::ByteView bytes(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size());
  static const std::array<std::uint8_t, 32> key = capability(0x40);
  const AssetUpload upload{
      .vault = "local", .sync_id = vault_of(1), .asset_key = key, .asset = write.asset, .revision = write.revision};
  Nonce nonce{};
  nonce.fill(0x33);
  // The upload goes in three steps that must keep this order: the session fixes the length, hash
  // and nonce and yields a token, the part is sent under that token, and the commit attaches the
  // bytes to the entry. Asset and revision must be those of the stored write.
  auto token = open_asset_session(a.context, upload, sealed.size(), sync_protocol::sha256(bytes), nonce);
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_TRUE(put_asset_part(a.context, upload, *token, 0, bytes));
  auto committed = commit_asset(a.context, vault_of(1), write.asset, *token);
  ASSERT_TRUE(committed) << committed.error().message();
  ASSERT_EQ(*committed, AssetCommitOutcome::Committed);

  // This asks from the same position that returned nothing before the upload, so the entry can
  // only reappear because the commit moved it to a later one.
  auto after = asset_plane(b, {.after = *before.through}, BatchMode{BatchMode::Poll{0}});
  ASSERT_EQ(after.records.size(), 1u);
  EXPECT_EQ(after.records[0].asset, write.asset);
  ASSERT_TRUE(after.records[0].blob);
  EXPECT_EQ(after.records[0].blob->total_len, sealed.size());
  ASSERT_TRUE(after.through);
  EXPECT_GT(*after.through, *before.through);
}

// A generation whose root was retired in favour of a successor is gone for its devices, which are
// told so and rejoin; a root retired with no successor named yet still serves its generation.
TEST(SyncPlane, AGenerationWhoseRootMovedOnToASuccessorIsGone) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  const auto account_write = capability(0x10);
  const auto vault_write = capability(0xa0);
  const sync_protocol::RootId root = page_of(0x51);
  ASSERT_TRUE(put_root(a.client, root, std::vector<std::uint8_t>{1}, {}, std::nullopt, account_write));
  ASSERT_TRUE(bind_root(a.client, vault_of(1), root, vault_write, account_write));
  // Calls post_sync_batch directly to keep the error as a value; Device::send would turn it into
  // an exception.
  const auto poll = [&] {
    BatchRequest request;
    request.vault = vault_of(1);
    request.mode.value = BatchMode::Poll{0};
    return post_sync_batch(a.context, request);
  };
  ASSERT_TRUE(poll());
  // The row is changed in the relay's database in two steps to tell the conditions apart: retired
  // alone still answers, and only adding the successor turns the answer into 410.
  r.relay->update_rows("roots", {{"root", hex(root)}}, {{"retired", 1}});
  EXPECT_TRUE(poll());
  r.relay->update_rows("roots", {{"root", hex(root)}}, {{"successor", hex(page_of(0x52))}});
  auto gone = poll();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "sync error: the relay's copy of this vault was replaced (410 gone)");
}

TEST(SyncPlane, CompactionStragglersAndDescentLeaves) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  const PageId p = page_of(8);
  std::vector<Envelope> frames;
  for (std::uint64_t seq = 1; seq <= 200; ++seq) frames.push_back(frame(kA, seq, p));
  ASSERT_EQ(result_for(a.push(p, frames), p).upload, batch::UploadOutcome{});

  // Asks for the leaves of actor A above 64 and up to 200. That is 136 frames, which merkle_leaves
  // groups into three leaves; the expected ones are computed from the encoded frames, where seq n
  // sits at index n - 1.
  auto descent = a.ask(PageRequest{.page = p,
                                   .descent = batch::DescentAsk{VersionVector::from_map({{kA, 200}}),
                                                                VersionVector::from_map({{kA, 64}})}});
  std::vector<sync_protocol::Hash> hashes;
  for (std::uint64_t seq = 65; seq <= 200; ++seq) hashes.push_back(sync_protocol::sha256(frames[seq - 1].encode()));
  ASSERT_TRUE(result_for(descent, p).descent);
  EXPECT_EQ(result_for(descent, p).descent->bases, VersionVector::from_map({{kA, 64}}));
  ASSERT_EQ(result_for(descent, p).descent->leaves.at(kA).size(), 3u);
  EXPECT_EQ(result_for(descent, p).descent->leaves.at(kA), sync_protocol::merkle_leaves(hashes));

  batch::SealedCompaction compaction{VersionVector::from_map({{kA, 128}}), {}, sync_protocol::Bytes(40, 0x5c)};
  auto stored = a.ask(PageRequest{.page = p, .want_compaction = true, .compaction = compaction});
  EXPECT_EQ(result_for(stored, p).compaction, batch::StoreOutcome::Stored);
  // Storing the compaction raises the prune floor to its cut, {A:128}. Frames up to there are
  // covered by it, which is what decides the two uploads below.
  EXPECT_EQ(result_for(stored, p).prune_floor, compaction.cut);
  const auto ref = result_for(stored, p).compaction_ref;
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->cut, compaction.cut);

  // Index 99 is seq 100, below the cut of 128. Although the relay took this very frame earlier, it
  // is now a straggler, and the answer names the compaction to use in its place.
  const auto late = result_for(a.push(p, {frames[99]}), p).upload;
  ASSERT_TRUE(late);
  EXPECT_EQ(late->kind, batch::UploadOutcome::Kind::Straggler);
  EXPECT_EQ(late->compaction_ref, ref);
  // Above the cut the frame is judged as usual.
  EXPECT_EQ(result_for(a.push(p, {frames[150]}), p).upload, batch::UploadOutcome{});
}

TEST(SyncPlane, AForkedDeviceSeesTheSavedState) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  Device b(*r.relay, r.account, kB);
  const PageId p = page_of(2);
  const PageId q = page_of(3);
  a.push(p, {frame(kA, 1, p)});
  // The moment of the fork matters: B is pinned to the state holding only A's first frame. The
  // next two pushes then go to different sides, A's second frame to the live state and B's page to
  // the fork.
  r.control({{"fork", {{"vault", hex(vault_of(1))}, {"actor", kB}}}});
  a.push(p, {frame(kA, 2, p)});
  b.push(q, {frame(kB, 1, q)});

  // Reduces a poll to page and vector, so that one comparison covers both what is listed and what
  // must be missing.
  auto served = [](const BatchResponse& answer) {
    std::map<PageId, VersionVector> out;
    for (const auto& c : answer.changed) out[c.page] = c.server_vv;
    return out;
  };
  EXPECT_EQ(served(a.poll(0)), (std::map<PageId, VersionVector>{{p, VersionVector::from_map({{kA, 2}})}}));
  EXPECT_EQ(served(b.poll(0)), (std::map<PageId, VersionVector>{{p, VersionVector::from_map({{kA, 1}})},
                                                               {q, VersionVector::from_map({{kB, 1}})}}));
  // The fork's writes stay out of the live state.
  EXPECT_EQ(r.state()["through"], 2);

  // Device records stay shared: each device's check-in is listed to the other.
  const auto pace = RelayPacing{&a.clock, [](std::chrono::milliseconds) {}};
  const auto account_write = capability(0x10);
  std::map<std::uint64_t, std::vector<std::uint8_t>> sent{{kA, std::vector<std::uint8_t>(40, 0xaa)},
                                                         {kB, std::vector<std::uint8_t>(40, 0xbb)}};
  std::map<std::uint64_t, std::unique_ptr<SharedRelayClient>> shared;
  for (const auto& [actor, attestation] : sent) {
    shared[actor] = std::make_unique<SharedRelayClient>(
        RelayClient(r.relay->url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))));
    (*shared[actor]->lock())->access_token = r.relay->issue_session(r.account, actor).access_token;
    ASSERT_TRUE(put_device_attestation(*shared[actor], attestation, sync_protocol::KeyView(account_write), pace));
  }
  for (const auto& [actor, client] : shared) {
    auto listed = list_devices(**client->lock(), pace);
    ASSERT_TRUE(listed) << listed.error().message();
    std::map<std::uint64_t, std::vector<std::uint8_t>> seen;
    for (const auto& d : listed->devices)
      if (d.attest) seen[d.actor] = *d.attest;
    // Comparing the whole map also fails on an extra attested device or on one missing from either
    // list, even though B is still forked from the pages.
    EXPECT_EQ(seen, sent) << "as listed to actor " << actor;
  }

  // With the fork gone B reads the live state, and its own page `q` is not carried over: A never
  // had it, and the two answers are equal.
  r.control({{"fork", nullptr}});
  EXPECT_EQ(served(b.poll(0)), served(a.poll(0)));
}

TEST(SyncPlane, StateSurvivesARestartOnTheSameDatabase) {
  Relay r;
  const PageId p = page_of(5);
  const std::vector<Envelope> frames{frame(kA, 1, p), frame(kA, 2, p)};
  const batch::SealedSnapshot snapshot{{}, sync_protocol::Bytes(33, 0x42)};
  {
    Device a(*r.relay, r.account, kA);
    a.push(p, frames);
    a.ask(PageRequest{.page = p, .snapshot = snapshot});
    // Leaves a report behind, which has to come back as the page's advisory for another device
    // after the restart.
    a.poll(0, {PageRequest{.page = p, .report = VersionVector::from_map({{kA, 2}})}});
  }
  const auto before = r.state();
  // The relay must have exited cleanly before a new one opens the same file. Devices of the old
  // one are not reused: their address and session came from it.
  ASSERT_EQ(r.relay->stop(), 0);
  r.relay = std::make_unique<TestRelay>(r.dir.path() / "relay.db");
  EXPECT_EQ(r.state(), before);

  Device b(*r.relay, r.account, kB);
  const auto polled = b.poll(0, {PageRequest{.page = p, .have = VersionVector(), .want_snapshot = true}});
  // Two frames and one snapshot, each one position.
  EXPECT_EQ(polled.through, 3u);
  const auto& result = result_for(polled, p);
  EXPECT_EQ(result.download, frames);
  EXPECT_TRUE(result.has_snapshot);
  EXPECT_EQ(result.advisory, VersionVector::from_map({{kA, 2}}));
  ASSERT_TRUE(result.snapshot_ref);
  EXPECT_EQ(result.snapshot_ref->total_length, snapshot.ciphertext.size());
  // The slot's bytes came back with it.
  const BlobReadRef asked{p, BlobKind::Snapshot, result.snapshot_ref->blob};
  auto read = post_blob_reads(b.context, vault_of(1), std::span(&asked, 1));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].outcome.kind, BlobReadOutcome::Kind::Inline);
  EXPECT_EQ((*read)[0].outcome.bytes, snapshot.ciphertext);
}

// The summary each answer carries is kept between answers, so every way a page's frames are written
// must show in the next one: checked after each against a forest built from scratch of the frames
// the page holds.
TEST(SyncPlane, APageSummaryFollowsEveryWriteOfItsFrames) {
  Relay r;
  // Held by pointer so that both can be dropped before the relay is restarted and built again
  // against the new one.
  auto a = std::make_unique<Device>(*r.relay, r.account, kA);
  auto b = std::make_unique<Device>(*r.relay, r.account, kB);
  const PageId p = page_of(4);
  const PageId registry{};
  // The model of the live state that each answer is checked against. Every accepted live write has
  // to be added here in upload order, and a fork's writes must stay out.
  std::map<PageId, std::vector<Envelope>> held;  // what the relay holds of each page, in order
  // Rebuilds the summary from nothing for every check, so it cannot share a stale value with the
  // relay.
  const auto walk = [](const std::vector<Envelope>& frames) {
    sync_protocol::MerkleForest forest;
    for (const auto& e : frames) forest.append(e.actor, e.seq, e.encode());
    batch::Summary out;
    for (const auto& [actor, s] : forest.summaries()) out.actors[actor] = {s.base, s.end, s.root};
    return out;
  };
  // The last check guards against an empty summary matching an empty model. The assertion in here
  // leaves only this helper on failure and not the test, which then runs on.
  const auto expect_fresh = [&](const BatchResponse& answer, const PageId& page, std::string_view after) {
    SCOPED_TRACE(after);
    ASSERT_EQ(answer.verdict, BatchVerdict::Ok);
    const auto& summary = result_for(answer, page).summary;
    EXPECT_EQ(summary, walk(held[page]));
    EXPECT_FALSE(summary.actors.empty());
  };
  const auto ask = [](Device& d, const PageId& page) { return d.ask(PageRequest{.page = page}); };
  // Adds the frames to the model before they are moved into the request, as the vector must not be
  // read after that.
  const auto push = [&](Device& d, const PageId& page, std::vector<Envelope> frames, std::uint64_t at = 0) {
    held[page].insert(held[page].end(), frames.begin(), frames.end());
    const auto answer = d.push(page, std::move(frames), at);
    ASSERT_EQ(answer.verdict, BatchVerdict::Ok);
    EXPECT_EQ(result_for(answer, page).upload, batch::UploadOutcome{});
  };

  push(*a, p, {frame(kA, 1, p), frame(kA, 2, p)});
  expect_fresh(ask(*a, p), p, "a first upload");
  push(*a, p, {frame(kA, 3, p)});
  expect_fresh(ask(*a, p), p, "a second upload by the same actor");
  push(*b, p, {frame(kB, 1, p)});
  expect_fresh(ask(*a, p), p, "an upload by another actor");
  // The answer carrying the upload holds the summary made after it.
  push(*a, p, {frame(kA, 4, p)});
  expect_fresh(ask(*b, p), p, "an upload answered in its own result");

  // One request naming the page twice, the second entry uploading: the first result keeps the
  // summary of the frames held before it, the second has the new frame in its own.
  {
    const auto before = walk(held[p]);
    BatchRequest twice;
    // The entries are answered in order, the first without an upload. `before` has to be computed
    // ahead of adding frame 5 to the model.
    twice.pages = {PageRequest{.page = p}, PageRequest{.page = p, .upload = {frame(kA, 5, p)}}};
    const auto answer = a->send(twice);
    held[p].push_back(frame(kA, 5, p));
    ASSERT_EQ(answer.pages.size(), 2u);
    EXPECT_EQ(answer.pages[0].summary, before);
    EXPECT_EQ(answer.pages[1].summary, walk(held[p]));
    // Without this, a frame that left the summary unchanged would let both checks above pass
    // without telling anything.
    EXPECT_NE(before, walk(held[p]));
  }

  // The registry's summary, written by pushes, in the poll that serves it unasked.
  push(*a, registry, {frame(kA, 1, registry)});
  expect_fresh(a->poll(0), registry, "a registry upload");
  // Past every registry frame stored, so that no push is withheld for one unseen.
  constexpr std::uint64_t kSeen = 1'000;
  push(*a, registry, {frame(kA, 2, registry)}, kSeen);
  expect_fresh(a->poll(0), registry, "a second registry upload");

  // A restart loads the frames from the file; writes after it show as well.
  a.reset();
  b.reset();
  ASSERT_EQ(r.relay->stop(), 0);
  r.relay = std::make_unique<TestRelay>(r.dir.path() / "relay.db");
  a = std::make_unique<Device>(*r.relay, r.account, kA);
  b = std::make_unique<Device>(*r.relay, r.account, kB);
  expect_fresh(ask(*a, p), p, "a restart");
  expect_fresh(a->poll(0), registry, "a restart, the registry");
  // Continues B's sequence from frame 1 of before the restart, so it is accepted only if the
  // positions were loaded as well.
  push(*b, p, {frame(kB, 2, p)}, kSeen);
  expect_fresh(ask(*a, p), p, "an upload after a restart");

  // A forked device keeps the summary of the saved frames while the live state moves on, and each
  // side's own writes show on its side only.
  r.control({{"fork", {{"vault", hex(vault_of(1))}, {"actor", kB}}}});
  // Copied before the next live push changes the model: this is what the fork keeps seeing.
  const auto saved = held[p];
  push(*a, p, {frame(kA, 6, p)}, kSeen);
  expect_fresh(ask(*a, p), p, "a live upload beside a fork");
  EXPECT_EQ(result_for(ask(*b, p), p).summary, walk(saved));
  // Sent without the `push` helper, which would add the frame to the live model, where a forked
  // write does not belong.
  const auto forked = b->push(p, {frame(kB, 3, p)}, kSeen);
  ASSERT_EQ(result_for(forked, p).upload, batch::UploadOutcome{});
  auto forked_frames = saved;
  forked_frames.push_back(frame(kB, 3, p));
  EXPECT_EQ(result_for(ask(*b, p), p).summary, walk(forked_frames));
  expect_fresh(ask(*a, p), p, "a forked upload beside the live state");
  r.control({{"fork", nullptr}});
  expect_fresh(ask(*b, p), p, "the fork ended");

  // A scripted summary is carried once and leaves the kept one as it was.
  const json::Value scripted = {{"actors", {{"1", {0, 1, std::vector<int>(32, 9)}}}}};
  r.control({{"summary", {{hex(p), scripted}}}});
  EXPECT_EQ(result_for(ask(*a, p), p).summary.actors.at(kA).second, 1u);
  expect_fresh(ask(*a, p), p, "a scripted summary");
}

TEST(SyncPlane, ScriptedFaultsAreUsedOnceByTheirPage) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  const PageId p = page_of(7);
  const std::vector<Envelope> frames{frame(kA, 1, p), frame(kA, 2, p)};
  a.push(p, frames);
  // An empty `have` asks for both frames each time, so a fault in either place is visible.
  const auto ask = [&] { return a.ask(PageRequest{.page = p, .have = VersionVector()}); };

  // Each fault is paired with a check of what it changed and, where it matters, of what it left
  // alone: `altered` touches only the first ciphertext, `unreadable` both without changing the
  // first one's length, and `out_of_order` swaps two intact frames. The lambdas capture nothing,
  // as they must become plain function pointers.
  const struct {
    std::string_view fault;
    bool (*seen)(const std::vector<Envelope>& sent, const std::vector<Envelope>& served);
  } serves[] = {
      {"altered", [](const auto& sent, const auto& served) {
         return served[0].ciphertext != sent[0].ciphertext && served[0].seq == sent[0].seq && served[1] == sent[1];
       }},
      {"other_page", [](const auto& sent, const auto& served) {
         return served[0].page != sent[0].page && served[0].ciphertext == sent[0].ciphertext;
       }},
      {"out_of_order", [](const auto& sent, const auto& served) { return served[0] == sent[1] && served[1] == sent[0]; }},
      {"unreadable", [](const auto& sent, const auto& served) {
         return served[0].ciphertext != sent[0].ciphertext && served[1].ciphertext != sent[1].ciphertext &&
                served[0].ciphertext.size() == sent[0].ciphertext.size();
       }},
  };
  for (const auto& c : serves) {
    r.control({{"serve", {{hex(p), c.fault}}}});
    const auto faulted = result_for(ask(), p).download;
    // The checks index both frames, so the count has to be settled first.
    ASSERT_EQ(faulted.size(), 2u) << c.fault;
    EXPECT_TRUE(c.seen(frames, faulted)) << c.fault;
    EXPECT_EQ(result_for(ask(), p).download, frames) << c.fault << ": used once";
  }

  r.control({{"truncate", {hex(p)}}, {"drop", {hex(page_of(8))}}});
  BatchRequest two;
  two.pages = {PageRequest{.page = p}, PageRequest{.page = page_of(8)}};
  const auto answer = a.send(two);
  EXPECT_EQ(answer.truncated, std::vector<PageId>{p});
  EXPECT_FALSE(find_page_result(answer.pages, page_of(8)));
  EXPECT_TRUE(a.send(two).truncated.empty());

  const json::Value summary = {{"actors", {{"1", {0, 1, std::vector<int>(32, 9)}}}}};
  // Both are set together but wait for different requests: the next ask uses the summary, the next
  // push the withholding. The push reports registry seq 5 although the registry is empty, and as
  // its frame was not kept, the same one is accepted next.
  r.control({{"summary", {{hex(p), summary}}}, {"withhold_push", 5}});
  EXPECT_EQ(result_for(ask(), p).summary.actors.at(kA).second, 1u);
  const auto withheld = a.push(p, {frame(kA, 3, p)}, 0);
  EXPECT_EQ(withheld.verdict, BatchVerdict::PushWithheld);
  EXPECT_EQ(withheld.registry_seq, 5u);
  EXPECT_EQ(result_for(a.push(p, {frame(kA, 3, p)}, 0), p).upload, batch::UploadOutcome{});

  // A vector over the coordinate cap is served cut short and its page listed as truncated.
  Device b(*r.relay, r.account, kB);
  b.push(p, {frame(kB, 1, p)}, 0);
  // With room for one coordinate, {A:3, B:1} is served as {A:3}. The page is listed as truncated
  // so that a reader does not take the short vector for the full one; with room for two it is
  // whole again.
  r.control({{"caps", {{"coordinates", 1}}}});
  const auto capped = ask();
  EXPECT_EQ(result_for(capped, p).server_vv, VersionVector::from_map({{kA, 3}}));
  EXPECT_EQ(capped.truncated, std::vector<PageId>{p});
  // A poll lists it as changed with the same cut vector, and as truncated.
  const auto polled = a.poll(0);
  const auto changed = std::find_if(polled.changed.begin(), polled.changed.end(),
                                    [&](const batch::ChangedPage& c) { return c.page == p; });
  ASSERT_NE(changed, polled.changed.end());
  EXPECT_EQ(changed->server_vv, VersionVector::from_map({{kA, 3}}));
  EXPECT_EQ(polled.truncated, std::vector<PageId>{p});
  r.control({{"caps", {{"coordinates", 2}}}});
  EXPECT_EQ(result_for(ask(), p).server_vv, VersionVector::from_map({{kA, 3}, {kB, 1}}));

  // A script that names no known fault is refused whole.
  EXPECT_THROW(r.control({{"serve", {{hex(p), "sideways"}}}}), std::exception);
}

TEST(SyncPlane, ScriptedUploadVerdictsKeepTheFramesOutOnce) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  using Kind = batch::UploadOutcome::Kind;
  const struct {
    json::Value script;  // for the page's hex
    // The reason is compared only for refusals; for stragglers it is a filler.
    Kind kind;
    batch::RefusalReason reason;
    bool names_compaction;
    std::optional<std::string> sentence;
  } cases[] = {
      {{{"refuse", {{"reason", "quota"}}}}, Kind::Refused, batch::RefusalReason::Quota, false, std::nullopt},
      {{{"refuse", {{"reason", "other"}, {"sentence", "over the plan"}}}}, Kind::Refused, batch::RefusalReason::Other,
       false, "over the plan"},
      {{{"straggle", "withheld"}}, Kind::Straggler, batch::RefusalReason::Other, false, std::nullopt},
      {{{"straggle", "ref"}}, Kind::Straggler, batch::RefusalReason::Other, true, std::nullopt},
  };
  std::uint8_t n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    // A page of its own for each case, so seq 1 is the next frame every time and no earlier case
    // can affect the outcome.
    const PageId p = page_of(n++);
    json::Value script = json::Value::object();
    // Turns the case into the form the relay takes, with the page between the fault and its value:
    // {"straggle": "ref"} becomes {"straggle": {"<page hex>": "ref"}}.
    for (const auto& [name, value] : c.script.items()) script[name] = {{hex(p), value}};
    r.control(script);
    const auto answer = a.push(p, {frame(kA, 1, p)});
    const batch::PageResult& result = result_for(answer, p);
    ASSERT_TRUE(result.upload);
    EXPECT_EQ(result.upload->kind, c.kind);
    if (c.kind == Kind::Refused) {
      EXPECT_EQ(result.upload->reason, c.reason);
    }
    EXPECT_EQ(result.upload->compaction_ref.has_value(), c.names_compaction);
    EXPECT_EQ(result.sentence, c.sentence);
    // The refused or straggling frame must not have reached the page, which the empty vector shows
    // and the accepted resend below confirms.
    EXPECT_TRUE(result.server_vv.entries().empty()) << "frames kept";
    // Used once: the same upload is then stored.
    EXPECT_EQ(result_for(a.push(p, {frame(kA, 1, p)}), p).upload, batch::UploadOutcome{});
  }
  EXPECT_THROW(r.control({{"refuse", {{hex(page_of(30)), {{"reason", "sideways"}}}}}}), std::exception);
  EXPECT_THROW(r.control({{"straggle", {{hex(page_of(30)), "maybe"}}}}), std::exception);
}

// The batch request bodies of the relay client's golden fixtures, sent as they are: each answer is one
// the client reads, with the verdict and page outcomes the relay's rules give for it.
TEST(SyncPlane, GoldenRequestBodiesAreAnswered) {
  Relay r;
  const auto session = r.relay->issue_session(r.account, kA);
  const test_relay::Headers headers{{"authorization", "Bearer " + session.access_token},
                                    {"tovel-relay", "2"},
                                    {"tovel-vault-root", "unbound"},
                                    {"tovel-vault-write", std::string(64, 'a')},
                                    {"content-type", "application/json"}};
  // Reads from the same directory as the recorded poll. A missing file gives an empty body, which
  // the loop reports by name and does not send.
  const auto fixture = [](std::string_view name) {
    const auto path = std::filesystem::path(__FILE__).parent_path() / "../../../../fixtures/relay" / name;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const struct {
    std::string_view name;
    BatchVerdict verdict;
  } cases[] = {
      {"batch_poll.json", BatchVerdict::CursorOverAdvanced},  // after 42 on an empty vault
      {"batch_push.json", BatchVerdict::Ok},
      {"batch_sweep_start.json", BatchVerdict::Ok},
      {"batch_sweep_continue.json", BatchVerdict::Ok},
      {"batch_targeted.json", BatchVerdict::Ok},
  };
  for (const auto& c : cases) {
    const std::string body = fixture(c.name);
    ASSERT_FALSE(body.empty()) << c.name;
    const auto answer = test_relay::exchange(r.relay->port(), "POST", "/sync", headers, body);
    ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    auto read = batch::read_batch_response(answer.body);
    ASSERT_TRUE(read) << c.name << ": " << answer.body;
    EXPECT_EQ(read->verdict, c.verdict) << c.name;
    // The targeted body is the only one whose page outcomes are checked one by one; for the others
    // the verdict is enough.
    if (c.name != "batch_targeted.json") continue;
    // Frame 2 of actor 1 without frame 1, an inline snapshot and compaction, a token never staged.
    const auto& page = result_for(*read, page_of(7));
    ASSERT_TRUE(page.upload);
    EXPECT_EQ(page.upload->kind, batch::UploadOutcome::Kind::Refused);
    EXPECT_EQ(page.upload->reason, batch::RefusalReason::Gap);
    EXPECT_EQ(page.snapshot_upload, batch::SnapshotUploadOutcome::Ok);
    EXPECT_EQ(page.compaction, batch::StoreOutcome::Stored);
    EXPECT_EQ(page.part_commit, batch::PartCommitOutcome::Refused);
    EXPECT_TRUE(page.has_snapshot);
    ASSERT_TRUE(page.descent);
    // The page holds no frame of either actor asked about: each gets an empty list of leaves.
    EXPECT_EQ(page.descent->leaves, (std::map<std::uint64_t, std::vector<sync_protocol::Hash>>{{2, {}}, {10, {}}}));
  }
}

TEST(SyncPlane, MalformedBatchesAreRefusedAndTheRelayKeepsServing) {
  Relay r;
  const auto session = r.relay->issue_session(r.account, kA);
  const test_relay::Headers headers{{"authorization", "Bearer " + session.access_token},
                                    {"tovel-vault-root", "unbound"},
                                    {"tovel-vault-write", std::string(64, 'a')}};
  // A well-formed id of sixteen numbers, so that a body using it is refused for the one thing
  // wrong with it: a short page id, a text in a vector, a frame lacking its fields, actors that
  // are not numbers, or an unknown mode. The fifth body has a short vault id.
  const std::string vault = "\"vault\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  const std::string page = "[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]";
  const std::string bodies[] = {
      "{" + vault + ",\"mode\":\"targeted\",\"pages\":[{\"page\":[7,7]}]}",
      "{" + vault + ",\"mode\":\"targeted\",\"pages\":[{\"page\":" + page + ",\"have\":{\"1\":\"two\"}}]}",
      "{" + vault + ",\"mode\":\"push\",\"registry_at\":0,\"pages\":[{\"page\":" + page + ",\"upload\":[{\"seq\":1}]}]}",
      "{" + vault + ",\"mode\":\"targeted\",\"pages\":[{\"page\":" + page +
          ",\"descent\":{\"want\":{\"x\":3},\"from\":{}},\"continue\":{\"actor\":\"a\",\"seq\":1}}]}",
      "{\"vault\":[1],\"mode\":\"poll\",\"after\":0,\"pages\":[]}",
      "{" + vault + ",\"mode\":\"sideways\",\"pages\":[]}",
  };
  for (const auto& body : bodies) {
    const auto answer = test_relay::exchange(r.relay->port(), "POST", "/sync", headers, body);
    EXPECT_EQ(answer.status, 400) << body << " → " << answer.body;
  }
  Device a(*r.relay, r.account, kA);
  // An ordinary poll after the bad bodies, to show that none of them stopped the relay or left it
  // unable to answer.
  EXPECT_EQ(a.poll(0).verdict, BatchVerdict::Ok);
  EXPECT_EQ(r.state()["through"], 0);
}

// Slots filled three ways, each served back by a blob read; the part sessions keep their rows in a
// real sync store.
struct Slots : sync_testing::SyncDbTest {
  // Declared before the device, which is built from it. The framework makes a new fixture for each
  // test, so the two tests below do not share a relay.
  Relay r;
  Device a{*r.relay, r.account, kA};

  // Reads a page's snapshot in the two steps a device uses: ask for the reference, then fetch the
  // blob it names. On failure it returns no bytes, which the callers' comparison with non-empty
  // bytes turns into a failed test.
  sync_protocol::Bytes read_back(const PageId& page) {
    const auto answer = a.ask(PageRequest{.page = page, .want_snapshot = true});
    const auto& result = result_for(answer, page);
    EXPECT_TRUE(result.has_snapshot);
    if (!result.snapshot_ref) return {};
    const BlobReadRef asked{page, BlobKind::Snapshot, result.snapshot_ref->blob};
    auto read = post_blob_reads(a.context, vault_of(1), std::span(&asked, 1));
    if (!read || read->size() != 1) return {};
    EXPECT_EQ((*read)[0].outcome.kind, BlobReadOutcome::Kind::Inline);
    return (*read)[0].outcome.bytes;
  }
};

sync_protocol::Bytes pattern(std::size_t n, std::uint8_t seed) {
  sync_protocol::Bytes out(n);
  // Neighbouring bytes differ and the run repeats only after 256, so lost or shifted bytes show;
  // the seed keeps the blobs of different pages apart. With seed 1 it begins 1, 32, 63.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
  return out;
}

TEST_F(Slots, InlinePackedAndCommittedSnapshotsAreServedBack) {
  const PageId inline_page = page_of(1);
  const auto inline_bytes = pattern(300, 1);
  const auto sent = a.ask(PageRequest{.page = inline_page, .snapshot = batch::SealedSnapshot{{}, inline_bytes}});
  EXPECT_EQ(result_for(sent, inline_page).snapshot_upload, batch::SnapshotUploadOutcome::Ok);
  EXPECT_EQ(read_back(inline_page), inline_bytes);
  // A read under a seal the page has moved past is answered with the page's new reference.
  const auto first_ref = result_for(a.ask(PageRequest{.page = inline_page, .want_snapshot = true}), inline_page).snapshot_ref;
  ASSERT_TRUE(first_ref);
  // Stores a second snapshot and asks for the reference in the same request, so the answer names
  // the new blob. The first reference is stale from here on, and reading it must give that same
  // new reference and not the old bytes.
  const auto newer = a.ask(PageRequest{.page = inline_page, .want_snapshot = true,
                                       .snapshot = batch::SealedSnapshot{{}, pattern(120, 9)}});
  const BlobReadRef stale{inline_page, BlobKind::Snapshot, first_ref->blob};
  auto moved = post_blob_reads(a.context, vault_of(1), std::span(&stale, 1));
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].outcome.kind, BlobReadOutcome::Kind::Replaced);
  EXPECT_EQ((*moved)[0].outcome.ref, result_for(newer, inline_page).snapshot_ref);

  const PageId packed_page = page_of(2);
  const auto packed_bytes = pattern(5000, 2);
  const auto container =
      sync_protocol::encode_blob_container({{{packed_page, BlobKind::Snapshot, {}, std::nullopt, packed_bytes}}});
  auto stored = post_blobs(a.context, vault_of(1), container);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].outcome, batch::StoreOutcome::Stored);
  EXPECT_EQ(read_back(packed_page), packed_bytes);

  const PageId parts_page = page_of(3);
  // 700 bytes more than one part, so the blob has to be split and joined again by the relay.
  StagedPageBlob staged{parts_page, {}, pattern(kPagePartSize + 700, 3), std::nullopt, std::nullopt, std::nullopt};
  auto token = open_part_session(a.context, db_, vault_, vault_of(1), BlobKind::Snapshot, staged);
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_TRUE(put_page_part(a.context, db_, vault_, vault_of(1), BlobKind::Snapshot, staged, *token));
  // Committing the same token twice is answered as a replay and not as an error, so a device that
  // lost the first answer can repeat the request.
  for (const auto expected : {batch::PartCommitOutcome::Committed, batch::PartCommitOutcome::Replayed}) {
    const auto committed = a.ask(PageRequest{.page = parts_page, .commit = batch::PartCommit{*token}});
    EXPECT_EQ(result_for(committed, parts_page).part_commit, expected);
  }
  EXPECT_EQ(read_back(parts_page), staged.sealed);
  // Each slot moved the vault's position once.
  EXPECT_EQ(r.state()["through"], 4);
}

TEST_F(Slots, CommitsCheckTheStagedPartsAndAPurgeEmptiesThePage) {
  const PageId p = page_of(4);
  StagedPageBlob staged{p, {}, pattern(900, 4), std::nullopt, std::nullopt, std::nullopt};
  auto token = open_part_session(a.context, db_, vault_, vault_of(1), BlobKind::Snapshot, staged);
  ASSERT_TRUE(token);
  const auto commit = [&] {
    return result_for(a.ask(PageRequest{.page = p, .commit = batch::PartCommit{*token}}), p).part_commit;
  };
  EXPECT_EQ(commit(), batch::PartCommitOutcome::MissingParts);  // nothing sent yet
  // One bit differs while the length stays the same. The relay takes the part and notices only at
  // the commit, when it compares the bytes with the hash named as the session was opened.
  StagedPageBlob other = staged;
  other.sealed[10] ^= 1;  // parts that are not the bytes the session named
  ASSERT_TRUE(put_page_part(a.context, db_, vault_, vault_of(1), BlobKind::Snapshot, other, *token));
  EXPECT_EQ(commit(), batch::PartCommitOutcome::HashMismatch);
  // The failed commits did not end the session: the right part sent under the same token takes the
  // wrong one's place, and the commit then succeeds.
  ASSERT_TRUE(put_page_part(a.context, db_, vault_, vault_of(1), BlobKind::Snapshot, staged, *token));
  EXPECT_EQ(commit(), batch::PartCommitOutcome::Committed);

  // The page now holds a frame as well as a snapshot, so the purge has both kinds to remove.
  a.push(p, {frame(kA, 1, p)});
  ASSERT_TRUE(relay_purge_page(a.client, vault_of(1), std::nullopt, capability(0xa0), p,
                               RelayPacing{&a.clock, [](std::chrono::milliseconds) {}}));
  // A purged page still gets a result, only an empty one: no frames, no vector and no snapshot
  // reference.
  const auto after = a.ask(PageRequest{.page = p, .have = VersionVector(), .want_snapshot = true});
  const auto& result = result_for(after, p);
  EXPECT_TRUE(result.download.empty());
  EXPECT_TRUE(result.server_vv.empty());
  EXPECT_FALSE(result.has_snapshot);
  EXPECT_FALSE(result.snapshot_ref);
}

}  // namespace
}  // namespace tovel::sync
