// The blob fetch's decisions over a scripted source: what is accepted against its reference, what
// is asked again and in which order, when a page fails and when the whole fetch ends, and what the
// transfer tally holds meanwhile.
#include "features/sync/drive/blobs/fetch_blobs.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tovel::sync {
namespace {

// The error's own sentence, without the kind's prefix.
std::string text_of(const AppError& error) { return error.text() ? *error.text() : error.message(); }

using sync_protocol::Bytes;
using Outcome = BlobReadOutcome::Kind;

// Sets the second byte alone, so page 2 prints as PageId([0, 2, 0, ...]), the form the expected
// error texts spell out by hand.
PageId page_of(std::uint8_t n) {
  PageId p{};
  p[1] = n;
  return p;
}

// Fills the whole seal with n, so a seal seen in a request leads back to its ref; the batch test
// relies on that. The nonce is n + 100 modulo 256: 101 for n = 1, 43 for n = 199.
BlobRef ref_of(std::uint8_t n, std::uint64_t length, std::optional<VersionVector> cut = std::nullopt) {
  BlobRef ref;
  ref.kind = BlobKind::Snapshot;
  ref.blob.fill(n);
  ref.nonce.fill(static_cast<std::uint8_t>(n + 100));
  ref.total_length = length;
  ref.cut = std::move(cut);
  return ref;
}

// The blob a relay holding exactly the ref would serve.
BlobReadResult inline_answer(const PageId& page, const BlobRef& ref) {
  BlobReadResult r{page, ref.kind, {}};
  r.outcome.kind = Outcome::Inline;
  r.outcome.seal = ref.blob;
  r.outcome.nonce = ref.nonce;
  r.outcome.cut = ref.cut;
  // Filler: the ref fixes how many bytes there are, not what they hold. The ranged test has
  // different bytes accepted under a ref of this form.
  r.outcome.bytes = Bytes(ref.total_length, 0x5a);
  return r;
}

// Carries neither bytes nor a ref, so the item stays open and has to be asked again.
BlobReadResult later_answer(const PageId& page) {
  BlobReadResult r{page, BlobKind::Snapshot, {}};
  r.outcome.kind = Outcome::CutShort;
  return r;
}

// `now` is the ref the page has moved on to; nullopt says the page has no blob any more.
BlobReadResult changed_answer(const PageId& page, std::optional<BlobRef> now) {
  BlobReadResult r{page, BlobKind::Snapshot, {}};
  r.outcome.kind = Outcome::Replaced;
  r.outcome.ref = std::move(now);
  return r;
}

// Answers each read with the next scripted batch; records every request.
class ScriptedSource final : public BlobSource {
 public:
  // Functions instead of plain lists, so that a large batch can be answered from the refs actually
  // requested.
  std::deque<std::function<std::vector<BlobReadResult>(std::span<const BlobReadRef>)>> reads;
  std::deque<BlobDownload> downloads;
  std::vector<std::vector<BlobReadRef>> asked;
  // Overwritten at each read, so after a fetch it holds the tally as the last read saw it.
  std::uint64_t tally_during_read = 0;

  Result<std::vector<BlobReadResult>> read(std::span<const BlobReadRef> refs) override {
    // Recorded before the script is consulted, so a read beyond the script's end still counts in
    // `asked`.
    asked.emplace_back(refs.begin(), refs.end());
    tally_during_read = transient_buffer_bytes().load();
    // An exhausted script answers with an error: one request too many becomes a failed fetch
    // instead of a pop from an empty deque.
    if (reads.empty()) return std::unexpected(AppError::sync("unscripted read"));
    auto next = std::move(reads.front());
    reads.pop_front();
    return next(refs);
  }
  // Ignores both arguments. The test alone decides what comes back, be it a blob of another ref or
  // a replacement.
  Result<BlobDownload> parts(const PageId&, const BlobRef&) override {
    if (downloads.empty()) return std::unexpected(AppError::sync("unscripted download"));
    BlobDownload next = std::move(downloads.front());
    downloads.pop_front();
    return next;
  }
  // Queues one fixed batch that pays no attention to the request, which lets a test serve the
  // wrong number of answers, the wrong page or the wrong kind.
  void answer(std::vector<BlobReadResult> answers) {
    reads.push_back([answers](std::span<const BlobReadRef>) { return answers; });
  }
};

// Takes one byte from the page and writes the rest as zeros, so it fits only pages made by
// page_of.
std::string contradiction(const PageId& page) {
  return "relay served page PageId([0, " + std::to_string(page[1]) +
         ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]) a blob that contradicts the ref it was issued under";
}

