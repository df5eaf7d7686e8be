#pragma once
// One device signed in to the loopback relay: an account on the relay, a session issued for this
// device's actor, that session installed in a real account.db (its refresh token in the session
// keyring given, in memory when none), and the shared relay client holding the access token.
// Re-issue pauses are recorded, never slept.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/sync/account/session.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync::test {

inline constexpr std::string_view kClientVersion = "tovel-client-v1.0.0+000000000";

struct SignedIn {
  testing::TempDir dir{"tovel-signed-in"};
  test_relay::TestRelay relay{dir.path() / "relay.db"};
  std::filesystem::path data_root = dir.path() / "data";
  std::string email;
  std::string origin;
  test_relay::RelayAccount account;
  test_relay::RelaySession session;
  std::shared_ptr<AccountStore> store;
  SharedRelayClient shared{RelayClient(relay.url(), build_relay_agent(kClientVersion, Env::fixed({})))};
  std::vector<std::chrono::milliseconds> pauses;
  RelayPacing pacing{&system_clock(), [this](std::chrono::milliseconds p) { pauses.push_back(p); }};

  explicit SignedIn(std::shared_ptr<KeyringStore> keyring = nullptr, std::string mail = "a@example.com")
      : email(std::move(mail)) {
    origin = *relay_origin(relay.url());
    account = relay.create_account(email);
    store = open_store(std::move(keyring));
    session = relay.issue_session(account.id, *store->device_actor_id(), "this device");
    if (!install_session(*store, NewSession{email, origin, session.refresh_token, std::nullopt})) {
      throw std::runtime_error("the session could not be installed");
    }
    auto client = shared.lock();
    (*client)->access_token = session.access_token;
    (*client)->access_expires_at = session.access_expires_at;
  }

  // The account store on this device's file (a fresh session keyring: a restart).
  std::shared_ptr<AccountStore> open_store(std::shared_ptr<KeyringStore> keyring) {
    return AccountStore::open(data_root, std::make_shared<ExhaustionState>(), std::move(keyring));
  }

  RelayClient& client() { return **shared.lock(); }
  // The relay's current row of this device's session.
  json::Value session_row() {
    for (auto& row : relay.rows("sessions")) {
      if (row["actor"].get<std::uint64_t>() == session.actor) return row;
    }
    return nullptr;
  }
  std::size_t requests_to(std::string_view target) {
    std::size_t n = 0;
    for (const auto& e : relay.log()) n += e.target == target ? 1 : 0;
    return n;
  }
  // account.db's refresh_token column, read back from the file.
  std::optional<std::string> stored_refresh_column() {
    auto conn = sqlite::Connection::open(data_root / std::string(kAccountDbFile), sqlite::kOpenReadOnly);
    if (!conn) throw std::runtime_error(conn.error().message());
    auto stmt = conn->prepare("SELECT refresh_token FROM account WHERE id = 0");
    if (!stmt || !*stmt->step()) throw std::runtime_error("no account row");
    return stmt->column_optional_text(0);
  }
};

inline json::Value answer(std::string path, int status, std::string body = "", std::string method = "*") {
  return {{"method", std::move(method)}, {"path", std::move(path)}, {"status", status}, {"body", std::move(body)}};
}

}  // namespace tovel::sync::test
