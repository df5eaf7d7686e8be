/*
 * Checks the key derivation code against published vectors and against the same results rebuilt
 * here from OpenSSL's HMAC. The account path under test turns an email into a salt, runs Argon2id
 * over the password with that salt, and expands the resulting tag into three keys by label. The
 * tests go up that path step by step: expand, labelled derivation, Argon2id, parameter lookup,
 * email normalising, and at last the whole chain. Expected failures arrive as error values, and
 * several tests compare the exact message, so a change of wording breaks them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/mman.h>

#include <string>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/labels.hpp"
#include "components/sync_protocol/password_kdf.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "seal_fixtures.hpp"

namespace tovel::sync_protocol {
namespace {

using testing::filled;
using testing::hex;
using testing::key_of;
using testing::unhex;

// Borrows the characters without copying, so the text must outlive the view.
ByteView text_view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// The buffer is sized for both parts first, so extra lands directly at offset label.size() with no
// separator or length between the two.
Bytes concat(std::string_view label, ByteView extra) {
  Bytes out(label.size() + extra.size());
  std::copy(label.begin(), label.end(), out.begin());
  std::copy(extra.begin(), extra.end(), out.begin() + static_cast<std::ptrdiff_t>(label.size()));
  return out;
}

// RFC 5869, test case 1: the expand step from its PRK.
TEST(HkdfExpand, MatchesRfc5869CaseOne) {
  const Bytes prk = unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  const Bytes info = unhex("f0f1f2f3f4f5f6f7f8f9");
  // 42 bytes need two SHA-256 blocks, 32 bytes from the first and 10 from the second, so this
  // covers both the chaining and the cut of the last block.
  Bytes okm(42);
  ASSERT_TRUE(hkdf_sha256_expand(prk, info, okm));
  EXPECT_EQ(hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// One labelled derivation is the first HMAC block of expand: HMAC(key, label || extra || 01),
// the key used directly (no extract step).
Hash first_block(ByteView key, ByteView info) {
  Bytes msg(info.begin(), info.end());
  // Expand ends each block's input with a counter that starts at 1. A 32-byte key fits in the
  // first block, so no second round is needed.
  msg.push_back(0x01);
  Hash out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

TEST(KeyDerivation, IsTheExpandStepOverTheLabelAndExtraBytes) {
  const Key32 root = key_of(0x42);
  const VaultId generation = filled<16>(0x07);
  const Bytes info = concat(labels::kKdfGeneration, generation);
  const Key32 derived = derive_generation_key(root, generation);
  // The expected value comes from OpenSSL's HMAC alone, so a mistake inside the library's expand
  // step cannot cancel itself out.
  EXPECT_EQ(hex(derived.view()), hex(first_block(root.view(), info)));

  const std::string origin = "https://relay.example:443";
  // Here the extra bytes are the origin text as it stands, so another spelling of the same origin
  // would give another key.
  const Bytes write_info = concat(labels::kKdfAccountWrite, text_view(origin));
  EXPECT_EQ(hex(derive_account_write(root, text_view(origin)).view()), hex(first_block(root.view(), write_info)));
}

TEST(KeyDerivation, RolesAndGenerationsGiveUnrelatedKeys) {
  const Key32 root = key_of(0x42);
  const Key32 g1 = derive_generation_key(root, filled<16>(1));
  const Key32 g2 = derive_generation_key(root, filled<16>(2));
  EXPECT_FALSE(g1 == g2);
  EXPECT_TRUE(g1 == derive_generation_key(root, filled<16>(1)));
  // A second root object with equal bytes must give the same key: the result depends on the value
  // alone.
  EXPECT_TRUE(derive_history_key(root) == derive_history_key(key_of(0x42)));

  // Both generations, each other role under one root, and one role under a second root. An empty
  // origin is used for the account write key, so only its label sets it apart.
  const std::vector<std::string> all = {
      hex(g1.view()),
      hex(g2.view()),
      hex(derive_history_key(root).view()),
      hex(derive_lineage_key(root).view()),
      hex(derive_handover_key(root).view()),
      hex(derive_write_capability(root).view()),
      hex(derive_recovery_kit_key(root).view()),
      hex(derive_account_write(root, {}).view()),
      hex(derive_history_key(key_of(0x43)).view()),
  };
  // Starting j at i + 1 compares each pair once, 36 pairs for the nine keys.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " vs " << j;
  }
}

// RFC 9106, section 5.3: Argon2id with secret and associated data.
TEST(Argon2id, MatchesRfc9106Vector) {
  const auto password = filled<32>(0x01);
  const auto salt = filled<16>(0x02);
  const auto secret = filled<8>(0x03);
  const auto ad = filled<12>(0x04);
  // The inputs go in the order password, salt, secret, associated data; the parameters are 32 KiB,
  // 3 passes and 4 lanes.
  const auto tag = argon2id_32({password, salt, secret, ad, KdfParams{32, 3, 4}});
  ASSERT_TRUE(tag);
  EXPECT_EQ(hex(tag->view()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, RefusesImpossibleParameters) {
  const auto salt = filled<32>(0x02);
  // Argon2 needs at least 8 KiB per lane, one pass and one lane. So 7 KiB fails for one lane and
  // 15 KiB for two, which need 16. The last case asks for 2^24 lanes, one above the limit of 2^24
  // - 1, and its 64 KiB would be too little for them as well.
  for (const KdfParams p : {KdfParams{7, 1, 1}, KdfParams{8, 0, 1}, KdfParams{8, 1, 0}, KdfParams{15, 1, 2},
                            KdfParams{64, 1, 0x1000000}}) {
    const auto tag = argon2id_32({{}, salt, {}, {}, p});
    ASSERT_FALSE(tag) << p.memory_kib << "/" << p.passes << "/" << p.lanes;
    EXPECT_EQ(tag.error().message(), "invalid Argon2 KDF parameters");
  }
}

// Argon2 and ICU take 32-bit lengths. A longer password must be refused, never cut to its
// first bytes (4 GiB + 1 bytes would otherwise derive the keys of the 1-byte password).
TEST(Argon2id, RefusesInputsLongerThanItsLengthField) {
  constexpr std::size_t kHuge = (std::size_t{1} << 32) + 1;
  // Zero pages reserved, never touched: the refusal must come before any read.
  void* pages = mmap(nullptr, kHuge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // A machine that cannot reserve the range skips the test instead of failing it.
  if (pages == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const ByteView huge(static_cast<const std::uint8_t*>(pages), kHuge);
  const auto salt = filled<32>(0x02);

  // 8 KiB, one pass and one lane meet Argon2's minimums, so the length is the one reason left to
  // refuse.
  const auto tag = argon2id_32({huge, salt, {}, {}, KdfParams{8, 1, 1}});
  EXPECT_FALSE(tag);
  // The limit holds for the associated data too, not just for the password.
  EXPECT_FALSE(argon2id_32({text_view("pw"), salt, {}, huge, KdfParams{8, 1, 1}}));
  const std::string_view password(static_cast<const char*>(pages), kHuge);
  // The account path normalises the password before Argon2id, so the length has to be caught ahead
  // of that step as well.
  const auto keys = derive_account_keys("a@example.com", password, 1, {});
  EXPECT_FALSE(keys);
  // EXPECT and a plain if are used because a failed ASSERT would return at once and leave the
  // pages mapped.
  if (!keys) {
    EXPECT_EQ(keys.error().message(), "invalid Argon2 KDF parameters");
  }
  munmap(pages, kHuge);
}

TEST(KdfParams, KnowsVersionOneOnly) {
  // 19456 KiB is 19 MiB, with two passes and one lane. Changing these numbers would change the
  // keys derived for version 1.
  EXPECT_EQ(kdf_params(1), (KdfParams{19456, 2, 1}));
  for (int v : {0, 2, 255}) {
    const auto p = kdf_params(static_cast<std::uint8_t>(v));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "this app does not know KDF version " + std::to_string(v));
  }
  // The lookup error must come through the account derivation with its message unchanged.
  const auto keys = derive_account_keys("a@example.com", "pw", 2, {});
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "this app does not know KDF version 2");
}

TEST(NormalizeAccountEmail, TrimsAndComposesButKeepsCase) {
  struct Case {
    std::string in, out;
  };
  // The no-break space literal is split before ann because a hex escape takes in every hex digit
  // that follows, and a is one. In the jose case, e followed by the combining acute (CC 81)
  // becomes the single character C3 A9. A space inside the address stays.
  const Case cases[] = {
      {" ann@example.com ", "ann@example.com"},
      {"\t\n ann@example.com\r", "ann@example.com"},
      {"\xC2\xA0" "ann@example.com\xE3\x80\x80", "ann@example.com"},  // no-break and ideographic spaces
      {"Ann@Example.com", "Ann@Example.com"},
      {"jose\xCC\x81@example.com", "jos\xC3\xA9@example.com"},
      {"a b@example.com", "a b@example.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_account_email(c.in), c.out) << c.in;
}

// Each call runs the full version-1 Argon2id (about 19 MiB, two passes); kept to a few.
class AccountKeysTest : public ::testing::Test {
 protected:
  static std::string keys_hex(std::string_view email, std::string_view password, std::string_view origin) {
    const auto keys = derive_account_keys(email, password, 1, text_view(origin));
    EXPECT_TRUE(keys);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded above
    // and an empty string returned before keys is dereferenced.
    if (!keys) return {};
    return hex(keys->auth_hash.view()) + "/" + hex(keys->wrapping_key.view()) + "/" + hex(keys->attest_key.view());
  }
  static constexpr std::string_view kOrigin = "https://relay.example:443";
};

TEST_F(AccountKeysTest, EmailIsTrimmedAndComposedButNotCaseFolded) {
  const std::string base = keys_hex("jos\xC3\xA9@example.com", "correct horse", kOrigin);
  EXPECT_EQ(keys_hex("  jos\xC3\xA9@example.com ", "correct horse", kOrigin), base);
  EXPECT_EQ(keys_hex("jose\xCC\x81@example.com", "correct horse", kOrigin), base);
  // Only the capital J differs, and it must lead to other keys.
  EXPECT_NE(keys_hex("Jos\xC3\xA9@example.com", "correct horse", kOrigin), base);
}

TEST_F(AccountKeysTest, PasswordIsComposedButNotTrimmed) {
  const std::string base = keys_hex("ann@example.com", "caf\xC3\xA9", kOrigin);
  EXPECT_EQ(keys_hex("ann@example.com", "cafe\xCC\x81", kOrigin), base);
  // The trailing space counts as part of the password, unlike in the email.
  EXPECT_NE(keys_hex("ann@example.com", "caf\xC3\xA9 ", kOrigin), base);
}

TEST_F(AccountKeysTest, OnlyTheAuthHashDependsOnTheRelayOrigin) {
  // Everything but the origin is equal in the two calls, so any difference in the results comes
  // from it.
  const auto a = derive_account_keys("ann@example.com", "pw", 1, text_view("https://a.example:443"));
  const auto b = derive_account_keys("ann@example.com", "pw", 1, text_view("https://b.example:443"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->auth_hash == b->auth_hash);
  EXPECT_TRUE(a->wrapping_key == b->wrapping_key);
  EXPECT_TRUE(a->attest_key == b->attest_key);
  // These keys come from one Argon2id tag, and their labels keep them apart.
  EXPECT_FALSE(a->wrapping_key == a->attest_key);
  EXPECT_FALSE(a->auth_hash == a->wrapping_key);
}

TEST_F(AccountKeysTest, IsArgon2idOverTheSaltedEmailThenLabelledDerivations) {
  // Rebuilt step by step from the primitives, so a change to any step shows.
  const std::string email = "ann@example.com";
  // The salt is the SHA-256 of the label followed by the normalised email, so it can be recomputed
  // from the email and needs no storage.
  const Hash salt = sha256(concat(labels::kEmailSalt, text_view(email)));
  const auto tag = argon2id_32({text_view("pw"), salt, {}, {}, *kdf_params(1)});
  ASSERT_TRUE(tag);
  // The leading space shows that the email is normalised before it is hashed; otherwise the salt
  // would differ from the one above.
  const auto keys = derive_account_keys(" " + email, "pw", 1, text_view(kOrigin));
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->wrapping_key == derive_labelled(*tag, labels::kKdfWrappingKey, {}, "test"));
  EXPECT_TRUE(keys->attest_key == derive_labelled(*tag, labels::kKdfAttestation, {}, "test"));
  // The origin is the extra input here, while the two keys above pass none. That is why they stay
  // the same from relay to relay.
  EXPECT_TRUE(keys->auth_hash == derive_labelled(*tag, labels::kKdfAuthHash, text_view(kOrigin), "test"));
}

}  // namespace
}  // namespace tovel::sync_protocol
