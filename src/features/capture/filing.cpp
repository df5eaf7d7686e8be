#include "features/capture/filing.hpp"

#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/reindent.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/splice.hpp"
#include "features/capture/entry.hpp"
#include "features/capture/inbox.hpp"
#include "features/files/journal.hpp"
#include "features/files/listing.hpp"
#include "features/files/save.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::capture {

namespace md = markdown;

namespace {

std::string day_page(std::string_view day) { return "journal/" + std::string(day) + ".md"; }

}  // namespace

Result<FiledCapture> file_capture_into_journal(const files::FilesContext& ctx, std::string_view vault_id,
                                               std::string_view day, const CaptureRecord& record,
                                               const std::vector<std::string>& placed_assets) {
  // A capture recreates a day page the user deleted: the capture itself is new content.
  auto page = files::ensure_journal_day(ctx, vault_id, day, false);
  if (!page) return std::unexpected(std::move(page.error()));
  auto note = files::read_note_file(ctx, vault_id, *page);
  if (!note) return std::unexpected(std::move(note.error()));
  return file_capture_into_note(ctx, vault_id, *page, std::move(*note), record, placed_assets);
}

Result<FiledCapture> file_capture_into_note(const files::FilesContext& ctx, std::string_view vault_id,
                                            std::string_view page, files::NoteFile note, const CaptureRecord& record,
                                            const std::vector<std::string>& placed_assets) {
  md::Document& doc = note.document;

  auto entry = render_capture_entry(record, note_style_of(doc), placed_assets);
  if (!entry) return std::unexpected(AppError::editor("capture `" + record.id + "` has nothing to file"));
  if (!is_anchor_capture_id(record.id)) {
    return std::unexpected(AppError::editor("`" + record.id + "` is not a well-formed block-anchor id"));
  }

  const std::size_t at = doc.blocks.size();
  std::vector<md::SpliceEdit> edits;
  edits.reserve(1 + entry->children.size());
  md::Block lead;
  lead.kind = md::BlockKind::Bullet;
  lead.depth = 0;
  lead.text = entry->lead + " ^" + record.id;
  edits.push_back(md::SpliceEdit::insert(at, std::move(lead)));
  for (auto& child : entry->children) edits.push_back(md::SpliceEdit::insert(at + edits.size(), std::move(child)));
  if (auto spliced = md::splice_blocks(doc, edits); !spliced) {
    return std::unexpected(AppError::editor("edit index " + std::to_string(spliced.error().index) +
                                            " out of bounds (document has " + std::to_string(spliced.error().count) +
                                            " blocks)"));
  }
  md::normalize_block_indent(doc);
  md::resolve_block_depths(doc, at, at + edits.size());
  const std::string contents = md::render_document(doc);

  auto saved = files::save_document_locked(ctx, vault_id, page, contents, note.content_hash, "save", std::nullopt,
                                           files::WriteMode::MustExist);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return FiledCapture{std::string(page), at};
}

std::optional<FiledBlock> find_filed_capture_block(AppState& state, std::string_view vault_id, std::string_view day,
                                                   std::string_view capture_id) {
  auto root = find_registered_vault(state, vault_id);
  if (!root) return std::nullopt;
  auto path = resolve_vault_path(*root, day_page(day));
  if (!path) return std::nullopt;
  auto bytes = read_file_if_present(*path);
  if (!bytes || !*bytes) return std::nullopt;
  const std::string& text = **bytes;
  if (json::to_valid_utf8(text) != text) return std::nullopt;
  const md::Document doc = md::parse_document(text);
  for (std::size_t i = 0; i < doc.blocks.size(); ++i) {
    const auto anchor = md::find_block_anchor(doc.blocks[i].block.text);
    if (anchor && anchor->id == capture_id) return FiledBlock{std::string(day), i};
  }
  return std::nullopt;
}

}  // namespace tovel::capture
