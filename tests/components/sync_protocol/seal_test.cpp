/*
 * Tests sealing with XChaCha20-Poly1305 and the associated data that ties each sealed item to its
 * place. The data starts with a label for the role, followed by a format byte, ids and numbers, so
 * an item opens only when the reader rebuilds the same bytes. The tests first pin the cipher and
 * the byte layouts, then go through frames, compactions, assets, wrapped keys, vault labels and
 * lineage markers, trying each with a wrong role, id or key. The last ones cover key wiping and
 * the random sources for nonces and keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/labels.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "seal_fixtures.hpp"

namespace tovel::sync_protocol {
namespace {

using testing::filled;
using testing::hex;
using testing::key_of;
using testing::unhex;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The ids have different fill values, so putting one in the place of the other changes the
// associated data.
const VaultId kVault = filled<16>(0xA1);
const PageId kPage = filled<16>(0xB2);
// A fixed nonce makes the sealed bytes the same on each run.
const Nonce kNonce = filled<24>(0x24);

// The XChaCha20-Poly1305 example of the IETF XChaCha draft (A.3.1).
TEST(Seal, MatchesTheXChaChaDraftVector) {
  const Key32 key = testing::key_from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce_bytes = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Nonce nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = text_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  // The first four rows are the 114 bytes of ciphertext, as long as the plaintext. The last row is
  // the 16-byte tag, which seal appends.
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";

  const Bytes sealed = seal(key, nonce, aad, plaintext);
  EXPECT_EQ(hex(sealed), expected);
  EXPECT_EQ(open_sealed(key, nonce, aad, sealed), plaintext);
}

TEST(Seal, EmptyPlaintextSealsToTheTagAlone) {
  const Key32 key = key_of(7);
  const Bytes aad = dek_aad(kVault);
  const Bytes sealed = seal(key, kNonce, aad, {});
  // The cipher adds no padding, so the output is the plaintext length plus the tag: 16 bytes for
  // empty input and 19 for "abc".
  ASSERT_EQ(sealed.size(), kSealTagSize);
  const auto opened = open_sealed(key, kNonce, aad, sealed);
  // An empty plaintext is a successful result and must stay distinct from a refusal, hence the
  // check for a value before the check for emptiness.
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  EXPECT_EQ(seal(key, kNonce, aad, text_bytes("abc")).size(), 3 + kSealTagSize);
}

TEST(Seal, AnyChangeToSealedBytesAadKeyOrNonceRefuses) {
  const Key32 key = key_of(7);
  const Bytes aad = frame_aad(FrameAadKind::Op, kVault, kPage, 3, 9);
  const Bytes sealed = seal(key, kNonce, aad, text_bytes("a frame payload"));
  ASSERT_TRUE(open_sealed(key, kNonce, aad, sealed));

  // One bit is flipped in each of the 31 positions in turn, 15 of ciphertext and 16 of tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    EXPECT_FALSE(open_sealed(key, kNonce, aad, changed)) << "sealed byte " << i;
  }
  // This covers the label, the format byte, both ids and both numbers, so no part of the
  // associated data is left out of the tag.
  for (std::size_t i = 0; i < aad.size(); ++i) {
    Bytes changed = aad;
    changed[i] ^= 0x80;
    EXPECT_FALSE(open_sealed(key, kNonce, changed, sealed)) << "aad byte " << i;
  }
  // Lengths 0 to 15 cannot hold a tag and must be refused before one is split off.
  for (std::size_t len = 0; len < kSealTagSize; ++len) {
    EXPECT_FALSE(open_sealed(key, kNonce, aad, ByteView(sealed.data(), len))) << len << " bytes";
  }
  // Dropping or adding a byte moves the point where ciphertext ends and tag begins, so the tag no
  // longer matches.
  EXPECT_FALSE(open_sealed(key, kNonce, aad, ByteView(sealed.data(), sealed.size() - 1)));
  Bytes longer = sealed;
  longer.push_back(0);
  EXPECT_FALSE(open_sealed(key, kNonce, aad, longer));
  EXPECT_FALSE(open_sealed(key_of(8), kNonce, aad, sealed));
  EXPECT_FALSE(open_sealed(key, filled<24>(0x25), aad, sealed));
  // Leaving out the associated data is a mismatch like any other, not a way to skip the check.
  EXPECT_FALSE(open_sealed(key, kNonce, {}, sealed));
}

TEST(AssociatedData, LengthsFollowTheRoleLayout) {
  struct Case {
    const char* name;
    Bytes aad;
    std::string_view label;
    std::size_t after_label;
  };
  // An empty cut will do here, because the cut enters as a 32-byte digest whatever its size.
  VersionVector cut;
  // The sizes are sums of a format byte, 16-byte ids and 8-byte numbers. A frame has 1 + 16 + 16 +
  // 8 + 8 = 49, and a compaction 1 + 16 + 16 + 32 = 65 with its digest. A history record has 1 +
  // 16 + 8 + 8 + 1 + 16 = 50, where the single byte before the page says whether there is one.
  const Case cases[] = {
      {"op", frame_aad(FrameAadKind::Op, kVault, kPage, 1, 2), labels::kOpFrame, 49},
      {"snapshot", frame_aad(FrameAadKind::Snapshot, kVault, kPage, 1, 2), labels::kSnapshotFrame, 49},
      {"register", frame_aad(FrameAadKind::Register, kVault, kRegistryPageId, 1, 2), labels::kRegisterFrame, 49},
      {"compaction", compaction_aad(kVault, kPage, cut), labels::kCompaction, 65},
      {"asset bytes", asset_aad(AssetAadKind::Bytes, kVault, kPage, 4, 5), labels::kAssetBytes, 49},
      {"asset register", asset_aad(AssetAadKind::Register, kVault, kPage, 4, 5), labels::kAssetRegister, 49},
      {"dek", dek_aad(kVault), labels::kDataKey, 17},
      {"root", root_aad(kVault), labels::kRootKey, 17},
      {"recovery root", recovery_root_aad(kVault), labels::kRecoveryRoot, 17},
      {"recovery seed", recovery_seed_aad(3), labels::kRecoverySeed, 9},
      {"hand-over", handover_aad(kVault, 2), labels::kHandover, 25},
      {"root lineage", lineage_aad({LineageSubjectKind::Root, kVault}), labels::kRootLineage, 17},
      {"vault lineage", lineage_aad({LineageSubjectKind::Vault, kVault}), labels::kVaultLineage, 17},
      {"attestation", attest_aad(6), labels::kAttestation, 9},
      {"vault label", label_aad(kVault), labels::kVaultLabel, 17},
      {"history blob", history_blob_aad(kVault, kPage), labels::kHistoryBlob, 33},
      {"history record", history_record_aad(kVault, 1, 2, kPage), labels::kHistoryRecord, 50},
  };
  std::vector<std::string_view> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This has to be an ASSERT, since the lines below read at offsets that depend on the size.
    ASSERT_EQ(c.aad.size(), c.label.size() + c.after_label);
    EXPECT_EQ(std::string(c.aad.begin(), c.aad.begin() + static_cast<std::ptrdiff_t>(c.label.size())), c.label);
    EXPECT_EQ(c.aad[c.label.size()], kAadFormat);
    // Distinct ASCII labels ending in their only colon: no label is a prefix of another.
    EXPECT_EQ(c.label.find(':'), c.label.size() - 1);
    for (char ch : c.label) EXPECT_TRUE(ch > 0x20 && ch < 0x7F);
    // Comparing with the labels seen so far covers each pair once. A new role should get a row
    // here so that its label joins the comparison.
    for (auto other : seen) EXPECT_NE(other, c.label);
    seen.push_back(c.label);
  }
}

TEST(AssociatedData, WritesIdsRawAndNumbersBigEndian) {
  const Bytes aad = frame_aad(FrameAadKind::Op, kVault, kPage, 0x0102030405060708ull, 0x1122);
  // The label is cut off, so the comparison starts at the format byte, 02.
  const std::string tail = hex(ByteView(aad).subspan(labels::kOpFrame.size()));
  // Numbers fill eight bytes whatever their value: 0x1122 becomes 0000000000001122. Fixed widths
  // keep neighbouring fields from running into each other.
  EXPECT_EQ(tail, "02" + hex(kVault) + hex(kPage) + "0102030405060708" + "0000000000001122");

  // Without a page, the presence byte is 00 and sixteen zero bytes follow, so the length stays the
  // same. The temporary behind the view lives until hex has returned, which is long enough.
  EXPECT_EQ(hex(ByteView(history_record_aad(kVault, 1, 2, std::nullopt)).subspan(labels::kHistoryRecord.size())),
            "02" + hex(kVault) + "0000000000000001" + "0000000000000002" + "00" + std::string(32, '0'));
  EXPECT_EQ(hex(ByteView(asset_aad(AssetAadKind::Bytes, kVault, kPage, 7, 9)).subspan(labels::kAssetBytes.size())),
            "02" + hex(kVault) + hex(kPage) + "0000000000000007" + "0000000000000009");
}

TEST(AssociatedData, CutDigestSkipsZeroEntriesAndOrdersByActor) {
  auto cut = [](VersionVector::Map m) { return VersionVector::from_map(std::move(m)); };
  // An actor at 0 says the same as an absent actor, so both forms of the cut must give equal bytes
  // or a sealed compaction would not open.
  EXPECT_EQ(compaction_aad(kVault, kPage, cut({{0xA, 5}, {0xB, 0}})), compaction_aad(kVault, kPage, cut({{0xA, 5}})));
  EXPECT_NE(compaction_aad(kVault, kPage, cut({{0xA, 5}})), compaction_aad(kVault, kPage, cut({{0xA, 6}})));
  // With no entry left to write, the digest is that of empty input.
  EXPECT_EQ(cut_digest(cut({})), sha256({}));
  EXPECT_EQ(cut_digest(cut({{1, 0}, {2, 0}})), sha256({}));
  // Two pairs of eight-byte numbers, actor 1 with 5 and then actor 2 with 7, although the cut
  // below names actor 2 first.
  const Bytes fed = unhex("0000000000000001000000000000000500000000000000020000000000000007");
  EXPECT_EQ(cut_digest(cut({{2, 7}, {1, 5}})), sha256(fed));
}

TEST(FramePayload, OpensOnlyUnderItsOwnCoordinatesAndKind) {
  const Key32 key = key_of(1);
  const Bytes plain = text_bytes("op payload");
  const Bytes sealed = seal_frame_payload(key, kNonce, FrameAadKind::Op, kVault, kPage, 4, 10, plain);
  EXPECT_EQ(open_frame_payload(key, kNonce, FrameAadKind::Op, kVault, kPage, 4, 10, sealed), plain);
  // Each refusal here changes one input and keeps the rest: the page, the vault, the first number,
  // the second number and last the kind.
  EXPECT_FALSE(open_frame_payload(key, kNonce, FrameAadKind::Op, kVault, filled<16>(0xB3), 4, 10, sealed));
  EXPECT_FALSE(open_frame_payload(key, kNonce, FrameAadKind::Op, filled<16>(0xA2), kPage, 4, 10, sealed));
  EXPECT_FALSE(open_frame_payload(key, kNonce, FrameAadKind::Op, kVault, kPage, 5, 10, sealed));
  EXPECT_FALSE(open_frame_payload(key, kNonce, FrameAadKind::Op, kVault, kPage, 4, 11, sealed));
  EXPECT_FALSE(open_frame_payload(key, kNonce, FrameAadKind::Snapshot, kVault, kPage, 4, 10, sealed));

  const Bytes reg = seal_frame_payload(key, kNonce, FrameAadKind::Register, kVault, kRegistryPageId, 4, 1, plain);
  EXPECT_TRUE(open_frame_payload(key, kNonce, FrameAadKind::Register, kVault, kRegistryPageId, 4, 1, reg));
  // The registry page id is part of the associated data, so naming an ordinary page fails even
  // with the right kind and numbers.
  EXPECT_FALSE(open_frame_payload(key, kNonce, FrameAadKind::Register, kVault, kPage, 4, 1, reg));
}

TEST(OtherRoles, RoundTripAndStayInTheirRole) {
  const Key32 key = key_of(2);
  const Bytes plain = text_bytes("bytes");
  VersionVector cut = VersionVector::from_map({{1, 3}});

  const Bytes comp = seal_compaction(key, kNonce, kVault, kPage, cut, plain);
  EXPECT_EQ(open_compaction(key, kNonce, kVault, kPage, cut, comp), plain);
  // The cut is bound through its digest: actor 1 at 4 instead of 3 is enough to refuse.
  EXPECT_FALSE(open_compaction(key, kNonce, kVault, kPage, VersionVector::from_map({{1, 4}}), comp));

  const Bytes asset = seal_asset(key, kNonce, AssetAadKind::Bytes, kVault, kPage, 2, 3, plain);
  EXPECT_EQ(open_asset(key, kNonce, AssetAadKind::Bytes, kVault, kPage, 2, 3, asset), plain);
  // Kind and coordinates are bound separately, so each gets its own refusal.
  EXPECT_FALSE(open_asset(key, kNonce, AssetAadKind::Register, kVault, kPage, 2, 3, asset));
  EXPECT_FALSE(open_asset(key, kNonce, AssetAadKind::Bytes, kVault, kPage, 3, 3, asset));

  // Opening with the plain function and a separately built associated data shows what the sealing
  // helper binds: the number 9 under the attestation label.
  EXPECT_EQ(open_sealed(key, kNonce, attest_aad(9), seal_attestation(key, kNonce, 9, plain)), plain);
  const Bytes blob = seal_history_blob(key, kNonce, kVault, kPage, plain);
  EXPECT_EQ(open_sealed(key, kNonce, history_blob_aad(kVault, kPage), blob), plain);
  // Both ids are 16 bytes long, so swapping them keeps the length. Only their order in the layout
  // makes this fail.
  EXPECT_FALSE(open_sealed(key, kNonce, history_blob_aad(kPage, kVault), blob));

  // A history record without a page does not open as one naming the zero page.
  const Bytes record = seal(key, kNonce, history_record_aad(kVault, 1, 2, std::nullopt), plain);
  EXPECT_TRUE(open_sealed(key, kNonce, history_record_aad(kVault, 1, 2, std::nullopt), record));
  // Both forms carry sixteen zero bytes for the page and differ only in the presence byte before
  // them.
  EXPECT_FALSE(open_sealed(key, kNonce, history_record_aad(kVault, 1, 2, PageId{}), record));
}

TEST(WrappedKeys, UnwrapChecksKindRoleAndId) {
  const Key32 wrapping = key_of(3);
  const Key32 data_key = key_of(0x44);
  const RootId root = filled<16>(0xC3);

  const WrappedKey dek = wrap_dek(wrapping, kNonce, kVault, data_key);
  EXPECT_EQ(dek.kind, kWrappedDataKind);
  // 32 bytes of key and 16 of tag.
  EXPECT_EQ(dek.ciphertext.size(), 48u);
  EXPECT_EQ(dek.nonce, kNonce);
  const auto unwrapped = unwrap_dek(wrapping, kVault, dek);
  ASSERT_TRUE(unwrapped);
  EXPECT_TRUE(*unwrapped == data_key);
  EXPECT_FALSE(unwrap_dek(wrapping, filled<16>(0), dek));
  EXPECT_FALSE(unwrap_dek(key_of(4), kVault, dek));
  // Refused twice over: the kind says data key, and the root label gives other associated data.
  EXPECT_FALSE(unwrap_root(wrapping, kVault, dek));  // a data key is not a root key

  const WrappedKey wrapped_root = wrap_root(wrapping, kNonce, root, data_key);
  EXPECT_EQ(wrapped_root.kind, kWrappedRootKind);
  EXPECT_TRUE(unwrap_root(wrapping, root, wrapped_root));
  EXPECT_FALSE(unwrap_recovery_root(wrapping, root, wrapped_root));  // other role
  WrappedKey relabelled = dek;
  // Ciphertext and nonce are untouched and the kind is not an input to dek_aad, so unwrapping has
  // to compare the kind itself.
  relabelled.kind = kWrappedRootKind;
  EXPECT_FALSE(unwrap_dek(wrapping, kVault, relabelled));

  // The root under the recovery-kit key is sealed by its caller with its own builder.
  const WrappedKey recovery{seal(wrapping, kNonce, recovery_root_aad(root), data_key.view()), kNonce, kWrappedRootKind};
  EXPECT_TRUE(unwrap_recovery_root(wrapping, root, recovery));
  EXPECT_FALSE(unwrap_root(wrapping, root, recovery));
}

TEST(WrappedKeys, OpenKey32RefusesOtherLengths) {
  const Key32 key = key_of(5);
  const Bytes aad = root_aad(kVault);
  for (std::size_t len : {0u, 16u, 31u, 33u, 64u}) {
    // The item is sealed properly and would authenticate, so the refusal comes from the length of
    // the plaintext. 31 and 33 sit on either side of the one accepted length.
    const Bytes sealed = seal(key, kNonce, aad, Bytes(len, 0x5A));
    EXPECT_FALSE(open_key32(key, kNonce, aad, sealed)) << len;
  }
  EXPECT_TRUE(open_key32(key, kNonce, aad, seal(key, kNonce, aad, Bytes(32, 0x5A))));
}

TEST(SealedItems, StandaloneFormRoundTripsAndChecksItsLeadingByte) {
  const WrappedKey dek = wrap_dek(key_of(3), kNonce, kVault, key_of(9));
  const Bytes encoded = encode_wrapped_key(dek);
  // The kind, a 24-byte nonce, one more byte and 48 bytes of ciphertext with tag: 74 in all.
  EXPECT_EQ(encoded.size(), 1 + 24 + 1 + 48u);
  EXPECT_EQ(encoded[0], kWrappedDataKind);
  EXPECT_EQ(decode_wrapped_key(encoded, kWrappedDataKind), dek);
  // The caller states which kind it expects, and a well-formed item of another kind is refused.
  EXPECT_FALSE(decode_wrapped_key(encoded, kWrappedRootKind));
  EXPECT_FALSE(decode_wrapped_key(ByteView(encoded.data(), encoded.size() - 1), kWrappedDataKind));
  Bytes longer = encoded;
  // Trailing bytes are refused here, so one item has just one accepted encoding length.
  longer.push_back(0);
  EXPECT_FALSE(decode_wrapped_key(longer, kWrappedDataKind));
  EXPECT_FALSE(decode_sealed_item({}, kSealedItemLead));
}

TEST(VaultLabel, OpensAsTextOnlyForItsVault) {
  const Key32 key = key_of(6);
  const WrappedKey label = seal_vault_label(key, kNonce, kVault, "Notes \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(open_vault_label(key, kVault, label), "Notes \xC3\xA9t\xC3\xA9");
  // The page constant serves as just another 16-byte id that is not this vault's.
  EXPECT_FALSE(open_vault_label(key, kPage, label));
  WrappedKey other_kind = label;
  other_kind.kind = kWrappedDataKind;
  EXPECT_FALSE(open_vault_label(key, kVault, other_kind));
  // FF FE is not valid UTF-8. Sealing takes the bytes as given, so the text check happens on
  // opening, after the tag has matched.
  const WrappedKey not_text = seal_vault_label(key, kNonce, kVault, "\xFF\xFE");
  EXPECT_FALSE(open_vault_label(key, kVault, not_text));
}

// Builds markers that are valid by default and passes them through seal and open, so each test
// changes just the part whose check it wants to see.
class LineageMarkerTest : public ::testing::Test {
 protected:
  static Id16 id(std::uint8_t n) { return filled<16>(n); }
  // The chain is the ids 1 up to length, all different, and the head is the last of them. Length 0
  // leaves the head at its default value.
  static LineageMarker marker(LineageSubjectKind kind, std::size_t length) {
    LineageMarker m{{kind, filled<16>(0xEE)}, {}, {}};
    for (std::size_t i = 0; i < length; ++i) m.chain.push_back(id(static_cast<std::uint8_t>(i + 1)));
    if (!m.chain.empty()) m.head = m.chain.back();
    return m;
  }
  // The expected subject is passed apart from the marker, so a test can open under another subject
  // than the one sealed.
  std::optional<LineageMarker> round_trip(const LineageMarker& m, const LineageSubject& expected) {
    return open_lineage_marker(key_, expected, seal_lineage_marker(key_, kNonce, m));
  }
  Key32 key_ = key_of(0x11);
};

TEST_F(LineageMarkerTest, OpensAValidChainUpToTheLimit) {
  // One id is the shortest chain accepted and 64 the longest.
  for (std::size_t len : {1u, 2u, 64u}) {
    const LineageMarker m = marker(LineageSubjectKind::Root, len);
    EXPECT_EQ(round_trip(m, m.subject), m) << len;
  }
  const LineageMarker vault = marker(LineageSubjectKind::Vault, 3);
  EXPECT_EQ(round_trip(vault, vault.subject), vault);
}

TEST_F(LineageMarkerTest, RefusesBadChainsSubjectsAndContainers) {
  const LineageMarker good = marker(LineageSubjectKind::Root, 3);
  // One id above the limit, and then an empty chain.
  EXPECT_FALSE(round_trip(marker(LineageSubjectKind::Root, 65), good.subject));
  EXPECT_FALSE(round_trip(marker(LineageSubjectKind::Root, 0), good.subject));

  LineageMarker wrong_head = good;
  // The chain ends in id 3, so a head of 1 does not match although it occurs in the chain.
  wrong_head.head = id(1);
  EXPECT_FALSE(round_trip(wrong_head, good.subject));
  LineageMarker repeated = good;
  // The head agrees with the last id, so the second id 1 is the only thing wrong.
  repeated.chain = {id(1), id(2), id(1), id(3)};
  repeated.head = id(3);
  EXPECT_FALSE(round_trip(repeated, good.subject));

  // A vault's marker with the same 16 bytes does not open as a root's lineage.
  const LineageMarker vault = marker(LineageSubjectKind::Vault, 2);
  EXPECT_FALSE(round_trip(vault, {LineageSubjectKind::Root, vault.subject.id}));
  // Nor a marker for another id.
  EXPECT_FALSE(round_trip(good, {LineageSubjectKind::Root, id(0x77)}));

  // A marker whose plaintext names another subject than its associated data.
  LineageMarker lying = good;
  lying.subject.kind = LineageSubjectKind::Vault;
  // Sealed by hand so that the two can disagree. The tag matches because the associated data names
  // the expected root, so the refusal must come from comparing the subject inside the decoded
  // marker.
  const Bytes sealed = seal(key_, kNonce, lineage_aad(good.subject), encode_lineage_marker(lying));
  EXPECT_FALSE(open_lineage_marker(key_, good.subject, encode_sealed_item({kSealedItemLead, kNonce, sealed})));

  Bytes bytes = seal_lineage_marker(key_, kNonce, good);
  ASSERT_TRUE(open_lineage_marker(key_, good.subject, bytes));
  EXPECT_FALSE(open_lineage_marker(key_of(0x12), good.subject, bytes));
  EXPECT_FALSE(open_lineage_marker(key_, good.subject, {}));
  // 20 bytes are fewer than the leading byte and the 24-byte nonce together.
  EXPECT_FALSE(open_lineage_marker(key_, good.subject, ByteView(bytes.data(), 20)));
  // Nonce and ciphertext still fit each other after this, so the leading byte has to be checked on
  // its own.
  bytes[0] = 2;
  EXPECT_FALSE(open_lineage_marker(key_, good.subject, bytes));
}

TEST(SecretBytes, MovingWipesTheSourceAndComparesByValue) {
  Key32 a = key_of(0x33);
  // Taken before the move, because a no longer holds the value to compare with afterwards.
  const Key32 copy = a.clone();
  EXPECT_TRUE(copy == a);
  Key32 b = std::move(a);
  EXPECT_TRUE(b == copy);
  EXPECT_TRUE(a == Key32{});  // NOLINT: the moved-from key must read as zeros
  EXPECT_FALSE(b == Key32{});
}

TEST(RandomSource, FreshNoncesAndKeysComeFromTheGivenSource) {
  // Equal seeds give equal streams, so the two sources must yield the same nonce.
  testing::SeededBytes first(42), second(42);
  const auto n1 = fresh_nonce(first);
  const auto n2 = fresh_nonce(second);
  ASSERT_TRUE(n1 && n2);
  EXPECT_EQ(*n1, *n2);
  // The first nonce used up 24 bytes of the stream, so the next one starts further along and
  // differs.
  EXPECT_NE(*fresh_nonce(first), *n1);

  OsRandomBytes os;
  // The system source has no expected value, so the test only asks that two 32-byte keys differ.
  // Equal ones by chance are too unlikely to matter.
  const auto k1 = fresh_key(os);
  const auto k2 = fresh_key(os);
  ASSERT_TRUE(k1 && k2);
  EXPECT_FALSE(*k1 == *k2);
}

// Reports an error on each call and leaves the buffer untouched, so a caller that ignored the
// result would go on with bytes that were never filled.
class FailingBytes final : public RandomBytes {
 public:
  std::expected<void, RandomError> fill(std::span<std::uint8_t>) override {
    return std::unexpected(RandomError{5});
  }
};

TEST(RandomSource, AFailingSourceIsAnErrorValue) {
  FailingBytes failing;
  const auto nonce = fresh_nonce(failing);
  ASSERT_FALSE(nonce);
  // Only this part of the message is compared, so the text around it may vary.
  EXPECT_NE(nonce.error().message().find("random source failed"), std::string::npos);
  // Keys take the same route as nonces: the error is handed back and no key is produced.
  EXPECT_FALSE(fresh_key(failing));
}

}  // namespace
}  // namespace tovel::sync_protocol
