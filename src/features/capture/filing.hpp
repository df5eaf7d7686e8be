#pragma once
// Filing a capture at the end of its journal day page, through the note
// files' one checked save, and finding where a capture was filed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/capture/record.hpp"
#include "features/files/context.hpp"
#include "features/files/listing.hpp"
#include "kernel/error/error.hpp"

namespace tovel::capture {

struct FiledCapture {
  std::string page;        // "journal/<day>.md"
  std::size_t lead = 0;    // the lead block's index in the page
  friend bool operator==(const FiledCapture&, const FiledCapture&) = default;
};

// Ensures the day page, reads it, appends the rendered entry after its last block in the page's own
// indentation and line endings, and saves it against the content hash that was read: a page changed
// in between is left as it is and the filing fails with StaleWrite.
Result<FiledCapture> file_capture_into_journal(const files::FilesContext& ctx, std::string_view vault_id,
                                               std::string_view day, const CaptureRecord& record,
                                               const std::vector<std::string>& placed_assets);

// The second half of the filing, for a page the caller has just read: renders the entry in the page's
// style, appends it and saves against the read's content hash.
Result<FiledCapture> file_capture_into_note(const files::FilesContext& ctx, std::string_view vault_id,
                                            std::string_view page, files::NoteFile note, const CaptureRecord& record,
                                            const std::vector<std::string>& placed_assets);

struct FiledBlock {
  std::string day;
  std::size_t block = 0;
  friend bool operator==(const FiledBlock&, const FiledBlock&) = default;
};

// The first block of the day page whose block anchor is the capture id; nothing when the vault is not
// registered, the page cannot be read or is not UTF-8, or no block carries the id.
std::optional<FiledBlock> find_filed_capture_block(AppState& state, std::string_view vault_id, std::string_view day,
                                                   std::string_view capture_id);

}  // namespace tovel::capture
