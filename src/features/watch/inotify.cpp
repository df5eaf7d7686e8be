/*
 * Drains an inotify descriptor on its own thread and turns the kernel's records into watch events
 * for a sink. The bytes of a read are split into records, and the decoder finds the path behind a
 * record's watch descriptor in its tables, one keyed by descriptor and one by path. When a folder
 * turns up in a recursive watch, the decoder calls back into the watcher, which adds kernel
 * watches and reports what the folder already holds. One mutex guards the decoder and is released
 * before the sink is called. Watches may be added before the reader starts, since the kernel
 * queues their records meanwhile.
 */
#include "features/watch/inotify.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::watch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "tovel::watch::inotify";
// IN_ONLYDIR makes adding a watch on a plain file fail with ENOTDIR, which is reported as
// PathNotFound. IN_EXCL_UNLINK silences children that were unlinked but are still held open.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
// How long a rename's "from" half waits for its "to" half when no further read comes.
constexpr int kPairWaitMs = 20;

WatchEvent make_event(EventKind kind, EventDetail detail, std::vector<fs::path> paths, Clock::time_point now) {
  WatchEvent e;
  e.kind = kind;
  e.detail = detail;
  e.paths = std::move(paths);
  e.time = now;
  return e;
}

// Strictly below: a folder is not under itself. The check for '/' keeps siblings with a common
// prefix apart, so "/v/ab" is not under "/v/a" while "/v/a/b" is. The folder must come without a
// trailing slash.
bool is_under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

std::string watch_error_class_name(const WatchError& error) {
  switch (error.cls) {
    case WatchErrorClass::Generic: return "Generic";
    case WatchErrorClass::PathNotFound: return "PathNotFound";
    case WatchErrorClass::WatchNotFound: return "WatchNotFound";
    case WatchErrorClass::InvalidConfig: return "InvalidConfig";
    case WatchErrorClass::MaxFilesWatch: return "MaxFilesWatch";
    case WatchErrorClass::Io: break;
  }
  // Only the Io class gets here. An errno without a case of its own gives "Io(Other)".
  const char* kind = "Other";
  switch (error.os_error) {
    case EACCES:
    case EPERM: kind = "PermissionDenied"; break;
    case EMFILE:
    case ENFILE: kind = "TooManyOpenFiles"; break;
    case ENOMEM: kind = "OutOfMemory"; break;
    case EIO: kind = "Io"; break;
    case EBADF: kind = "BadDescriptor"; break;
    case EINTR: kind = "Interrupted"; break;
    case ELOOP: kind = "SymlinkLoop"; break;
    default: break;
  }
  return std::string("Io(") + kind + ")";
}

WatchError watch_error_from_errno(int errno_value, std::vector<fs::path> paths) {
  WatchError error;
  error.paths = std::move(paths);
  // Kept for each class, not just Io, so the exact cause survives where two errnos share a class,
  // as ENOENT and ENOTDIR do.
  error.os_error = errno_value;
  error.message = std::strerror(errno_value);
  switch (errno_value) {
    case ENOENT:
    case ENOTDIR: error.cls = WatchErrorClass::PathNotFound; break;
    // For inotify_add_watch, ENOSPC means the user's limit on watches is reached, not that a disk
    // is full.
    case ENOSPC: error.cls = WatchErrorClass::MaxFilesWatch; break;
    case EINVAL: error.cls = WatchErrorClass::InvalidConfig; break;
    default: error.cls = WatchErrorClass::Io; break;
  }
  return error;
}

// Walks the buffer by header size plus name length. A 16-byte header whose len is 16, holding
// "a.md" and NUL padding, moves the position from 0 to 32 and yields the name "a.md".
std::vector<RawRecord> decode_inotify_records(std::span<const std::byte> buffer) {
  std::vector<RawRecord> out;
  std::size_t at = 0;
  constexpr std::size_t kHeader = sizeof(inotify_event);
  while (buffer.size() - at >= kHeader) {
    inotify_event header{};
    // Copied out rather than read through a cast pointer, since a byte span promises no alignment
    // for the header.
    std::memcpy(&header, buffer.data() + at, kHeader);
    // The loop condition guarantees a whole header, so this subtraction cannot wrap below zero.
    if (buffer.size() - at - kHeader < header.len) break;
    RawRecord record;
    record.wd = header.wd;
    record.mask = header.mask;
    record.cookie = header.cookie;
    const char* name = reinterpret_cast<const char*>(buffer.data() + at + kHeader);
    // Stops at the first NUL of the padding. A len of 0, used for events on the watched folder
    // itself, gives an empty name.
    record.name.assign(name, ::strnlen(name, header.len));
    out.push_back(std::move(record));
    at += kHeader + header.len;
  }
  return out;
}

