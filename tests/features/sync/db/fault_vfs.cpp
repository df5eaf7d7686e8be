/*
 * Puts a counting layer between SQLite and its unix VFS. FaultVfs::install registers g_vfs as the
 * default, and v_open then gives each file a wrapper whose method table leads back to the real
 * file. Writes, truncations, syncs and deletions pass through count_call first, and everything
 * else is forwarded untouched. What count_call does depends on process-wide atomics set by arm, so
 * all connections share one count. install has to run before the connections that are to be
 * counted are opened.
 */
#include "fault_vfs.hpp"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tovel::testing {
namespace {

std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_at{0};
std::atomic<FaultAction> g_action{FaultAction::None};
std::atomic<bool> g_fired{false};
std::atomic<bool> g_skip_sync{false};

sqlite3_vfs* g_real = nullptr;
// Has static lifetime because SQLite keeps the pointer it is registered with.
sqlite3_vfs g_vfs;

// The base must stay the first member: SQLite passes sqlite3_file pointers around, and real_of
// casts them back to this struct.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;  // the unix VFS's file, stored right after this struct
};

// Counts one disk-changing call; answers the code to fail it with, or SQLITE_OK to go on.
int count_call(int io_error) {
  // Incrementing first makes the count 1-based, and each call gets a number of its own even when
  // threads overlap.
  const std::uint64_t n = ++g_calls;
  const FaultAction action = g_action.load();
  if (action == FaultAction::None || n != g_at.load()) return SQLITE_OK;
  g_fired = true;
  // Disarms before acting, so whatever SQLite does next, such as rolling back after the error,
  // runs undisturbed.
  g_action = FaultAction::None;
  switch (action) {
    case FaultAction::IoError: return io_error;
    case FaultAction::DiskFull: return SQLITE_FULL;
    // Ends the process before the call is carried out, without running destructors or flushing
    // streams, so SQLite gets no chance to tidy up. Status 0 tells the waiting parent that the
    // armed call was reached.
    case FaultAction::Exit: ::_exit(0);
    case FaultAction::None: break;
  }
  return SQLITE_OK;
}

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, amount, offset);
}
int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  // A failed write never reaches the real file, so it leaves no partial data behind.
  if (int rc = count_call(SQLITE_IOERR_WRITE); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xWrite(real_of(f), buf, amount, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = count_call(SQLITE_IOERR_TRUNCATE); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (int rc = count_call(SQLITE_IOERR_FSYNC); rc != SQLITE_OK) return rc;
  // Checked after counting, so call numbers are the same whether or not syncs are skipped.
  if (g_skip_sync.load()) return SQLITE_OK;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), offset, p);
}

// The entries are positional and must follow the order of sqlite3_io_methods. Version 3 tells
// SQLite that the shared-memory and fetch methods exist, and the forwarders call them on the real
// file without checking its version.
const sqlite3_io_methods kMethods = {
    3,           x_close,        x_read,        x_write,   x_truncate,   x_sync,           x_file_size,
    x_lock,      x_unlock,       x_check_reserved, x_file_control, x_sector_size, x_device_characteristics,
    x_shm_map,   x_shm_lock,     x_shm_barrier, x_shm_unmap, x_fetch,    x_unfetch,
};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ours = reinterpret_cast<FaultFile*>(file);
  // The real file lives in the same allocation, in the extra room that szOsFile asks for.
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  const int rc = g_real->xOpen(g_real, name, ours->real, flags, out_flags);
  // SQLite calls xClose only when pMethods is set, so a failed open leaves it null.
  ours->base.pMethods = rc == SQLITE_OK && ours->real->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // Counts as one call even when sync_dir is set, because the directory sync happens inside the
  // real xDelete. skip_real_sync does not affect it.
  if (int rc = count_call(SQLITE_IOERR_DELETE); rc != SQLITE_OK) return rc;
  return g_real->xDelete(g_real, name, sync_dir);
}

// The rest goes straight to the unix VFS.
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void v_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_real->xDlSym(g_real, handle, symbol); }
void v_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int v_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int v_sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int v_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int v_get_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

void FaultVfs::install() {
  static std::once_flag once;
  // If the lambda throws, call_once counts it as not run, and the next install tries again.
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find("unix");
    if (g_real == nullptr) throw std::runtime_error("no unix VFS");
    std::memset(&g_vfs, 0, sizeof g_vfs);
    // Version 2 covers xCurrentTimeInt64 and leaves out the system-call hooks that version 3 would
    // add.
    g_vfs.iVersion = 2;
    // SQLite allocates this many bytes for each file. With a 16-byte wrapper and a real file of
    // 120, it reserves 136 and the real part starts at offset 16.
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "tovel-fault";
    g_vfs.xOpen = v_open;
    g_vfs.xDelete = v_delete;
    g_vfs.xAccess = v_access;
    g_vfs.xFullPathname = v_full_pathname;
    g_vfs.xDlOpen = v_dl_open;
    g_vfs.xDlError = v_dl_error;
    g_vfs.xDlSym = v_dl_sym;
    g_vfs.xDlClose = v_dl_close;
    g_vfs.xRandomness = v_randomness;
    g_vfs.xSleep = v_sleep;
    g_vfs.xCurrentTime = v_current_time;
    g_vfs.xGetLastError = v_get_last_error;
    g_vfs.xCurrentTimeInt64 = v_current_time_int64;
    // The 1 makes it the default, so connections opened from now on without naming a VFS go
    // through it.
    if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) throw std::runtime_error("cannot register the fault VFS");
  });
}

void FaultVfs::arm(FaultAction action, std::uint64_t at) {
  // Disarms first and sets the action last, so a call on another thread cannot fire on a mix of
  // old and new settings.
  g_action = FaultAction::None;
  g_fired = false;
  g_calls = 0;
  g_at = at;
  g_action = action;
}

void FaultVfs::reset() { arm(FaultAction::None, 0); }

std::uint64_t FaultVfs::counted_calls() { return g_calls.load(); }

bool FaultVfs::fired() { return g_fired.load(); }

void FaultVfs::skip_real_sync(bool skip) { g_skip_sync = skip; }

// Only what `work` does to the disk reaches the parent, since memory changes stay in the child. A
// failed fork or wait also answers false.
bool FaultVfs::ended_in_child_at(std::uint64_t at, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Armed in the child alone, so the parent's own count and settings stay as they were.
    arm(FaultAction::Exit, at);
    // An exception must not unwind into the child's copy of the test runner, so it is swallowed
    // and the child ends with status 3.
    try {
      work();
    } catch (...) {
    }
    ::_exit(3);  // the armed call never came
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tovel::testing
