#pragma once
// The account store: "account.db" in the data root, the one store nothing can rebuild (this
// device's actor id, each vault's wrapped root key, the recovery kit, a password change's marks).
// It opens once per launch and never stops the program from starting: a corrupt file is set aside
// and replaced, an unusable one is left untouched and the store runs without a connection for the
// session (every operation then fails and sync stays off).
//
// One connection behind one poisonable lock. No operation calls the keyring, the relay or another
// store while it holds the lock; every write reports its outcome to the disk-full monitor after the
// lock is released.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "features/sync/account/session_keyring.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/runtime/poison_mutex.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/store/store.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::string_view kAccountDbFile = "account.db";
inline constexpr std::string_view kAccountDegradedMessage = "account DB unavailable this session (degraded launch)";

struct AccountDbOptions {
  const Clock* clock = nullptr;  // the ledger's and the quarantine's time; the system clock when null
  int busy_timeout_ms = kStoreBusyTimeoutMs;
};

// Why an open failed: damage that is confirmed (the file may be set aside) or anything else (the
// file is left alone).
enum class AccountOpenFailure : std::uint8_t { Corrupt, Other };
struct AccountOpenFault {
  AccountOpenFailure failure = AccountOpenFailure::Other;
  AppError error;
};

// Creates (0600) or narrows the file, opens it, sets the busy timeout and the store pragmas, checks
// it and migrates it. A SQLite CORRUPT or NOTADB answer while opening, setting the pragmas or
// checking is confirmed damage; every other failure is not.
std::expected<sqlite::Connection, AccountOpenFault> open_account_db(const std::filesystem::path& path,
                                                                    const AccountDbOptions& options = {});

struct AccountStoreOptions {
  AccountDbOptions db;
  RandomSource* random = nullptr;  // the actor id's source; the system's when null
};

class AccountStore {
 public:
  // Exclusive use of the connection for one operation.
  class Held {
   public:
    explicit Held(PoisonMutex<std::optional<sqlite::Connection>>::Guard guard) : guard_(std::move(guard)) {}
    sqlite::Connection& operator*() const { return **guard_; }
    sqlite::Connection* operator->() const { return &**guard_; }

   private:
    PoisonMutex<std::optional<sqlite::Connection>>::Guard guard_;
  };

  // Opens "account.db" in the data root at start-up: a corrupt file is quarantined and a fresh store
  // made; a file that cannot be used otherwise (or a full disk) is left untouched and the store comes
  // back without a connection. Never fails.
  static std::shared_ptr<AccountStore> open(const std::filesystem::path& data_root,
                                            std::shared_ptr<ExhaustionState> exhaustion,
                                            std::shared_ptr<KeyringStore> session_keyring,
                                            const AccountStoreOptions& options = {});

  // A store over an open connection (tests, tools), or without one (nullopt: degraded).
  AccountStore(std::optional<sqlite::Connection> conn, std::shared_ptr<ExhaustionState> exhaustion,
               std::shared_ptr<KeyringStore> session_keyring, RandomSource* random = nullptr);

  bool degraded() const { return degraded_; }

  // The connection, or "account DB unavailable this session (degraded launch)" / "account-db lock
  // poisoned" (both `Io` errors).
  Result<Held> lock();

  // This device's sync actor id: read, or drawn from the random source and stored on the first
  // read. The same id for the life of the row.
  Result<std::uint64_t> device_actor_id();

  // The disk-full rule for a write of this store (the data root's flag).
  template <class T>
  void note_write(const Result<T>& result) {
    if (exhaustion_) exhaustion_->note_io_result(result);
  }

  // The relay session's keyring (the system keyring given at the open, with the in-memory fallback).
  SessionKeyring& session_keyring() const { return *session_keyring_; }

  // Session-side flags (memory only): the relay refused the refresh token; the account is
  // suspended, with the relay's sentence when it gave one.
  bool session_expired() const { return session_expired_.load(); }
  void set_session_expired(bool expired) { session_expired_.store(expired); }
  bool suspended();
  std::optional<std::string> suspension_notice();
  void record_suspension(std::optional<std::string> notice);
  void clear_suspension();

 private:
  PoisonMutex<std::optional<sqlite::Connection>> conn_;
  bool degraded_ = false;
  std::shared_ptr<ExhaustionState> exhaustion_;
  std::shared_ptr<SessionKeyring> session_keyring_;
  RandomSource* random_ = nullptr;
  std::atomic<bool> session_expired_{false};
  // Set: suspended, with the relay's sentence if any.
  PoisonMutex<std::optional<std::optional<std::string>>> suspension_;
};

// The `Io` error of a statement's check ("a stored RootId is not 16 bytes", …).
AppError account_data_error(std::string message);

}  // namespace tovel::sync
