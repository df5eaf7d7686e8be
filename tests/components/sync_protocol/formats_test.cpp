/*
 * Pins the byte formats of the sync protocol and checks that decoders reject malformed input.
 * Sample builders produce values that are encoded, decoded and compared, while hand-written byte
 * strings and size sums fix the layout itself, so a matching change to encoder and decoder still
 * shows up. The later tests damage valid encodings at known offsets, then feed random bytes and
 * the corpus files to the shared fuzz targets. Those targets abort the process on a mismatch
 * instead of recording a test failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "components/sync_protocol/sha256.hpp"
#include "fuzz_targets.hpp"

namespace tovel::sync_protocol {
namespace {

Id16 id(std::uint8_t n) {
  Id16 out{};
  out.fill(n);
  return out;
}

VersionVector vv(VersionVector::Map m) { return VersionVector::from_map(std::move(m)); }

// Fills the optional and repeated parts so that a round trip covers them. The count of 9 goes with
// marker true, since claim_record zeroes the count when the marker is false.
Heartbeat sample_heartbeat() {
  Heartbeat hb;
  hb.seq = 1'700'000'000;
  hb.registry_seq = 42;
  hb.registry_coordinates = {{1, 2}, {3, 4}};
  HeartbeatClaim c;
  c.root = id(0xAA);
  c.totals = vv({{1, 5}});
  c.registry = vv({{2, 3}});
  c.registry_digest = sha256(Bytes{1});
  c.pages_digest = sha256(Bytes{2});
  c.marker = true;
  c.count = 9;
  hb.claims = {c};
  return hb;
}

// The timestamp 1234 and the 10-byte path determine the byte offsets that RefuseMalformedInputs
// overwrites; changing either means recomputing those offsets.
HistoryRecord revision_record(HistoryProvenance provenance) {
  HistoryRevision rev;
  rev.page = id(1);
  rev.path = "notes/a.md";
  rev.revision_kind = 3;
  rev.actors = {7, 300};
  rev.provenance = std::move(provenance);
  rev.content.value = HistoryContent::Inline{Bytes{'h', 'i'}, true};
  return HistoryRecord{1234, rev};
}

TEST(Heartbeat, BytesAndRoundTrip) {
  Heartbeat empty;
  empty.seq = 5;
  // Version 2, sequence 5 as a one-byte varint, then three zero bytes for the parts that are
  // absent or empty.
  EXPECT_EQ(encode_heartbeat(empty), (Bytes{2, 5, 0, 0, 0}));
  EXPECT_EQ(decode_heartbeat(Bytes{2, 5, 0, 0, 0}), empty);
  const Heartbeat hb = sample_heartbeat();
  EXPECT_EQ(decode_heartbeat(encode_heartbeat(hb)), hb);
  EXPECT_EQ(decode_heartbeat(Bytes{1, 5, 0, 0, 0}).error(), BlobError::unsupported(1));
  // One byte left over after a complete heartbeat makes the whole input undecodable.
  EXPECT_EQ(decode_heartbeat(Bytes{2, 5, 0, 0, 0, 0}).error(), BlobError::undecodable());
}

// The result is the larger of the clock and previous + 1, unless the previous value is more than 5
// ahead. So 1005 against 1000 continues at 1006, while 1006 falls back to 1000 and the sequence
// goes down.
TEST(Heartbeat, SequenceRule) {
  EXPECT_EQ(next_heartbeat_seq(std::nullopt, 1000), 1000u);
  EXPECT_EQ(next_heartbeat_seq(999, 1000), 1000u);   // below the clock
  EXPECT_EQ(next_heartbeat_seq(1000, 1000), 1001u);  // equal: previous + 1
  EXPECT_EQ(next_heartbeat_seq(1005, 1000), 1006u);
  EXPECT_EQ(next_heartbeat_seq(1006, 1000), 1000u);  // more than 5 ahead: back to the clock
}

TEST(Heartbeat, ClaimHelpers) {
  PageVectors pages{{id(1), vv({{1, 3}})}, {id(2), vv({{1, 2}, {4, 1}})}};
  const HeartbeatClaim c = claim_record(id(9), pages, vv({{2, 2}}), sha256(Bytes{0}), false, 17);
  // Totals add up the pages per actor: actor 1 has 3 + 2 = 5, actor 4 has 1.
  EXPECT_EQ(c.totals, vv({{1, 5}, {4, 1}}));
  EXPECT_EQ(c.count, 0u);  // count only accompanies marker 1
  EXPECT_EQ(claim_record(id(9), pages, {}, {}, true, 17).count, 17u);

  // Rebuilds the digest input by hand: the page count, then each page id with its vector, in the
  // iteration order of the map. Another order or count would change the hash.
  Writer listing;
  listing.varint(2);
  for (const auto& [page, vector] : pages) {
    listing.fixed(page);
    write_version_vector(listing, vector);
  }
  EXPECT_EQ(c.pages_digest, sha256(listing.data()));
  // The leading page count has to leave out the empty page as well: it stays 2, not 3, or the
  // digests would differ.
  PageVectors with_empty = pages;
  with_empty.emplace(id(3), VersionVector{});
  EXPECT_EQ(pages_digest(with_empty), c.pages_digest);  // empty vectors are left out

  const ActorId own = 4;
  PageVectors all{{kRegistryPageId, vv({{4, 8}})},
                  {id(1), vv({{1, 3}, {4, 6}})},
                  {id(2), vv({{4, 2}})},
                  {id(5), vv({{1, 1}})}};
  // The registry page is kept whole although it is not in the page set. Page 1 has its own-actor
  // count lowered from 6 to the given 5. Page 2 holds only own-actor entries and has no number in
  // the map, so nothing of it remains, and page 5 is not in the set.
  auto claimed = claimed_page_vectors(all, {id(1), id(2)}, {{id(1), 5}}, own);
  EXPECT_EQ(claimed, (PageVectors{{kRegistryPageId, vv({{4, 8}})}, {id(1), vv({{1, 3}, {4, 5}})}}));
}

TEST(HistoryRecord, RoundTripsEveryKind) {
  HistoryCheckpoint cp{id(3), id(1), 99, {}, std::string("named")};
  cp.content.value = HistoryContent::Blob{5000, sha256(Bytes{1}), false, Nonce{}};
  HistoryCheckpoint unnamed{id(3), id(1), 99, {}, std::nullopt};
  // The byte checks below pick records by index (0 observed, 1 restore, 6 forget), so new entries
  // belong at the end.
  const HistoryRecord records[] = {
      revision_record(HistoryProvenance{HistoryProvenance::Observed{}}),
      revision_record(HistoryProvenance{HistoryProvenance::Restore{id(2), 8, 11}}),
      revision_record(HistoryProvenance{HistoryProvenance::Recovery{}}),
      HistoryRecord{1, HistoryBind{id(1), id(2), id(3)}},
      HistoryRecord{2, cp},
      HistoryRecord{3, unnamed},
      HistoryRecord{4, HistoryForget{id(6)}},
  };
  for (const HistoryRecord& r : records) {
    auto back = decode_history_record(encode_history_record(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
  // Provenance bytes: observed and recovery carry no coordinates, restore carries them.
  const Bytes observed = encode_history_record(records[0]);
  const Bytes restore = encode_history_record(records[1]);
  // The extra bytes are the 16-byte id plus 8 and 11, which are below 128 and take one varint byte
  // each.
  EXPECT_EQ(restore.size(), observed.size() + 16 + 1 + 1);
  // Forget: version, minted varint, kind 3, page.
  Bytes forget{1, 4, 3};
  Id16 p = id(6);
  forget.insert(forget.end(), p.begin(), p.end());
  EXPECT_EQ(encode_history_record(records[6]), forget);
}

TEST(SealedHistoryAndBlobs, RoundTripAndBytes) {
  SealedHistory s{Nonce{}, Bytes{1, 2, 3}};
  s.nonce.fill(7);
  const Bytes sealed = encode_sealed_history(s);
  // Version, 24-byte nonce, one length byte and the three payload bytes.
  ASSERT_EQ(sealed.size(), 1u + 24 + 1 + 3);
  EXPECT_EQ(decode_sealed_history(sealed), s);

  BlobContainer c;
  c.blobs.push_back(ContainedBlob{id(1), BlobKind::Compaction, Nonce{}, vv({{1, 64}}), Bytes{9}});
  c.blobs.push_back(ContainedBlob{id(2), BlobKind::Compaction, Nonce{}, std::nullopt, Bytes{}});
  EXPECT_EQ(decode_blob_container(encode_blob_container(c)), c);
  // A container may hold only one kind of blob. The encoder does not enforce this: the mixed
  // container encodes, and the decoder is what refuses it.
  BlobContainer mixed = c;
  mixed.blobs[1].kind = BlobKind::Snapshot;
  EXPECT_EQ(decode_blob_container(encode_blob_container(mixed)).error(), BlobError::undecodable());

  BlobReference ref{BlobKind::Compaction, id(4), 1 << 20, vv({{3, 3}}), Nonce{}};
  EXPECT_EQ(decode_blob_reference(encode_blob_reference(ref)), ref);
  // A reference starts with its kind, not with a version byte; Compaction is 1.
  EXPECT_EQ(encode_blob_reference(ref)[0], 1);

  const std::vector<RootId> chain{id(1), id(2)};
  const Bytes lineage = encode_lineage_chain(chain);
  // One count byte and two 16-byte roots, with no version byte.
  EXPECT_EQ(lineage.size(), 33u);
  EXPECT_EQ(decode_lineage_chain(lineage), chain);
  EXPECT_EQ(derive_history_page_id(id(1), id(2)),
            [] {
              // The id is the first 16 bytes of SHA-256 over the label and both ids. The order of
              // the updates matters, so swapping the ids would give another page id.
              Sha256 h;
              h.update(kHistoryPageLabel).update(id(1)).update(id(2));
              Hash d = h.finish();
              PageId out{};
              std::copy_n(d.begin(), 16, out.begin());
              return out;
            }());
}

TEST(AssetEntry, BytesErrorsAndSizeRule) {
  AssetEntry e{"assets/a.png", sha256(Bytes{1}), sha256(Bytes{2}), 300, false};
  const Bytes b = encode_asset_entry(e);
  // In order: version, path length, 12 path bytes, first hash, presence tag, second hash, size 300
  // as a two-byte varint, and the tombstone flag.
  EXPECT_EQ(b.size(), 1u + 1 + 12 + 32 + 1 + 32 + 2 + 1);
  EXPECT_EQ(decode_asset_entry(b), e);
  auto v1 = decode_asset_entry(Bytes{1, 0});
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().message(), "unsupported asset entry version Some(1) (expected 2)");
  // Empty input is reported as a missing version, not as a frame that does not decode.
  EXPECT_EQ(decode_asset_entry(Bytes{}).error().message(), "unsupported asset entry version None (expected 2)");
  Bytes trailing = b;
  trailing.push_back(0);
  EXPECT_EQ(decode_asset_entry(trailing).error().message(), "asset entry frame does not decode");

  // Largest path that fits, checked against the real encoding.
  std::size_t longest = 0;
  // The range has to straddle the limit. If each length fitted, or none did, longest would not be
  // the true boundary.
  for (std::size_t n = 900; n <= 1030; ++n) {
    if (asset_path_fits(std::string(n, 'x'), 1'000'000)) longest = n;
  }
  // Uses the same size value as the search, because its varint length counts towards the limit,
  // and a present second hash, which takes the most room. One more path byte must then exceed the
  // maximum, which shows that asset_path_fits is exact and not merely cautious.
  AssetEntry big{std::string(longest, 'x'), {}, Hash{}, 1'000'000, false};
  EXPECT_LE(encode_asset_entry(big).size(), kAssetEntryMaxBytes);
  big.path.push_back('x');
  EXPECT_GT(encode_asset_entry(big).size(), kAssetEntryMaxBytes);
}

// Malformed inputs for every decoder: each must give its error, never a value.
TEST(Decoders, RefuseMalformedInputs) {
  const Bytes hb = encode_heartbeat(sample_heartbeat());
  const Bytes hist = encode_history_record(revision_record({}));
  Bytes hist_bad_kind = hist;
  // Byte 0 is the version and 1234 takes two varint bytes, so the kind sits at index 3.
  hist_bad_kind[3] = 4;  // kind index past forget
  Bytes hist_bad_revkind = encode_history_record(revision_record({}));
  // Skips the 4 leading bytes, the 16-byte page id, the path length byte and the 10 bytes of
  // "notes/a.md".
  hist_bad_revkind[4 + 16 + 1 + 10] = 7;  // revision kind index past 6
  struct Case {
    const char* what;
    int (*decodes)(const Bytes&);
    Bytes input;
  };
  // The oversized claim count is a varint for 4,294,967,295 with no data behind it, so the decoder
  // has to fail on the missing input. In the vector case nine bytes already carry 63 bits, so the
  // tenth may only add one; the value 2 would overflow 64 bits.
  const Case cases[] = {
      {"heartbeat empty", [](const Bytes& b) { return decode_heartbeat(b).has_value() ? 1 : 0; }, {}},
      {"heartbeat truncated", [](const Bytes& b) { return decode_heartbeat(b).has_value() ? 1 : 0; },
       Bytes(hb.begin(), hb.end() - 1)},
      {"heartbeat claim count beyond input", [](const Bytes& b) { return decode_heartbeat(b).has_value() ? 1 : 0; },
       {2, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"heartbeat optional tag 2", [](const Bytes& b) { return decode_heartbeat(b).has_value() ? 1 : 0; },
       {2, 1, 2, 0, 0}},
      {"history kind 4", [](const Bytes& b) { return decode_history_record(b).has_value() ? 1 : 0; },
       hist_bad_kind},
      {"history revision kind 7", [](const Bytes& b) { return decode_history_record(b).has_value() ? 1 : 0; },
       hist_bad_revkind},
      {"history truncated", [](const Bytes& b) { return decode_history_record(b).has_value() ? 1 : 0; },
       Bytes(hist.begin(), hist.end() - 1)},
      {"history trailing", [](const Bytes& b) { return decode_history_record(b).has_value() ? 1 : 0; },
       [&] { Bytes t = hist; t.push_back(0); return t; }()},
      {"sealed history short nonce", [](const Bytes& b) { return decode_sealed_history(b).has_value() ? 1 : 0; },
       {1, 0, 0, 0}},
      {"container kind 2", [](const Bytes& b) { return decode_blob_container(b).has_value() ? 1 : 0; },
       [] {
         // The version and count bytes and the 16-byte id come before the kind of the first blob.
         Bytes c = encode_blob_container(BlobContainer{{ContainedBlob{}}});
         c[2 + 16] = 2;
         return c;
       }()},
      {"container count beyond input", [](const Bytes& b) { return decode_blob_container(b).has_value() ? 1 : 0; },
       {1, 5, 0}},
      {"lineage short root", [](const Bytes& b) { return decode_lineage_chain(b).has_value() ? 1 : 0; },
       {1, 1, 2, 3}},
      {"vector tenth byte 2", [](const Bytes& b) { return decode_version_vector(b).has_value() ? 1 : 0; },
       {1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 1}},
      {"reference kind 2", [](const Bytes& b) { return decode_blob_reference(b).has_value() ? 1 : 0; },
       [] { Bytes r = encode_blob_reference({}); r[0] = 2; return r; }()},
      {"asset bad utf8 path", [](const Bytes& b) { return decode_asset_entry(b).has_value() ? 1 : 0; },
       [] { Bytes a = encode_asset_entry(AssetEntry{"é"}); a[3] = 0x41; return a; }()},
      {"asset tombstone 2", [](const Bytes& b) { return decode_asset_entry(b).has_value() ? 1 : 0; },
       [] { Bytes a = encode_asset_entry(AssetEntry{}); a.back() = 2; return a; }()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.decodes(c.input), 0) << c.what;
}

// Random inputs and single-byte mutations of valid encodings, with a fixed seed:
// every decoder answers with a value or its error and round-trips what it accepts.
TEST(Decoders, RandomInputsNeverCrash) {
  std::mt19937_64 rng(20240613);
  const Bytes seeds[] = {encode_heartbeat(sample_heartbeat()), encode_history_record(revision_record({})),
                         encode_asset_entry(AssetEntry{"a", {}, Hash{}, 1, true}),
                         encode_page_register(PageRegister{{1, 2}, 3, false, id(4), "p.md"}),
                         encode_version_vector(vv({{1, 2}, {3, 4}}))};
  for (int round = 0; round < 20000; ++round) {
    Bytes input;
    // Even rounds use pure noise of 0 to 63 bytes, which mostly tests early rejection. Odd rounds
    // start from a valid encoding, so they reach deeper into the decoders.
    if (round % 2 == 0) {
      input.resize(rng() % 64);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    } else {
      input = seeds[rng() % std::size(seeds)];
      const int flips = 1 + static_cast<int>(rng() % 3);
      // The emptiness check guards the modulo, which would otherwise divide by zero.
      for (int i = 0; i < flips && !input.empty(); ++i) input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
      // The + 1 lets the cut keep the full length as well as remove everything.
      if (rng() % 4 == 0) input.resize(rng() % (input.size() + 1));
    }
    // Each input goes to all targets, not just the one whose format it came from.
    for (const auto& target : fuzz::kTargets) target.run(input.data(), input.size());
  }
  // Reaching this point is the result: a failed round trip would have aborted the process inside a
  // target.
  SUCCEED();
}

// Replays the committed fuzz seed corpus through every target it belongs to.
TEST(Decoders, SeedCorpusReplays) {
  // Located from the source path recorded at compile time, so the source tree has to be present
  // when the test runs.
  const auto root = std::filesystem::path(__FILE__).parent_path() / "fuzz" / "corpus";
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  std::size_t files = 0;
  for (const auto& target : fuzz::kTargets) {
    const auto dir = root / std::string(target.name);
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      target.run(data.data(), data.size());
      ++files;
    }
  }
  EXPECT_GE(files, std::size(fuzz::kTargets));
}

}  // namespace
}  // namespace tovel::sync_protocol
