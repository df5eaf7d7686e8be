/*
 * Lists a note's blocks with their anchors, and gives one block an anchor on request. Both jobs
 * resolve the vault and the path, read the file itself and parse its text; minting then edits the
 * parsed document, renders it and writes it back. The write lock is held only for that last write,
 * so the hash of the text first read goes along with it, and a refused write is reported as stale.
 * The cache index and history retention come after the file is written, and a failed reindex does
 * not fail the mint.
 */
#include "features/derived/blocks.hpp"

#include <array>
#include <cerrno>

#include "components/markdown/inline.hpp"
#include "components/markdown/model.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/splice.hpp"
#include "features/derived/page_writer.hpp"
#include "features/files/context.hpp"
#include "features/files/save.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::derived {

namespace {

constexpr std::string_view kTarget = "tovel::features::derived";

// The note's bytes and text; a missing file is the read's NotFound, invalid UTF-8 the invalid-data Io error.
Result<std::string> read_note_text(const std::filesystem::path& path) {
  auto bytes = read_file_if_present(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The outer result is a failed read, the inner empty one a missing file; both must be told apart
  // before the bytes are used.
  if (!*bytes) return std::unexpected(AppError::io(IoError::from_errno(ENOENT)));
  if (auto bad = first_invalid_utf8(**bytes)) return std::unexpected(invalid_utf8_error(*bad));
  return std::move(**bytes);
}

// The phrase of a block kind that cannot carry an anchor, or none. A rule, a
// front-matter fence or a raw block's closing line would stop doing its job
// with " ^id" after it, so those are refused like code and tables.
std::optional<std::string_view> refused_kind(markdown::LayoutKind kind) {
  switch (kind) {
    case markdown::LayoutKind::Code:
      return "a code block";
    case markdown::LayoutKind::Table:
      return "a table";
    case markdown::LayoutKind::Rule:
      return "a rule";
    case markdown::LayoutKind::FrontMatter:
      return "front matter";
    case markdown::LayoutKind::Raw:
      return "a raw block";
    // Kinds not listed above may take an anchor, so a new kind whose last line has a syntax of its
    // own needs a case here.
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<PageBlockEntry> page_block_entries(const markdown::Document& document) {
  std::vector<PageBlockEntry> out;
  out.reserve(document.blocks.size());
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    const auto& block = document.blocks[i].block;
    std::optional<std::string> anchor;
    if (auto found = markdown::find_block_anchor(block.text)) anchor = std::move(found->id);
    // The sequence number is the block's position in the parsed document, counted from 0, which is
    // the same number `mint_block_anchor` takes as `block_index`.
    out.push_back(PageBlockEntry{static_cast<std::uint32_t>(i), std::string(markdown::block_type_name(block.kind)),
                                 block.text.str(), std::move(anchor)});
  }
  return out;
}

Result<std::vector<PageBlockEntry>> list_page_blocks(AppState& state, std::string_view vault_id,
                                                     std::string_view rel_path) {
  auto root = find_registered_vault(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = resolve_vault_path(*root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = read_note_text(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  return page_block_entries(markdown::parse_document(*text));
}

std::string anchor_id_of(std::uint64_t value) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // Tests at the end so that zero still yields one digit. For 37 the first pass puts "1" (37 % 36)
  // and leaves 1, the second puts "1" before it: "11". The largest 64-bit value takes 13 digits.
  do {
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  return out;
}

Result<std::string> mint_block_anchor(const files::FilesContext& ctx, RandomSource& random, std::string_view vault_id,
                                      std::string_view rel_path, std::uint32_t block_index) {
  auto root = files::resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = files::resolve_note_path(*root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = read_note_text(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Taken from the text as read, before any edit: the write further down hands it over as the
  // content the file is expected to hold.
  const std::uint64_t expected_hash = fnv1a64(*text);

  markdown::Document document = markdown::parse_document(*text);
  // The index comes from the caller and the file may have fewer blocks by now. An empty document
  // refuses every index, 0 included.
  if (block_index >= document.blocks.size()) {
    return std::unexpected(AppError::invalid_path("no block " + std::to_string(block_index) + " in " +
                                                  std::string(rel_path)));
  }
  const markdown::Block& block = document.blocks[block_index].block;
  // The block is told whether it stands first in the note, because its kind can depend on that
  // position. This check runs before the search for an existing anchor, so a refused kind is an
  // error even when its text ends like an anchor.
  if (auto refused = refused_kind(block.layout_kind(block_index == 0))) {
    return std::unexpected(AppError::editor("cannot mint an anchor on " + std::string(*refused) + " (block " +
                                            std::to_string(block_index) + " in " + std::string(rel_path) + ")"));
  }
  // A block that has an anchor keeps it: asking again returns the same id, with no random number
  // drawn and nothing written.
  if (auto existing = markdown::find_block_anchor(block.text)) return std::move(existing->id);

  auto value = random_u64(random);
  if (!value) return std::unexpected(std::move(value.error()));
  std::string id = anchor_id_of(*value);
  // Built before the splice, because `block` refers into `document`, which the splice changes.
  // With the id "11" the text "Buy milk" becomes "Buy milk ^11".
  std::string new_text = block.text + " ^" + id;
  if (auto spliced = markdown::splice_blocks(document, {markdown::SpliceEdit::replace_text(block_index, new_text)});
      !spliced) {
    return std::unexpected(AppError::editor("edit index " + std::to_string(spliced.error().index) +
                                            " out of bounds (document has " + std::to_string(spliced.error().count) +
                                            " blocks)"));
  }
  // The one rendered text goes both to the file and to the index, so the two describe the same
  // content.
  const std::string rendered = markdown::render_document(document);

  {
    // The inner scope frees the lock before the index work starts, so that other writers do not
    // wait for the cache.
    auto guard = ctx.write_lock->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    const files::SaveTarget target{*root, *path, expected_hash};
    auto written = files::write_and_capture(ctx, vault_id, rel_path, target, rendered, "save", std::nullopt,
                                            files::WriteMode::MustExist);
    if (!written) return std::unexpected(std::move(written.error()));
    // A refusal is not an error of the write call but one of its normal answers, so it needs its
    // own check; skipping it would return an id that is not in the file.
    if (std::holds_alternative<files::SaveRefusal>(*written)) {
      return std::unexpected(AppError::stale_write(std::string(rel_path)));
    }
  }

  if (ctx.cache) {
    auto reindexed = ctx.cache->with_conn_recovering(vault_id, *root, [&](sqlite::Connection& conn) -> Result<void> {
      auto tx = sqlite::Transaction::begin(conn);
      if (!tx) return std::unexpected(std::move(tx.error()));
      // An early return leaves the transaction uncommitted, so a page that was only partly indexed
      // is not kept.
      if (auto r = index_page(conn, rel_path, rendered); !r) return r;
      return tx->commit();
    });
    // The anchor is already in the note at this point, so a failed reindex is only logged and the
    // caller still gets the id.
    if (!reindexed) {
      log::warn(kTarget, "reindex after mint_block_anchor failed",
                {{"vault_id", vault_id}, {"error", reindexed.error().message()}});
    }
  }
  if (ctx.services.schedule_history_retention) ctx.services.schedule_history_retention(vault_id);
  return id;
}

}  // namespace tovel::derived
