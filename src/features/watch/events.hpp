#pragma once
// What the watcher reports: events with their kind and paths, watcher errors,
// and the debounced batch (events or errors) handed to the batch handler.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::watch {

enum class EventKind : std::uint8_t { Access, Create, Modify, Remove, Any, Other };

enum class EventDetail : std::uint8_t {
  Any,
  File,
  Folder,
  Data,
  Metadata,
  NameBoth,  // a rename with the old path first and the new path second
  NameFrom,  // the old path of a rename whose new path is outside what is watched
  NameTo,    // the new path of a rename whose old path was not watched
  Other,
};

struct WatchEvent {
  EventKind kind = EventKind::Other;
  EventDetail detail = EventDetail::Other;
  std::vector<std::filesystem::path> paths;
  bool rescan = false;  // the kernel's queue overflowed: events were lost
  std::chrono::steady_clock::time_point time{};
  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

enum class WatchErrorClass : std::uint8_t { Generic, Io, PathNotFound, WatchNotFound, InvalidConfig, MaxFilesWatch };

struct WatchError {
  WatchErrorClass cls = WatchErrorClass::Generic;
  int os_error = 0;  // for Io: the errno
  std::string message;
  std::vector<std::filesystem::path> paths;
  friend bool operator==(const WatchError&, const WatchError&) = default;
};

// "PathNotFound", "MaxFilesWatch", "Io(PermissionDenied)", …
std::string watch_error_class_name(const WatchError& error);
// The watcher error of a failed add or read: ENOENT and ENOTDIR "PathNotFound", ENOSPC "MaxFilesWatch",
// EINVAL "InvalidConfig", anything else Io with its errno.
WatchError watch_error_from_errno(int errno_value, std::vector<std::filesystem::path> paths);

using WatchBatch = std::variant<std::vector<WatchEvent>, std::vector<WatchError>>;

}  // namespace tovel::watch
