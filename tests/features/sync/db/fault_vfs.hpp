#pragma once
// A test-only SQLite VFS over the unix VFS, registered as the process's default. It counts the
// calls that change the disk (xWrite, xSync, xTruncate, xDelete) and, when armed, acts at call N:
// fails it with an I/O error or a full disk, or ends the process on the spot (only ever armed so in
// a forked child). Crash-safety tests of the sync store's transactions use it.

#include <cstdint>
#include <functional>

namespace tovel::testing {

enum class FaultAction : std::uint8_t { None, IoError, DiskFull, Exit };

class FaultVfs {
 public:
  // Registers the VFS as the default once per process.
  static void install();

  // Starts counting from zero; `action` happens at counted call `at` (1-based), then never again.
  static void arm(FaultAction action, std::uint64_t at);
  // Starts counting from zero with nothing armed.
  static void reset();
  static std::uint64_t counted_calls();
  // Whether the armed action has happened.
  static bool fired();

  // Skips the real fsync behind xSync (still counted). A process ended by `_exit` keeps what it
  // wrote in the page cache, so these tests need no platter: this keeps them quick.
  static void skip_real_sync(bool skip);

  // Runs `work` in a forked child armed to end at counted call `at`; whether the child ended
  // there, rather than finishing `work` first or dying some other way.
  static bool ended_in_child_at(std::uint64_t at, const std::function<void()>& work);
};

}  // namespace tovel::testing
