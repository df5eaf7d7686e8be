// The installed relay session against the real keyring: the session's entry, the start-up drop of
// a session made for another relay, and where its secrets may and may not end up.
#include <gtest/gtest.h>

#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/keyring/secret_service.hpp"
#include "harness/harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/secret_scan.hpp"

namespace tovel::sync {
namespace {

namespace fs = std::filesystem;

// These tests run the program in testing::Harness, install a session through its own AccountStore
// and then compare what the account database, the keyring, the folders and the log hold. A restart
// is played by copying account.db from one harness into the folder of the next, while the keyring
// is shared by both. run_a_session answers the raw secrets it used, and expect_nowhere searches
// for them. The keyring state decides the path: unlocked, the token becomes an entry there;
// locked, it stays in the store's memory.
constexpr std::string_view kOrigin = "https://relay.example.com:443";
// The text is distinctive, so a hit in a scan points to this token and not to some ordinary
// string.
constexpr std::string_view kToken = "refresh-Zx81-token-never-on-disk";

// The lambda owns its copy of the address, because the harness calls it after this function has
// returned. An empty address leaves the relay_url line out of the config altogether.
auto with_relay(std::string relay) {
  return [relay = std::move(relay)](const fs::path& root) {
    std::string text = "[sync]\nemail = \"a@b.c\"\n";
    if (!relay.empty()) text += "relay_url = \"" + relay + "\"\n";
    testing::spit(root / "config" / "config.toml", text);
  };
}

// A new object per call is enough, as the entries live in the keyring service. The cached account
// keys are under another service name, kSessionKeysService.
SecretServiceKeyring session_entries() { return SecretServiceKeyring(std::string(kSessionKeyringService)); }

std::int64_t count(const fs::path& file, const std::string& sql) {
  // The database is opened read-only because the program in the harness is still running on it.
  auto conn = sqlite::Connection::open(file, sqlite::kOpenReadOnly);
  if (!conn) throw std::runtime_error(conn.error().message());
  auto stmt = conn->prepare(sql);
  // A query must yield a row here; COUNT(*) gives one even when nothing matches.
  if (!stmt || !*stmt->step()) throw std::runtime_error("no answer");
  return stmt->column_int(0);
}

// Installs a session at `kOrigin` in the program the harness runs, then restarts it with `relay`.
void restart_with(const std::string& relay, bool kept) {
  // Declared outside the inner block so that the copied database outlives the first harness.
  testing::TempDir keep("tovel-session-restart");
  {
    testing::Harness first(with_relay("https://relay.example.com"));
    auto store = first.app().states().get<AccountStore>();
    ASSERT_TRUE(install_session(*store, NewSession{"a@b.c", std::string(kOrigin), std::string(kToken), std::nullopt}));
    fs::copy(first.root() / "data" / "account.db", keep.path() / "account.db");
  }
  const std::string entry = keyring_entry_name("a@b.c", kOrigin);
  // The entry must survive the first run's end; otherwise the check for a dropped session would
  // pass without the second start having done anything.
  ASSERT_TRUE(*session_entries().read(entry));
  // The callback puts the config and the old database in place before the program starts, so the
  // start-up check meets the old session under the new address.
  testing::Harness second([&](const fs::path& root) {
    with_relay(relay)(root);
    fs::copy(keep.path() / "account.db", root / "data" / "account.db");
  });
  const fs::path db = second.root() / "data" / "account.db";
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM account WHERE session_origin IS NOT NULL"), kept ? 1 : 0);
  EXPECT_EQ(session_entries().read(entry)->has_value(), kept);
  // This holds whether the session was kept or not: the account row stays, no token has moved into
  // the database, and the key is not marked as refused.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM account WHERE email = 'a@b.c' AND refresh_token IS NULL AND "
                      "key_refused IS NULL"),
            1);
  // The keyring outlasts both harnesses, so the entry is removed by hand; that also succeeds when
  // start-up has already dropped it.
  ASSERT_TRUE(session_entries().remove(entry));
}

// The configured address and the stored origin differ in host case, trailing slash and default
// port, and must still count as the same relay.
TEST(Session_Keyring_unlocked, AStartUpAtTheSessionsOriginKeepsIt) { restart_with("https://RELAY.example.com/", true); }

TEST(Session_Keyring_unlocked, AnotherHostOrNoRelayAddressEndsIt) {
  restart_with("https://other.example.com", false);
  restart_with("", false);
}

// Installs a session, caches the account keys, seats vault keys and ends the session; answers the
// secrets that were in play.
std::vector<std::string> run_a_session(testing::Harness& h) {
  auto store = h.app().states().get<AccountStore>();
  auto unlocked = h.app().states().get<UnlockedKeys>();
  auto session_keys = h.app().states().get<SessionKeys>();
  std::array<std::uint8_t, 32> wrapping{}, attestation{}, generation{};
  // The keys run through 0x11 to 0x30, 0x51 to 0x70 and 0x91 to 0xb0. The ranges don't overlap, so
  // a hit belongs to one key only.
  for (std::size_t i = 0; i < 32; ++i) {
    wrapping[i] = static_cast<std::uint8_t>(0x11 + i);
    attestation[i] = static_cast<std::uint8_t>(0x51 + i);
    generation[i] = static_cast<std::uint8_t>(0x91 + i);
  }
  // Installing must succeed even with a locked keyring, where the token falls back to memory. The
  // result of caching the account keys is discarded instead, since a locked keyring makes that
  // call report an error although the keys are in memory.
  if (!install_session(*store, NewSession{"a@b.c", std::string(kOrigin), std::string(kToken), std::nullopt})) {
    throw std::runtime_error("install");
  }
  (void)session_keys->cache_account_key("a@b.c", Key32(wrapping), Key32(attestation), unix_now_secs());
  if (!unlocked->insert_generation_key(VaultId{1}, Key32(generation))) throw std::runtime_error("seat");
  return {std::string(kToken), std::string(wrapping.begin(), wrapping.end()),
          std::string(attestation.begin(), attestation.end()), std::string(generation.begin(), generation.end())};
}

