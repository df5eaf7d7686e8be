// The history blob endpoints and the asset commit against the loopback relay.
#include <gtest/gtest.h>

#include <set>

#include "components/sync_protocol/history.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/sync/client/assets/asset_commit.hpp"
#include "features/sync/client/blobs/part_uploads.hpp"
#include "features/sync/client/history/history_relay.hpp"
#include "kernel/fs/paths.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"
#include "../roots/root_support.hpp"

namespace tovel::sync {
namespace {

using std::chrono::milliseconds;
using test::numbers;
using sync_protocol::Bytes;
using test_relay::TestRelay;
using tovel::testing::TempDir;

constexpr std::string_view kUnreadable =
    "sync error: the relay answered, but its response couldn't be read. Check that the relay and the app are "
    "compatible versions";

sync_protocol::Id16 id(std::uint8_t v) {
  sync_protocol::Id16 out;
  out.fill(v);
  return out;
}

// The step of 13 makes neighbouring bytes differ and the sequence 1, 14, 27 repeat only after 256
// bytes, so a piece put at a wrong offset shows up unless it is off by a multiple of 256.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 13 + 1) & 0xff);
  return out;
}

struct History : ::testing::Test {
  // The order of these members matters, as they are built from top to bottom: the relay's database
  // lies in this directory, the client needs the relay's address, and the context refers to the
  // client, round and clock. Destruction runs the other way, so the directory goes last.
  TempDir dir;
  TestRelay relay{dir.path() / "relay.db"};
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  std::vector<milliseconds> pauses;
  RelayClient client{relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))};
  RoundClock round{clock};
  std::array<std::uint8_t, 32> write{};
  // Pauses between attempts are recorded in the fixture instead of being slept through.
  RelayVaultContext context{client, round, write, std::nullopt,
                            RelayPacing{&clock, [this](milliseconds p) { pauses.push_back(p); }}};
  RelayHistory history{context};
  const VaultId vault = id(1);
  const sync_protocol::Id16 blob = id(2);
  std::string blob_path = history_blob_path(vault, blob, "");

  // The account and session are made directly on the relay, so the request log starts empty and a
  // test can take its first entry as its own first request.
  History() { client.access_token = relay.issue_session(relay.create_account("h@example.com").id, 5).access_token; }
  void fault(json::Value f) { relay.add_fault(std::move(f)); }
  // Scripts a reply for a request with this method and path, in place of the relay's own.
  void answer(std::string method, std::string path, int status, std::string body = "") {
    fault({{"method", method}, {"path", path}, {"kind", "answer"}, {"status", status}, {"body", body}});
  }
  // Counts attempts and not operations: a request whose connection is dropped is in the log too.
  std::size_t sent(std::string_view method) {
    std::size_t n = 0;
    for (const auto& e : relay.log()) n += e.method == method;
    return n;
  }
};

