#pragma once
// Small rules about note paths and note files that every feature walking a
// vault shares (files, vaults, the index, the watcher): titles, the ".md"
// rules, UTF-8 checks and the exclusive create of a new note.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {

// The last component of a vault-relative path without a ".md" ending (a name
// that is exactly ".md" keeps it).
std::string note_title_of(std::string_view rel_path);

// The extension of a file name: the text after its last "."; none when the
// name has no "." or its only "." is its first byte.
std::optional<std::string_view> file_name_extension(std::string_view name);

// The last non-empty component of a "/"-separated relative path ("." skipped).
std::optional<std::string_view> last_component(std::string_view rel_path);

// The offset of the first byte that does not start a valid UTF-8 sequence, or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes).has_value(); }

// Io of kind "invalid data" describing the first invalid UTF-8 sequence.
AppError invalid_utf8_error(std::size_t offset);

// Whether a file name is a scratch file of the atomic writer, a paste or a recording.
bool is_scratch_file_name(std::string_view name);

// Creates `path` whole with 0666 before the umask (see create_file_atomically): the name appears only
// once its bytes are synced, and a failure leaves nothing behind. An existing name (a link included)
// fails with the AlreadyExists I/O error.
Result<void> create_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tovel
