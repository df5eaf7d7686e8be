#pragma once
// One signed-in device for the key tests: the loopback relay and real account.db and sync.db
// files, the account's wrapping key and its account-write capability for the relay, the
// unlocked keys, and readers of what the relay and the stores hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/db/sync_db.hpp"
#include "support/file_bytes.hpp"
#include "../client/roots/root_support.hpp"
#include "../client/signed_in.hpp"

namespace tovel::sync::test {

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct KeysDevice : SignedIn {
  Key32 wrapping = key_of(0x21);
  Key32 account_write = *account_write_for_relay(relay.url(), wrapping);
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  SyncDb sync{data_root, exhaustion, false};
  UnlockedKeys keys;
  sync_protocol::OsRandomBytes random;

  // The relay's kit-seed record for the account.
  void set_relay_kit(std::span<const std::uint8_t> blob, std::uint64_t generation) {
    relay.update_rows("accounts", {{"id", account.id}}, {{"kit_blob", hex(blob)}, {"kit_generation", generation}});
  }
  void set_relay_key_epoch(std::uint64_t epoch) {
    relay.update_rows("accounts", {{"id", account.id}}, {{"key_epoch", epoch}});
  }
  // `seed` wrapped under the account's key for `generation`.
  Blob wrapped_seed(const Key32& seed, std::uint64_t generation) {
    return *wrap_kit_seed(wrapping, generation, seed, random);
  }
  RecoveryKitRow kit_row(const Key32& seed, std::uint64_t generation, bool published) {
    RecoveryKitRow row;
    row.email = email;
    row.wrapped_seed = wrapped_seed(seed, generation);
    row.kit_generation = generation;
    row.seed_published = published;
    return row;
  }
  void install_kit(const RecoveryKitRow& row) { ASSERT_TRUE(install_recovery_kit(*store, row)); }
  std::optional<RecoveryKitRow> kit() { return recovery_kit(*store).value(); }
  // The requests the relay saw to a path, in order.
  std::vector<test_relay::LogEntry> requests(std::string_view method, std::string_view path_prefix) {
    std::vector<test_relay::LogEntry> out;
    for (auto& e : relay.log()) {
      if (e.method == method && e.target.rfind(path_prefix, 0) == 0) out.push_back(std::move(e));
    }
    return out;
  }
  // A refusal body of the relay's 409 for the next request to a path.
  void refuse_next(std::string path, std::string body, std::string method = "*") {
    relay.add_fault(answer(std::move(path), 409, std::move(body), std::move(method)));
  }
  // Every file of the data folder, so a test can tell that nothing was written.
  std::map<std::string, std::string> data_files() {
    std::map<std::string, std::string> out;
    for (auto& entry : std::filesystem::recursive_directory_iterator(data_root)) {
      if (entry.is_regular_file()) out[entry.path().string()] = testing::slurp(entry.path());
    }
    return out;
  }
};

}  // namespace tovel::sync::test