TEST_F(History, PartsCommitAndReadBackPieceByPiece) {
  sync_protocol::Nonce nonce;
  nonce.fill(0x61);
  // Three parts result as long as the part size lies between 833,334 and 1,249,999 bytes; outside
  // that range the PUT count below has to change.
  const Bytes sealed = pattern(2'500'000);
  auto token = history.open_history_session(vault, blob, sealed.size(), sync_protocol::sha256(sealed), nonce);
  ASSERT_TRUE(token) << token.error().message();
  // In these results index 0 holds the answer and index 1 a refusal the relay has explained;
  // failures are errors outside the variant.
  ASSERT_EQ(token->index(), 0u);
  // The mark follows what changed on the relay: opening a session leaves it alone, while storing a
  // part, a first commit and a deletion set it. The test clears it between steps to see each one
  // separately.
  EXPECT_FALSE(round.follow_up);
  // Refers into the result above, which therefore has to stay alive and unchanged.
  const std::string& t = std::get<0>(*token);
  for (std::size_t at = 0; at < sealed.size(); at += kPagePartSize) {
    // The last part is whatever remains, so it may be shorter than the others.
    const auto part = sync_protocol::ByteView(sealed).subspan(at, std::min(kPagePartSize, sealed.size() - at));
    auto put = history.put_history_part(vault, blob, t, at, part);
    ASSERT_TRUE(put && put->index() == 0) << at;
  }
  EXPECT_EQ(sent("PUT"), 3u);
  EXPECT_TRUE(round.follow_up);
  round.follow_up = false;
  // A commit with a wrong token fails without harming the open session, which commits with its own
  // token next.
  auto unknown_token = history.commit_history_blob(vault, blob, "unknown-token");
  ASSERT_FALSE(unknown_token);
  auto committed = history.commit_history_blob(vault, blob, t);
  ASSERT_TRUE(committed && committed->index() == 0);
  EXPECT_EQ(std::get<0>(*committed).kind, HistoryCommitOutcome::Kind::Committed);
  EXPECT_TRUE(round.follow_up);
  round.follow_up = false;
  // Repeating a commit is harmless: the same token gives Replayed, and since nothing new was
  // stored the mark stays clear.
  auto replayed = history.commit_history_blob(vault, blob, t);
  ASSERT_TRUE(replayed && replayed->index() == 0);
  EXPECT_EQ(std::get<0>(*replayed).kind, HistoryCommitOutcome::Kind::Replayed);
  EXPECT_FALSE(round.follow_up);

  Bytes back;
  // The length collected so far is the next offset to ask for. At the total length the relay has
  // no piece left, and that ends the loop.
  for (;;) {
    auto frame = history.get_history_frame(vault, blob, back.size());
    ASSERT_TRUE(frame && frame->index() == 0);
    const HistoryFrame& f = std::get<0>(*frame);
    if (f.kind == HistoryFrame::Kind::NoPiece) break;
    EXPECT_EQ(f.offset, back.size());
    EXPECT_EQ(f.total_len, sealed.size());
    EXPECT_EQ(f.nonce, nonce);
    back.insert(back.end(), f.bytes.begin(), f.bytes.end());
  }
  EXPECT_EQ(back, sealed);

  const auto log = relay.log();
  // The first log entry is the opening: the length, then the digest and nonce as arrays of
  // numbers.
  EXPECT_EQ(log[0].body, R"({"total_len":2500000,"sha256":)" + numbers(sync_protocol::sha256(sealed)) +
                             R"(,"nonce":)" + numbers(nonce) + "}");

  const std::uint64_t calls = round.relay_calls;
  round.follow_up = false;
  auto deleted = history.delete_history_blob(vault, blob);
  ASSERT_TRUE(deleted && deleted->index() == 0);
  EXPECT_TRUE(round.follow_up);
  // A deleted blob is an error, unlike an offset past the end of an existing one, which is a
  // NoPiece answer.
  auto gone = history.get_history_frame(vault, blob, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "sync error: the relay refused the request (404 rejected)");
  // The refused read counts as a call too.
  EXPECT_EQ(round.relay_calls - calls, 2u);

  // Only the read goes without the write capability; an unbound vault says so.
  std::set<std::string> methods;
  // Collected so that the closing check can prove all four methods were seen; without it the
  // header rule could pass over a method that never went out.
  for (const auto& entry : relay.log()) {
    methods.insert(entry.method);
    const bool has_write = test_relay::find_header(entry.headers, "tovel-vault-write").has_value();
    EXPECT_EQ(has_write, entry.method != "GET") << entry.method << " " << entry.target;
    EXPECT_EQ(test_relay::find_header(entry.headers, "tovel-vault-root"), "unbound");
  }
  EXPECT_EQ(methods, (std::set<std::string>{"DELETE", "GET", "POST", "PUT"}));
}

