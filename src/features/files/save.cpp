#include "features/files/save.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "features/files/reindex.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/runtime/threads.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::files {

namespace {

// fnv1a64 of two texts in one pass: each byte's step waits on the multiply of the step before,
// so one hash leaves the core mostly idle, and the second chain runs in its gaps. A save
// hashes the bytes on disk and the new bytes, 100 KB each for a long note.
std::pair<std::uint64_t, std::uint64_t> fnv1a64_both(std::string_view a, std::string_view b) {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t ha = fnv1a64({});
  std::uint64_t hb = ha;
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    ha = (ha ^ static_cast<unsigned char>(a[i])) * kPrime;
    hb = (hb ^ static_cast<unsigned char>(b[i])) * kPrime;
  }
  for (std::size_t i = common; i < a.size(); ++i) ha = (ha ^ static_cast<unsigned char>(a[i])) * kPrime;
  for (std::size_t i = common; i < b.size(); ++i) hb = (hb ^ static_cast<unsigned char>(b[i])) * kPrime;
  return {ha, hb};
}

constexpr std::string_view kTarget = "tovel::features::files";
// From this many bytes of new text a save reads and hashes the note on disk beside its own write:
// about 60 microseconds of work or more, well over what handing it over costs.
constexpr std::size_t kBaselineAsideBytes = 32 * 1024;

// A thread kept for the one job a long save hands over (reading and hashing the note on disk while
// the saving thread writes and syncs the new bytes): started by the first long save, parked
// between saves, never stopped (a parked thread holds nothing). A save that finds it busy does the
// job itself.
class AsideWorker {
 public:
  // Hands the job over; false when the worker is busy or could not be started. Whatever the job
  // reads must stay alive until wait() returns.
  bool start(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (busy_) return false;
    if (!started_) {
      try {
        std::thread worker([this] { run(); });
        handle_ = worker.native_handle();
        worker.detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
      CPU_ZERO(&allowed_);
      if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) CPU_ZERO(&allowed_);
    }
    keep_off(::sched_getcpu());
    job_ = std::move(job);
    failure_ = nullptr;
    busy_ = true;
    done_ = false;
    job_ready_.notify_all();
    return true;
  }
  // Waits for the job handed over; rethrows what escaped it.
  void wait() {
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [this] { return done_; });
    busy_ = false;
    job_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run() {
    set_current_thread_name("tovel-save-aside");
    std::unique_lock lock(mutex_);
    while (true) {
      job_ready_.wait(lock, [this] { return busy_ && !done_; });
      lock.unlock();
      std::exception_ptr failure;
      try {
        job_();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      done_ = true;
      job_done_.notify_all();
    }
  }

  // The scheduler wakes a thread on its waker's CPU when it can, where the two would take turns:
  // the worker is kept off the saving thread's CPU (when another one is allowed).
  void keep_off(int cpu) {
    if (cpu < 0 || cpu == kept_off_ || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed_) || CPU_COUNT(&allowed_) < 2) {
      return;
    }
    cpu_set_t others = allowed_;
    CPU_CLR(cpu, &others);
    if (::pthread_setaffinity_np(handle_, sizeof others, &others) == 0) kept_off_ = cpu;
  }

  std::mutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable job_done_;
  std::function<void()> job_;
  std::exception_ptr failure_;
  pthread_t handle_{};
  cpu_set_t allowed_{};
  int kept_off_ = -1;
  bool started_ = false;
  bool busy_ = false;
  bool done_ = false;
};

