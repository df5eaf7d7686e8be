#pragma once
// Taking a capture's staged pictures into the vault it is filed into, one at a time in attachment
// order: each ends placed (an asset path), refused (a hard link kept in the capture's quarantine
// folder) or quarantined after its attempts kept dying. A mark written into the record before each
// attempt tells the next drain that the last attempt never answered.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "features/capture/record.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::capture {

inline constexpr std::int64_t kTrySpacingMs = 600'000;
inline constexpr std::uint32_t kRetryBoundTries = 3;
inline constexpr std::int64_t kRetryBoundSpanMs = 86'400'000;

// Whether the bytes are of the HEIF family (an "ftyp" box with one of its major brands).
bool is_heif_family(std::string_view bytes);

// Whether attachment `index` needs no more work: a placed path still in the vault, or a null entry
// without a pending counter.
bool capture_image_settled(const std::filesystem::path& root, const std::vector<std::optional<std::string>>& assets,
                           const std::map<std::uint64_t, DecodeFailures>& counters, std::uint64_t index);

struct IntakeWaits {};
// The placement's asset list, or word that the capture waits for a later drain.
using IntakeAnswer = std::variant<std::vector<std::optional<std::string>>, IntakeWaits>;

// The record (changed in place, and rewritten at `record_path` after every change of a picture's
// state) gets the working placement. `staged` holds one checked path per attachment.
Result<IntakeAnswer> intake_capture_images(AppHandle& app, std::string_view vault_id,
                                           const std::filesystem::path& inbox,
                                           const std::filesystem::path& record_path, CaptureRecord& record,
                                           const std::vector<std::filesystem::path>& staged);

// Test seam: runs right after an attempt's mark is written and before the picture is opened (a
// test stands a crash in there); null removes it.
void set_intake_attempt_hook_for_tests(std::function<void()> hook);

}  // namespace tovel::capture