TEST_F(History, WholeBlobsAndRefusals) {
  sync_protocol::SealedHistory item;
  item.nonce.fill(3);
  // With 100 sealed bytes, offset 100 is the first one past the end, as used further down.
  item.sealed = pattern(100);
  const Bytes body = sync_protocol::encode_sealed_history(item);

  // A 409 with a known kind is a refusal carrying the relay's sentence, and it is not sent again.
  answer("PUT", blob_path, 409, R"({"kind":"quota","sentence":"s"})");
  auto refused = history.put_history_blob(vault, blob, body);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->index(), 1u);
  EXPECT_EQ(std::get<1>(*refused), (HistoryBlobRefusal{HistoryBlobRefusal::Kind::Quota, "s"}));
  EXPECT_EQ(sent("PUT"), 1u);
  EXPECT_FALSE(round.follow_up);

  // An unknown kind is not passed on as a refusal; it falls back to the general error for the
  // status.
  answer("PUT", blob_path, 409, R"({"kind":"nope","sentence":"s"})");
  auto unknown = history.put_history_blob(vault, blob, body);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "sync error: the relay refused the request (409 equivocation)");

  // A 507 without a body means the vault's limit, whereas one that names a kind can come back as a
  // refusal.
  answer("PUT", blob_path, 507);
  auto limit = history.put_history_blob(vault, blob, body);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().innermost().variant(), AppError::Variant::VaultLimitReached);

  // An epoch without a kind reports that the vault's root has moved on.
  answer("PUT", blob_path, 409, R"({"epoch":2,"current":null})");
  auto mismatch = history.put_history_blob(vault, blob, body);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().innermost().variant(), AppError::Variant::RootMismatch);

  // Once a kind is present, even an unknown one, the epoch beside it no longer makes this a root
  // mismatch, so the kind has to be looked at first.
  answer("PUT", blob_path, 409, R"({"kind":"x","epoch":2,"current":null})");
  auto kinded = history.put_history_blob(vault, blob, body);
  ASSERT_FALSE(kinded);
  EXPECT_EQ(kinded.error().innermost().variant(), AppError::Variant::Sync);

  // A whole blob can be sent again after a lost connection, so the drop is hidden from the caller.
  // The round counts the operation once, however many attempts it takes.
  fault({{"method", "PUT"}, {"path", blob_path}, {"kind", "drop"}});
  const std::uint64_t calls = round.relay_calls;
  auto stored = history.put_history_blob(vault, blob, body);
  ASSERT_TRUE(stored && stored->index() == 0) << (stored ? "" : stored.error().message());
  EXPECT_EQ(round.relay_calls - calls, 1u);
  EXPECT_TRUE(round.follow_up);
  const auto put = relay.log().back();
  EXPECT_EQ(put.body, std::string(body.begin(), body.end()));
  EXPECT_EQ(test_relay::find_header(put.headers, "tovel-vault-write"), encode_hex(write));

  // The mark as a fresh round holds it: no piece leaves it unset, a piece sets it.
  round.follow_up = false;
  auto past = history.get_history_frame(vault, blob, 100);
  ASSERT_TRUE(past && past->index() == 0);
  EXPECT_EQ(std::get<0>(*past).kind, HistoryFrame::Kind::NoPiece);
  EXPECT_FALSE(round.follow_up);
  auto frame = history.get_history_frame(vault, blob, 0);
  ASSERT_TRUE(frame && frame->index() == 0);
  // The frame returns the sealed bytes and the nonce separately, although they were uploaded as
  // one encoded body.
  EXPECT_EQ(std::get<0>(*frame).bytes, item.sealed);
  EXPECT_EQ(std::get<0>(*frame).nonce, item.nonce);
  EXPECT_TRUE(round.follow_up);

  // One byte over the cap makes the reply unreadable, whatever it contains.
  answer("GET", blob_path, 200, std::string(kHistoryFrameCap + 1, '\1'));
  auto huge = history.get_history_frame(vault, blob, 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), kUnreadable);
}

TEST_F(History, SessionsAndParts) {
  const std::string session_path = history_blob_path(vault, blob, "/part-session");
  fault({{"method", "POST"}, {"path", session_path}, {"kind", "drop"}});
  const std::size_t posts = sent("POST");
  auto dropped = history.open_history_session(vault, blob, 3, {}, {});
  ASSERT_FALSE(dropped);
  // Unlike a whole blob, an opening is not repeated after a lost connection: one POST, and the
  // failure goes to the caller.
  EXPECT_EQ(sent("POST") - posts, 1u);

  answer("POST", session_path, 507, R"({"kind":"staged_cap","sentence":"full"})");
  auto capped = history.open_history_session(vault, blob, 3, {}, {});
  ASSERT_TRUE(capped);
  EXPECT_EQ(std::get<1>(*capped).kind, HistoryBlobRefusal::Kind::StagedCap);

  const std::string part_path = history_blob_path(vault, blob, "/part");
  // Both turns expect the same message, so a 410 on a part reads as an expired upload whether or
  // not the scripted reply has its relay field nulled.
  for (const bool header : {true, false}) {
    json::Value expired = {{"method", "PUT"}, {"path", part_path}, {"kind", "answer"}, {"status", 410}};
    if (!header) expired["relay"] = nullptr;
    fault(expired);
    // The token has characters with a meaning of their own in a query. They must arrive as %2F,
    // %2B and %3D, with the offset in plain decimal.
    auto put = history.put_history_part(vault, blob, "a/b+c=", 1032192, Bytes{1});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), "sync error: the relay no longer has this upload (410 upload expired)");
  }
  const auto log = relay.log();
  EXPECT_NE(log.back().target.find("/part?token=a%2Fb%2Bc%3D&offset=1032192"), std::string::npos);

  // A token the relay never issued.
  auto unknown = history.put_history_part(vault, blob, "never", 0, Bytes{1});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "sync error: the relay no longer has this upload (410 upload expired)");

  const std::string commit_path = history_blob_path(vault, blob, "/commit");
  // An outcome without content may be a bare string or an object holding null. The outcome "other"
  // needs its sentence, so as a bare string it is unreadable.
  const std::pair<std::string, std::optional<HistoryCommitOutcome::Kind>> commits[] = {
      {R"("missing_parts")", HistoryCommitOutcome::Kind::MissingParts},
      {R"({"missing_parts":null})", HistoryCommitOutcome::Kind::MissingParts},
      {R"("other")", std::nullopt},
      {R"({"other":{"sentence":"s"}})", HistoryCommitOutcome::Kind::Other},
  };
  for (const auto& [body, kind] : commits) {
    answer("POST", commit_path, 200, body);
    auto outcome = history.commit_history_blob(vault, blob, "t");
    if (!kind) {
      ASSERT_FALSE(outcome) << body;
      EXPECT_EQ(outcome.error().message(), kUnreadable);
      continue;
    }
    ASSERT_TRUE(outcome) << body;
    EXPECT_EQ(std::get<0>(*outcome).kind, *kind);
  }
  // None of the commits above stored anything new, so the mark is still clear.
  EXPECT_FALSE(round.follow_up);
}

