#pragma once
// Writing an export: the document at the chosen destination and the
// recordings (with their transcripts) beside it under their embed paths.
// Every check is made before the first byte is written: nothing goes into the
// log folder, a companion stays inside the destination's folder, and a
// different file already there is never replaced.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::exports {

struct CompanionFile {
  std::string rel_path;
  std::string bytes;
};

// The document is written to a temporary file beside the destination, synced and renamed over it
// (through a symbolic link to its target; the permission bits of a replaced file are kept), so a
// failed write leaves the earlier file whole. New companions are placed without replacing: one
// that appeared meanwhile is judged like one that was there before.
Result<void> write_export_output(const std::filesystem::path& log_dir, const std::filesystem::path& destination,
                                 std::string_view html, const std::vector<CompanionFile>& companions);

}  // namespace tovel::exports
