// The transcript commands: start a transcription by hand, read where a recording's transcript stands,
// cancel one in flight, settle a finished one, and commit it into its note.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
class CommandTable;
}  // namespace tovel

namespace tovel::voice {

Result<void> start_transcription(AppHandle& app, std::string_view vault_id, std::string_view rel_path,
                                 std::optional<std::string> note_rel_path);
// The `TranscriptState` reply as JSON text.
Result<std::string> read_transcript_state(AppHandle& app, std::string_view vault_id, std::string_view rel_path,
                                          std::string_view note_rel_path);
Result<void> cancel_transcription(AppHandle& app, std::string_view operation_id);
Result<void> settle_transcript(AppHandle& app, std::string_view vault_id, std::string_view rel_path);
// Deletes the job row when it waits for its commit; whether a row was deleted.
Result<bool> release_transcript_claim(AppHandle& app, std::string_view vault_id, std::string_view rel_path);

// The note's text and content hash after the commit.
struct CommittedNote {
  std::string content;
  std::string content_hash;
};
Result<CommittedNote> commit_transcript(AppHandle& app, std::string_view vault_id, std::string_view rel_path,
                                        std::string_view note_rel_path, std::string_view expected_page_hash);

void register_transcript_commands(CommandTable& table);

}  // namespace tovel::voice
