/*
 * Keeps shared players in a map under numeric handles and opens recording files for them. A player
 * returned by find stays alive through the caller's shared_ptr even after remove or a reused
 * handle drops it from the map. Both insert and remove move the dropped pointer out, so a player
 * they release is destroyed without mutex_ held.
 */
#include "features/voice/player.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tovel::voice {

std::uint32_t VoicePlayers::insert(std::shared_ptr<VoicePlayer> player) {
  std::shared_ptr<VoicePlayer> replaced;  // released after the lock, not under it
  std::lock_guard guard(mutex_);
  last_handle_ = last_handle_ == UINT32_MAX ? 1 : last_handle_ + 1;
  auto& slot = players_[last_handle_];
  replaced = std::exchange(slot, std::move(player));
  return last_handle_;
}

std::shared_ptr<VoicePlayer> VoicePlayers::find(std::uint32_t handle) const {
  std::lock_guard guard(mutex_);
  auto it = players_.find(handle);
  return it == players_.end() ? nullptr : it->second;
}

bool VoicePlayers::remove(std::uint32_t handle) {
  // Declared outside the locked block so that it outlives the guard.
  std::shared_ptr<VoicePlayer> removed;
  {
    std::lock_guard guard(mutex_);
    auto it = players_.find(handle);
    if (it == players_.end()) return false;
    removed = std::move(it->second);
    players_.erase(it);
  }
  return true;
}

std::size_t VoicePlayers::size() const {
  std::lock_guard guard(mutex_);
  return players_.size();
}

Result<UniqueFd> open_recording_file(const std::filesystem::path& path) {
  // c_str() ends at the first NUL, so such a path would open a different name.
  if (auto r = refuse_nul_in_path(path); !r) return std::unexpected(std::move(r.error()));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(AppError::io_errno(errno));
  struct stat st {};
  // Checking the open descriptor instead of the path means the file examined is the one that will
  // be read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AppError::io_errno(errno));
  // A read-only open succeeds on a directory, so the refusal has to be made here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(AppError::io_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::InvalidInput, "not a regular file")));
  }
  // Reads of a regular file never block anyway; the flag is cleared so the descriptor behaves as an
  // ordinary one.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace tovel::voice