// ---- EventDecoder -------------------------------------------------------------------------------

void EventDecoder::add_watch(int wd, const fs::path& path, bool recursive, bool top) {
  // The kernel returns the same descriptor when one folder is added twice, for instance once by
  // itself and once as part of a tree. The old path key is removed and the flags are merged, so a
  // later plain add cannot turn a recursive or top watch into a lesser one.
  if (auto old = by_wd_.find(wd); old != by_wd_.end()) {
    by_path_.erase(old->second.path.native());
    recursive = recursive || old->second.recursive;
    top = top || old->second.top;
  }
  by_wd_[wd] = Entry{path, recursive, top};
  by_path_[path.native()] = wd;
}

std::optional<int> EventDecoder::wd_of(const fs::path& path) const {
  auto it = by_path_.find(path.native());
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

bool EventDecoder::has_watches_under(const fs::path& folder) const {
  const std::string& f = folder.native();
  if (by_path_.contains(f)) return true;
  auto it = by_path_.upper_bound(f);
  return it != by_path_.end() && is_under(it->first, f);
}

// A kernel watch follows the folder through a rename, so the descriptors stay valid and only their
// paths change. With from "/v/a" and to "/v/b", the key "/v/a/x" becomes "/v/b" plus "/x". New
// keys are inserted after the loop, so the walk over the map never meets them.
void EventDecoder::rekey(const fs::path& from, const fs::path& to) {
  const std::string& f = from.native();
  std::vector<std::pair<std::string, int>> moved;
  for (auto it = by_path_.lower_bound(f); it != by_path_.end() && (it->first == f || is_under(it->first, f));) {
    moved.emplace_back(to.native() + it->first.substr(f.size()), it->second);
    it = by_path_.erase(it);
  }
  for (auto& [path, wd] : moved) {
    by_wd_[wd].path = path;
    by_path_[path] = wd;
  }
}

void EventDecoder::drop_watches_under(const fs::path& folder) {
  const std::string& f = folder.native();
  for (auto it = by_path_.lower_bound(f); it != by_path_.end() && (it->first == f || is_under(it->first, f));) {
    const int wd = it->second;
    // Both table entries go before the kernel watch is stopped. The IN_IGNORED record that
    // follows, and records still queued for this descriptor, then find no entry in handle and are
    // skipped.
    by_wd_.erase(wd);
    it = by_path_.erase(it);
    if (actions_.remove_watch) actions_.remove_watch(wd);
  }
}

void EventDecoder::unpaired_from(const PendingFrom& from, Clock::time_point now, WatchOutputs& out) {
  // Moved out of everything watched: its watches would follow it there.
  if (from.is_dir) drop_watches_under(from.path);
  out.events.push_back(make_event(EventKind::Modify, EventDetail::NameFrom, {from.path}, now));
}

void EventDecoder::feed(const std::vector<RawRecord>& records, Clock::time_point now, WatchOutputs& out) {
  // Counted before the records are handled, so a "from" half stored now carries this read's
  // number. One stored in read 5 survives the end of read 5. In read 6 the records get their
  // chance to pair it first, and if none does, it is given up as unpaired.
  ++reads_;
  for (const auto& record : records) handle(record, now, out);
  std::vector<PendingFrom> keep;
  for (auto& from : pending_) {
    if (from.read < reads_) {
      unpaired_from(from, now, out);
    } else {
      keep.push_back(std::move(from));
    }
  }
  pending_ = std::move(keep);
}

void EventDecoder::flush_pending(Clock::time_point now, WatchOutputs& out) {
  // Emptied first, so has_pending turns false and the reader goes back to waiting without a time
  // limit.
  auto pending = std::exchange(pending_, {});
  for (const auto& from : pending) unpaired_from(from, now, out);
}

void EventDecoder::handle(const RawRecord& r, Clock::time_point now, WatchOutputs& out) {
  // Must come before the lookup: an overflow record carries descriptor -1, which has no entry and
  // would be dropped as unknown.
  if (r.mask & IN_Q_OVERFLOW) {
    WatchEvent e = make_event(EventKind::Other, EventDetail::Other, {}, now);
    e.rescan = true;
    out.events.push_back(std::move(e));
    return;
  }
  auto it = by_wd_.find(r.wd);
  if (it == by_wd_.end()) return;
  // The kernel has ended this watch, because the folder is gone or the watch was removed. No event
  // is sent, only the tables are updated.
  if (r.mask & IN_IGNORED) {
    by_path_.erase(it->second.path.native());
    by_wd_.erase(it);
    return;
  }
  const Entry entry = it->second;  // a copy: the handlers below may change the table
  // Without a name the record concerns the watched folder itself, not a child.
  const fs::path path = r.name.empty() ? entry.path : entry.path / r.name;
  const bool is_dir = (r.mask & IN_ISDIR) != 0;
  const EventDetail file_or_folder = is_dir ? EventDetail::Folder : EventDetail::File;

  if (r.mask & IN_CREATE) {
    out.events.push_back(make_event(EventKind::Create, file_or_folder, {path}, now));
    // The folder's own Create goes out first, so the events for its contents follow their parent.
    // A child created after the new watch is set but before the scan reaches it can be reported
    // twice, by the scan and by its own record.
    if (is_dir && entry.recursive && actions_.folder_appeared) actions_.folder_appeared(path, out);
  } else if (r.mask & IN_DELETE) {
    out.events.push_back(make_event(EventKind::Remove, file_or_folder, {path}, now));
  } else if (r.mask & IN_MODIFY) {
    out.events.push_back(make_event(EventKind::Modify, EventDetail::Data, {path}, now));
  } else if (r.mask & IN_ATTRIB) {
    out.events.push_back(make_event(EventKind::Modify, EventDetail::Metadata, {path}, now));
  } else if (r.mask & IN_MOVED_FROM) {
    // Nothing is reported yet, and the folder's watches stay in place: whether this is a rename or
    // a move out is known only once the other half arrives or the wait ends.
    pending_.push_back(PendingFrom{r.cookie, path, is_dir, reads_});
  } else if (r.mask & IN_MOVED_TO) {
    auto from = std::find_if(pending_.begin(), pending_.end(), [&](const PendingFrom& p) { return p.cookie == r.cookie; });
    if (from != pending_.end()) {
      const PendingFrom source = *from;
      pending_.erase(from);
      out.events.push_back(make_event(EventKind::Modify, EventDetail::NameBoth, {source.path, path}, now));
      // The destination decides what happens to the watches. A folder that lands in a
      // non-recursive watch gives them up, and one that already has watches keeps them under its
      // new path. One without watches is scanned as if newly created.
      if (is_dir) {
        if (!entry.recursive) {
          drop_watches_under(source.path);
        } else if (has_watches_under(source.path)) {
          rekey(source.path, path);
        } else if (actions_.folder_appeared) {
          actions_.folder_appeared(path, out);  // from a folder watched without its sub-folders
        }
      }
    } else {
      // No waiting half has this cookie. The source was not watched, or its "from" was already
      // given up, in which case one rename shows as NameFrom followed by NameTo.
      out.events.push_back(make_event(EventKind::Modify, EventDetail::NameTo, {path}, now));
      if (is_dir && entry.recursive && actions_.folder_appeared) actions_.folder_appeared(path, out);
    }
  } else if (r.mask & IN_DELETE_SELF) {
    // A sub-folder's removal was reported by its parent; only a top folder reports its own.
    if (entry.top) out.events.push_back(make_event(EventKind::Remove, EventDetail::Folder, {entry.path}, now));
  } else if (r.mask & IN_MOVE_SELF) {
    if (entry.top) out.events.push_back(make_event(EventKind::Modify, EventDetail::NameFrom, {entry.path}, now));
  }
}

// ---- InotifyWatcher -------------------------------------------------------------------------------

std::expected<std::unique_ptr<InotifyWatcher>, WatchError> InotifyWatcher::create(Sink sink, const InotifyHooks& hooks) {
  if (hooks.refuse_instance && hooks.refuse_instance()) return std::unexpected(watch_error_from_errno(EMFILE, {}));
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(watch_error_from_errno(errno, {}));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(watch_error_from_errno(err, {}));
  }
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(fd, wake, std::move(sink)));
}