TEST(BlobFetch, ABlobMatchingItsReferenceIsReturnedAndTalliedTwiceUntilReleased) {
  // The tally is reached through a free function and isn't owned by this fetch, so the tests
  // compare with its starting value instead of zero.
  const std::uint64_t before = transient_buffer_bytes().load();
  const BlobRef ref = ref_of(1, 300, VersionVector::from_map({{4, 9}}));
  ScriptedSource source;
  source.answer({inline_answer(page_of(1), ref)});
  auto fetched = fetch_page_blobs(source, page_of(1), ref);
  ASSERT_TRUE(fetched) << text_of(fetched.error());
  ASSERT_TRUE(*fetched);
  EXPECT_EQ((*fetched)->blob.bytes, Bytes(300, 0x5a));
  EXPECT_EQ((*fetched)->blob.cut, ref.cut);
  EXPECT_EQ((*fetched)->page, page_of(1));
  EXPECT_EQ(transient_buffer_bytes().load(), before + 600);
  ASSERT_EQ(source.asked.size(), 1u);
  EXPECT_EQ(source.asked[0][0].seal, ref.blob);
  // Empties the optional inside the result. Dropping the blob is what gives its 2 * 300 bytes
  // back; no separate release call is needed.
  fetched->reset();
  EXPECT_EQ(transient_buffer_bytes().load(), before);
}

TEST(BlobFetch, ABlobThatContradictsItsReferenceFailsThePage) {
  const VersionVector cut = VersionVector::from_map({{2, 5}});
  // `serve` spoils one property of an otherwise faithful answer, so each case shows that this
  // property alone is enough to fail the page.
  struct Case {
    const char* name;
    BlobRef ref;
    std::function<void(BlobReadOutcome&)> serve;
  };
  // The vector has to agree in presence as well as in value. Serving {2: 6} for a ref that says
  // {2: 5} is refused too, although its counter is higher.
  const Case cases[] = {
      {"one byte short", ref_of(1, 64), [](BlobReadOutcome& o) { o.bytes.pop_back(); }},
      {"another nonce", ref_of(1, 64), [](BlobReadOutcome& o) { o.nonce[3] ^= 1; }},
      {"another seal", ref_of(1, 64), [](BlobReadOutcome& o) { o.seal[0] ^= 1; }},
      {"a vector where the ref has none", ref_of(1, 64), [&](BlobReadOutcome& o) { o.cut = cut; }},
      {"no vector where the ref has one", ref_of(1, 64, cut), [](BlobReadOutcome& o) { o.cut.reset(); }},
      {"another vector", ref_of(1, 64, cut), [](BlobReadOutcome& o) { o.cut = VersionVector::from_map({{2, 6}}); }},
  };
  const std::uint64_t before = transient_buffer_bytes().load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source;
    BlobReadResult served = inline_answer(page_of(1), c.ref);
    c.serve(served.outcome);
    source.answer({served});
    auto fetched = fetch_page_blobs(source, page_of(1), c.ref);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(text_of(fetched.error()), contradiction(page_of(1)));
    // A refused blob must leave nothing behind in the tally; otherwise each failing page would
    // raise it for good.
    EXPECT_EQ(transient_buffer_bytes().load(), before);
  }
}

