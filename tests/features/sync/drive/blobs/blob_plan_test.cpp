// The upload's plan over size estimates alone, the estimate itself, the reply reader and the error
// predicates: no relay involved.
#include <gtest/gtest.h>

#include <map>

#include "components/sync_protocol/blobs.hpp"
#include "features/sync/drive/blobs/blob_errors.hpp"
#include "features/sync/drive/blobs/blob_grouping.hpp"
#include "features/sync/drive/blobs/page_blobs.hpp"
#include "features/sync/drive/blobs/post_blobs.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "features/sync/relay/relay_fault.hpp"
#include "features/sync/relay/wire_reader.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using Positions = std::vector<std::size_t>;

// posted and staged hold positions in blobs, not sizes. posted has one inner list per container
// that goes out, and encoded is keyed by the container's place in the plan.
struct PlanCase {
  std::string_view name;
  std::vector<BlobSizing> blobs;
  // Encoded lengths of containers by position; the others are taken as the sum of their estimates.
  std::map<std::size_t, std::size_t> encoded;
  std::vector<Positions> posted;
  Positions staged;
};

// The threshold 1,044,480 is inclusive and lies 4,096 below the request cap of 1,048,576. Packing
// runs forward: 600,000 + 400,000 + 44,481 would be 1,044,481, one too many, so 44,481 opens a
// second container and the 10 after it joins that one, though the first has room.
const PlanCase kPlanCases[] = {
    {"nothing in, nothing planned", {}, {}, {}, {}},
    {"one blob estimated at the threshold packs", {{1'044'480}}, {}, {{0}}, {}},
    {"one byte more stages it", {{1'044'481}}, {}, {}, {0}},
    {"two blobs summing to the threshold share a container", {{522'240}, {522'240}}, {}, {{0, 1}}, {}},
    {"one byte more splits them", {{522'240}, {522'241}}, {}, {{0}, {1}}, {}},
    {"a container closes before the blob that would take it past the threshold",
     {{600'000}, {400'000}, {44'481}, {10}},
     {},
     {{0, 1}, {2, 3}},
     {}},
    {"a staged session stages a small blob; both lists keep input order",
     {{100, true}, {200}, {1'044'481}, {300, true}, {400}},
     {},
     {{1, 4}},
     {0, 2, 3}},
    {"a container encoded at exactly the request cap is posted", {{500'000}, {500'000}}, {{0, 1'048'576}}, {{0, 1}}, {}},
    {"an over-run container is staged, in order, after the blobs staged by size",
     {{1'044'481}, {500'000}, {500'000}, {700'000}},
     {{0, 1'048'577}},
     {{3}},
     {0, 1, 2}},
};

// Runs both stages as an upload would: group by estimate first, then offer each planned container
// with its encoded length. A table row can set that length by hand, so an over-run needs no real
// megabyte of data.
TEST(BlobPlan, GroupsOverEstimatesAndStagesWhatCannotPack) {
  for (const PlanCase& c : kPlanCases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    BlobGrouping plan = group_page_blobs(c.blobs);
    std::vector<Positions> posted;
    std::size_t over_runs = 0;
    for (std::size_t g = 0; g < plan.containers.size(); ++g) {
      ASSERT_FALSE(plan.containers[g].empty());
      std::size_t encoded = 0;
      for (const std::size_t i : plan.containers[g]) encoded += c.blobs[i].estimate;
      // Without an entry in the map, a container counts as encoding to the sum of its estimates,
      // which stays within the threshold and therefore under the cap.
      if (const auto given = c.encoded.find(g); given != c.encoded.end()) encoded = given->second;
      // This call also changes the plan. When the length is over the cap it returns false and puts
      // the container's blobs at the end of plan.staged. In the last table row, blob 0 was staged
      // by size, then 1 and 2 follow from the container, giving {0, 1, 2}.
      if (admit_container(plan, g, encoded)) {
        posted.push_back(plan.containers[g]);
      } else {
        ++over_runs;
      }
    }
    EXPECT_EQ(posted, c.posted);
    // Compared after the loop, because refused containers are still adding to the staged list
    // until then.
    EXPECT_EQ(plan.staged, c.staged);
    const auto records = logs.matching("a packed blob container over-ran the request cap; staging its blobs instead");
    // One warning per refused container, and none when all of them are posted.
    ASSERT_EQ(records.size(), over_runs);
    for (const std::string& record : records) {
      EXPECT_NE(record.find("WARN"), std::string::npos) << record;
      // These numbers belong to the one over-running row in the table: a length one byte over the
      // cap and two blobs. A new over-run row with other values would need its own expectations
      // here.
      EXPECT_NE(record.find("encoded=1048577"), std::string::npos) << record;
      EXPECT_NE(record.find("cap=1048576"), std::string::npos) << record;
      EXPECT_NE(record.find("blobs=2"), std::string::npos) << record;
    }
  }
}

// Only the length of sealed and the presence of a cut differ between the blobs built here; page,
// nonce and content are fixed filler.
PageBlob blob_of(std::size_t sealed, std::optional<VersionVector> cut = std::nullopt) {
  PageBlob blob;
  blob.page.fill(3);
  blob.nonce.fill(4);
  blob.sealed.assign(sealed, 0x5a);
  blob.cut = std::move(cut);
  return blob;
}

TEST(BlobPlan, EstimateIsTheEmptyEntryPlusTheSealedBytesPlusEight) {
  // Version, count, page, kind, nonce, the cut's tag, the empty byte string's length.
  constexpr std::size_t kEmptyEntry = 1 + 1 + 16 + 1 + 24 + 1 + 1;
  EXPECT_EQ(estimate_packed_blob_size(blob_of(0), BlobKind::Snapshot), kEmptyEntry + 8);
  EXPECT_EQ(estimate_packed_blob_size(blob_of(2048), BlobKind::Snapshot), kEmptyEntry + 2048 + 8);
  // A cut of two actors adds its count and two varint pairs; 300 takes two bytes.
  const PageBlob cut = blob_of(2048, VersionVector::from_map({{1, 5}, {300, 7}}));
  EXPECT_EQ(estimate_packed_blob_size(cut, BlobKind::Compaction), kEmptyEntry + 1 + 2 + 3 + 2048 + 8);
  // Whatever the grouping admits under the threshold encodes under the request cap.
  const std::size_t sealed = kBlobPackingThreshold - kEmptyEntry - 8;
  ASSERT_EQ(estimate_packed_blob_size(blob_of(sealed), BlobKind::Snapshot), kBlobPackingThreshold);
  const PageBlob big = blob_of(sealed);
  const auto encoded = sync_protocol::encode_blob_container({{{big.page, BlobKind::Snapshot, big.nonce, big.cut, big.sealed}}});
  EXPECT_LE(encoded.size(), kBlobRequestCap);
}

// Writes a page id as the reply has it, a JSON array of 16 numbers: page_json(1) is [1,1,...,1].
// There are no spaces, so the first number starts at index 1, which a later test uses to replace
// it.
std::string page_json(std::uint8_t fill) {
  std::string out = "[";
  for (int i = 0; i < 16; ++i) out += (i ? "," : "") + std::to_string(fill);
  return out + "]";
}

TEST(BlobStoreReply, ReadsEntriesAndRefusesWhatDoesNotFit) {
  PageId one;
  one.fill(1);
  PageId two;
  two.fill(2);
  const std::string p1 = page_json(1);
  const std::string p2 = page_json(2);
  // The three entries use three accepted spellings: an object with plain names, an object with its
  // keys in another order and the outcome as a one-key object, and a bare array in the order page,
  // kind, outcome.
  auto read = parse_blob_store_reply(R"({"blobs":[{"page":)" + p1 + R"(,"kind":"snapshot","outcome":"stored"},)" +
                                     R"({"kind":"compaction","page":)" + p2 + R"(,"outcome":{"superseded":null}},)" +
                                     R"([)" + p1 + R"(,"snapshot","refused"]]})");
  ASSERT_TRUE(read) << read.error().message();
  // The struct lists kind, outcome, page, which differs from the page, kind, outcome order of the
  // array form on the wire.
  const std::vector<BlobStoreEntry> expected{{BlobKind::Snapshot, batch::StoreOutcome::Stored, one},
                                             {BlobKind::Compaction, batch::StoreOutcome::Superseded, two},
                                             {BlobKind::Snapshot, batch::StoreOutcome::Refused, one}};
  EXPECT_EQ(*read, expected);
  // An empty list is a valid answer and must not be confused with a missing or null one, both of
  // which are refused below.
  EXPECT_TRUE(parse_blob_store_reply(R"({"blobs":[]})").value().empty());

  // Every refused body gives this same message, so the error does not tell which rule was broken.
  const std::string unreadable = wire::unreadable_reply().message();
  const std::string refused[] = {
      "",
      R"({})",
      R"({"blobs":null})",
      R"({"blobs":[{"page":)" + p1 + R"(,"kind":"snapshot","outcome":"lost"}]})",
      R"({"blobs":[{"page":)" + p1 + R"(,"kind":"history","outcome":"stored"}]})",
      R"({"blobs":[{"page":[1,2,3],"kind":"snapshot","outcome":"stored"}]})",
      R"({"blobs":[{"page":)" + p1 + R"(,"kind":"snapshot"}]})",
      R"({"blobs":[{"page":)" + p1 + R"(,"kind":"snapshot","outcome":{"stored":null,"refused":null}}]})",
      R"({"blobs":[],"blobs":[]})",
      R"({"blobs":[]} [])",
  };
  for (const std::string& body : refused) {
    auto bad = parse_blob_store_reply(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().message(), unreadable) << body;
  }
}

// The reply read into a document tree through the strict wire reader, as the upload once read it:
// the one-pass reader must accept and refuse exactly the bodies this one does.
std::optional<std::vector<BlobStoreEntry>> tree_read(std::string_view body) {
  // Names are matched exactly. A name outside these tables, or one in other capitals such as
  // Stored, makes the whole body unreadable.
  constexpr std::array<wire::EnumName<BlobKind>, 2> kinds{{{"snapshot", BlobKind::Snapshot},
                                                           {"compaction", BlobKind::Compaction}}};
  constexpr std::array<wire::EnumName<batch::StoreOutcome>, 3> outcomes{
      {{"stored", batch::StoreOutcome::Stored},
       {"superseded", batch::StoreOutcome::Superseded},
       {"refused", batch::StoreOutcome::Refused}}};
  // Makes the reader for one list element. It writes through the reference into the entry it was
  // made for, and carries its own copies of the two name tables.
  const auto entry = [&](BlobStoreEntry& e) -> wire::ValueReader {
    return [&e, kinds, outcomes](const json::Value& value, wire::Context& context) {
      const wire::Field fields[] = {
          {"page", wire::Presence::Required, wire::fixed_bytes(e.page)},
          {"kind", wire::Presence::Required, wire::enumeration(e.kind, kinds)},
          {"outcome", wire::Presence::Required, wire::enumeration(e.outcome, outcomes)},
      };
      return wire::read_record(value, fields, context);
    };
  };
  std::vector<BlobStoreEntry> entries;
  // blobs is required, so a body without it fails, while members that are not listed here are
  // skipped.
  const wire::Field fields[] = {{"blobs", wire::Presence::Required, wire::list(entries, entry)}};
  // The error is dropped because the comparison needs just the decision. A list that was partly
  // filled before the failure is discarded with it.
  if (!wire::read_body(body, fields)) return std::nullopt;
  return entries;
}

// nested(2, "") gives [[]]. The depth cases add this to what is already open: directly in the body
// that is 1 + 127 = 128 containers, but inside an entry the body, the list and the entry make
// three, so 125 more reach the same limit.
std::string nested(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

struct ReplyCase {
  std::string name;
  // An owning string, because two of the bodies contain a raw NUL, at which a plain C string would
  // end.
  std::string body;
  bool accepted;
};

TEST(BlobStoreReply, OnePassReaderDecidesEveryBodyAsTheTreeDid) {
  const std::string p1 = page_json(1);
  const std::string entry = R"({"page":)" + p1 + R"(,"kind":"snapshot","outcome":"stored"})";
  // Adds members behind a complete entry, so the result depends on the additions alone. An unknown
  // member is skipped, yet it still counts for repeated keys, invalid UTF-8 and nesting depth.
  const auto with_entry = [&](std::string_view members) {
    return R"({"blobs":[{"page":)" + p1 + R"(,"kind":"snapshot","outcome":"stored",)" + std::string(members) + "}]}";
  };
  // Takes the page as raw text, so that number spellings can be tested: 1.0 and 1e0 are refused
  // although they equal 1.
  const auto with_page = [](std::string_view page) {
    return R"({"blobs":[{"page":)" + std::string(page) + R"(,"kind":"snapshot","outcome":"stored"}]})";
  };
  // An outcome may be a name or an object with exactly one known name whose value is null. An
  // empty object, a second key or a value other than null is refused.
  const auto with_outcome = [&](std::string_view outcome) {
    return R"({"blobs":[{"page":)" + p1 + R"(,"kind":"snapshot","outcome":)" + std::string(outcome) + "}]}";
  };
  std::string many = R"({"blobs":[)";
  // Kind and outcome follow different cycles, 3 and 5, so the entries vary in combination. The
  // page byte wraps: entry 256 is page 0 again.
  for (int i = 0; i < 5'000; ++i) {
    many += (i ? "," : "") + std::string(R"({"page":)") + page_json(static_cast<std::uint8_t>(i)) +
            R"(,"kind":")" + (i % 3 ? "snapshot" : "compaction") + R"(","outcome":")" +
            (i % 5 ? "stored" : "superseded") + R"("})";
  }
  many += "]}";
  std::string page_minus_zero = page_json(1);
  // Replaces the first number, at index 1 after the bracket, giving [-0,1,...]. Minus zero is
  // accepted as a byte although -1 is not.
  page_minus_zero.replace(1, 1, "-0");

  // Containers count from the body itself: the body's object is one, the unknown member's arrays the
  // rest; 128 open at once is the most either reader takes.
  const std::vector<ReplyCase> cases = {
      {"empty list", R"({"blobs":[]})", true},
      {"white space around", " \n\t{\"blobs\":[]}\r\n ", true},
      {"five thousand entries", many, true},
      {"positional body and entry", "[[[" + p1 + R"(,"compaction",{"refused":null}]]])", true},
      {"positional entry too long", "[[[" + p1 + R"(,"snapshot","stored",1]]])", false},
      {"positional entry too short", "[[[" + p1 + R"(,"snapshot"]]])", false},
      {"positional body too long", R"([[],1])", false},
      {"kind as a one-key object", R"({"blobs":[{"page":)" + p1 + R"(,"kind":{"compaction":null},"outcome":"stored"}]})", true},
      {"outcome as a one-key object", with_outcome(R"({"superseded":null})"), true},
      {"outcome object with a value", with_outcome(R"({"stored":1})"), false},
      {"outcome object with members", with_outcome(R"({"stored":{}})"), false},
      {"outcome empty object", with_outcome("{}"), false},
      {"outcome object of two names", with_outcome(R"({"stored":null,"refused":null})"), false},
      {"outcome object naming one twice", with_outcome(R"({"stored":null,"stored":null})"), false},
      {"outcome null", with_outcome("null"), false},
      {"outcome unknown", with_outcome(R"("kept")"), false},
      {"outcome in capitals", with_outcome(R"("Stored")"), false},
      {"page of minus zero", with_page(page_minus_zero), true},
      {"page with a negative byte", with_page("[-1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]"), false},
      {"page with a fraction", with_page("[1.0,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]"), false},
      {"page with an exponent", with_page("[1e0,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]"), false},
      {"page with 256", with_page("[256,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]"), false},
      {"page with a string", with_page(R"(["1",1,1,1,1,1,1,1,1,1,1,1,1,1,1,1])"), false},
      {"page with a nested array", with_page("[[1],1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]"), false},
      {"page of seventeen", with_page("[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]"), false},
      {"page of fifteen", with_page("[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]"), false},
      {"page null", with_page("null"), false},
      {"page as an object", with_page("{}"), false},
      {"page twice", with_entry(R"("page":)" + p1), false},
      {"unknown member skipped", with_entry(R"("later":{"a":[1,{"b":null}],"c":true})"), true},
      {"unknown negative number skipped", with_entry(R"("credit":-5)"), true},
      {"unknown fractions and huge numbers skipped", with_entry(R"("x":[1.5,-2e300,18446744073709551616])"), true},
      {"unknown escaped NUL skipped", with_entry(R"("note":"a\u0000b")"), true},
      {"unknown member twice", with_entry(R"("later":1,"later":2)"), false},
      {"key repeated inside an unknown member", with_entry(R"("later":{"a":1,"a":1})"), false},
      {"unknown top-level member twice", R"({"blobs":[],"v":1,"v":1})", false},
      {"top-level unknown before the list", R"({"relay":{"n":[]},"blobs":[)" + entry + "]}", true},
      {"blobs twice", R"({"blobs":[],"blobs":[]})", false},
      {"blobs missing", R"({"other":[]})", false},
      {"blobs null", R"({"blobs":null})", false},
      {"blobs an object", R"({"blobs":{}})", false},
      {"entry a string", R"({"blobs":["stored"]})", false},
      {"entry null", R"({"blobs":[null]})", false},
      {"body a string", R"("blobs")", false},
      {"body null", "null", false},
      {"empty body", "", false},
      {"trailing value", R"({"blobs":[]} [])", false},
      {"trailing comma", R"({"blobs":[],})", false},
      {"comment", R"({"blobs":[] /* none */})", false},
      {"raw NUL then more", std::string(R"({"blobs":[]})") + '\0' + "{}", false},
      {"raw NUL at the end", std::string(R"({"blobs":[]})") + '\0', false},
      {"invalid UTF-8 in an unknown string", with_entry("\"x\":\"\xC3\x28\""), false},
      {"byte order mark", "\xEF\xBB\xBF{\"blobs\":[]}", true},
      {"128 containers deep", R"({"blobs":[],"x":)" + nested(127, "") + "}", true},
      {"129 containers deep", R"({"blobs":[],"x":)" + nested(128, "") + "}", false},
      {"128 deep inside an entry", with_entry(R"("x":)" + nested(125, "")), true},
      {"129 deep inside an entry", with_entry(R"("x":)" + nested(126, "")), false},
  };
  const std::string unreadable = wire::unreadable_reply().message();
  // Each body goes through both readers. The table's expectation is checked against the tree
  // reader, and the one-pass reader is then checked against the tree reader, so a mismatch shows
  // which of the two left the rule.
  for (const ReplyCase& c : cases) {
    const auto tree = tree_read(c.body);
    const auto one_pass = parse_blob_store_reply(c.body);
    EXPECT_EQ(tree.has_value(), c.accepted) << c.name;
    // Must be an ASSERT, since the next lines dereference both results and are valid only if both
    // readers agree.
    ASSERT_EQ(one_pass.has_value(), tree.has_value()) << c.name;
    if (one_pass) {
      EXPECT_EQ(*one_pass, *tree) << c.name;
    } else {
      EXPECT_EQ(one_pass.error().message(), unreadable) << c.name;
    }
  }
  // The large body read alike entry by entry, not merely both empty.
  EXPECT_EQ(parse_blob_store_reply(many).value().size(), 5'000u);
  // Entry 5 was written with i = 5, and 5 % 5 is 0, so its outcome is superseded. This checks that
  // values stay with their position in a long list.
  EXPECT_EQ(parse_blob_store_reply(many).value()[5].outcome, batch::StoreOutcome::Superseded);
}

// replaced and expired are the expected answers of the two predicates for the same error. No row
// expects both, so a predicate that matched the other's sentence would fail.
struct PredicateCase {
  std::string_view name;
  AppError error;
  bool replaced;
  bool expired;
};

// Each pass puts one more trace layer around the error, numbered from 0 inside to times - 1
// outside. With times at 0 the error comes back unchanged.
AppError wrapped(AppError error, int times) {
  for (int i = 0; i < times; ++i) error = AppError::traced("00-trace-" + std::to_string(i), std::move(error));
  return error;
}

TEST(BlobErrors, TheTwoSentencesMatchAtTheStartThroughWrappers) {
  const std::string replaced(kVaultReplaced);
  const std::string expired(kUploadExpired);
  // Pins the lengths the cut-short case relies on: substr(0, 53) drops exactly the last character
  // of the 54. If the wording changes, this stops the build until the numbers here are adjusted.
  static_assert(kVaultReplaced.size() == 54 && kUploadExpired.size() == 56);
  // A match needs the right error variant and the sentence at the very start. Text may follow it
  // and trace wrappers may surround it, but words in front, a missing last character or the same
  // words in a relay refusal do not match.
  const PredicateCase cases[] = {
      {"the vault-replaced sentence", AppError::sync(replaced), true, false},
      {"the sentence and more", AppError::sync(replaced + ": since 2026-01-01"), true, false},
      {"under two wrappers", wrapped(AppError::sync(replaced), 2), true, false},
      {"after other words", AppError::sync("while uploading: " + replaced), false, false},
      {"the sentence cut short", AppError::sync(replaced.substr(0, 53)), false, false},
      {"the same words in another variant", AppError::relay_refused({.sentence = replaced}), false, false},
      {"the upload-expired sentence", AppError::sync(expired), false, true},
      {"that sentence and more", AppError::sync(expired + " (token 7)"), false, true},
      {"that sentence under two wrappers", wrapped(AppError::sync(expired), 2), false, true},
      {"that sentence after other words", wrapped(AppError::sync("part 3: " + expired), 1), false, false},
  };
  for (const PredicateCase& c : cases) {
    EXPECT_EQ(is_vault_replaced_error(c.error), c.replaced) << c.name;
    EXPECT_EQ(is_upload_expired_error(c.error), c.expired) << c.name;
  }
  // The relay pipeline's 410 for a vault-scoped call is exactly what the predicate looks for.
  EXPECT_TRUE(is_vault_replaced_error(relay_fault_to_error(classify_relay_status(410, false), "http://127.0.0.1:1")));
}

TEST(RoundFailure, EndsTheRoundOnlyForFaultsEveryItemWouldMeet) {
  // The two groups differ in reach. A lost session, a busy relay or a locked store would stop the
  // next item as well, so the round ends; a 413, a replaced vault or an expired upload is left to
  // the item that met it.
  const struct {
    std::string_view name;
    // The SQLite rows check how codes are read: 5 is busy, 6 | (1 << 8) is 262, an extended code
    // whose low byte is still 6 for locked, and 11 is corrupt. The extended form must count as
    // locked too, while corrupt does not end the round.
    AppError error;
    bool round_scoped;
  } cases[] = {
      {"a lost session", relay_fault_to_error(classify_relay_status(401, false), "http://127.0.0.1:1"), true},
      {"an unreachable relay, traced", wrapped(AppError::relay_unreachable({.relay = "127.0.0.1"}), 1), true},
      {"a server error", relay_fault_to_error(classify_relay_status(500, false), "http://127.0.0.1:1"), true},
      {"a busy relay", relay_fault_to_error(classify_relay_status(429, false), "http://127.0.0.1:1"), true},
      {"an unreadable answer", wire::unreadable_reply(), true},
      {"a refused write", AppError::write_refused(), true},
      {"a relay refusal", AppError::relay_refused({.sentence = "suspended"}), true},
      {"a poisoned lock", AppError::sync("sync-state lock poisoned"), true},
      {"a busy store", AppError::io(IoError::sqlite(5, "database is locked")), true},
      {"a locked table", AppError::io(IoError::sqlite(6 | (1 << 8), "database table is locked")), true},
      {"a page-scoped refusal", relay_fault_to_error(classify_relay_status(413, false), "http://127.0.0.1:1"), false},
      {"the vault replaced", AppError::sync(std::string(kVaultReplaced)), false},
      {"an expired upload", AppError::sync(std::string(kUploadExpired)), false},
      {"a corrupt store", AppError::io(IoError::sqlite(11, "database disk image is malformed")), false},
      {"a server error named mid-sentence", AppError::sync("page 4: the relay hit a server error"), false},
  };
  // EXPECT with the row's name lets one run report each row that is classified wrongly, instead of
  // stopping at the first.
  for (const auto& c : cases) EXPECT_EQ(is_round_scoped_failure(c.error), c.round_scoped) << c.name;
}

}  // namespace
}  // namespace tovel::sync