TEST_F(History, AssetCommit) {
  const auto asset = id(4);
  const std::string base = "/vaults/" + encode_hex(vault) + "/assets/" + encode_hex(asset);
  // The asset lane's own opening and parts, by hand: the relay holds two parts of five bytes.
  const Bytes bytes = pattern(10);
  const auto digest = sync_protocol::sha256(bytes);
  json::Value sha = json::Value::array();
  for (auto b : digest) sha.push_back(b);
  // Sent straight to the relay, past the client under test, so the commit calls are the only part
  // of the asset lane exercised here.
  auto opened = test_relay::exchange(relay.port(), "POST", base + "/part-session",
                                     {{"authorization", "Bearer " + *client.access_token}},
                                     json::Value{{"total_len", 10}, {"sha256", sha}}.dump());
  auto session = read_asset_session_response(opened.body);
  ASSERT_TRUE(session) << opened.body;

  // A commit before any part has arrived is an answer and not a failure, and the session stays
  // open for the parts below.
  auto missing = commit_asset(context, vault, asset, session->token);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, AssetCommitOutcome::MissingParts);
  EXPECT_EQ(relay.log().back().body, R"({"token":")" + session->token + R"("})");
  // Bytes 0 to 4, then 5 to 9, filling the ten announced at the opening.
  for (int at : {0, 5}) {
    test_relay::exchange(relay.port(), "PUT", base + "/part?token=" + session->token + "&offset=" + std::to_string(at),
                         {{"authorization", "Bearer " + *client.access_token}},
                         std::string(bytes.begin() + at, bytes.begin() + at + 5));
  }
  // The first attempt loses its connection and the second gets a reply cut after two bytes, so the
  // third succeeds. It reports Committed and not Replayed, so neither earlier attempt had taken
  // effect, and the round counts one call for all three.
  fault({{"method", "POST"}, {"path", base + "/commit"}, {"kind", "drop"}});
  fault({{"method", "POST"}, {"path", base + "/commit"}, {"kind", "cut"}, {"cut_after", 2}, {"body", "\"committed\""}});
  const std::uint64_t calls = round.relay_calls;
  auto committed = commit_asset(context, vault, asset, session->token);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(*committed, AssetCommitOutcome::Committed);
  EXPECT_EQ(round.relay_calls - calls, 1u);
  EXPECT_EQ(*commit_asset(context, vault, asset, session->token), AssetCommitOutcome::Replayed);

  // The same status reads differently by operation: a 410 here means the vault's copy was
  // replaced, while on a history part it means the upload expired.
  const std::pair<int, std::string> failures[] = {
      {507, "sync error: the relay has no room for this note's upload. Free space by removing notes or vaults, or wait "
            "for an interrupted upload to expire (507 storage full)"},
      {410, "sync error: the relay's copy of this vault was replaced (410 gone)"},
  };
  for (const auto& [status, message] : failures) {
    answer("POST", base + "/commit", status);
    auto failed = commit_asset(context, vault, asset, session->token);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), message);
  }
  answer("POST", base + "/commit", 409, R"({"epoch":1,"current":null})");
  auto mismatch = commit_asset(context, vault, asset, session->token);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().innermost().variant(), AppError::Variant::RootMismatch);
  // The text after the closing quote spoils the reply, although what comes before it would read as
  // a success.
  answer("POST", base + "/commit", 200, R"("committed" x)");
  auto trailing = commit_asset(context, vault, asset, session->token);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), kUnreadable);
}

}  // namespace
}  // namespace tovel::sync
