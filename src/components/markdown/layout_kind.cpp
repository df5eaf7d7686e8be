// How a block is laid out when it is written back. Raw blocks are told apart by their text (front
// matter, tables), so this sits above both the model and those scanners.
#include "components/markdown/frontmatter.hpp"
#include "components/markdown/model.hpp"
#include "components/markdown/table.hpp"

namespace tovel::markdown {

LayoutKind Block::layout_kind(bool allow_front_matter) const {
  switch (kind) {
    case BlockKind::Bullet: return LayoutKind::Bullet;
    case BlockKind::Ordered: return LayoutKind::Ordered;
    case BlockKind::Task: return LayoutKind::Task;
    case BlockKind::Quote: return LayoutKind::Quote;
    case BlockKind::Rule: return LayoutKind::Rule;
    case BlockKind::Heading: return LayoutKind::Heading;
    case BlockKind::Paragraph: return LayoutKind::Paragraph;
    case BlockKind::Code: return LayoutKind::Code;
    case BlockKind::Raw: break;
  }
  if (allow_front_matter && is_front_matter_text(text)) return LayoutKind::FrontMatter;
  if (is_table_text(text)) return LayoutKind::Table;
  return LayoutKind::Raw;
}

}  // namespace tovel::markdown