TEST(BlobFetch, AnUnfitAnswerEndsTheFetchWithNothingReturned) {
  const BlobRef ref = ref_of(1, 10);
  struct Case {
    const char* name;
    std::vector<BlobReadResult> answers;
    std::string error;
  };
  // Serves page 1's ref under page 2: seal, nonce and length all fit, so the page id is the one
  // thing that can give the answer away.
  BlobReadResult other_page = inline_answer(page_of(2), ref);
  BlobReadResult other_kind = inline_answer(page_of(1), ref);
  other_kind.kind = BlobKind::Compaction;
  const std::string one = "PageId([0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])";
  const std::string two = "PageId([0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])";
  // Two correct, identical answers are refused as well: a batch must hold exactly one answer for
  // each ref asked.
  const Case cases[] = {
      {"no answer", {}, "relay answered 0 of 1 requested blob refs"},
      {"two answers", {inline_answer(page_of(1), ref), inline_answer(page_of(1), ref)},
       "relay answered 2 of 1 requested blob refs"},
      {"another page", {other_page}, "relay answered " + two + "/Snapshot where " + one + "/Snapshot was asked"},
      {"another kind", {other_kind}, "relay answered " + one + "/Compaction where " + one + "/Snapshot was asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source;
    source.answer(c.answers);
    auto fetched = fetch_page_blobs(source, page_of(1), ref);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(text_of(fetched.error()), c.error);
    // An unfit answer isn't asked again, unlike one that was cut short.
    EXPECT_EQ(source.asked.size(), 1u);
  }
}

TEST(BlobFetch, LaterAnswersAreAskedAgainAheadOfItemsNotYetSent) {
  std::vector<BlobWork> work;
  // Three passes over the same 200 pages make 600 items, so each page occurs three times and item
  // 512 is page 112 (512 - 400).
  for (std::uint8_t n = 0; n < 200; ++n) work.push_back({page_of(n), ref_of(n, 1)});
  for (std::uint8_t n = 0; n < 200; ++n) work.push_back({page_of(n), ref_of(n, 1)});
  ASSERT_EQ(work.size(), 400u);
  // 600 refs: the first 512 go out; refs 3 and 7 of them come back "later".
  for (std::uint8_t n = 0; n < 200; ++n) work.push_back({page_of(n), ref_of(n, 1)});
  ScriptedSource source;
  source.reads.push_back([](std::span<const BlobReadRef> refs) {
    std::vector<BlobReadResult> out;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      // The seal's first byte gives n back, so the matching ref is rebuilt without a look into
      // `work`.
      BlobRef ref = ref_of(refs[i].seal[0], 1);
      // The first 200 items run in page order, so positions 3 and 7 are pages 3 and 7.
      out.push_back(i == 3 || i == 7 ? later_answer(refs[i].page) : inline_answer(refs[i].page, ref));
    }
    return out;
  });
  source.reads.push_back([](std::span<const BlobReadRef> refs) {
    std::vector<BlobReadResult> out;
    for (const BlobReadRef& r : refs) out.push_back(inline_answer(r.page, ref_of(r.seal[0], 1)));
    return out;
  });
  auto fetched = fetch_page_blobs(source, work);
  ASSERT_TRUE(fetched) << text_of(fetched.error());
  ASSERT_EQ(source.asked.size(), 2u);
  EXPECT_EQ(source.asked[0].size(), kBlobReadBatch);
  // Two items asked again plus the 88 that did not fit into the first batch: 90 refs.
  ASSERT_EQ(source.asked[1].size(), 2u + 600u - 512u);
  // The postponed items lead, in their original order, and the first unsent item follows them.
  EXPECT_EQ(source.asked[1][0].page, page_of(3));
  EXPECT_EQ(source.asked[1][1].page, page_of(7));
  EXPECT_EQ(source.asked[1][2].page, work[512].page);
  EXPECT_EQ(fetched->size(), 200u);  // one blob per page
}

TEST(BlobFetch, ABatchOfOnlyLaterAnswersEndsTheFetch) {
  const std::vector<BlobWork> work{{page_of(1), ref_of(1, 5)}, {page_of(2), ref_of(2, 5)}};
  ScriptedSource source;
  // Page 1 is accepted here, so this batch counts as progress and page 2 is asked again alone. The
  // next batch brings nothing, and its error therefore speaks of 1 download, not 2.
  source.answer({inline_answer(page_of(1), work[0].ref), later_answer(page_of(2))});
  source.answer({later_answer(page_of(2))});
  auto partly = fetch_page_blobs(source, work);
  ASSERT_FALSE(partly);  // the second batch is all "later"
  EXPECT_EQ(text_of(partly.error()),
            "the relay cut short all 1 requested downloads, so the download isn't making progress");

  // A stall is judged batch by batch: with nothing accepted in the very first one, the fetch ends
  // without a second read.
  ScriptedSource none;
  none.answer({later_answer(page_of(1)), later_answer(page_of(2))});
  auto stalled = fetch_page_blobs(none, work);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(text_of(stalled.error()),
            "the relay cut short all 2 requested downloads, so the download isn't making progress");
}

