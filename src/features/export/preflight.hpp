#pragma once
// The export preflight: everything an export of one note needs, read once into
// a snapshot and registered under a fresh job id, with the estimated size of
// the document, its verdict and the images too large to go in by default.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "features/export/registry.hpp"
#include "features/export/snapshot.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/random.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::exports {

inline constexpr std::uint64_t kSmallImageEncoded = 2'097'152;
inline constexpr std::uint64_t kWarnBytes = 20'971'520;
inline constexpr std::uint64_t kRefuseBytes = 52'428'800;

struct LargeAsset {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t encoded_bytes = 0;
  friend bool operator==(const LargeAsset&, const LargeAsset&) = default;
};

struct ExportEstimate {
  std::uint64_t bytes = 0;
  std::string_view verdict;
  std::vector<LargeAsset> large_assets;
};

// 4 × the note's bytes, the style sheet, the fold script and every image whose base64 text is at
// most 2 MiB, saturating; larger images are listed instead.
ExportEstimate estimate_export(std::uint64_t note_bytes, const std::map<std::string, ExportAsset>& images,
                               std::uint64_t stylesheet_bytes);
// "ok" up to 20 MiB, "warn" up to 50 MiB, "refuse" above.
std::string_view estimate_verdict(std::uint64_t bytes);

// Reads the note, its embedded images, recordings (with their transcripts) and notes, the fold
// state and the page list. Images and recordings of embedded notes are read too.
Result<ExportSnapshot> read_export_snapshot(AppHandle& app, std::string_view vault_id, std::string_view rel_path);

// 32 lower-case hex digits from 16 random bytes.
Result<std::string> new_export_job_id(RandomSource& random);

// The preflight's reply: {"job", "estimate", "large_assets", "capabilities"}.
std::string preflight_reply_json(std::string_view job, const ExportEstimate& estimate);

// The whole preflight: read, estimate, register, reply.
Result<std::string> export_preflight_blocking(AppHandle& app, ExportJobs& jobs, RandomSource& random,
                                              std::string_view vault_id, std::string_view rel_path);

}  // namespace tovel::exports