void expect_nowhere(testing::Harness& h, const testing::LogCapture& logs, const std::vector<std::string>& secrets) {
  for (std::string_view folder : {"config", "data", "state"}) {
    for (const auto& found : testing::scan_folder(h.root() / folder, secrets)) {
      // ADD_FAILURE does not leave the loop, so later findings are reported as well.
      ADD_FAILURE() << "secret " << found.secret << " found in " << found.where;
    }
  }
  for (const auto& found : testing::scan_text("log", logs.text(), secrets)) {
    ADD_FAILURE() << "secret " << found.secret << " found in the log";
  }
}

TEST(Session_Keyring_unlocked, NoKeyTokenOrPasswordReachesAFileOrTheLog) {
  // The capture is created before the harness, so it also covers the program's start-up, and it is
  // destroyed after it.
  testing::LogCapture logs;
  testing::Harness h(with_relay("https://relay.example.com"));
  const auto secrets = run_a_session(h);
  EXPECT_TRUE(*session_entries().read(keyring_entry_name("a@b.c", kOrigin)));
  auto store = h.app().states().get<AccountStore>();
  UnlockedKeys& unlocked = *h.app().states().get<UnlockedKeys>();
  SessionKeys& keys = *h.app().states().get<SessionKeys>();
  // Logout and refresh fail here, so the clean-up on this device has to complete without the
  // relay's help.
  class Offline final : public AccountRelay {
    Result<std::optional<std::optional<std::int64_t>>> access_token_expiry() override { return std::nullopt; }
    Result<void> forget_access_token() override { return {}; }
    Result<void> set_timeout_override(std::optional<std::chrono::seconds>) override { return {}; }
    Result<void> logout() override { return std::unexpected(AppError::sync("offline")); }
    Result<void> refresh(AccountStore&) override { return std::unexpected(AppError::sync("offline")); }
  } relay;
  sign_out(relay, *store, system_clock());
  // Success is required although the relay cannot confirm the logout. The two reads that follow
  // check both services, the session token's and the account keys'.
  ASSERT_TRUE(end_session_and_forget_keys(relay, *store, unlocked, keys, std::string("a@b.c"), std::nullopt));
  EXPECT_FALSE(*session_entries().read(keyring_entry_name("a@b.c", kOrigin)));
  EXPECT_FALSE(*SecretServiceKeyring(std::string(kSessionKeysService)).read("a@b.c"));
  // The scan comes last so that it also covers whatever ending the session wrote.
  expect_nowhere(h, logs, secrets);
}

TEST(Session_Keyring_locked, ARefusedTokenLivesInMemoryForThisRunOnly) {
  testing::TempDir keep("tovel-session-locked");
  const std::string entry = keyring_entry_name("a@b.c", kOrigin);
  {
    testing::LogCapture logs;
    testing::Harness h(with_relay("https://relay.example.com"));
    const auto secrets = run_a_session(h);
    // One refused write must give one warning, not one for each later use of the token.
    EXPECT_EQ(logs.count(kRefreshTokenInMemoryWarning), 1u) << logs.text();
    const fs::path db = h.root() / "data" / "account.db";
    // The session is recorded while its token column stays NULL: a token the keyring refuses is
    // not put in the database instead.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM account WHERE session_origin IS NOT NULL AND refresh_token IS NULL"), 1);
    expect_nowhere(h, logs, secrets);

    // The relay client's rotation reads and writes through the same store, still in memory.
    auto store = h.app().states().get<AccountStore>();
    EXPECT_EQ((*store->session_keyring().read(entry))->text(), kToken);
    // 16 is the length of the literal without its terminating zero.
    ASSERT_TRUE(store->session_keyring().write(entry, std::span<const std::uint8_t>(
                                                          reinterpret_cast<const std::uint8_t*>("rotated-token-xy"), 16)));
    EXPECT_EQ((*store->session_keyring().read(entry))->text(), "rotated-token-xy");
    // The copy is made inside the block, while the harness and its folder still exist.
    fs::copy(db, keep.path() / "account.db");
  }
  // After a restart the session has no token: the next refresh finds none and it reads as expired.
  testing::Harness again([&](const fs::path& root) {
    with_relay("https://relay.example.com")(root);
    fs::copy(keep.path() / "account.db", root / "data" / "account.db");
  });
  auto store = again.app().states().get<AccountStore>();
  auto session = read_installed_session(*store);
  // A lost token does not erase the session: its record and origin are still read back, only
  // without a token.
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_origin, std::string(kOrigin));
  EXPECT_FALSE(session->refresh_token);
  auto token = store->session_keyring().read(entry);
  // A locked keyring may answer with an error or with no entry; both count as having no token.
  EXPECT_FALSE(token && *token);
}

}  // namespace
}  // namespace tovel::sync
