// The desktop keyring through libsecret, and the cached account key kept in it. Each suite's name
// says the keyring state with_keyring.sh gives it.
#include "features/sync/keyring/secret_service.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "features/sync/account/unlocked_keys.hpp"

namespace tovel::sync {
namespace {

// These tests drive SecretServiceKeyring directly and then SessionKeys on top of it, using a real
// keyring service. A read has three outcomes, an error, an empty optional or a secret, and the
// direct tests tell them apart. The CachedKey tests write a record into the keyring through
// CachedKeyFixture, or through SessionKeys itself, and then look at both the answer and the entry
// left behind. Time never comes from a clock: stamps are set relative to kNow. Keyring entries
// outlive the object that wrote them, so a test must write what it needs before reading.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kThirtyDays = 2'592'000;

// The span borrows the text's storage, so the text must outlive its use; the string literals
// passed here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Key32 key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return Key32(bytes);
}

// What `secret-tool lookup service <service> account <account>` prints.
std::string secret_tool_lookup(const std::string& service, const std::string& account) {
  // The single quotes keep the shell from interpreting the names, so neither name may contain a
  // single quote itself.
  const std::string command = "secret-tool lookup service '" + service + "' account '" + account + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // A pipe that can't be opened gives the same empty string as a lookup that prints nothing.
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(SystemKeyring_Keyring_unlocked, TextAndBytesRoundTripAndOtherToolsFindThem) {
  SecretServiceKeyring keyring("tovel-test-service");
  // The hex escape ends at 'h', which is not a hex digit, so a single byte 0x1f stands between the
  // address and the origin.
  const std::string text_account = "a@b.c\x1fhttps://relay.example.com:443";
  ASSERT_TRUE(keyring.write(text_account, bytes_of("a refresh token")));
  std::vector<std::uint8_t> bytes(74);
  // The values start with a zero byte and wrap past 255 (37 * 7 = 259 is stored as 3), so the
  // secret is no C string and any cut at a zero byte would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(keyring.write("A@B.c", bytes));

  auto text = keyring.read(text_account);
  // The first operand rules out an error, the second an absent entry; the failure text says which
  // of the two it was.
  ASSERT_TRUE(text && *text) << (text ? "absent" : text.error().message());
  EXPECT_EQ((*text)->text(), "a refresh token");
  auto binary = keyring.read("A@B.c");
  ASSERT_TRUE(binary && *binary);
  EXPECT_TRUE(std::ranges::equal((*binary)->bytes(), bytes));
  // The address's case is part of the name.
  EXPECT_FALSE(*keyring.read("a@b.c"));
  EXPECT_EQ(secret_tool_lookup("tovel-test-service", text_account), "a refresh token");

  // Replacing, deleting and deleting again.
  ASSERT_TRUE(keyring.write(text_account, bytes_of("rotated")));
  EXPECT_EQ((*keyring.read(text_account))->text(), "rotated");
  ASSERT_TRUE(keyring.remove(text_account));
  EXPECT_FALSE(*keyring.read(text_account));
  // Removing an entry that is already gone counts as success, so callers need not look first.
  EXPECT_TRUE(keyring.remove(text_account));
  // The same lookup found the text earlier, which is what gives this empty answer its meaning.
  EXPECT_EQ(secret_tool_lookup("tovel-test-service", text_account), "");
}

TEST(SystemKeyring_Keyring_locked, AWriteFailsWithTheKeyringsMessage) {
  SecretServiceKeyring keyring("tovel-test-service");
  auto written = keyring.write("a@b.c", bytes_of("a refresh token"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("sync error: keyring write: ")) << written.error().message();
}

TEST(SystemKeyring_Keyring_nobus, AReadFailsWithTheKeyringsMessage) {
  SecretServiceKeyring keyring("tovel-test-service");
  // Without a service to ask, the read must be an error and not the empty optional that means "no
  // such entry".
  auto read = keyring.read("a@b.c");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("sync error: keyring read: ")) << read.error().message();
}

// Destroying a fixture leaves its keyring entry in place, so the next one starts with whatever the
// last left under the same address.
struct CachedKeyFixture {
  std::shared_ptr<SecretServiceKeyring> keyring = std::make_shared<SecretServiceKeyring>(std::string(kSessionKeysService));
  const std::string email = "Ann@Example.com";

  // ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but its
  // body runs on.
  void store_record(std::span<const std::uint8_t> record) { ASSERT_TRUE(keyring->write(email, record)); }
  void store_stamped(std::uint64_t stored_at) {
    store_record(encode_cached_account_keys(key_of(1), stored_at, key_of(2)).bytes());
  }
  // A fresh run's view: nothing in memory.
  std::optional<CachedAccountKeys> read_fresh(std::uint64_t lifetime) {
    // A new SessionKeys has cached nothing yet, so what it answers must come from the keyring
    // entry.
    SessionKeys keys(keyring);
    auto read = keys.cached_account_key(email, lifetime, kNow);
    // A function that returns a value can't use ASSERT_TRUE, so a failed read is thrown and gtest
    // reports the exception.
    if (!read) throw std::runtime_error(read.error().message());
    return std::move(*read);
  }
  // The read is dereferenced without a check for an error, so this needs a keyring that answers.
  bool entry_present() { return keyring->read(email)->has_value(); }
};

TEST(CachedKey_Keyring_unlocked, TheLifetimeDecidesWhatAStoredKeyUnlocks) {
  struct Case {
    std::string_view name;
    // Distance from kNow in seconds; it is unsigned, so `future` carries the direction.
    std::uint64_t age_or_future;
    bool future;
    std::uint64_t lifetime;
    bool accepted;
  };
  // The limit is inclusive: an age equal to the lifetime passes and one second more does not. The
  // future stamp passes even with a lifetime of 0; a plain unsigned kNow - stored_at would wrap
  // there to a huge age and refuse it.
  const Case cases[] = {
      {"exactly 30 days", kThirtyDays, false, kThirtyDays, true},
      {"30 days and a second", kThirtyDays + 1, false, kThirtyDays, false},
      {"a day and a second at one day", 86'401, false, 86'400, false},
      {"stamped in the future", 500, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CachedKeyFixture f;
    // For "30 days and a second" this gives 1'700'000'000 - 2'592'001 = 1'697'407'999.
    f.store_stamped(c.future ? kNow + c.age_or_future : kNow - c.age_or_future);
    auto keys = f.read_fresh(c.lifetime);
    EXPECT_EQ(keys.has_value(), c.accepted);
    // Refusing a key also deletes it: after the read, an expired entry must be gone from the
    // keyring.
    EXPECT_EQ(f.entry_present(), c.accepted);
    if (keys) {
      EXPECT_TRUE(keys->wrapping_key == key_of(1));
      ASSERT_TRUE(keys->attestation_key);
      EXPECT_TRUE(*keys->attestation_key == key_of(2));
    }
  }
}

TEST(CachedKey_Keyring_unlocked, ARecordThatDoesNotDecodeIsDeleted) {
  // 64 bytes are used up by two 32-byte keys, which leaves nothing for the stamp.
  std::vector<std::uint8_t> truncated(64, 1);
  std::vector<std::uint8_t> long_varint(32, 1);
  // Ten continuation bytes and a final 0x01 make an 11-byte varint, while 64 bits need at most ten
  // bytes at seven bits each.
  for (int i = 0; i < 10; ++i) long_varint.push_back(0x80);
  long_varint.push_back(0x01);
  for (int i = 0; i < 32; ++i) long_varint.push_back(2);
  for (const auto& record : {truncated, long_varint}) {
    CachedKeyFixture f;
    f.store_record(record);
    EXPECT_FALSE(f.read_fresh(kThirtyDays));
    EXPECT_FALSE(f.entry_present());
  }
}

TEST(CachedKey_Keyring_unlocked, ForgettingClearsMemoryAndKeyringAndLoadingNeedsAnAccount) {
  CachedKeyFixture f;
  SessionKeys keys(f.keyring);
  ASSERT_TRUE(keys.cache_account_key(" Ann@Example.com ", key_of(5), key_of(6), kNow));
  EXPECT_TRUE(f.entry_present()) << "filed under the address as normalised, case kept";
  SyncConfig config;
  // The key is already cached here, yet without an account in the config it is not handed out.
  EXPECT_EQ(load_unlocked_account_key(keys, config, kNow).error().message(), "sync error: no account is signed in");
  config.email = f.email;
  auto loaded = load_unlocked_account_key(keys, config, kNow);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded == key_of(5));

  ASSERT_TRUE(keys.forget_account_keys(f.email));
  EXPECT_FALSE(f.entry_present());
  // This asks the same SessionKeys that cached the key, so an empty answer shows that its memory
  // was cleared too.
  EXPECT_FALSE(*keys.cached_account_key(f.email, kThirtyDays, kNow));
  // With an account but no key the error is a different one, which tells the caller to unlock.
  EXPECT_TRUE(load_unlocked_account_key(keys, config, kNow).error().is(AppError::Variant::AccountWriteNeedsUnlock));
}

TEST(CachedKey_Keyring_locked, AFailedKeyringWriteStillLeavesTheKeysInMemory) {
  CachedKeyFixture f;
  SessionKeys keys(f.keyring);
  // The error reports the keyring write only; it does not mean that the keys were not cached.
  auto cached = keys.cache_account_key(f.email, key_of(5), key_of(6), kNow);
  ASSERT_FALSE(cached);
  EXPECT_TRUE(cached.error().message().starts_with("sync error: keyring write: ")) << cached.error().message();
  // The read has to use the same object, since a new SessionKeys would have no copy in memory.
  auto read = keys.cached_account_key(f.email, kThirtyDays, kNow);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->wrapping_key == key_of(5));
}

}  // namespace
}  // namespace tovel::sync
