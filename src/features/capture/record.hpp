#pragma once
// One staged capture as its record file in the capture inbox holds it, and the
// reading and writing rules of that file. Producers (the web clipper's host)
// write a record whole; the drain reads it and rewrites it while it places the
// capture's images.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::capture {

enum class BodyFormat : std::uint8_t { Text, Markdown };

// One image of a capture: its path relative to the inbox ("<id>/<n>.<ext>") and the producer's name for it.
struct StagedAttachment {
  std::string file;
  std::optional<std::string> name;
  friend bool operator==(const StagedAttachment&, const StagedAttachment&) = default;
};

// Where the drain placed a capture's images: one entry per attachment index, null for an image not placed.
struct Placed {
  std::string vault_id;
  std::vector<std::optional<std::string>> assets;
  friend bool operator==(const Placed&, const Placed&) = default;
};

// The decode attempts counted for one image.
struct DecodeFailures {
  std::uint32_t tries = 0;
  std::uint64_t first_ms = 0;
  std::uint64_t last_ms = 0;
  bool unanswered = false;
  std::uint32_t deaths_past_the_bound = 0;
  friend bool operator==(const DecodeFailures&, const DecodeFailures&) = default;
};

struct CaptureRecord {
  std::string id;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::optional<std::string> body;
  BodyFormat body_format = BodyFormat::Text;
  std::optional<std::string> captured_at;
  std::vector<StagedAttachment> attachments;
  std::optional<Placed> placed;
  std::map<std::uint64_t, DecodeFailures> decode_failures;  // by attachment index
  friend bool operator==(const CaptureRecord&, const CaptureRecord&) = default;
};

// The largest record file a reader parses. Larger than the host's own limit on what it stages, so
// that a record the drain rewrote with its placement and counters still reads.
inline constexpr std::size_t kMaxCaptureRecordFile = 76'608;

// Appends the record as compact JSON, members in their fixed order, unset optionals as null and the
// empty collections left out. Fails (with the writer's text) on text that is not valid UTF-8.
std::expected<void, std::string> serialize_capture_record(const CaptureRecord& record, std::string& out);

// Reads a record strictly: one object (or the positional array form at any level), repeated members
// refused, unknown members skipped, required members checked, integer widths checked. A refusal
// carries the JSON reader's text.
std::expected<CaptureRecord, std::string> deserialize_capture_record(std::string_view bytes);

// Reads a record file: the size is tested before reading and the bytes read are tested again; a
// file over the limit is an InvalidData I/O error and is never parsed.
Result<std::string> read_capture_record_bytes(const std::filesystem::path& path);

// Serialises into a fresh buffer and replaces the file atomically; a serialisation failure is an I/O error.
Result<void> write_capture_record(const std::filesystem::path& path, const CaptureRecord& record);

}  // namespace tovel::capture