InotifyWatcher::InotifyWatcher(int fd, int wake_fd, Sink sink)
    : fd_(fd),
      wake_fd_(wake_fd),
      sink_(std::move(sink)),
      decoder_(EventDecoder::Actions{
          [this](const fs::path& folder, WatchOutputs& out) { folder_appeared(folder, out); },
          [this](int wd) { ::inotify_rm_watch(fd_, wd); }}) {}

InotifyWatcher::~InotifyWatcher() {
  // The flag is set before the wake-up, so the reader sees it as soon as poll returns. Without the
  // write, a reader with no pending rename would sleep in poll and the join would hang. The
  // descriptors are closed only after the join, as the reader uses them until then.
  stopping_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_fd_);
}

std::size_t InotifyWatcher::watch_count() const {
  std::lock_guard lock(mutex_);
  return decoder_.watch_count();
}

std::optional<WatchError> InotifyWatcher::watch(const fs::path& folder, bool recursive) {
  std::lock_guard lock(mutex_);
  // No report list is passed, so what the folder already holds is watched but not announced as
  // created.
  return add_tree(folder, recursive, true, nullptr);
}

std::optional<WatchError> InotifyWatcher::add_tree(const fs::path& folder, bool recursive, bool top,
                                                   WatchOutputs* report) {
  // A folder the caller named may be reached through a symbolic link (a vault kept elsewhere); below
  // it, links are never followed.
  const std::uint32_t mask = top ? (kWatchMask & ~static_cast<std::uint32_t>(IN_DONT_FOLLOW)) : kWatchMask;
  // The watch is set before the folder is listed. In the other order, an entry created between the
  // two steps would be neither listed nor reported.
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    // Below a watched folder, one that vanished or cannot be read is left out; a reached limit is not.
    if (top || err == ENOSPC) return watch_error_from_errno(err, {folder});
    return std::nullopt;
  }
  decoder_.add_watch(wd, folder, recursive, top);
  if (!recursive) return std::nullopt;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<WatchError> failure;
  const auto now = Clock::now();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems do not fill in the type. The fallback does not follow links, so a link to
    // a folder counts as a file here, as it does with DT_LNK.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    const fs::path child = folder / name;
    if (type == DT_DIR) {
      if (report) report->events.push_back(make_event(EventKind::Create, EventDetail::Folder, {child}, now));
      if (auto error = add_tree(child, true, false, report)) {
        // Only a reached watch limit gets this far, since other failures below the top return
        // nothing. The scan stops at once, but the watches and events gathered so far remain.
        failure = std::move(error);
        break;
      }
    } else if (report) {
      report->events.push_back(make_event(EventKind::Create, EventDetail::File, {child}, now));
    }
  }
  ::closedir(dir);
  return failure;
}

