// Part uploads, blob downloads, blob reads and the page purge against the loopback relay, with the
// session rows in a real sync store.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/client/blobs/blob_reads.hpp"
#include "features/sync/client/blobs/part_uploads.hpp"
#include "features/sync/client/blobs/transfer_bytes.hpp"
#include "features/sync/db/fault_vfs.hpp"
#include "features/sync/db/support.hpp"
#include "kernel/fs/paths.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

using std::chrono::milliseconds;
using sync_protocol::Bytes;
using test_relay::TestRelay;
using tovel::testing::TempDir;

// The same sixteen 0x07 bytes that page7() returns, as 32 hex digits. Request paths and relay
// control calls use this text while client calls take page7(), so the two must change together.
constexpr std::string_view kPageHex = "07070707070707070707070707070707";

PageId page7() {
  PageId p;
  p.fill(7);
  return p;
}
VaultId vault1() {
  VaultId v;
  v.fill(1);
  return v;
}

// Byte i is (i * 31 + seed) mod 256, so pattern(5, 1) is 1, 32, 63, 94, 125. The download tests
// expect a relay blob made with fill 1 to equal pattern(size, 1), which ties this formula to the
// relay's own filler.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) { return encode_hex(bytes); }

// Member order matters here: relay opens its database under dir, account is created on relay, and
// round is built on clock. context is declared last, so it is destroyed before the client, round
// and write it was built from.
struct Fixture : sync_testing::SyncDbTest {
  TempDir dir;
  std::unique_ptr<TestRelay> relay = std::make_unique<TestRelay>(dir.path() / "relay.db");
  std::int64_t account = relay->create_account("a@example.com").id;
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  // Waits requested by the pacing are recorded here and the callback returns at once, so a retry
  // costs the test no real time.
  std::vector<milliseconds> pauses;
  // Handed to the context and to the purge call. The purge test expects it, in hex, as the
  // tovel-vault-write header.
  std::array<std::uint8_t, 32> write{};
  std::optional<RelayClient> client;
  RoundClock round{clock};
  std::optional<RelayVaultContext> context;

  void SetUp() override { connect(); }
  // Also serves as a mid-test restart with a fresh client and a new session for the same account.
  // The old context goes first because it was built over the client that emplace destroys. round
  // is kept, so its call count and follow_up flag carry on across a reconnect.
  void connect() {
    context.reset();
    client.emplace(relay->url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({})));
    client->access_token = relay->issue_session(account, 5).access_token;
    context.emplace(*client, round, write, std::nullopt, RelayPacing{&clock, [this](milliseconds p) {
                                                                        pauses.push_back(p);
                                                                      }});
  }
  // A blob for page7() whose sealed bytes are pattern(n, seed), with cut, floor and state left
  // unset. The nonce byte 0x24 is the decimal 36 that appears in the expected request body further
  // down.
  StagedPageBlob staged(std::size_t n, std::uint8_t seed = 0) {
    StagedPageBlob blob{page7(), {}, pattern(n, seed), std::nullopt, std::nullopt, std::nullopt};
    blob.nonce.fill(0x24);
    return blob;
  }
  void fault(json::Value f) { relay->add_fault(std::move(f)); }
  void blobs(json::Value settings) { relay->control("POST", "/control/blobs", settings); }
  json::Value sessions() { return relay->control("GET", "/control/blobs")["sessions"]; }
  // Filters the relay's log by method and keeps its order. The log keeps growing during a test, so
  // callers note the size beforehand and compare the difference.
  std::vector<test_relay::LogEntry> requests(std::string_view method) {
    std::vector<test_relay::LogEntry> out;
    for (auto& e : relay->log())
      if (e.method == method) out.push_back(std::move(e));
    return out;
  }
  // The two steps of an upload: the opening yields the token that the part requests must carry. A
  // failed opening is returned as it is and no part is sent.
  std::expected<std::string, AppError> upload(const StagedPageBlob& blob, BlobKind kind = BlobKind::Snapshot) {
    auto token = open_part_session(*context, db_, vault_, vault1(), kind, blob);
    if (!token) return token;
    return put_page_part(*context, db_, vault_, vault1(), kind, blob, *token);
  }
  // Reads the store anew on every call, so it shows the row as it stands now. An absent row gives
  // nullopt quietly; a failed read gives nullopt too but also marks the test as failed.
  std::optional<StagedPartSession> row(BlobKind kind = BlobKind::Snapshot) {
    auto read = part_session(db_, vault_, page7(), kind);
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }
};

