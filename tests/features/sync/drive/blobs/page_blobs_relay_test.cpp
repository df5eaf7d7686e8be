// Page blob upload against the loopback relay, with the part-session rows in a real sync store:
// packed containers and their verdicts, refused and stopped containers, staged sessions resumed,
// re-opened and refused, and a second device reading back what the first uploaded.
#include <gtest/gtest.h>

#include "components/sync_protocol/blobs.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/sync/client/blobs/blob_reads.hpp"
#include "features/sync/db/support.hpp"
#include "features/sync/drive/blobs/blob_errors.hpp"
#include "features/sync/drive/blobs/blob_grouping.hpp"
#include "features/sync/drive/blobs/page_blobs.hpp"
#include "features/sync/drive/blobs/post_blobs.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/fs/paths.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"
#include "../batch_round/relay_device.hpp"

namespace tovel::sync {

// Lets gtest print a verdict by name in failure messages. It has to stand in the verdict's own
// namespace: argument-dependent lookup would not find it in the unnamed one below.
void PrintTo(const BlobUploadVerdict& verdict, std::ostream* out) {
  // Indexed by the kind's numeric value, so the names must keep the order in which the enum
  // declares them.
  static constexpr std::string_view kNames[] = {"Stored", "Superseded", "Refused", "Staged"};
  *out << kNames[static_cast<std::size_t>(verdict.kind)];
  if (verdict.kind == BlobUploadVerdict::Kind::Staged) *out << "(" << verdict.token << ")";
}

namespace {

using std::chrono::milliseconds;
using sync_protocol::Bytes;
using test_relay::TestRelay;
using tovel::testing::TempDir;
using Kind = BlobUploadVerdict::Kind;

constexpr std::string_view kClientVersion = "tovel-client-v1.0.0+000000000";
// A sealed length whose estimate fills a container on its own.
constexpr std::size_t kWholeContainer = kBlobPackingThreshold - 53;

// The id used towards the relay, which appears in request paths as 01 repeated sixteen times. Rows
// in the local store are keyed by the fixture's `vault_` instead.
VaultId vault1() {
  VaultId v;
  v.fill(1);
  return v;
}

PageId page_of(std::uint8_t fill) {
  PageId p;
  p.fill(fill);
  return p;
}

// The shift adds one every 512 bytes, so neighbouring blocks differ: with seed 1, byte 0 is 7 and
// byte 512 is 8. The whole pattern repeats after 131,072 bytes.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return out;
}

// Nonce and bytes both follow from the page number, so blobs of different pages can be told apart.
// Cut, floor and state stay unset for the tests that need them to fill in.
PageBlob page_blob(std::uint8_t page, std::size_t sealed, std::optional<StagedSessionMark> session = std::nullopt) {
  PageBlob blob;
  blob.page = page_of(page);
  blob.nonce.fill(static_cast<std::uint8_t>(0x40 + page));
  blob.sealed = pattern(sealed, page);
  blob.staged_session = std::move(session);
  return blob;
}

// Leaves each token empty, so it suits expectations without a staged verdict; those are compared
// with BlobUploadVerdict::staged instead.
std::vector<std::pair<PageId, BlobUploadVerdict>> verdicts(std::initializer_list<std::pair<std::uint8_t, Kind>> list) {
  std::vector<std::pair<PageId, BlobUploadVerdict>> out;
  for (const auto& [page, kind] : list) out.emplace_back(page_of(page), BlobUploadVerdict{kind, {}});
  return out;
}

// Spells a page id as a JSON array of its byte values, the form used in the scripted reply bodies.
json::Value numbers(const PageId& page) {
  json::Value out = json::Value::array();
  for (const auto b : page) out.push_back(b);
  return out;
}

using Device = sync_testing::RelayDevice;

// Member order matters: the directory exists before the relay opens its database there, and the
// device comes last because it is built from the relay, account, clock and `write`. Destruction
// runs the other way round.
struct Fixture : sync_testing::SyncDbTest {
  TempDir dir;
  TestRelay relay{dir.path() / "relay.db"};
  std::int64_t account = relay.create_account("a@example.com").id;
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  // The bytes 0xa0 to 0xbf, which travel as hex in the tovel-vault-write header. A second device
  // is given the same value so that it can work on the same vault.
  std::array<std::uint8_t, 32> write = [] {
    std::array<std::uint8_t, 32> w{};
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint8_t>(0xa0 + i);
    return w;
  }();
  // Held by pointer so that a test can swap in a new device, whose round counters and recorded
  // pauses start afresh, while relay and store carry on.
  std::unique_ptr<Device> a = std::make_unique<Device>(relay, account, 1, clock, write);

