/*
 * Decides whether the folder at a vault's root is still the one whose device and inode numbers its
 * cache database holds, and stores those numbers. A check joins two readings, the stored row and a
 * stat of the root, and `judge` turns the pair into a verdict. The read-only route repairs
 * nothing; the one taking a `CacheDb` retries an unreadable file read-write. Activation judges
 * before it records, so a mismatching folder does not replace the row, while reconfirmation
 * records without judging. Both count failed recordings in the `WitnessLatch` when they are given
 * one.
 */
#include "kernel/store/witness.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/core.h>

#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel {
namespace {

constexpr std::string_view kTarget = "tovel::kernel::witness";

// Expects the identity of a folder that exists; callers deal with a missing one beforehand.
// Nothing recorded confirms any folder, so a reading that failed must arrive as Unreadable and not
// as Nothing, or the check would pass without evidence. For a recorded (1, 50), a folder with (1,
// 50) is Confirmed, and (2, 50) or (1, 51) is Mismatched.
VaultPresence judge(const WitnessReading& reading, const RootIdentity& identity) {
  switch (reading.kind) {
    case WitnessReading::Kind::Nothing:
      return VaultPresence::Confirmed;
    case WitnessReading::Kind::Recorded:
      return reading.recorded == identity ? VaultPresence::Confirmed : VaultPresence::Mismatched;
    case WitnessReading::Kind::Unreadable:
      break;
  }
  return VaultPresence::Unreadable;
}

// Stores the identity the caller already took from the folder instead of asking for it again, so
// the row holds exactly what was judged. The time comes from the cache's own clock if its options
// carry one, else from the system clock.
Result<void> record_pass(CacheDb& cache, std::string_view vault_id, const std::filesystem::path& root,
                         const RootIdentity& identity, const std::optional<std::string>& sync_vault_id) {
  const Clock& clock = cache.options().clock ? *cache.options().clock : system_clock();
  auto r = cache.with_conn_recovering_writing(vault_id, root, [&](sqlite::Connection& conn) {
    return record_vault_witness(conn, identity.dev, identity.ino, sync_vault_id, clock);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

std::string_view vault_presence_name(VaultPresence presence) {
  switch (presence) {
    case VaultPresence::Confirmed:
      return "Confirmed";
    case VaultPresence::Absent:
      return "Absent";
    case VaultPresence::Mismatched:
      return "Mismatched";
    case VaultPresence::Unreadable:
      break;
  }
  return "Unreadable";
}

// For example, 255 becomes "00000000000000ff". As text, a number above the signed 64-bit range of
// an SQLite integer keeps its full value.
std::string witness_hex(std::uint64_t value) { return fmt::format("{:016x}", value); }

// The whole text must be one number. `from_chars` takes no plus sign, so one is removed here and
// "++1f" still fails. It also stops at the first character that is no digit: "0x1f" parses as 0
// and ends at the "x", which the end check rejects. A value beyond 64 bits sets `ec` and is
// refused too.
std::optional<std::uint64_t> parse_witness_hex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A cache without the table and a table without row 1 both read as nothing recorded. An SQLite
// failure is returned as an error, and the callers decide what it means.
Result<WitnessReading> read_vault_witness(sqlite::Connection& conn) {
  {
    // Asked first because SQLite fails to prepare a SELECT on a missing table, and that error
    // would look like a real failure.
    auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vault_witness'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return WitnessReading::nothing();
  }
  auto stmt = conn.prepare("SELECT dev, ino FROM vault_witness WHERE id = 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return WitnessReading::nothing();
  auto dev_text = stmt->column_text_strict(0);
  auto ino_text = stmt->column_text_strict(1);
  // A row that exists but can't be decoded is Unreadable. Calling it Nothing would let `judge`
  // confirm whatever folder is there.
  if (!dev_text || !ino_text) return WitnessReading::unreadable();
  auto dev = parse_witness_hex(*dev_text);
  auto ino = parse_witness_hex(*ino_text);
  if (!dev || !ino) return WitnessReading::unreadable();
  return WitnessReading::of({*dev, *ino});
}

WitnessReading read_vault_witness_readonly(const std::filesystem::path& cache_db) {
  // `c_str()` ends at the first NUL, so a path with one inside would name a different file than
  // the caller meant.
  if (cache_db.native().find('\0') != std::string::npos) return WitnessReading::unreadable();
  auto conn = sqlite::Connection::open(cache_db, sqlite::kOpenReadOnly);
  if (!conn) {
    // SQLite's can't-open code has several causes, so stat is asked whether the file is really
    // missing. Only ENOENT counts as nothing recorded; a denied folder, for instance, gives EACCES
    // and stays Unreadable. `errno` is read last because it has meaning only after stat has
    // failed.
    struct stat st {};
    if (sqlite::primary_code_of(conn.error()) == sqlite::kCantOpen && ::stat(cache_db.c_str(), &st) != 0 &&
        errno == ENOENT) {
      return WitnessReading::nothing();
    }
    return WitnessReading::unreadable();
  }
  // The cache keeps a rollback journal, so a commit in progress elsewhere (the index, a transcription
  // job's row) briefly locks readers out: wait for it as the cache's own connections do, rather than
  // refuse the write that asked.
  if (auto waited = conn->set_busy_timeout(CacheOpenOptions{}.busy_timeout_ms); !waited) {
    return WitnessReading::unreadable();
  }
  auto reading = read_vault_witness(*conn);
  return reading ? *reading : WitnessReading::unreadable();
}

WitnessReading read_cache_vault_witness(const std::filesystem::path& data_root, std::string_view vault_id) {
  auto path = cache_db_path(data_root, vault_id);
  if (!path) return WitnessReading::unreadable();
  return read_vault_witness_readonly(*path);
}

WitnessReading read_cache_vault_witness(CacheDb& cache, std::string_view vault_id,
                                        const std::optional<std::filesystem::path>& root) {
  // The cheap read-only attempt comes first and takes no cache lock; the recovering path runs only
  // when that attempt could not tell.
  const auto first = read_cache_vault_witness(cache.data_root(), vault_id);
  if (first.kind != WitnessReading::Kind::Unreadable) return first;
  // A read-only connection refuses a file with a hot journal beside it (a writer ended mid-commit) and
  // cannot roll it back; a read-write one rolls it back on its first read.
  WitnessReading reading = WitnessReading::unreadable();
  // Hands its result out through `reading`, since both branches below report only whether a
  // connection was there to read from. `reading` starts as Unreadable and keeps that value if the
  // read fails.
  const auto read = [&](sqlite::Connection& conn) -> Result<void> {
    auto r = read_vault_witness(conn);
    if (!r) return std::unexpected(std::move(r.error()));
    reading = *r;
    return {};
  };
  Result<bool> ran = false;
  if (root) {
    ran = cache.with_existing_connection(vault_id, *root, read);
  } else {
    // The guard lives until the lambda returns, so the lookup, the opening and the read all happen
    // under one hold of the cache lock. A connection already in the map is reused; one opened here
    // is local, is not added to the map and closes on return.
    ran = [&]() -> Result<bool> {
      auto guard = cache.lock();
      if (!guard) return std::unexpected(std::move(guard.error()));
      if (auto it = (*guard)->find(vault_id); it != (*guard)->end()) {
        if (auto r = read(it->second); !r) return std::unexpected(std::move(r.error()));
        return true;
      }
      auto path = cache_db_path(cache.data_root(), vault_id);
      if (!path) return std::unexpected(std::move(path.error()));
      auto conn = sqlite::Connection::open(*path, sqlite::kOpenReadWrite);
      if (!conn) return std::unexpected(std::move(conn.error()));
      if (auto r = conn->set_busy_timeout(cache.options().busy_timeout_ms); !r) return std::unexpected(std::move(r.error()));
      if (auto r = read(*conn); !r) return std::unexpected(std::move(r.error()));
      return true;
    }();
  }
  if (!ran) {
    log::warn(kTarget, "the vault presence witness cannot be read, not even read-write",
              {{"vault_id", vault_id}, {"error", ran.error().message()}});
    return WitnessReading::unreadable();
  }
  // No file any more (recreated elsewhere meanwhile, or its folder gone): nothing is recorded.
  if (!*ran) return WitnessReading::nothing();
  // The read can succeed and still find a row that doesn't decode, so only a usable reading is
  // logged as recovered.
  if (reading.kind != WitnessReading::Kind::Unreadable) {
    log::info(kTarget, "read the vault presence witness after recovering its cache database", {{"vault_id", vault_id}});
  }
  return reading;
}

std::optional<RootIdentity> is_existing_dir(const std::filesystem::path& path) {
  // As with the database path, a NUL would make stat look at a shortened path, perhaps at a
  // directory that exists.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return RootIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The witness is read before the folder is looked at, so a database failure is returned as an
// error even when the folder is missing too.
Result<VaultPresence> check_vault_presence(sqlite::Connection& conn, const std::filesystem::path& root) {
  auto reading = read_vault_witness(conn);
  if (!reading) return std::unexpected(std::move(reading.error()));
  auto identity = is_existing_dir(root);
  if (!identity) return VaultPresence::Absent;
  return judge(*reading, *identity);
}

VaultPresence check_vault_presence_by_id(const std::filesystem::path& data_root, std::string_view vault_id,
                                         const std::filesystem::path& root) {
  const auto reading = read_cache_vault_witness(data_root, vault_id);
  auto identity = is_existing_dir(root);
  if (!identity) return VaultPresence::Absent;
  return judge(reading, *identity);
}

// The folder is tested first, so a missing one gives Absent without starting the recovering read,
// which can change the database file.
VaultPresence check_vault_presence_by_id(CacheDb& cache, std::string_view vault_id, const std::filesystem::path& root) {
  auto identity = is_existing_dir(root);
  if (!identity) return VaultPresence::Absent;
  return judge(read_cache_vault_witness(cache, vault_id, root), *identity);
}

namespace {

// Without a folder there is no identity to compare. Nothing recorded then means a vault still to
// be made, which is Confirmed. A recorded witness means the folder once existed, so it is Absent,
// and an unreadable one gives no proof of a new vault, so it is Absent as well.
VaultPresence judge_allowing_new(const WitnessReading& reading, const std::optional<RootIdentity>& identity) {
  if (!identity) {
    return reading.kind == WitnessReading::Kind::Nothing ? VaultPresence::Confirmed : VaultPresence::Absent;
  }
  return judge(reading, *identity);
}

}  // namespace

VaultPresence check_vault_presence_allowing_new(const std::filesystem::path& data_root, std::string_view vault_id,
                                                const std::filesystem::path& root) {
  const auto reading = read_cache_vault_witness(data_root, vault_id);
  return judge_allowing_new(reading, is_existing_dir(root));
}

VaultPresence check_vault_presence_allowing_new(CacheDb& cache, std::string_view vault_id,
                                                const std::filesystem::path& root) {
  auto identity = is_existing_dir(root);
  // A folder not made yet has no index to rebuild a damaged file from.
  const auto reading = read_cache_vault_witness(cache, vault_id, identity ? std::optional(root) : std::nullopt);
  return judge_allowing_new(reading, identity);
}

Result<void> vault_presence_refusal(VaultPresence presence, const std::filesystem::path& root) {
  // A native path may hold bytes that are not UTF-8, so the messages carry a converted copy.
  const std::string shown = utf8_lossy(root.native());
  switch (presence) {
    case VaultPresence::Confirmed:
      return {};
    case VaultPresence::Absent:
      return std::unexpected(AppError::vault("this vault's folder isn't available, so nothing was written: " + shown));
    case VaultPresence::Mismatched:
      return std::unexpected(AppError::vault(
          "this folder isn't the vault Tovel recorded, so nothing was written. Reconnect the drive, then confirm the "
          "vault again: " +
          shown));
    case VaultPresence::Unreadable:
      break;
  }
  return std::unexpected(AppError::vault_presence_unreadable({.folder = shown}));
}

Result<void> record_vault_witness(sqlite::Connection& conn, std::uint64_t dev, std::uint64_t ino,
                                  const std::optional<std::string>& sync_vault_id, const Clock& clock) {
  // The fixed id 1 keeps the table to a single witness. On a conflict every other column is
  // replaced, so passing no `sync_vault_id` clears one stored earlier.
  auto stmt = conn.prepare(
      "INSERT INTO vault_witness (id, dev, ino, sync_vault_id, recorded_ms) VALUES (1, ?1, ?2, ?3, ?4) "
      "ON CONFLICT(id) DO UPDATE SET dev = excluded.dev, ino = excluded.ino, "
      "sync_vault_id = excluded.sync_vault_id, recorded_ms = excluded.recorded_ms");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const auto now = unix_now_ms(clock);
  // `r` carries the first failure through the chain: once a bind fails, the later ones and the run
  // are skipped and that error is returned.
  Result<void> r = stmt->bind(1, std::string_view(witness_hex(dev)));
  if (r) r = stmt->bind(2, std::string_view(witness_hex(ino)));
  if (r) r = stmt->bind(3, sync_vault_id);
  // SQLite integers are signed 64-bit, so a larger time is capped at INT64_MAX instead of turning
  // negative in the cast.
  if (r) r = stmt->bind(4, static_cast<std::int64_t>(std::min<std::uint64_t>(now, INT64_MAX)));
  if (r) r = stmt->run();
  return r;
}

std::uint32_t WitnessLatch::record_failure(std::string_view vault_id) {
  auto guard = counts_.lock();
  if (!guard) return 0;
  auto it = (*guard)->try_emplace(std::string(vault_id), 0).first;
  // A first failure starts from the inserted 0 and returns 1, which `settle_activation_witness`
  // uses to warn once. Stopping at the maximum keeps the count from wrapping to 0 and reaching 1
  // again.
  if (it->second < std::numeric_limits<std::uint32_t>::max()) ++it->second;
  return it->second;
}

void WitnessLatch::clear(std::string_view vault_id) {
  if (auto guard = counts_.lock()) {
    if (auto it = (*guard)->find(vault_id); it != (*guard)->end()) (*guard)->erase(it);
  }
}

std::uint32_t WitnessLatch::attempts(std::string_view vault_id) {
  auto guard = counts_.lock();
  if (!guard) return 0;
  auto it = (*guard)->find(vault_id);
  return it == (*guard)->end() ? 0 : it->second;
}

// The returned verdict is about the folder alone: a failed recording is counted and logged but
// leaves it Confirmed. Each later activation that confirms tries the recording again, and a
// success clears the count.
VaultPresence settle_activation_witness(CacheDb& cache, WitnessLatch* latch, std::string_view vault_id,
                                        const std::filesystem::path& root,
                                        const std::optional<std::string>& sync_vault_id) {
  VaultPresence verdict = VaultPresence::Absent;
  if (auto identity = is_existing_dir(root)) {
    const auto reading = read_cache_vault_witness(cache, vault_id, root);
    verdict = judge(reading, *identity);
    // Only a confirmed folder is recorded. Writing after a mismatch would store the wrong folder's
    // numbers, and the next check would then confirm it.
    if (verdict == VaultPresence::Confirmed) {
      auto recorded = record_pass(cache, vault_id, root, *identity, sync_vault_id);
      if (recorded) {
        if (latch) latch->clear(vault_id);
      } else {
        // Without a latch each failure counts as the first, so each is logged as a warning.
        const std::uint32_t count = latch ? latch->record_failure(vault_id) : 1;
        const std::string text = recorded.error().message();
        if (count == 1) {
          log::warn(kTarget, "could not record the vault presence witness; latched for the next activation to retry",
                    {{"vault_id", vault_id}, {"error", text}});
        } else {
          log::debug(kTarget, "the vault presence witness still cannot be recorded",
                     {{"vault_id", vault_id}, {"attempts", count}, {"error", text}});
        }
      }
    }
  }
  if (verdict != VaultPresence::Confirmed) {
    log::warn(kTarget, "activated a vault whose presence witness does not confirm",
              {{"vault_id", vault_id}, {"found", vault_presence_name(verdict)}});
  }
  return verdict;
}

// Skips `judge` on purpose, as the row being replaced may be the very one that mismatches. Unlike
// activation, it returns a failed recording to the caller, besides counting it.
Result<void> reconfirm_vault_witness(CacheDb& cache, WitnessLatch* latch, std::string_view vault_id,
                                     const std::filesystem::path& root,
                                     const std::optional<std::string>& sync_vault_id) {
  auto identity = is_existing_dir(root);
  if (!identity) {
    return std::unexpected(AppError::vault("this vault's folder isn't available, so it can't be confirmed again: " +
                                           utf8_lossy(root.native())));
  }
  auto recorded = record_pass(cache, vault_id, root, *identity, sync_vault_id);
  if (!recorded) {
    if (latch) latch->record_failure(vault_id);
    return recorded;
  }
  if (latch) latch->clear(vault_id);
  return {};
}

Result<void> transition_under_file_write_lock(const Result<void>& actor_read, std::uint8_t phase,
                                              const std::optional<std::filesystem::path>& data_root,
                                              std::string_view vault_id, const std::filesystem::path& root,
                                              FileWriteLock* lock,
                                              const std::function<Result<void>(const LifecycleFacts&)>& step) {
  // A failed read comes before everything else, so neither the presence check nor the lock is
  // touched and the caller gets that same error.
  if (!actor_read) return actor_read;
  LifecycleFacts facts{phase, data_root ? check_vault_presence_by_id(*data_root, vault_id, root)
                                        : VaultPresence::Confirmed};
  if (lock == nullptr) {
    return std::unexpected(AppError::editor("no file write lock is managed; refusing an unlocked lifecycle transition"));
  }
  // The guard lasts until the function returns, so `step` runs entirely under the lock and must
  // not take the same lock again.
  auto guard = lock->lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return step(facts);
}

}  // namespace tovel
