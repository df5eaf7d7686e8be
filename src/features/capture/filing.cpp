/*
 * Appends a rendered capture to the end of a note page and looks a filed capture up again. The
 * journal route makes sure the day page exists, reads it and passes the parsed note on to the note
 * route, which builds the new blocks, tries them on a copy of the page, reparses the result and
 * saves it once it matches. The capture id at the end of the lead ties the two halves together:
 * filing writes it as a block anchor, and the lookup scans a page for it.
 */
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

// The day "2024-05-01" gives "journal/2024-05-01.md". The lookup builds its path here while filing
// takes the page from ensure_journal_day, so both must name the same file or a filed capture is
// not found.
std::string day_page(std::string_view day) { return "journal/" + std::string(day) + ".md"; }

// Decides what counts as surviving the round trip through text. A block property left out of this
// list can change in rendering without the read-back noticing.
bool same_block(const md::Block& a, const md::Block& b) {
  return a.kind == b.kind && a.depth == b.depth && a.text == b.text && a.heading_level == b.heading_level &&
         a.quote_depth == b.quote_depth && a.task_state == b.task_state && a.ordinal == b.ordinal && a.lang == b.lang;
}

// Whether the page text holds exactly the inserted blocks from index `at` to its end.
bool reads_back(std::string_view text, std::size_t at, const std::vector<md::Block>& inserted) {
  const md::Document back = md::parse_document(text);
  // The count covers the whole page: with 5 old blocks and 3 inserted, `at` is 5 and 8 blocks must
  // come back. A lead absorbed into the old last block would give fewer. Blocks before `at` are
  // counted but not compared.
  if (back.blocks.size() != at + inserted.size()) return false;
  for (std::size_t i = 0; i < inserted.size(); ++i) {
    if (!same_block(back.blocks[at + i].block, inserted[i])) return false;
  }
  return true;
}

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

  // The lead, then the children, after the page's last block. The page must read back with exactly
  // these blocks in that place, or the capture could not be found again and would be filed twice; when
  // the page's own last block pulls the entry in, a blank line is put between them.
  md::Block lead;
  // The lead sits at depth 0, so it starts a new top-level bullet whatever the depth of the page's
  // last block.
  lead.kind = md::BlockKind::Bullet;
  lead.depth = 0;
  // A lead "Buy milk" with id "abc123def456" becomes "Buy milk ^abc123def456", the form
  // find_filed_capture_block looks for.
  lead.text = entry->lead + " ^" + record.id;
  std::vector<md::Block> inserted;
  inserted.reserve(1 + entry->children.size());
  inserted.push_back(std::move(lead));
  for (auto& child : entry->children) inserted.push_back(std::move(child));

  std::optional<std::string> contents;
  std::size_t at = 0;
  // The plain append is tried first, and the blank line is added only when that does not read
  // back. Each round edits a fresh copy of `doc`, so nothing from a failed round carries over.
  for (const bool separated : {false, true}) {
    // An empty page has no last block that could pull the entry in, so there is nothing to
    // separate and the filing fails below.
    if (separated && doc.blocks.empty()) break;
    md::Document attempt = doc;
    std::vector<md::SpliceEdit> edits;
    if (separated) {
      md::Block blank;
      blank.kind = md::BlockKind::Raw;
      blank.text = doc.crlf ? "\r\n" : "\n";
      edits.push_back(md::SpliceEdit::insert(attempt.blocks.size(), std::move(blank)));
    }
    const std::size_t base = attempt.blocks.size();
    at = base + edits.size();
    // Each index counts the edits queued before it. On a page of 5 blocks the plain round inserts
    // at 5, 6, 7; the separated round puts the blank at 5 and the lead at 6, which is also the
    // value of `at`. `inserted` itself stays unchanged as the reference for the comparison and for
    // a second round.
    for (const auto& block : inserted) edits.push_back(md::SpliceEdit::insert(base + edits.size(), block));
    if (auto spliced = md::splice_blocks(attempt, edits); !spliced) {
      return std::unexpected(AppError::editor("edit index " + std::to_string(spliced.error().index) +
                                              " out of bounds (document has " +
                                              std::to_string(spliced.error().count) + " blocks)"));
    }
    md::normalize_block_indent(attempt);
    // Depths are resolved over the new blocks' range. The read-back compares with `inserted`, not
    // with `attempt`, so a depth altered here makes the round fail instead of being filed.
    md::resolve_block_depths(attempt, at, at + inserted.size());
    std::string text = md::render_document(attempt);
    if (reads_back(text, at, inserted)) {
      contents = std::move(text);
      break;
    }
  }
  if (!contents) {
    return std::unexpected(AppError::editor("capture `" + record.id + "` would not read back from its day page"));
  }

  // The one write in this function: each earlier return leaves the page as it was read.
  auto saved = files::save_document_locked(ctx, vault_id, page, *contents, note.content_hash, "save", std::nullopt,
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
  // The outer test covers a failed read, the inner one a file that is not there; the caller sees
  // the same empty answer for both.
  if (!bytes || !*bytes) return std::nullopt;
  const std::string& text = **bytes;
  if (json::to_valid_utf8(text) != text) return std::nullopt;
  const md::Document doc = md::parse_document(text);
  for (std::size_t i = 0; i < doc.blocks.size(); ++i) {
    const auto anchor = md::find_block_anchor(doc.blocks[i].block.text);
    // The index counts blocks of the parsed page, as FiledCapture::lead does, so the two can be
    // compared while the page is unchanged.
    if (anchor && anchor->id == capture_id) return FiledBlock{std::string(day), i};
  }
  return std::nullopt;
}

}  // namespace tovel::capture
