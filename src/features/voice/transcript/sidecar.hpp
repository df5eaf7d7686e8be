// The WebVTT transcript file beside a recording inside the vault ("memo.ogg" → "memo.vtt"). It is
// written once, under the file write lock, and never replaced; reading takes no lock (the atomic
// rename shows either no file or a whole one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "features/voice/transcript/sidecar_text.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class FileWriteLock;
}

namespace tovel::voice {

// Larger sidecars are not read: a transcript of the longest recording stays far below.
inline constexpr std::size_t kLargestSidecarBytes = 1'048'576;

enum class SidecarWrite : std::uint8_t { Written, AlreadyPresent };

// InvalidPath "not a recording: <path>" for a path without an audio extension; the path guard's refusal;
// AlreadyPresent (nothing written) when anything exists under the sidecar's name.
Result<SidecarWrite> write_transcript_sidecar(FileWriteLock& lock, const std::filesystem::path& vault_root,
                                              std::string_view recording_path, const SidecarHeader& header,
                                              std::span<const TranscriptSegment> segments);

// Nothing when there is no sidecar; a file over 1 MiB gives empty contents and a warn record.
Result<std::optional<SidecarContents>> read_transcript_sidecar(const std::filesystem::path& vault_root,
                                                               std::string_view recording_path);

}  // namespace tovel::voice
