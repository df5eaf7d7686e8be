#pragma once
// Front matter at the top of a note, and the note mode it may set.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovel::markdown {

struct ParsedBlock;

enum class NoteMode : std::uint8_t { None = 0, Document = 1, Outliner = 2, Other = 3 };

struct FrontMatter {
  std::vector<std::string_view> lines;  // each with its line ending
  std::size_t closing_index = 0;
};

std::optional<FrontMatter> parse_front_matter(std::string_view text);
bool is_front_matter_text(std::string_view text);
// "---" or "..." when the line is a front matter fence.
std::optional<std::string_view> front_matter_fence(std::string_view line);
bool is_blank_line(std::string_view line);
NoteMode read_note_mode(const ParsedBlock* first_block);
bool contains_control(std::string_view text);

}  // namespace tovel::markdown