TEST(BlobFetch, AChangedReferenceIsFollowedThreeTimesAndTheFourthFailsThePage) {
  ScriptedSource source;
  // Queues moves to refs 2, 3, 4 and 5. The first three are each followed by a read for the new
  // seal; the fourth ends the page, so ref 5 is not requested.
  for (std::uint8_t n = 2; n <= 5; ++n) source.answer({changed_answer(page_of(1), ref_of(n, 8))});
  auto fetched = fetch_page_blobs(source, page_of(1), ref_of(1, 8));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(text_of(fetched.error()),
            "note PageId([0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]) changed 3 times while it was downloading; "
            "Tovel will try again next sync");
  ASSERT_EQ(source.asked.size(), 4u);
  for (std::uint8_t n = 1; n <= 4; ++n) EXPECT_EQ(source.asked[n - 1][0].seal, ref_of(n, 8).blob);

  ScriptedSource settles;
  // Three moves are still within the limit: the fourth read, for ref 4, gets its blob and the page
  // succeeds.
  for (std::uint8_t n = 2; n <= 4; ++n) settles.answer({changed_answer(page_of(1), ref_of(n, 8))});
  settles.answer({inline_answer(page_of(1), ref_of(4, 8))});
  auto third = fetch_page_blobs(settles, page_of(1), ref_of(1, 8));
  ASSERT_TRUE(third) << text_of(third.error());
  ASSERT_TRUE(*third);
  EXPECT_EQ((*third)->blob.seal, ref_of(4, 8).blob);
}

TEST(BlobFetch, APageWithoutABlobNowGivesNone) {
  ScriptedSource source;
  source.answer({changed_answer(page_of(1), std::nullopt)});
  auto fetched = fetch_page_blobs(source, page_of(1), ref_of(1, 8));
  // A page that has lost its blob is a success holding an empty optional, so a caller has to test
  // the result first and then what it holds.
  ASSERT_TRUE(fetched);
  EXPECT_FALSE(*fetched);
}

TEST(BlobFetch, ARangedBlobIsDownloadedInPartsAndCheckedLikeAnInlineOne) {
  const BlobRef ref = ref_of(1, 20);
  BlobReadResult ranged{page_of(1), BlobKind::Snapshot, {}};
  ranged.outcome.kind = Outcome::Ranged;
  ranged.outcome.ref = ref;

  ScriptedSource source;
  source.answer({ranged});
  // The download brings its own seal, nonce and cut, and these have to match the ref just as an
  // inline answer's do.
  source.downloads.push_back(FetchedPageBlob{Bytes(20, 1), ref.blob, ref.nonce, std::nullopt});
  auto fetched = fetch_page_blobs(source, page_of(1), ref);
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ((*fetched)->blob.bytes, Bytes(20, 1));

  // The parts name a ref that is not the one asked: the assembled blob contradicts it.
  BlobReadResult elsewhere = ranged;
  // The download below fits ref 9 in every field, but the comparison is with the ref the page was
  // asked under, whose seal is all ones, so it is refused.
  elsewhere.outcome.ref = ref_of(9, 20);
  ScriptedSource other;
  other.answer({elsewhere});
  other.downloads.push_back(FetchedPageBlob{Bytes(20, 1), ref_of(9, 20).blob, ref_of(9, 20).nonce, std::nullopt});
  auto refused = fetch_page_blobs(other, page_of(1), ref);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), contradiction(page_of(1)));

  // Replaced while downloading: followed like a changed answer.
  ScriptedSource moved;
  moved.answer({ranged});
  // A replacement reported by the download leads back to an ordinary read, which is why a second
  // batch is scripted for ref 2.
  moved.downloads.push_back(BlobReplaced{ref_of(2, 20)});
  moved.answer({inline_answer(page_of(1), ref_of(2, 20))});
  auto followed = fetch_page_blobs(moved, page_of(1), ref);
  ASSERT_TRUE(followed && *followed);
  EXPECT_EQ((*followed)->blob.seal, ref_of(2, 20).blob);
}

TEST(BlobFetch, AFailedPageDropsABlobAlreadyAcceptedForAnother) {
  const std::uint64_t before = transient_buffer_bytes().load();
  const std::vector<BlobWork> work{{page_of(1), ref_of(1, 100)}, {page_of(2), ref_of(2, 100)}};
  ScriptedSource source;
  BlobReadResult tampered = inline_answer(page_of(2), work[1].ref);
  // Makes 101 bytes where the ref says 100.
  tampered.outcome.bytes.push_back(0);
  // Postponing page 2 forces a second read while page 1's blob is already held; its 100 bytes,
  // tallied twice, are the 200 expected below.
  source.answer({inline_answer(page_of(1), work[0].ref), later_answer(page_of(2))});
  source.answer({tampered});
  auto fetched = fetch_page_blobs(source, work);
  EXPECT_EQ(source.tally_during_read, before + 200);  // page 1's blob held while page 2 is re-asked
  ASSERT_FALSE(fetched);
  EXPECT_EQ(text_of(fetched.error()), contradiction(page_of(2)));
  // One failed page fails the whole list, and the blob accepted for page 1 is released along with
  // it.
  EXPECT_EQ(transient_buffer_bytes().load(), before);
}

}  // namespace
}  // namespace tovel::sync