  // Passes two vault ids: `vault_` finds the session rows in the local store, vault1() addresses
  // the relay.
  BlobUploadReport upload(std::vector<PageBlob> blobs, BlobKind kind = BlobKind::Snapshot) {
    return upload_page_blobs(a->context, db_, vault_, vault1(), kind, std::move(blobs));
  }
  void fault(json::Value f) { relay.add_fault(std::move(f)); }
  // Lets the next matching request through to the relay's own handler.
  void pass(std::string method, std::string path) {
    // A stall of zero milliseconds changes nothing but uses up one place in the fault queue, so
    // the fault added after it meets the following request.
    fault({{"method", std::move(method)}, {"path", std::move(path)}, {"kind", "stall"}, {"stall_ms", 0}});
  }
  void answer(std::string method, std::string path, int status, std::string body = "{}") {
    fault({{"method", std::move(method)}, {"path", std::move(path)}, {"status", status}, {"body", std::move(body)}});
  }
  json::Value relay_blobs() { return relay.control("GET", "/control/blobs"); }
  std::size_t requests(std::string_view method, std::string_view ending) {
    std::size_t n = 0;
    for (const auto& e : relay.log()) {
      // Cuts off the query before the suffix test; without a '?' find returns npos and substr
      // keeps the whole target. Since suffixes are compared, "/part" does not count
      // "/part-session", nor "/blobs" a "/blobs/read".
      const std::string path = e.target.substr(0, e.target.find('?'));
      n += e.method == method && path.ends_with(ending) ? 1 : 0;
    }
    return n;
  }
};

TEST_F(Fixture, AnEmptyInputSendsNothing) {
  const BlobUploadReport report = upload({});
  EXPECT_TRUE(report.verdicts.empty());
  EXPECT_FALSE(report.error);
  EXPECT_TRUE(relay.log().empty());
  EXPECT_EQ(a->round.relay_calls, 0u);
  EXPECT_FALSE(a->round.follow_up);
}

TEST_F(Fixture, PackedBlobsTravelInOneRequestAndAreWhatTheOtherDeviceReads) {
  std::vector<PageBlob> blobs;
  for (std::uint8_t p = 1; p <= 3; ++p) {
    // Gives each blob a cut of its own, with one entry differing by page, so that cuts exchanged
    // between blobs would change the encoded container.
    blobs.push_back(page_blob(p, 2048));
    blobs.back().cut = VersionVector::from_map({{1, p}, {300, 7}});
  }
  // Copied first because the upload takes the blobs by move, and the checks below need their
  // bytes.
  const std::vector<PageBlob> sent = blobs;
  const BlobUploadReport report = upload(std::move(blobs), BlobKind::Compaction);
  ASSERT_FALSE(report.error) << report.error->message();
  EXPECT_EQ(report.verdicts, verdicts({{1, Kind::Stored}, {2, Kind::Stored}, {3, Kind::Stored}}));
  // Three blobs but one call: the count goes by container, not by page.
  EXPECT_EQ(a->round.relay_calls, 1u);
  EXPECT_TRUE(a->round.follow_up);

  // The one request: its headers, and the container exactly as the protocol library encodes it.
  const auto log = relay.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/vaults/01010101010101010101010101010101/blobs");
  EXPECT_EQ(test_relay::find_header(log[0].headers, "content-type"), "application/octet-stream");
  EXPECT_EQ(test_relay::find_header(log[0].headers, "tovel-relay"), "2");
  EXPECT_EQ(test_relay::find_header(log[0].headers, "tovel-vault-root"), vault_root_header_value(std::nullopt));
  EXPECT_EQ(test_relay::find_header(log[0].headers, "tovel-vault-write"), encode_hex(write));
  EXPECT_EQ(test_relay::find_header(log[0].headers, "authorization"), "Bearer " + *a->client.access_token);
  // Rebuilt in the order the blobs were handed over. The comparison is byte for byte, so
  // reordering them while packing would fail it.
  sync_protocol::BlobContainer expected;
  for (const PageBlob& b : sent) expected.blobs.push_back({b.page, BlobKind::Compaction, b.nonce, b.cut, b.sealed});
  const Bytes encoded = sync_protocol::encode_blob_container(expected);
  EXPECT_EQ(log[0].body, std::string(encoded.begin(), encoded.end()));

  // Device B, on a session of its own, reads each page's blob by the seal the relay gave it.
  Device b(relay, account, 2, clock, write);
  std::vector<BlobReadRef> refs;
  const json::Value listed = relay_blobs();
  // The upload's report holds verdicts and tokens but no seals, so the seals a read needs are
  // taken from the relay's own listing.
  for (const auto& stored : listed["blobs"]) {
    BlobReadRef ref;
    ref.page = *sync_protocol::decode_hex16(stored["page"].get<std::string>());
    ref.kind = BlobKind::Compaction;
    ref.seal = *sync_protocol::decode_hex16(stored["seal"].get<std::string>());
    refs.push_back(ref);
  }
  ASSERT_EQ(refs.size(), 3u);
  auto read = post_blob_reads(b.context, vault1(), refs);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const BlobReadResult& got = (*read)[i];
    ASSERT_EQ(got.outcome.kind, BlobReadOutcome::Kind::Inline);
    // Matching by index relies on two orders: the relay lists the blobs as they were sent, and a
    // read answers in the order of its refs.
    EXPECT_EQ(got.page, sent[i].page);
    EXPECT_EQ(got.outcome.bytes, sent[i].sealed);
    EXPECT_EQ(got.outcome.nonce, sent[i].nonce);
  }
}