void InotifyWatcher::folder_appeared(const fs::path& folder, WatchOutputs& out) {
  // Runs inside the decoder's feed with mutex_ already held, so it calls add_tree directly; going
  // through watch would lock the mutex a second time and deadlock.
  if (auto error = add_tree(folder, true, false, &out)) out.errors.push_back(std::move(*error));
}

bool InotifyWatcher::start() {
  try {
    // std::thread throws system_error when no thread can be created, which is turned into false
    // for the caller.
    thread_ = std::thread([this] {
      set_current_thread_name("tovel-watch-rd");
      reader();
    });
    return true;
  } catch (const std::system_error& e) {
    log::warn(kTarget, "could not start the watch reader", {{"error", e.what()}});
    return false;
  }
}

void InotifyWatcher::report_error(int errno_value) {
  WatchOutputs out;
  out.errors.push_back(watch_error_from_errno(errno_value, {}));
  sink_(std::move(out));
}

void InotifyWatcher::reader() {
  std::vector<std::byte> buffer(64 * 1024);
  while (!stopping_.load()) {
    bool pending = false;
    {
      std::lock_guard lock(mutex_);
      pending = decoder_.has_pending();
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Poll returns 0 only when a limit was set, so a timeout means that a "from" half waited 20 ms
    // without a further read.
    const int ready = ::poll(fds, 2, pending ? kPairWaitMs : -1);
    if (stopping_.load()) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Apart from EINTR, and EAGAIN on the read, a failure ends the thread after one error to the
      // sink. No more events follow from this watcher.
      report_error(errno);
      break;
    }
    WatchOutputs out;
    if (ready == 0) {
      std::lock_guard lock(mutex_);
      decoder_.flush_pending(Clock::now(), out);
    } else if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        report_error(errno);
        break;
      }
      const auto records = decode_inotify_records(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
      std::lock_guard lock(mutex_);
      decoder_.feed(records, Clock::now(), out);
    }
    // The mutex is already released here, so a slow sink does not hold up watch or watch_count.
    if (!out.empty()) sink_(std::move(out));
  }
}

}  // namespace tovel::watch
