#pragma once
// A device that is not signed in, in the command harness (its setup step, its sync thread, a real
// account.db and sync stores), configured for the loopback test relay, which holds one verified
// account whose credential is the password's. The harness's session keyring has no desktop
// keyring behind it unless the run provides one.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_device.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/commands/sign_in.hpp"
#include "features/sync/config/sync_config.hpp"

namespace tovel::sync::test {

inline constexpr std::string_view kDeviceName = "Ann's laptop";

// An address of exactly `bytes` bytes at example.com.
inline std::string address_of(std::size_t bytes) {
  const std::string domain = "@example.com";
  return std::string(bytes - domain.size(), 'a') + domain;
}

struct SignInDevice {
  testing::TempDir dir{"tovel-sign-in"};
  test_relay::TestRelay relay{dir.path() / "relay.db"};
  std::string email = "ann@example.com";
  std::string origin = *relay_origin(relay.url());
  std::unique_ptr<testing::Harness> harness;

  explicit SignInDevice(bool with_account = true) {
    if (with_account) {
      auto account = relay.create_account(email);
      relay.update_rows("accounts", {{"id", account.id}}, {{"auth_hash", auth_hash_hex(email, kPassword)}});
    }
    harness = std::make_unique<testing::Harness>(
        testing::HarnessOptions{"[sync]\nrelay_url = \"" + relay.url() + "\"\n", {}, {}});
  }

  testing::Harness& h() { return *harness; }
  template <class T>
  std::shared_ptr<T> state() {
    auto s = h().app().states().get<T>();
    if (!s) throw std::runtime_error("a managed state is missing");
    return s;
  }
  AccountStore& store() { return *state<AccountStore>(); }

  std::string auth_hash_hex(std::string_view for_email, std::string_view password) {
    auto keys = derive_relay_credential(for_email, password, origin);
    return hex_bytes(keys->auth_hash.view());
  }
  json::Value relay_account(std::string_view of_email) {
    for (auto& row : relay.rows("accounts")) {
      if (row["email"] == of_email) return row;
    }
    return nullptr;
  }
  void set_relay_account(std::string_view of_email, const json::Value& set) {
    relay.update_rows("accounts", {{"email", of_email}}, set);
  }

  testing::Reply login(std::string_view typed_email, std::string_view password = kPassword,
                       std::string_view device = kDeviceName) {
    return h().invoke("sync_login", {{"email", typed_email}, {"masterPassword", password}, {"deviceName", device}});
  }

  // The account row's column as text (blobs in hexadecimal); none for NULL.
  std::optional<std::string> column(std::string_view name) {
    auto held = store().lock();
    auto stmt = (*held)->prepare("SELECT CASE typeof(" + std::string(name) + ") WHEN 'blob' THEN lower(hex(" +
                                 std::string(name) + ")) ELSE CAST(" + std::string(name) +
                                 " AS TEXT) END FROM account WHERE id = 0");
    if (!stmt || !*stmt->step()) return std::nullopt;
    return stmt->column_optional_text(0);
  }
  void exec(const std::string& sql) {
    auto held = store().lock();
    ASSERT_TRUE((*held)->exec(sql)) << sql;
  }
  std::int64_t count(const std::string& table) { return count_rows(store(), table); }

  std::vector<std::string> relay_targets() {
    std::vector<std::string> out;
    for (const auto& e : relay.log()) out.push_back(e.target);
    return out;
  }
  std::optional<std::string> configured_email() { return sync_config(*state<AppState>()).value().email; }
  bool client_signed_in() { return (*state<SharedRelayClient>()->lock())->access_token.has_value(); }
};

}  // namespace tovel::sync::test