AsideWorker& aside_worker() {
  // Never destroyed: its thread may still be parked on it at exit.
  static auto* worker = new AsideWorker();
  return *worker;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether something is at the path; a probe that itself fails counts as present.
bool probe_present(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// What the presence verdict of a vault rests on: the root folder's identity and the state of the
// vault's cache database, where the witness lives (its file identity, size, times and the change
// counter SQLite bumps at offset 24 on every commit in the rollback-journal mode the store uses).
// Equal snapshots mean an equal verdict, so a vault confirmed once is not read again until one
// of them moves. Taking one costs a stat and, with a database, an open, fstat, pread and close.
struct PresenceSnapshot {
  std::uint64_t root_dev = 0, root_ino = 0;
  bool db_present = false;
  std::uint64_t db_dev = 0, db_ino = 0;
  std::int64_t db_size = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  std::uint32_t counter = 0;
  friend bool operator==(const PresenceSnapshot&, const PresenceSnapshot&) = default;
};

// None when anything is unusual (the root is not a folder, the database cannot be read as a
// plain file): the full check then decides, and nothing is remembered.
std::optional<PresenceSnapshot> take_presence_snapshot(const std::filesystem::path& data_root,
                                                       std::string_view vault_id, const std::filesystem::path& root) {
  PresenceSnapshot snap;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  snap.root_dev = static_cast<std::uint64_t>(st.st_dev);
  snap.root_ino = static_cast<std::uint64_t>(st.st_ino);
  auto db = cache_db_path(data_root, vault_id);
  if (!db) return std::nullopt;
  const int fd = ::open(db->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return std::nullopt;
    return snap;
  }
  unsigned char counter[4] = {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  (st.st_size < 28 || ::pread(fd, counter, sizeof counter, 24) == sizeof counter);
  ::close(fd);
  if (!ok) return std::nullopt;
  snap.db_present = true;
  snap.db_dev = static_cast<std::uint64_t>(st.st_dev);
  snap.db_ino = static_cast<std::uint64_t>(st.st_ino);
  snap.db_size = static_cast<std::int64_t>(st.st_size);
  snap.mtime_s = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  snap.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  snap.ctime_s = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  snap.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  snap.counter = (std::uint32_t{counter[0]} << 24) | (std::uint32_t{counter[1]} << 16) |
                 (std::uint32_t{counter[2]} << 8) | std::uint32_t{counter[3]};
  return snap;
}

// The snapshot each vault (by data root, id and root folder) was last confirmed under.
class ConfirmedVaults {
 public:
  static std::string key(const std::filesystem::path& data_root, std::string_view vault_id,
                         const std::filesystem::path& root) {
    std::string k = data_root.native();
    k += '\0';
    k += vault_id;
    k += '\0';
    k += root.native();
    return k;
  }
  bool confirms(const std::string& key, const PresenceSnapshot& now) {
    std::lock_guard lock(mutex_);
    const auto it = confirmed_.find(key);
    return it != confirmed_.end() && it->second == now;
  }
  void remember(std::string key, const PresenceSnapshot& snap) {
    std::lock_guard lock(mutex_);
    confirmed_.insert_or_assign(std::move(key), snap);
  }
  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    confirmed_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, PresenceSnapshot> confirmed_;
};

ConfirmedVaults& confirmed_vaults() {
  static ConfirmedVaults vaults;
  return vaults;
}

bool is_already_exists(const AppError& error) {
  const IoError* io = error.find_io_error();
  return io != nullptr && io->kind == IoErrorKind::AlreadyExists;
}

}  // namespace

std::string hash_hex(std::uint64_t hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[hash & 0xF];
    hash >>= 4;
  }
  return out;
}

Result<std::uint64_t> parse_expected_hash(std::string_view text, std::string_view rel_path) {
  auto refuse = [&] {
    return std::unexpected(AppError::invalid_path(std::string(rel_path) + ": the save's baseline isn't a content hash"));
  };
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int v = hex_value(c);
    if (v < 0) return refuse();
    if (value > (UINT64_MAX >> 4)) return refuse();  // a 17th significant digit
    value = (value << 4) | static_cast<std::uint64_t>(v);
  }
  return value;
}

Result<std::filesystem::path> resolve_writable_vault_root(const FilesContext& ctx, std::string_view vault_id) {
  auto root = find_registered_vault(*ctx.state, vault_id);
  if (!root) return root;
  // The snapshot is taken before the full check: a change in between leaves an older snapshot
  // behind, which the next call finds different, so it checks in full again.
  const auto snapshot = take_presence_snapshot(ctx.data_root, vault_id, *root);
  std::string key = ConfirmedVaults::key(ctx.data_root, vault_id, *root);
  if (snapshot && confirmed_vaults().confirms(key, *snapshot)) return root;
  // With the cache at hand, what a crash left beside its database is recovered rather than refused.
  const VaultPresence verdict = ctx.cache != nullptr ? check_vault_presence_by_id(*ctx.cache, vault_id, *root)
                                                     : check_vault_presence_by_id(ctx.data_root, vault_id, *root);
  if (auto r = vault_presence_refusal(verdict, *root); !r) {
    confirmed_vaults().forget(key);
    return std::unexpected(std::move(r.error()));
  }
  if (snapshot) confirmed_vaults().remember(std::move(key), *snapshot);
  return root;
}

