#pragma once
// The test relay's state: one SQLite file behind one mutex, so that it holds across requests and
// across a restart on the same file. Tables: accounts, devices (each account's roster) and
// sessions (token pairs, each issued for one device).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/json/strict_json.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/relay/relay_clock.hpp"

namespace tovel::test_relay {

inline constexpr std::int64_t kAccessLifetimeSecs = 15 * 60;
inline constexpr std::int64_t kRefreshLifetimeSecs = 30 * 24 * 60 * 60;

struct NewAccount {
  std::string email;
  std::string auth_hash;  // 64 lowercase hexadecimal digits, as the client sends it
  std::string verifier;   // the account verifier, hexadecimal
  bool verified = true;
};

struct IssuedSession {
  std::int64_t account = 0;
  std::uint64_t actor = 0;
  std::string access_token;
  std::string refresh_token;
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
};

class RelayStore {
 public:
  static Result<std::unique_ptr<RelayStore>> open(const std::filesystem::path& path, const RelayClock& clock);

  // The new account's id and its 16-byte account instance as 32 hexadecimal digits.
  Result<json::Value> create_account(const NewAccount& account);
  // Puts the device on the account's roster (keeping a label it has unless one is given) and
  // issues it a fresh pair of tokens; the device's other sessions stay valid.
  Result<IssuedSession> issue_session(std::int64_t account, std::uint64_t actor, std::optional<std::string> label);
  // The actor of the session whose access token this is, none for an unknown token.
  std::optional<std::uint64_t> actor_of_access_token(std::string_view token);

  // Every row of a table as objects keyed by column name (blobs as hexadecimal text).
  Result<json::Value> rows(std::string_view table);
  // Sets the columns of `set` on the rows matching every column of `where`; the number changed.
  Result<std::int64_t> update_rows(std::string_view table, const json::Value& where, const json::Value& set);

  // Runs `work` on the connection under the store's lock: the endpoint handlers' own statements.
  template <class Work>
  auto with_connection(Work&& work) {
    std::lock_guard lock(mutex_);
    return work(conn_);
  }

 private:
  RelayStore(sqlite::Connection conn, const RelayClock& clock) : conn_(std::move(conn)), clock_(clock) {}
  std::mutex mutex_;
  sqlite::Connection conn_;
  const RelayClock& clock_;
};

}  // namespace tovel::test_relay
