/*
 * Builds the small values an export snapshot is made of and derives its title, time stamp and
 * base64 sizes. The functions share no state and can be called in any order.
 */
#include "features/export/snapshot.hpp"

#include <array>
#include <cstdio>

namespace tovel::exports {

ExportAsset ExportAsset::loaded(std::string mime, std::string bytes) {
  ExportAsset asset;
  asset.kind = Kind::Loaded;
  asset.mime = std::move(mime);
  asset.bytes = std::move(bytes);
  return asset;
}

ExportAsset ExportAsset::too_large(std::uint64_t size) {
  ExportAsset asset;
  asset.kind = Kind::TooLarge;
  asset.size = size;
  return asset;
}

// Each started group of 3 bytes gives 4 characters: 3 bytes give 4, 4 bytes give 8, and 0 give 0.
std::uint64_t base64_length(std::uint64_t n) { return 4 * (n / 3 + (n % 3 != 0 ? 1 : 0)); }

std::uint64_t ExportAsset::encoded_size() const {
  switch (kind) {
    case Kind::Loaded: return base64_length(bytes.size());
    // No bytes are held for such a file, so the recorded size stands in for them.
    case Kind::TooLarge: return base64_length(size);
    case Kind::Missing: return 0;
  }
  return 0;
}

TransclusionResolution TransclusionResolution::of(Outcome outcome) {
  TransclusionResolution r;
  r.outcome = outcome;
  return r;
}

// An empty list still counts as rows, not as a failure.
TransclusionResolution TransclusionResolution::of_rows(std::vector<EmbedRow> rows) {
  TransclusionResolution r;
  r.outcome = Outcome::Rows;
  r.rows = std::move(rows);
  return r;
}

std::string_view resolution_name(TransclusionResolution::Outcome outcome) {
  static constexpr std::array<std::string_view, 6> kNames{"rows",  "unresolved_page", "unresolved_anchor",
                                                          "cycle", "depth",           "budget"};
  // The outcome's value is the index, so the names must keep the order of the enum.
  return kNames[static_cast<std::size_t>(outcome)];
}

std::string export_title_of(std::string_view rel_path) {
  const std::size_t slash = rel_path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  // "notes/plan.md" gives "plan", while "notes/plan.MD" keeps its ending.
  if (name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

std::string format_exported_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(when);
  // floor rounds towards the past, so the time of day is never negative: one second before the
  // epoch gives 1969-12-31T23:59:59, not a negative second on 1970-01-01.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{secs - day};
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

}  // namespace tovel::exports