Result<std::filesystem::path> resolve_note_path(const std::filesystem::path& root, std::string_view rel_path) {
  auto path = resolve_vault_path(root, rel_path);
  if (!path) return path;
  // The rule reads the relative path's own last name: "" resolves to the root itself.
  const auto name = last_component(rel_path);
  const auto ext = name ? file_name_extension(*name) : std::nullopt;
  const bool note = ext && ext->size() == 2 && (((*ext)[0] | 0x20) == 'm') && (((*ext)[1] | 0x20) == 'd');
  if (!note) return std::unexpected(AppError::invalid_path("not a note: " + std::string(rel_path)));
  return path;
}

Result<SaveTarget> resolve_save_target(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                       std::string_view expected_hash) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_note_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto hash = parse_expected_hash(expected_hash, rel_path);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return SaveTarget{std::move(*root), std::move(*abs), *hash};
}

Result<std::string> read_bytes_if_present(const std::filesystem::path& path) {
  auto bytes = read_file_if_present(path);
  if (!bytes) {
    if (bytes.error().is(AppError::Variant::Io)) return std::unexpected(std::move(bytes.error()));
    const IoError* io = bytes.error().find_io_error();
    return std::unexpected(io ? AppError::io(*io) : AppError::io(IoError::with_message(IoErrorKind::Other,
                                                                                       bytes.error().message())));
  }
  return bytes->value_or(std::string());
}

Result<CheckedWrite> write_note_checked(const std::filesystem::path& abs_path, std::string_view rel_path,
                                        std::string_view contents, std::uint64_t expected_hash, WriteMode mode,
                                        const std::function<void(std::string_view on_disk)>& before_replace) {
  if (mode == WriteMode::MustBeNew && probe_present(abs_path)) {
    log::info(kTarget, "save refused: the destination name is taken", {{"rel_path", rel_path}});
    return std::unexpected(AppError::note_name_taken({.name = note_title_of(rel_path)}));
  }

  // What the check reads: the bytes on disk (or that the file is gone) and their hash, with the
  // new bytes' hash, which a successful save answers.
  std::optional<Result<std::string>> current;
  bool gone = false;
  std::pair<std::uint64_t, std::uint64_t> hashes{};
  const auto take_baseline = [&] {
    if (mode == WriteMode::MustExist) {
      // The read of the current bytes answers whether the file is there: no stat before it. A
      // read that fails asks the probe, which counts a path under a non-folder as gone.
      auto read = read_file_if_present(abs_path);
      gone = read && !*read;
      if (read && *read) current.emplace(std::move(**read));
      if (!read) gone = !probe_present(abs_path);
      if (gone) return;
    }
    if (!current) current.emplace(read_bytes_if_present(abs_path));
    if (*current) hashes = fnv1a64_both(**current, contents);
  };
  // The baseline's answer when it refuses the save; none when the save may go on, and then the
  // bytes about to be replaced are handed on. (Without an existence rule an absent file reads as
  // empty: only bytes that are there count.)
  const auto refusal = [&]() -> std::optional<Result<CheckedWrite>> {
    if (gone) {
      log::info(kTarget, "save refused: the file is gone from disk", {{"rel_path", rel_path}});
      return SaveRefusal{std::string(rel_path), std::nullopt};
    }
    if (!*current) return std::unexpected(current->error());
    if (hashes.first != expected_hash) {
      log::info(kTarget, "save refused: the bytes on disk moved under us", {{"rel_path", rel_path}});
      return SaveRefusal{std::string(rel_path), hashes.first};
    }
    const bool replaces = mode == WriteMode::MustExist || (mode == WriteMode::Unchecked && !(*current)->empty());
    if (before_replace && replaces) before_replace(**current);
    return std::nullopt;
  };
  const auto write_error = [&](AppError error) -> Result<CheckedWrite> {
    if (mode == WriteMode::MustBeNew && is_already_exists(error)) {
      return std::unexpected(AppError::note_name_taken({.name = note_title_of(rel_path)}));
    }
    return std::unexpected(std::move(error));
  };

  // A long note's baseline is taken on the aside worker while this thread writes and syncs the new
  // bytes: reading and hashing it takes about as long as the sync. Nothing is placed before it is
  // checked, and a refusal still wins over a write that failed.
  if (mode == WriteMode::MustExist && contents.size() >= kBaselineAsideBytes && aside_worker().start(take_baseline)) {
    bool waited = false;
    const auto wait = [&] {
      if (!waited) aside_worker().wait();
      waited = true;
    };
    // The worker reads this frame until it is waited for, whichever way the frame is left.
    struct WaitOnExit {
      const decltype(wait)& f;
      ~WaitOnExit() {
        try {
          f();
        } catch (...) {
          // Already leaving by an exception, or the job's own failure was answered.
        }
      }
    } wait_on_exit{wait};
    std::optional<Result<CheckedWrite>> refused;
    const std::function<Result<void>()> check = [&]() -> Result<void> {
      wait();
      refused = refusal();
      if (refused) return std::unexpected(AppError::stale_write(std::string(rel_path)));
      return {};
    };
    auto w = write_file_atomically(abs_path, contents, false, check);
    if (!waited) {
      wait();
      refused = refusal();
    }
    if (refused) return std::move(*refused);
    if (!w) return write_error(std::move(w.error()));
    return hashes.second;
  }

  take_baseline();
  if (auto refused = refusal()) return std::move(*refused);
  if (auto w = write_file_atomically(abs_path, contents, mode == WriteMode::MustBeNew); !w) {
    return write_error(std::move(w.error()));
  }
  return hashes.second;
}