// Walks the edges of the split into parts. An empty blob sends no part, a blob of exactly
// kPagePartSize sends one and no empty trailer, and one byte more adds a second part of length 1
// at offset kPagePartSize.
TEST_F(Fixture, PartsAndTheirOffsets) {
  const std::pair<std::size_t, std::vector<std::pair<std::size_t, std::size_t>>> cases[] = {
      {0, {}},
      {kPagePartSize, {{0, kPagePartSize}}},
      {kPagePartSize + 1, {{0, kPagePartSize}, {kPagePartSize, 1}}},
  };
  for (const auto& [size, parts] : cases) {
    const std::size_t before = requests("PUT").size();
    const std::uint64_t calls = round.relay_calls;
    auto token = upload(staged(size));
    ASSERT_TRUE(token) << token.error().message();
    const auto puts = requests("PUT");
    ASSERT_EQ(puts.size() - before, parts.size()) << size;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& put = puts[before + i];
      EXPECT_NE(put.target.find("&offset=" + std::to_string(parts[i].first)), std::string::npos) << put.target;
      EXPECT_EQ(put.body.size(), parts[i].second);
      EXPECT_EQ(test_relay::find_header(put.headers, "content-type"), "application/octet-stream");
    }
    // One call for the opening plus one for each part, so the empty blob still costs one.
    EXPECT_EQ(round.relay_calls - calls, 1 + parts.size());
    ASSERT_TRUE(row());
    // Holds for the empty blob too: with nothing to send, the row must still end up covered.
    EXPECT_TRUE(row()->covered);
  }
  // The opening of the empty blob: its length and the digest of nothing.
  const auto posts = requests("POST");
  const auto empty_digest = sync_protocol::sha256({});
  // Builds the digest as a JSON array of decimal bytes. Its closing bracket is supplied by the
  // literal that follows it in the expected body.
  std::string digest = "[";
  for (std::size_t i = 0; i < empty_digest.size(); ++i) digest += (i ? "," : "") + std::to_string(empty_digest[i]);
  // The whole body is compared as text, so field order and spacing count as well. The nonce is 24
  // numbers, written as two runs of twelve, and an unset cut is sent as null.
  EXPECT_EQ(posts.at(0).body, R"({"page":[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7],"kind":"snapshot","total_len":0,"sha256":)" +
                                  digest + R"(],"nonce":[)" + std::string("36,36,36,36,36,36,36,36,36,36,36,36,") +
                                  "36,36,36,36,36,36,36,36,36,36,36,36" + R"(],"cut":null})");
  EXPECT_EQ(posts.at(0).target, "/vaults/01010101010101010101010101010101"
                                    "/pages/" + std::string(kPageHex) + "/part-session");
}

