// The open players of recordings: each an Ogg/Opus reader behind its own lock, kept under a numeric
// handle from `voice_audio_open` until `voice_audio_close`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "features/voice/ogg_opus/ogg_opus_reader.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::voice {

struct VoicePlayer {
  explicit VoicePlayer(OggOpusReader r) : reader(std::move(r)) {}
  std::mutex lock;  // one window at a time on a player
  OggOpusReader reader;
};

// Managed state. Its lock is held only for a lookup, an insertion or a removal, never while a
// player decodes, so it is never held together with a player's own lock.
class VoicePlayers {
 public:
  // `last_handle` is the handle issued last (0 at start-up).
  explicit VoicePlayers(std::uint32_t last_handle = 0) : last_handle_(last_handle) {}

  // The next handle after the last one (1 after 4,294,967,295; never 0). A player still open under
  // that handle is replaced.
  std::uint32_t insert(std::shared_ptr<VoicePlayer> player);
  std::shared_ptr<VoicePlayer> find(std::uint32_t handle) const;
  // Whether a player was removed; the reader is released once no window holds it.
  bool remove(std::uint32_t handle);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<VoicePlayer>> players_;
  std::uint32_t last_handle_;
};

// Opens a recording for reading without blocking on a FIFO or device that bears its name: only a
// regular file is opened (Io InvalidInput otherwise; NotFound when it does not exist).
Result<UniqueFd> open_recording_file(const std::filesystem::path& path);

}  // namespace tovel::voice

// Managed state (spelt as TOVEL_MANAGED_STATE expands, to keep JSON out of this header).
namespace tovel {
template <class T>
struct ManagedStateName;
}
template <>
struct tovel::ManagedStateName<tovel::voice::VoicePlayers> {
  static constexpr std::string_view value = "VoicePlayers";
};
