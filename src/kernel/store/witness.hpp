#pragma once
// The vault presence witness: the root folder's device and inode numbers,
// recorded in the vault's cache.db at activation, so that nothing is written
// into a folder that is no longer the vault (an unplugged drive, another
// folder mounted at the same path). A missing witness is no evidence of
// absence: a vault with nothing recorded is confirmed while its folder exists.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/runtime/poison_mutex.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {

class CacheDb;
class FileWriteLock;

enum class VaultPresence : std::uint8_t { Confirmed, Absent, Mismatched, Unreadable };
std::string_view vault_presence_name(VaultPresence presence);

struct RootIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const RootIdentity&, const RootIdentity&) = default;
};

struct WitnessReading {
  enum class Kind : std::uint8_t { Nothing, Recorded, Unreadable };
  Kind kind = Kind::Nothing;
  RootIdentity recorded;  // for Recorded
  static WitnessReading nothing() { return {}; }
  static WitnessReading unreadable() { return {Kind::Unreadable, {}}; }
  static WitnessReading of(RootIdentity id) { return {Kind::Recorded, id}; }
  friend bool operator==(const WitnessReading&, const WitnessReading&) = default;
};

// 16 lower-case hexadecimal digits, zero-padded.
std::string witness_hex(std::uint64_t value);
// Upper- or lower-case hexadecimal with an optional leading "+"; nothing for anything else.
std::optional<std::uint64_t> parse_witness_hex(std::string_view text);

Result<WitnessReading> read_vault_witness(sqlite::Connection& conn);
// Never fails: every failure reads as unreadable, an absent file as nothing recorded.
WitnessReading read_vault_witness_readonly(const std::filesystem::path& cache_db);
WitnessReading read_cache_vault_witness(const std::filesystem::path& data_root, std::string_view vault_id);
// As above, but what the read-only connection cannot read is read again under the cache-db lock
// through a read-write connection, which rolls back the hot journal a crash left beside the file.
// With `root` (the vault's folder) the file is opened as the cache's own writers open it, so a
// damaged one is recreated (and holds no witness); without it a damaged file stays unreadable.
WitnessReading read_cache_vault_witness(CacheDb& cache, std::string_view vault_id,
                                        const std::optional<std::filesystem::path>& root);

// (st_dev, st_ino) of the path, links followed, when it is a directory.
std::optional<RootIdentity> is_existing_dir(const std::filesystem::path& path);

Result<VaultPresence> check_vault_presence(sqlite::Connection& conn, const std::filesystem::path& root);
VaultPresence check_vault_presence_by_id(const std::filesystem::path& data_root, std::string_view vault_id,
                                         const std::filesystem::path& root);
// Recovers what a crash left beside the vault's cache.db first (see the recovering read above).
VaultPresence check_vault_presence_by_id(CacheDb& cache, std::string_view vault_id, const std::filesystem::path& root);
// Also confirms a folder that does not exist yet when nothing is recorded.
VaultPresence check_vault_presence_allowing_new(const std::filesystem::path& data_root, std::string_view vault_id,
                                                const std::filesystem::path& root);
VaultPresence check_vault_presence_allowing_new(CacheDb& cache, std::string_view vault_id,
                                                const std::filesystem::path& root);
// Success for Confirmed, else the error that stops the write.
Result<void> vault_presence_refusal(VaultPresence presence, const std::filesystem::path& root);

// One upsert of row 1.
Result<void> record_vault_witness(sqlite::Connection& conn, std::uint64_t dev, std::uint64_t ino,
                                  const std::optional<std::string>& sync_vault_id, const Clock& clock = system_clock());

// Consecutive failed attempts to record each vault's witness (in memory only).
class WitnessLatch {
 public:
  // The count after adding one (stops at its maximum); 0 when the lock is poisoned.
  std::uint32_t record_failure(std::string_view vault_id);
  void clear(std::string_view vault_id);
  std::uint32_t attempts(std::string_view vault_id);

 private:
  PoisonMutex<std::map<std::string, std::uint32_t, std::less<>>> counts_;
};

// The witness steps of vault activation: check, then record or refresh the
// witness when the folder confirms. A failed recording is latched and logged;
// activation carries on. `sync_vault_id` is 32 lower-case hex digits or nothing.
VaultPresence settle_activation_witness(CacheDb& cache, WitnessLatch* latch, std::string_view vault_id,
                                        const std::filesystem::path& root,
                                        const std::optional<std::string>& sync_vault_id);
// The recording of a re-confirmation: whatever is recorded is replaced.
Result<void> reconfirm_vault_witness(CacheDb& cache, WitnessLatch* latch, std::string_view vault_id,
                                     const std::filesystem::path& root,
                                     const std::optional<std::string>& sync_vault_id);

// The facts the sync lifecycle step receives.
struct LifecycleFacts {
  std::uint8_t phase = 0;
  VaultPresence presence = VaultPresence::Confirmed;
};
// Runs `step` under the file write lock with the phase and the presence
// verdict (confirmed when the data root is unknown). A failed actor read is
// returned unchanged; no managed lock refuses the transition.
Result<void> transition_under_file_write_lock(const Result<void>& actor_read, std::uint8_t phase,
                                              const std::optional<std::filesystem::path>& data_root,
                                              std::string_view vault_id, const std::filesystem::path& root,
                                              FileWriteLock* lock,
                                              const std::function<Result<void>(const LifecycleFacts&)>& step);

}  // namespace tovel

namespace tovel {
template <class T>
struct ManagedStateName;
}
template <>
struct tovel::ManagedStateName<tovel::WitnessLatch> {
  static constexpr std::string_view value = "WitnessLatch";
};