TEST_F(Fixture, TokensTravelEncodedAndRowsAreReplaced) {
  // Makes the relay hand out a token containing '/', '+' and '='. Unescaped, these could be
  // misread in a query string, so the PUT must carry %2F, %2B and %3D while the row keeps the raw
  // token.
  blobs({{"next_token", "a/b+c="}});
  StagedPageBlob blob = staged(10);
  blob.cut = VersionVector::from_map({{17, 4}, {305, 12}});
  blob.floor = VersionVector::from_map({{17, 2}});
  blob.state = Bytes{9, 9};
  ASSERT_TRUE(upload(blob, BlobKind::Compaction));
  EXPECT_NE(requests("PUT").back().target.find("part?token=a%2Fb%2Bc%3D&offset=0"), std::string::npos);
  EXPECT_NE(requests("POST").back().body.find(R"("kind":"compaction")"), std::string::npos);
  // The double closing brace shows that cut is the last field of the body: floor and state do not
  // follow it, and are checked in the local row instead.
  EXPECT_NE(requests("POST").back().body.find(R"("cut":{"17":4,"305":12}})"), std::string::npos);
  auto stored = row(BlobKind::Compaction);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, "a/b+c=");
  EXPECT_EQ(stored->cut, blob.cut);
  EXPECT_EQ(stored->floor, blob.floor);
  EXPECT_EQ(stored->state, blob.state);
  EXPECT_TRUE(stored->covered);

  // Opening again over the covered row replaces every column and uncovers it.
  StagedPageBlob other = staged(20);
  // Differs from the nonce that staged() sets, so a nonce left over from the first opening would
  // show in the comparison.
  other.nonce.fill(0x55);
  auto token = open_part_session(*context, db_, vault_, vault1(), BlobKind::Compaction, other);
  ASSERT_TRUE(token);
  auto replaced = row(BlobKind::Compaction);
  ASSERT_TRUE(replaced);
  // The three nullopt values are cut, floor and state. The first blob had set them all, so this
  // proves that they are cleared and not merely left alone. The final false is covered, which the
  // first upload had turned true.
  EXPECT_EQ(*replaced, (StagedPartSession{page7(), BlobKind::Compaction, *token, sync_protocol::sha256(other.sealed),
                                          other.nonce, other.sealed, std::nullopt, std::nullopt, std::nullopt, false}));
}