TEST_F(Fixture, ContainersAreDecidedBeforeStagedBlobsWhoseSessionsKeepWhatTheCallerGave) {
  // Fixes the token that the relay gives to the next session, so that the verdict and the row can
  // be checked against a known value.
  relay.control("POST", "/control/blobs", {{"next_token", "cut-token"}});
  // One byte more than fits a container, which sends this blob through a part session. It comes
  // first in the input, yet its verdict comes second, because containers are dealt with first.
  PageBlob big = page_blob(1, kWholeContainer + 1);
  big.cut = VersionVector::from_map({{2, 9}});
  big.floor = VersionVector::from_map({{2, 4}});
  big.state = Bytes{7, 7, 7};
  const BlobUploadReport report = upload({big, page_blob(2, 100)}, BlobKind::Compaction);
  ASSERT_FALSE(report.error) << report.error->message();
  ASSERT_EQ(report.verdicts.size(), 2u);
  EXPECT_EQ(report.verdicts[0], std::make_pair(page_of(2), BlobUploadVerdict{Kind::Stored, {}}));
  EXPECT_EQ(report.verdicts[1], std::make_pair(page_of(1), BlobUploadVerdict::staged("cut-token")));
  auto row = part_session(db_, vault_, page_of(1), BlobKind::Compaction);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->cut, big.cut);
  EXPECT_EQ((*row)->floor, big.floor);
  EXPECT_EQ((*row)->state, big.state);
  EXPECT_EQ((*row)->nonce, big.nonce);
  // Covered means that the parts sent account for the entire blob; the restart test shows the flag
  // still false after an interrupted upload.
  EXPECT_TRUE((*row)->covered);
  // One container, one session opened, two parts.
  EXPECT_EQ(a->round.relay_calls, 4u);
}

