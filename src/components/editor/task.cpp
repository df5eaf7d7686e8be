/*
 * Offers page edits that take and return whole texts, along with the date handling for recurring
 * tasks. The block functions load the text into an EditorDoc, change its block list and synthesize
 * the page again, so indices refer to the list load_editor_doc builds. The task functions work on
 * a single task's text: next_task_occurrence reads its fields and computes the next dates, and
 * rewrite_task_fields writes an advance back in place.
 */
#include "components/editor/task.hpp"

#include "components/markdown/parse.hpp"
#include "components/markdown/task_meta.hpp"

namespace tovel::editor {

namespace md = markdown;

namespace {

std::expected<std::string, EditError> synthesize(const EditorDoc& doc) {
  auto text = synthesize_blocks(doc);
  if (!text) return std::unexpected(EditError{text.error()});
  return std::move(*text);
}

// An absent edit leaves the text as it is.
void apply(std::string& text, const std::optional<md::TextEdit>& edit) {
  if (edit) text = md::apply_text_edit(text, *edit);
}

}  // namespace

std::expected<std::string, EditError> replace_block_in_text(std::string_view text, std::size_t index, Block block) {
  EditorDoc doc = load_editor_doc(text);
  // The error carries the rejected index and the block count. The index must name an existing
  // block, so a list without blocks rejects every index.
  if (index >= doc.blocks.size()) return std::unexpected(EditError{BlockIndexError{index, doc.blocks.size()}});
  doc.blocks[index] = std::move(block);
  return synthesize(doc);
}

std::expected<std::string, EditError> insert_blocks_after(std::string_view text, std::size_t index,
                                                          std::vector<Block> blocks) {
  EditorDoc doc = load_editor_doc(text);
  if (index >= doc.blocks.size()) return std::unexpected(EditError{BlockIndexError{index, doc.blocks.size()}});
  // The new blocks land after the named one, so index 0 puts them second; this call cannot insert
  // before the first block.
  doc.blocks.insert(doc.blocks.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                    std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
  return synthesize(doc);
}

std::expected<std::string, SpliceError> set_title_heading(std::string_view text, std::string_view title) {
  EditorDoc doc = load_editor_doc(text);
  const std::string formatted = "# " + std::string(title);
  // Parsing the heading line on its own shows how the title would really be read, before it
  // touches the page.
  const md::Document heading_doc = md::parse_document(formatted + "\n");
  Block candidate;
  bool from_parse = false;
  if (heading_doc.blocks.size() == 1) {
    switch (heading_doc.blocks.front().block.layout_kind(true)) {
      case md::LayoutKind::Bullet:
      case md::LayoutKind::Ordered:
      case md::LayoutKind::Task:
      case md::LayoutKind::Quote:
      case md::LayoutKind::Heading:
      case md::LayoutKind::Paragraph:
        candidate = heading_doc.blocks.front().block;
        from_parse = true;
        break;
      default:
        break;
    }
  }
  if (!from_parse) {
    candidate.kind = md::BlockKind::Paragraph;
    candidate.text = formatted;
  }
  // Only a title that reads back as a heading with exactly this text is appended; otherwise the
  // page is returned unchanged, as a success. The fallback paragraph holds two more characters
  // than the title, so it ends here too.
  if (candidate.layout_kind(false) != md::LayoutKind::Heading || candidate.text != title) return std::string(text);
  Block empty;
  empty.kind = doc.outliner ? md::BlockKind::Bullet : md::BlockKind::Paragraph;
  doc.blocks.push_back(std::move(candidate));
  doc.blocks.push_back(std::move(empty));
  return synthesize_blocks(doc);
}

std::optional<dates::NextOccurrence> next_task_occurrence(std::string_view task_text,
                                                          std::optional<dates::CivilDate> reference, bool keep_count) {
  const auto meta = md::task_meta::read(task_text);
  if (!meta) return std::nullopt;
  const md::TaskField* rule = meta->first(md::TaskFieldKind::Rule);
  if (rule == nullptr) return std::nullopt;
  auto date_of = [&](md::TaskFieldKind kind) -> std::optional<dates::CivilDate> {
    const md::TaskField* f = meta->first(kind);
    if (f == nullptr) return std::nullopt;
    // A field whose value is not a date counts as absent.
    if (const auto* d = std::get_if<dates::CivilDate>(&f->value)) return *d;
    return std::nullopt;
  };
  const std::string_view rule_text = task_text.substr(rule->value_start, rule->value_end - rule->value_start);
  auto next = dates::next_occurrence(rule_text, date_of(md::TaskFieldKind::Scheduled), date_of(md::TaskFieldKind::Due),
                                     reference, keep_count);
  if (!next) return std::nullopt;
  return std::move(*next);
}

void rewrite_task_fields(std::string& text, const TaskAdvance& advance) {
  // Each edit is computed from the text left by the one before, since a new value can shift the
  // positions of later fields. Absent dates leave their fields untouched, while the rule is set
  // every time.
  if (advance.scheduled) apply(text, md::set_task_date_field(text, md::TaskFieldKind::Scheduled, *advance.scheduled));
  if (advance.due) apply(text, md::set_task_date_field(text, md::TaskFieldKind::Due, *advance.due));
  apply(text, md::set_task_rule_field(text, advance.rule_text));
}

}  // namespace tovel::editor