TEST_F(Fixture, UploadRefusals) {
  const std::string open_path = "/vaults/" + hex(vault1()) + "/pages/" + std::string(kPageHex) + "/part-session";
  tovel::testing::LogCapture logs;
  fault({{"method", "POST"}, {"path", open_path}, {"kind", "answer"}, {"status", 507}});
  auto full = open_part_session(*context, db_, vault_, vault1(), BlobKind::Snapshot, staged(10));
  ASSERT_FALSE(full);
  // innermost() looks beneath the wrapping that adds the "sync error:" context, so the check rests
  // on the kind of error and not on its text.
  EXPECT_EQ(full.error().innermost().variant(), AppError::Variant::RelayStorageFull);
  EXPECT_EQ(full.error().message(),
            "sync error: the relay has no room for this note's upload. Free space by removing notes or vaults, or wait "
            "for an interrupted upload to expire (507 storage full)");
  // Room for one whole part and five bytes, against a blob of two whole parts. The opening is
  // still accepted, so the 507 reaches the client from put_page_part and exercises the second
  // place that reports it.
  blobs({{"storage_limit", kPagePartSize + 5}});
  const StagedPageBlob big = staged(kPagePartSize * 2);
  auto token = open_part_session(*context, db_, vault_, vault1(), BlobKind::Snapshot, big);
  ASSERT_TRUE(token);
  auto no_room = put_page_part(*context, db_, vault_, vault1(), BlobKind::Snapshot, big, *token);
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().innermost().variant(), AppError::Variant::RelayStorageFull);
  // Each of the two refusals leaves its own record, with the status.
  const auto no_room_records = logs.matching("the relay has no room for an upload");
  ASSERT_EQ(no_room_records.size(), 2u);
  for (const auto& record : no_room_records) EXPECT_NE(record.find("status=507"), std::string::npos) << record;
  // Raises the limit to 2^40 bytes so that storage refusals cannot mix with the 410 cases below.
  blobs({{"storage_limit", std::uint64_t{1} << 40}});

  // 410 on the second part, even without the protocol header, after the first was stored.
  const std::string part_path = "/vaults/" + hex(vault1()) + "/pages/" + std::string(kPageHex) + "/part";
  for (const bool header : {true, false}) {
    // Faults are used up in order, one per matching request. This zero-length stall takes the
    // first PUT and lets it through, which leaves the 410 queued next for the second PUT.
    fault({{"method", "PUT"}, {"path", part_path}, {"kind", "stall"}, {"stall_ms", 0}});
    json::Value gone = {{"method", "PUT"}, {"path", part_path}, {"kind", "answer"}, {"status", 410}};
    if (!header) gone["relay"] = nullptr;
    fault(gone);
    const std::size_t before = requests("PUT").size();
    auto expired = put_page_part(*context, db_, vault_, vault1(), BlobKind::Snapshot, big, *token);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message(), "sync error: the relay no longer has this upload (410 upload expired)");
    // One part that passed and one that got the 410, which is not retried. Both passes of the loop
    // reuse the same token and send the first part again.
    EXPECT_EQ(requests("PUT").size() - before, 2u);
    EXPECT_FALSE(row()->covered);
  }

  // On the opening a 410 reads "(410 gone)", unlike the "(410 upload expired)" that a part request
  // gives, since no upload exists yet to expire.
  fault({{"method", "POST"}, {"path", open_path}, {"kind", "answer"}, {"status", 410}});
  auto gone = open_part_session(*context, db_, vault_, vault1(), BlobKind::Snapshot, big);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("(410 gone)"), std::string::npos) << gone.error().message();

  // The opening is never sent twice; a part is after a dropped connection, never after a cut reply.
  // (A fresh client: the HTTP library itself tries a request again once when a pooled connection
  // turns out dead.)
  connect();
  fault({{"method", "POST"}, {"path", open_path}, {"kind", "drop"}});
  const std::size_t posts = requests("POST").size();
  EXPECT_FALSE(open_part_session(*context, db_, vault_, vault1(), BlobKind::Snapshot, big));
  EXPECT_EQ(requests("POST").size() - posts, 1u);
  const StagedPageBlob small = staged(10);
  // A new opening is needed because small has another length and digest than the blob behind the
  // earlier token.
  auto fresh = open_part_session(*context, db_, vault_, vault1(), BlobKind::Snapshot, small);
  ASSERT_TRUE(fresh);
  fault({{"method", "PUT"}, {"path", part_path}, {"kind", "drop"}});
  std::size_t puts = requests("PUT").size();
  ASSERT_TRUE(put_page_part(*context, db_, vault_, vault1(), BlobKind::Snapshot, small, *fresh));
  // The dropped request and its retry, with the call as a whole succeeding.
  EXPECT_EQ(requests("PUT").size() - puts, 2u);
  // The reply breaks off after 1 of its 10 body bytes. The relay had begun to answer, so the
  // upload fails without another try; the batched read further down does retry after the same kind
  // of cut.
  fault({{"method", "PUT"}, {"path", part_path}, {"kind", "cut"}, {"cut_after", 1}, {"body", "0123456789"}});
  puts = requests("PUT").size();
  EXPECT_FALSE(put_page_part(*context, db_, vault_, vault1(), BlobKind::Snapshot, small, *fresh));
  EXPECT_EQ(requests("PUT").size() - puts, 1u);
}

TEST_F(Fixture, ResumeSendsTheSameSealedBytesUnderTheSameToken) {
  const StagedPageBlob blob = staged(kPagePartSize + 100, 3);
  auto token = open_part_session(*context, db_, vault_, vault1(), BlobKind::Snapshot, blob);
  ASSERT_TRUE(token);
  // A fresh client and store read the row back and send exactly what it holds.
  connect();
  // A second store object over the same directory. What it finds must have come from disk, not
  // from anything db_ holds in memory.
  SyncDb again(root_.path(), exhaustion_, false);
  auto stored = part_session(again, vault_, page7(), BlobKind::Snapshot);
  ASSERT_TRUE(stored && *stored);
  const StagedPartSession& s = **stored;
  EXPECT_EQ(s.sha256, sync_protocol::sha256(blob.sealed));
  // Built from the stored row alone, without touching the original blob, as a client would have to
  // do after a restart.
  StagedPageBlob resumed{s.page, s.nonce, s.ciphertext, s.cut, s.floor, s.state};
  ASSERT_TRUE(put_page_part(*context, again, vault_, vault1(), BlobKind::Snapshot, resumed, s.token));
  const json::Value held = sessions();
  // Still a single session on the relay: resuming continued the stored token and opened nothing
  // new.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["token"], *token);
  EXPECT_TRUE(held[0]["contiguous"].get<bool>());
  EXPECT_EQ(held[0]["bytes"], hex(blob.sealed));
  EXPECT_EQ(held[0]["total_len"], blob.sealed.size());
}