TEST_F(Fixture, VerdictsComeFromTheEntriesOfThisKind) {
  const std::string p1 = numbers(page_of(1)).dump();
  const std::string p2 = numbers(page_of(2)).dump();
  // In the first case page 1 has an entry of another kind only and page 3 has none, so both end as
  // refused. Page 2 is listed as refused and then as superseded, and the second entry decides.
  const struct {
    std::string_view name;
    std::vector<json::Value> faults;
    std::vector<std::pair<PageId, BlobUploadVerdict>> verdicts;
    bool follow_up;
    std::size_t pauses;
  } cases[] = {
      {"another kind's entry refuses its page but still marks work moved; the later of two entries wins",
       {{{"method", "POST"},
         {"path", "/vaults/*"},
         {"status", 200},
         {"body", R"({"blobs":[{"page":)" + p1 + R"(,"kind":"compaction","outcome":"stored"},)" +
                      R"({"page":)" + p2 + R"(,"kind":"snapshot","outcome":"refused"},)" + R"({"page":)" + p2 +
                      R"(,"kind":"snapshot","outcome":{"superseded":null}}]})"}}},
       verdicts({{1, Kind::Refused}, {2, Kind::Superseded}, {3, Kind::Refused}}),
       true,
       0},
      {"a reply naming no page refuses the whole container",
       {{{"method", "POST"}, {"path", "/vaults/*"}, {"status", 200}, {"body", R"({"blobs":[]})"}}},
       verdicts({{1, Kind::Refused}, {2, Kind::Refused}, {3, Kind::Refused}}),
       false,
       0},
      {"a busy relay is asked again, and the container still counts once",
       {{{"method", "POST"}, {"path", "/vaults/*"}, {"status", 503}, {"headers", {{"retry-after", "2"}}}}},
       verdicts({{1, Kind::Stored}, {2, Kind::Stored}, {3, Kind::Stored}}),
       true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device per case keeps the follow-up flag, call count and pauses of one case out of
    // the next.
    a = std::make_unique<Device>(relay, account, 1, clock, write);
    for (const auto& f : c.faults) fault(f);
    const BlobUploadReport report = upload({page_blob(1, 100), page_blob(2, 100), page_blob(3, 100)});
    ASSERT_FALSE(report.error) << report.error->message();
    EXPECT_EQ(report.verdicts, c.verdicts);
    EXPECT_EQ(a->round.follow_up, c.follow_up);
    // Holds for the busy case too: the repeated request belongs to the same container and isn't
    // counted again.
    EXPECT_EQ(a->round.relay_calls, 1u);
    ASSERT_EQ(a->pauses.size(), c.pauses);
    if (c.pauses) {
      // The relay's retry-after of 2 seconds is a lower bound, so the check allows a longer wait.
      EXPECT_GE(a->pauses[0], milliseconds(2000));
    }
  }
}

TEST_F(Fixture, APageScopedRefusalIsolatesOnlyItsContainer) {
  testing::LogCapture logs;
  // Meets the first container alone. Both blobs fill a container each, so page 2 travels in the
  // next request and is stored.
  answer("POST", "/vaults/*", 400, R"({"error":"mismatch"})");
  const BlobUploadReport report = upload({page_blob(1, kWholeContainer), page_blob(2, kWholeContainer)});
  // A refusal that concerns the container's pages becomes their verdicts and leaves the report's
  // error unset, which is what lets the upload go on.
  ASSERT_FALSE(report.error) << report.error->message();
  EXPECT_EQ(report.verdicts, verdicts({{1, Kind::Refused}, {2, Kind::Stored}}));
  EXPECT_EQ(a->round.relay_calls, 2u);
  const auto records = logs.matching("a blob container was refused; isolating its pages");
  ASSERT_EQ(records.size(), 1u) << logs.text();
  EXPECT_NE(records[0].find("blobs=1"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("400"), std::string::npos) << records[0];
}

TEST_F(Fixture, AReplacedVaultStopsTheUploadWithTheVerdictsSoFar) {
  // Lets container 1 through, so that the 410 falls on container 2.
  pass("POST", "/vaults/*");
  answer("POST", "/vaults/*", 410, R"({"error":"gone"})");
  const BlobUploadReport report = upload({page_blob(1, kWholeContainer), page_blob(2, kWholeContainer),
                                          page_blob(3, kWholeContainer), page_blob(4, kWholeContainer + 1)});
  ASSERT_TRUE(report.error);
  EXPECT_TRUE(is_vault_replaced_error(*report.error)) << report.error->message();
  // Page 2 gets no verdict although its container was sent: a failure that stops the upload is
  // reported as the error and not as a refusal of the page.
  EXPECT_EQ(report.verdicts, verdicts({{1, Kind::Stored}}));
  // The third container and the staged blob were never sent.
  EXPECT_EQ(requests("POST", "/blobs"), 2u);
  EXPECT_EQ(requests("POST", "/part-session"), 0u);
  EXPECT_EQ(requests("PUT", "/part"), 0u);
}

TEST_F(Fixture, ARoundScopedFailureOfAStagedBlobStopsTheWalk) {
  // Both blobs are too large for a container, so the first POST, which takes this 500, is the
  // opening of page 1's session.
  answer("POST", "/vaults/*", 500, R"({"error":"boom"})");
  const BlobUploadReport report = upload({page_blob(1, kWholeContainer + 1), page_blob(2, kWholeContainer + 1)});
  ASSERT_TRUE(report.error);
  EXPECT_TRUE(is_round_scoped_failure(*report.error)) << report.error->message();
  // Neither page has a verdict: the one that failed is left open just like the one that was not
  // reached, instead of being marked refused.
  EXPECT_TRUE(report.verdicts.empty());
  // The second blob's session was never opened.
  EXPECT_EQ(requests("POST", "/part-session"), 1u);
}

// `opens` is the number of sessions the case may open. Each sentence in `logged` must appear
// exactly once, and an empty list means that the upload must not warn at all.
struct StagedCase {
  std::string_view name;
  std::optional<StagedSessionMark> session;
  std::vector<json::Value> faults;
  Kind verdict;
  std::string token;  // for a staged verdict
  std::size_t opens;
  std::vector<std::string_view> logged;
};

TEST_F(Fixture, StagedBlobsResumeReopenOnceOrAreIsolated) {
  // Answers one part upload with 410, which the client takes to mean that the session has expired.
  const json::Value expired_put = {{"method", "PUT"}, {"path", "/vaults/*"}, {"status", 410}, {"body", "{}"}};
  // The forgotten token needs no scripted fault in the third case, as the relay doesn't know it.
  // In the last case the zero stall lets that first PUT reach the relay and be turned away, so the
  // 410 meets the re-opened session, and a second expiry is final.
  const StagedCase cases[] = {
      {"a covered session is handed back as it is", StagedSessionMark{"covered-token", true}, {}, Kind::Staged,
       "covered-token", 0, {}},
      {"a new blob opens a session", std::nullopt, {}, Kind::Staged, "fresh-token", 1, {}},
      {"a stale token re-opens once over the same bytes", StagedSessionMark{"forgotten-token", false}, {},
       Kind::Staged, "fresh-token", 1,
       {"the staged upload token is stale; re-opening a generation over the same bytes"}},
      {"a fresh session that expires is refused, not re-opened", std::nullopt, {expired_put}, Kind::Refused, "", 1,
       {"a staged blob upload failed; isolating the page"}},
      {"a re-opened session that expires too is refused", StagedSessionMark{"forgotten-token", false},
       {{{"method", "PUT"}, {"path", "/vaults/*"}, {"kind", "stall"}, {"stall_ms", 0}}, expired_put}, Kind::Refused,
       "", 1,
       {"the staged upload token is stale; re-opening a generation over the same bytes",
        "a staged blob upload failed; isolating the page"}},
  };
  for (const StagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears faults that an earlier case may have left unused, which would otherwise meet this
    // case's requests.
    relay.control("DELETE", "/control/faults");
    relay.control("POST", "/control/blobs", {{"next_token", "fresh-token"}});
    for (const auto& f : c.faults) fault(f);
    // The relay's log runs on through all cases, so opens are counted as a difference from here.
    const std::size_t opens = requests("POST", "/part-session");
    const std::size_t sent = relay.log().size();
    testing::LogCapture logs;
    // Each case uses page 9, whose row stays in the store between cases. A blob without a session
    // mark still has to open a new session, even after the previous case left a covered row.
    PageBlob blob = page_blob(9, kWholeContainer + 1, c.session);
    const Bytes sealed = blob.sealed;
    const BlobUploadReport report = upload({std::move(blob)});
    ASSERT_FALSE(report.error) << report.error->message();
    ASSERT_EQ(report.verdicts.size(), 1u);
    EXPECT_EQ(report.verdicts[0].first, page_of(9));
    EXPECT_EQ(report.verdicts[0].second, (BlobUploadVerdict{c.verdict, c.token}));
    EXPECT_EQ(requests("POST", "/part-session") - opens, c.opens);
    EXPECT_EQ(requests("POST", "/blobs"), 0u);
    if (c.session && c.session->covered) {
      // A covered session needs nothing more from the relay, so handing it back must not cause a
      // single request.
      EXPECT_EQ(relay.log().size(), sent);
    }
    for (const std::string_view sentence : c.logged) EXPECT_EQ(logs.count(sentence), 1u) << sentence << logs.text();
    if (c.logged.empty()) {
      // The upload's own warnings only: a slow first store open on a loaded machine warns too.
      EXPECT_EQ(logs.count("WARN tovel::sync::drive::blobs"), 0u) << logs.text();
    }
    // The covered case is left out because it opens no session, and refused cases have no token to
    // look up.
    if (c.verdict == Kind::Staged && c.opens) {
      // The session row holds the very bytes sent, under the token handed back, covered.
      auto row = part_session(db_, vault_, page_of(9), BlobKind::Snapshot);
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->token, c.token);
      EXPECT_TRUE((*row)->covered);
      EXPECT_EQ((*row)->ciphertext, sealed);
    }
  }
}

TEST_F(Fixture, AFourMebibyteSnapshotResumesAfterARestartUnderTheSameToken) {
  constexpr std::size_t kSize = 4u << 20;
  PageBlob blob = page_blob(5, kSize);
  const Bytes sealed = blob.sealed;
  // The third part never gets an answer, however often it is sent: the round ends there.
  pass("PUT", "/vaults/*");
  // Two parts get through before the drops begin, so the session is interrupted with some of its
  // bytes already on the relay.
  pass("PUT", "/vaults/*");
  for (int i = 0; i < 8; ++i) fault({{"method", "PUT"}, {"path", "/vaults/*"}, {"kind", "drop"}});
  const BlobUploadReport first = upload({std::move(blob)});
  ASSERT_TRUE(first.error);
  EXPECT_TRUE(is_round_scoped_failure(*first.error)) << first.error->message();
  EXPECT_TRUE(first.verdicts.empty());
  // Removes the drops that the first run did not use up; the resumed upload would run into them.
  relay.control("DELETE", "/control/faults");

  // A fresh program: a new client and store handle, the blob rebuilt from the stored session.
  SyncDb restarted(root_.path(), exhaustion_, false);
  auto row = part_session(restarted, vault_, page_of(5), BlobKind::Snapshot);
  ASSERT_TRUE(row && *row);
  // The row outlives the failed round and says that parts are still missing, which is what makes a
  // resume possible.
  ASSERT_FALSE((*row)->covered);
  const std::string token = (*row)->token;
  PageBlob resumed;
  // Assigns just the base part of the blob from the row; the session mark belongs to the derived
  // type and is set separately below.
  static_cast<StagedPageBlob&>(resumed) = {(*row)->page, (*row)->nonce, (*row)->ciphertext, (*row)->cut,
                                           (*row)->floor, (*row)->state};
  // Handing the stored token back is what continues the old session. Without a mark the upload
  // would open a new one.
  resumed.staged_session = StagedSessionMark{token, (*row)->covered};
  a = std::make_unique<Device>(relay, account, 1, clock, write);
  const std::size_t opens = requests("POST", "/part-session");
  const BlobUploadReport second =
      upload_page_blobs(a->context, restarted, vault_, vault1(), BlobKind::Snapshot, {std::move(resumed)});
  ASSERT_FALSE(second.error) << second.error->message();
  ASSERT_EQ(second.verdicts.size(), 1u);
  EXPECT_EQ(second.verdicts[0].second, BlobUploadVerdict::staged(token));
  EXPECT_EQ(requests("POST", "/part-session"), opens);
  // Counted on the new device alone: five calls, none of them an open, for a session that ends up
  // with five parts.
  EXPECT_EQ(a->round.relay_calls, 5u);

  // One session on the relay, its parts contiguous and together the sealed bytes.
  const json::Value sessions = relay_blobs()["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["token"], token);
  EXPECT_EQ(sessions[0]["total_len"], kSize);
  // Two parts had landed before the restart, and still the session holds five contiguous ones that
  // add up to the sealed length, so resuming left neither a gap nor a duplicate.
  EXPECT_EQ(sessions[0]["parts"], 5u);
  EXPECT_TRUE(sessions[0]["contiguous"].get<bool>());
  EXPECT_EQ(sessions[0]["bytes"], encode_hex(sealed));
  auto finished = part_session(restarted, vault_, page_of(5), BlobKind::Snapshot);
  ASSERT_TRUE(finished && *finished);
  EXPECT_TRUE((*finished)->covered);
  EXPECT_EQ((*finished)->sha256, sync_protocol::sha256(sealed));
}

TEST_F(Fixture, TheRelayRefusesContainersOverTheCapOrMalformed) {
  // The bodies go straight to post_blobs, past the grouping that normally shapes a container. The
  // last one is encoded properly and refused solely for mixing two kinds.
  const struct {
    std::string_view name;
    Bytes body;
    std::string_view status;
  } cases[] = {
      {"one byte over the request cap", Bytes(kBlobRequestCap + 1, 1), "(413 rejected)"},
      {"not a container", Bytes{1, 5, 0}, "(400 mismatch)"},
      {"a container of two kinds",
       sync_protocol::encode_blob_container({{{page_of(1), BlobKind::Snapshot, {}, std::nullopt, {1}},
                                              {page_of(2), BlobKind::Compaction, {}, std::nullopt, {2}}}}),
       "(400 mismatch)"},
  };
  for (const auto& c : cases) {
    auto posted = post_blobs(a->context, vault1(), c.body);
    ASSERT_FALSE(posted) << c.name;
    EXPECT_NE(posted.error().message().find(c.status), std::string::npos) << c.name << ": " << posted.error().message();
    // None of these refusals is round-scoped, so in an upload they would isolate the container's
    // pages and not stop the round.
    EXPECT_FALSE(is_round_scoped_failure(posted.error())) << c.name;
  }
  EXPECT_TRUE(relay_blobs()["blobs"].empty());

  // Scripted outcomes name pages; the rest are stored.
  relay.control("POST", "/control/blobs",
                {{"store_outcomes", {{encode_hex(page_of(1)), "superseded"}, {encode_hex(page_of(2)), "refused"}}}});
  const BlobUploadReport report = upload({page_blob(1, 10), page_blob(2, 10), page_blob(3, 10)});
  EXPECT_EQ(report.verdicts, verdicts({{1, Kind::Superseded}, {2, Kind::Refused}, {3, Kind::Stored}}));
  // The superseded and the refused blob leave nothing on the relay; page 3, which the script
  // doesn't name, is the one kept.
  ASSERT_EQ(relay_blobs()["blobs"].size(), 1u);
  EXPECT_EQ(relay_blobs()["blobs"][0]["page"], encode_hex(page_of(3)));
}

}  // namespace
}  // namespace tovel::sync
