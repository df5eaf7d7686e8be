#pragma once
// The capture inbox drain: every staged record is filed into its journal day page (after its
// pictures are taken into the vault), found filed before, left to wait, removed with nothing to file,
// or set aside when it cannot be read; never deleted unread. A witness row in the vault's cache
// database, the capture's block anchor in its day page and the rewritten record are the marks a
// drain reads back after a crash.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/capture/drain/inbox_files.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::capture {

enum class DrainMode : std::uint8_t {
  Try = 0,              // stops at the first record another drain holds; defers captures with pictures
  Wait = 1,             // waits for the inbox; defers captures with pictures
  Full = 2,             // waits; takes pictures in; sweeps orphaned image folders
  FullWhileActive = 3,  // as Full, and stops once the vault is no longer the active one
};

struct LandedCapture {
  std::string day;
  std::uint64_t block = 0;
  friend bool operator==(const LandedCapture&, const LandedCapture&) = default;
};

struct CaptureDrainReport {
  std::vector<std::string> changed_notes;
  std::vector<std::string> changed_assets;
  std::optional<LandedCapture> landed;  // the requested capture only
  std::uint64_t filed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t deferred = 0;
  std::uint64_t rewitnessed = 0;
  bool busy = false;
};

inline constexpr std::size_t kMaxCaptureAttachments = 20;
inline constexpr std::int64_t kOrphanAgeSeconds = 86'400;

// Never fails: every failure is logged and shows in the counts.
CaptureDrainReport drain_capture_inbox(AppHandle& app, std::string_view vault_id, const std::filesystem::path& inbox,
                                       const std::optional<std::string>& requested, DrainMode mode);

// At vault activation and after the vault's index reconcile: expiry of set-aside entries, a Try
// drain, then one background pass per inbox when work remains.
void capture_drain_bookkeeping(AppHandle& app, std::string_view vault_id);

// The folder of the application's inbox (the data root joined with "inbox").
std::filesystem::path app_capture_inbox(AppHandle& app);

// The date part of capturedAt when it reads as one, else today at the device's offset.
std::string capture_filing_day(const std::optional<std::string>& captured_at, AppHandle& app);

// The lock that serialises drains of one inbox record by record.
std::shared_ptr<std::mutex> capture_inbox_lock(const std::filesystem::path& inbox);

// Test view of the background-pass table: nothing when no pass is scheduled or running for the
// inbox; else the vault id of the follow-up pass, if one is owed.
std::optional<std::optional<std::string>> capture_drain_followup(const std::filesystem::path& inbox);

}  // namespace tovel::capture