TEST_F(Fixture, AFullDiskFailsTheOpeningAndDropsTheToken) {
  ASSERT_TRUE(part_session(db_, vault_, page7(), BlobKind::Snapshot));  // the store is open
  // Armed after the store has been opened, so the simulated full disk strikes while the opening
  // saves its row and not while the database is being set up.
  tovel::testing::FaultVfs::arm(tovel::testing::FaultAction::DiskFull, 1);
  auto token = open_part_session(*context, db_, vault_, vault1(), BlobKind::Snapshot, staged(10));
  // Reset before any assertion can leave the test, and before row() reads the store again.
  tovel::testing::FaultVfs::reset();
  ASSERT_FALSE(token);
  EXPECT_TRUE(error_is_disk_full(token.error())) << token.error().message();
  EXPECT_TRUE(exhaustion_->data_root_full());
  // Without a row there is no token to resume with, so a later upload has to open a new session.
  EXPECT_FALSE(row());
}

struct Download : Fixture {
  // Places a blob straight into the relay and returns a reference that agrees with it: 48 hex
  // digits of '3' are 24 nonce bytes of 0x33. seal_hex must be valid hex for 16 bytes, since the
  // decoded result is dereferenced unchecked.
  BlobRef put_blob(std::size_t size, std::string_view seal_hex = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a") {
    relay->control("PUT", "/control/blobs",
                   {{"page", std::string(kPageHex)}, {"kind", "snapshot"}, {"seal", std::string(seal_hex)},
                    {"nonce", std::string(48, '3')}, {"size", size}, {"fill", 1}});
    BlobRef ref;
    ref.blob = *sync_protocol::decode_hex16(seal_hex);
    ref.total_length = size;
    ref.nonce.fill(0x33);
    return ref;
  }
  std::expected<BlobDownload, AppError> fetch(const BlobRef& ref) {
    return get_blob_part(*context, vault1(), page7(), ref);
  }
};

