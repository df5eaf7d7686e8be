#include "components/markdown/lines.hpp"

#include "components/markdown/byte_search.hpp"

namespace tovel::markdown {

namespace {

bool is_space_tab(char c) { return c == ' ' || c == '\t'; }

bool is_list_marker(char c) { return c == '-' || c == '*' || c == '+'; }

void record_item_opening(Block& b) {
  if (b.kind == BlockKind::Bullet && b.text.empty()) return;
  b.heading_level = atx_heading_level(b.text);
  if (auto q = quote_marker(b.text)) b.quote_depth = q->first;
}

}  // namespace

std::optional<std::uint8_t> atx_heading_level(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '#') ++i;
  if (i < 1 || i > 6 || i >= text.size() || !is_space_tab(text[i])) return std::nullopt;
  return static_cast<std::uint8_t>(i);
}

std::optional<std::pair<std::uint8_t, std::size_t>> quote_marker(std::string_view text) {
  if (text.empty() || text[0] != '>') return std::nullopt;
  std::size_t depth = 0;
  std::size_t i = 0;
  while (true) {
    // text[i] is a ">".
    ++depth;
    if (i + 1 >= text.size()) return std::nullopt;
    const char next = text[i + 1];
    if (next == '>') {
      i += 1;
      continue;
    }
    if (!is_space_tab(next)) return std::nullopt;
    if (i + 2 < text.size() && text[i + 2] == '>') {
      i += 2;
      continue;
    }
    const auto capped = static_cast<std::uint8_t>(depth > 255 ? 255 : depth);
    return std::make_pair(capped, i + 2);
  }
}

std::optional<std::pair<TaskState, std::size_t>> task_box(std::string_view text) {
  if (text.size() < 4 || text[0] != '[' || text[2] != ']' || !is_space_tab(text[3])) return std::nullopt;
  const auto state = TaskState::from_box_char(text[1]);
  if (!state) return std::nullopt;
  return std::make_pair(*state, std::size_t{4});
}

void scan_block_lines(std::string_view text, std::size_t start, std::size_t end, std::vector<ParsedBlock>& out,
                      SharedText::Slicer* slicer) {
  // Slices of the note when the parser shares its copy, copies otherwise.
  auto part = [&](std::size_t from, std::size_t n) {
    return slicer != nullptr ? slicer->slice(from, n) : SharedText(text.substr(from, n));
  };
  std::size_t pos = start;
  while (pos < end) {
    std::size_t nl = next_lf(text, pos);
    std::size_t line_end = (nl == std::string_view::npos || nl >= end) ? end : nl + 1;
    const std::string_view line = text.substr(pos, line_end - pos);
    std::size_t ending = 0;
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
      ending = 2;
    } else if (!line.empty() && line.back() == '\n') {
      ending = 1;
    }
    const std::string_view content = line.substr(0, line.size() - ending);

    // Built where it stays, so nothing is moved.
    ParsedBlock& pb = out.emplace_back();
    pb.span = std::make_pair(pos, line_end);
    Block& b = pb.block;

    std::size_t ind = 0;
    while (ind < content.size() && is_space_tab(content[ind])) ++ind;
    if (ind == content.size()) {
      b.kind = BlockKind::Raw;
      b.text = part(pos, line.size());
      pos = line_end;
      continue;
    }
    if (ending != 0) pb.suffix = part(pos + content.size(), ending);
    const std::string_view rest = content.substr(ind);

    // The marker and its indentation are the prefix; the text is the rest of the line.
    auto set = [&](BlockKind kind, std::size_t text_from) {
      b.kind = kind;
      pb.prefix = part(pos, ind + text_from);
      b.text = part(pos + ind + text_from, rest.size() - text_from);
    };

    const char c0 = rest[0];
    if (c0 == '#') {
      if (auto level = atx_heading_level(rest)) {
        set(BlockKind::Heading, *level + 1u);
        b.heading_level = level;
        pos = line_end;
        continue;
      }
    } else if (c0 == '>') {
      if (auto q = quote_marker(rest)) {
        set(BlockKind::Quote, q->second);
        b.quote_depth = q->first;
        pos = line_end;
        continue;
      }
    } else if (is_list_marker(c0)) {
      if (rest.size() > 1 && is_space_tab(rest[1])) {
        if (auto box = task_box(rest.substr(2))) {
          set(BlockKind::Task, 6);
          b.task_state = box->first;
        } else {
          set(BlockKind::Bullet, 2);
        }
        record_item_opening(b);
        pos = line_end;
        continue;
      }
    } else if (c0 >= '0' && c0 <= '9') {
      std::size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      if (digits <= 9 && digits + 1 < rest.size() && (rest[digits] == '.' || rest[digits] == ')') &&
          is_space_tab(rest[digits + 1])) {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < digits; ++i) n = n * 10 + static_cast<std::uint64_t>(rest[i] - '0');
        set(BlockKind::Ordered, digits + 2);
        b.ordinal = n;
        record_item_opening(b);
        pos = line_end;
        continue;
      }
    }
    b.kind = BlockKind::Paragraph;
    b.text = part(pos, content.size());
    pos = line_end;
  }
}

}  // namespace tovel::markdown