Result<CheckedWrite> write_and_capture(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                       const SaveTarget& target, std::string_view contents,
                                       std::string_view revision_kind, std::optional<RevisionSource> revision_source,
                                       WriteMode mode) {
  std::function<void(std::string_view)> keep_on_disk;
  if (ctx.services.capture_history_before_write) {
    keep_on_disk = [&](std::string_view on_disk) {
      ctx.services.capture_history_before_write(vault_id, rel_path, on_disk);
    };
  }
  auto written = write_note_checked(target.abs_path, rel_path, contents, target.expected_hash, mode, keep_on_disk);
  if (written && std::holds_alternative<SaveRefusal>(*written)) return written;
  ctx.exhaustion->note_store_result(written, vault_id);
  if (!written) return written;
  if (ctx.services.capture_history_after_write) {
    ctx.services.capture_history_after_write(HistoryCapture{vault_id, rel_path, contents, revision_kind,
                                                            revision_source});
  }
  return written;
}

void finish_save(const FilesContext& ctx, std::string_view vault_id, const std::filesystem::path& vault_root,
                 std::string_view rel_path, std::string_view contents) {
  reindex_page_after_mutation(ctx.cache, vault_id, vault_root, rel_path, contents);
  if (ctx.services.schedule_history_retention) ctx.services.schedule_history_retention(vault_id);
  if (ctx.services.reconcile_notifications_after_change) ctx.services.reconcile_notifications_after_change(vault_id);
}

Result<std::string> save_document_locked(const FilesContext& ctx, std::string_view vault_id,
                                         std::string_view rel_path, std::string_view contents,
                                         std::string_view expected_hash, std::string_view revision_kind,
                                         std::optional<RevisionSource> revision_source, WriteMode mode) {
  auto target = resolve_save_target(ctx, vault_id, rel_path, expected_hash);
  if (!target) return std::unexpected(std::move(target.error()));

  Result<CheckedWrite> written = std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "")));
  {
    auto guard = ctx.write_lock->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    written = write_and_capture(ctx, vault_id, rel_path, *target, contents, revision_kind, revision_source, mode);
  }
  if (!written) return std::unexpected(std::move(written.error()));
  if (std::holds_alternative<SaveRefusal>(*written)) {
    return std::unexpected(AppError::stale_write(std::string(rel_path)));
  }
  finish_save(ctx, vault_id, target->vault_root, rel_path, contents);
  return hash_hex(std::get<std::uint64_t>(*written));
}

Result<std::string> save_document_task(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                       std::string_view contents, std::string_view expected_hash,
                                       std::string_view cause) {
  const std::string_view kind = cause == "mode-change" ? "mode-change" : "save";
  return save_document_locked(ctx, vault_id, rel_path, contents, expected_hash, kind, std::nullopt,
                              WriteMode::MustExist);
}

}  // namespace tovel::files