TEST_F(Download, PartsAssembleAndCheckAgainstTheReference) {
  // A count shared by all transfers. Comparing it again at the end shows that successful, rejected
  // and replaced downloads alike gave back what they had added.
  const std::uint64_t start = transient_buffer_bytes().load();
  // A default reference completes as a fetched blob without any GET being sent.
  EXPECT_TRUE(std::holds_alternative<FetchedPageBlob>(*fetch(BlobRef{})));
  EXPECT_TRUE(requests("GET").empty());

  const BlobRef whole = put_blob(kPagePartSize);
  auto one = fetch(whole);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(std::get<FetchedPageBlob>(*one).bytes, pattern(kPagePartSize, 1));
  EXPECT_EQ(requests("GET").size(), 1u);
  EXPECT_TRUE(round.follow_up);

  // The relay now serves at most 600000 bytes at a time, so the same blob takes two GETs. With the
  // earlier single GET that makes three, and index 2 is the part that starts at offset 600000.
  blobs({{"part_size", 600'000}});
  auto two = fetch(whole);
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<FetchedPageBlob>(*two).bytes, pattern(kPagePartSize, 1));
  ASSERT_EQ(requests("GET").size(), 3u);
  EXPECT_NE(requests("GET")[2].target.find("&offset=600000"), std::string::npos);
  // Downloads are sent without the write header that a purge carries.
  EXPECT_EQ(test_relay::find_header(requests("GET")[2].headers, "tovel-vault-write"), std::nullopt);

  const std::string page_debug = "PageId([7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7])";
  const BlobRef ten = put_blob(10, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // Each pair is a way for the relay to falsify its reply and the error it must cause. The first
  // three contradict the reference and share one message; "long" is caught on the assembled size,
  // 12 bytes against 10.
  const std::pair<std::string, std::string> tampered[] = {
      {"seal", "sync error: relay served page " + page_debug + " a part outside the cover it promised"},
      {"offset", "sync error: relay served page " + page_debug + " a part outside the cover it promised"},
      {"total_len", "sync error: relay served page " + page_debug + " a part outside the cover it promised"},
      {"empty", "sync error: the relay sent an empty part for note " + page_debug + ", so it can't be completed"},
      {"long", "sync error: page " + page_debug + " assembled 12 bytes against a 10 -byte cover"},
  };
  for (const auto& [tamper, message] : tampered) {
    blobs({{"tamper", tamper}});
    auto bad = fetch(ten);
    ASSERT_FALSE(bad) << tamper;
    EXPECT_EQ(bad.error().message(), message);
  }

  // Ten bytes in parts of 4 are 4, 4 and 2. Parts count from 0, so the replacement is met on the
  // third GET, and it comes back as a BlobReplaced value and not as an error.
  blobs({{"part_size", 4}, {"replace_at_part", 2}});
  const std::size_t gets = requests("GET").size();
  auto replaced = fetch(ten);
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(std::holds_alternative<BlobReplaced>(*replaced));
  EXPECT_EQ(requests("GET").size() - gets, 3u);
  EXPECT_EQ(transient_buffer_bytes().load(), start);
}

TEST_F(Download, AnAbsurdLengthSaturatesTheCountAndEndsCleanly) {
  BlobRef vast = put_blob(10);
  // 2^63 still fits in 64 bits, yet the count is expected to stand at its maximum of 2^64 - 1
  // during the fetch: it must clamp and not wrap round to a small number.
  vast.total_length = std::uint64_t{1} << 63;
  // Replaced at the very first part, so the fetch ends without the relay having to supply such a
  // length.
  blobs({{"replace_at_part", 0}});
  const std::uint64_t start = transient_buffer_bytes().load();
  const std::string path = "/vaults/" + hex(vault1()) + "/pages/" + std::string(kPageHex) + "/blob-part";
  // Keeps the GET waiting at the relay, which gives a moment when the fetch is under way and its
  // count can be read.
  const auto hold = relay->hold("GET", path);
  // A placeholder that the thread overwrites. It may be read only after join().
  std::expected<BlobDownload, AppError> result = std::unexpected(AppError::sync("not run"));
  std::thread fetching([&] { result = fetch(vast); });
  // The checks before join() are EXPECT and not ASSERT: an early return would destroy a joinable
  // std::thread and terminate the program. Waiting for the hold also ensures that the fetch has
  // reached its request before the count is read.
  EXPECT_EQ(relay->wait_held(hold), "held");
  EXPECT_EQ(transient_buffer_bytes().load(), std::numeric_limits<std::uint64_t>::max());
  relay->release(hold);
  fetching.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(std::holds_alternative<BlobReplaced>(*result));
  EXPECT_EQ(transient_buffer_bytes().load(), start);
}

TEST_F(Download, BatchedReads) {
  const BlobRef ref = put_blob(5);
  const BlobReadRef asked{page7(), BlobKind::Snapshot, ref.blob};
  const std::string read_path = "/vaults/" + hex(vault1()) + "/blobs/read";

  // An empty list is not short-circuited: the request still goes out, with an empty refs array.
  auto none = post_blob_reads(*context, vault1(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(requests("POST").back().body, R"({"refs":[]})");
  EXPECT_EQ(test_relay::find_header(requests("POST").back().headers, "tovel-vault-write"), std::nullopt);
  EXPECT_FALSE(round.follow_up);

  // Three outcomes that bring no blob bytes. They are successful reads, and follow_up must stay
  // false after them; it turns true once a read returns the bytes inline.
  for (const auto& [outcome, kind] : {std::pair{"cut_short", BlobReadOutcome::Kind::CutShort},
                                      std::pair{"ranged", BlobReadOutcome::Kind::Ranged},
                                      std::pair{"replaced", BlobReadOutcome::Kind::Replaced}}) {
    blobs({{"read_outcome", outcome}});
    auto read = post_blob_reads(*context, vault1(), std::span(&asked, 1));
    ASSERT_TRUE(read) << outcome;
    EXPECT_EQ(read->at(0).outcome.kind, kind) << outcome;
  }
  EXPECT_FALSE(round.follow_up);
  blobs({{"read_outcome", "inline"}});
  // The first reply is cut after 3 of 10 bytes, and the call must still succeed with the real
  // content, so a read is tried again where a part upload was not.
  fault({{"method", "POST"}, {"path", read_path}, {"kind", "cut"}, {"cut_after", 3}, {"body", "0123456789"}});
  auto read = post_blob_reads(*context, vault1(), std::span(&asked, 1));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->at(0).outcome.bytes, pattern(5, 1));
  EXPECT_TRUE(round.follow_up);

  fault({{"method", "POST"}, {"path", read_path}, {"kind", "answer"}, {"status", 507}});
  auto full = post_blob_reads(*context, vault1(), std::span(&asked, 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().innermost().variant(), AppError::Variant::RelayStorageFull);
  fault({{"method", "GET"}, {"path", "/vaults/*"}, {"kind", "answer"}, {"status", 507}});
  auto part_full = fetch(ref);
  ASSERT_FALSE(part_full);
  EXPECT_EQ(part_full.error().innermost().variant(), AppError::Variant::RelayStorageFull);
}

TEST_F(Download, Purge) {
  put_blob(5);
  const std::string path = "/vaults/" + hex(vault1()) + "/pages/" + std::string(kPageHex);
  // Works on the client directly and not through context, so the write value and the pacing are
  // passed by hand.
  auto purge = [&] {
    return relay_purge_page(*client, vault1(), std::nullopt, write, page7(),
                            RelayPacing{&clock, [this](milliseconds p) { pauses.push_back(p); }});
  };
  // A dropped connection is retried, hence two DELETE entries for one successful purge.
  fault({{"method", "DELETE"}, {"path", path}, {"kind", "drop"}});
  ASSERT_TRUE(purge());
  EXPECT_EQ(requests("DELETE").size(), 2u);
  EXPECT_EQ(test_relay::find_header(requests("DELETE").back().headers, "tovel-vault-write"), hex(write));

  // Purging a page that no longer exists is reported as an error, so a caller that repeats a purge
  // has to expect the 404.
  auto missing = purge();  // the page is gone now
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sync error: the relay refused the request (404 rejected)");
  fault({{"method", "DELETE"}, {"path", path}, {"kind", "answer"}, {"status", 507}});
  auto limit = purge();
  ASSERT_FALSE(limit);
  // The same 507 that means RelayStorageFull for uploads and reads is reported as
  // VaultLimitReached for a purge.
  EXPECT_EQ(limit.error().innermost().variant(), AppError::Variant::VaultLimitReached);
  fault({{"method", "DELETE"}, {"path", path}, {"kind", "answer"}, {"status", 503}});
  const std::size_t deletes = requests("DELETE").size();
  EXPECT_FALSE(purge());
  // A 503 is an answer from the relay, so unlike the dropped connection above it ends the purge
  // after one request.
  EXPECT_EQ(requests("DELETE").size() - deletes, 1u);
}

}  // namespace
}  // namespace tovel::sync
