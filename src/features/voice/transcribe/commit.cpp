// Committing a transcript into its note: reread the note, check it is the text the front end showed,
// put the transcript's paragraphs next to the recording's embed, save through the checked write with
// its history revision, reindex, release the claim and announce it.
#include <fmt/format.h>

#include <variant>

#include "components/editor/task.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/reindex.hpp"
#include "features/files/save.hpp"
#include "features/settings/modules.hpp"
#include "features/voice/transcribe/commands.hpp"
#include "features/voice/transcribe/placement.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "features/voice/transcript/sidecar.hpp"
#include "kernel/command/command.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kTarget = "tovel::voice::transcribe";

using markdown::Block;
using markdown::LayoutKind;

// Bytes that are not valid UTF-8 are refused rather than replaced, because this text is edited and
// saved back, and a replacement would alter parts of the note that the commit has no business
// with. An absent note is a NotFound error, not an empty text.
Result<std::string> read_note(const std::filesystem::path& path) {
  auto bytes = read_file_if_present(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::NotFound, "No such file or directory")));
  }
  if (const auto bad = first_invalid_utf8(**bytes)) {
    return std::unexpected(AppError::io(IoError::with_message(
        IoErrorKind::InvalidData, fmt::format("stream did not contain valid UTF-8 (invalid byte at {})", *bad))));
  }
  return std::move(**bytes);
}

AppError edit_error(const editor::EditError& error) {
  if (const auto* index = std::get_if<editor::BlockIndexError>(&error)) {
    return AppError::editor(
        fmt::format("edit index {} out of bounds (document has {} blocks)", index->index, index->count));
  }
  return AppError::editor("the transcript could not be inserted");
}

}  // namespace



// The blocks take their place from the embed. Under any list item they become plain bullets one
// level deeper, also when the item is ordered or a task: an embed at depth 1 gives bullets at
// depth 2. In a quote they keep its depth and quote depth, and elsewhere they are paragraphs at
// the embed's depth.
std::vector<Block> transcript_blocks_for_embed(const Block& embed, LayoutKind kind,
                                               const std::vector<std::string>& paragraphs) {
  std::vector<Block> out;
  for (const auto& text : paragraphs) {
    Block b;
    b.text = text;
    if (kind == LayoutKind::Bullet || kind == LayoutKind::Ordered || kind == LayoutKind::Task) {
      b.kind = markdown::BlockKind::Bullet;
      b.depth = embed.depth + 1;
    } else if (kind == LayoutKind::Quote) {
      b.kind = markdown::BlockKind::Quote;
      b.depth = embed.depth;
      b.quote_depth = embed.quote_depth;
    } else {
      b.kind = markdown::BlockKind::Paragraph;
      b.depth = embed.depth;
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Everything that can refuse the commit without touching the note comes before the write. Once the
// note is saved, failures of the follow-up steps are logged and the commit still succeeds, since
// an error would tell the caller that nothing had been inserted.
Result<CommittedNote> commit_transcript(AppHandle& app, std::string_view vault_id, std::string_view rel_path,
                                        std::string_view note_rel_path, std::string_view expected_page_hash) {
  auto ctx = files::files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  if (!modules_config_or_default(*ctx->state).voice) return std::unexpected(AppError::module_off());
  auto root = files::resolve_writable_vault_root(*ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto sidecar = read_transcript_sidecar(*root, rel_path);
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  if (!*sidecar) return std::unexpected(AppError::no_sidecar());
  const auto kept = collect_kept_cues((*sidecar)->cues);

  auto note_path = files::resolve_note_path(*root, note_rel_path);
  if (!note_path) return std::unexpected(std::move(note_path.error()));
  auto text = read_note(*note_path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Hash, blocks and edit all come from this one read, so the text that was compared with the
  // front end's hash is the same text that is extended and the one the save is checked against.
  const std::uint64_t read_hash = fnv1a64(*text);
  const std::string read_hash_text = files::hash_hex(read_hash);
  if (read_hash_text != expected_page_hash) {
    return std::unexpected(
        AppError::transcript_note_changed(fmt::format("{} changed since the transcript was offered", note_rel_path)));
  }

  const auto blocks = note_blocks(*text);
  const auto embed = find_recording_embed(blocks, rel_path);
  if (!embed) return std::unexpected(AppError::embed_missing());

  // With nothing to insert the note is not written, and the reply carries its unchanged text and
  // hash. This makes a repeated commit harmless: the paragraphs are not added twice. A failed
  // release is returned as an error here, as no saved change would be misreported by it.
  if (kept.empty() || transcript_already_placed(blocks, *embed, kept)) {
    auto released = release_transcript_claim(app, vault_id, rel_path);
    if (!released) return std::unexpected(std::move(released.error()));
    return CommittedNote{std::move(*text), read_hash_text};
  }

  const LayoutKind kind = blocks[*embed].layout_kind(*embed == 0);
  const bool list = kind == LayoutKind::Bullet || kind == LayoutKind::Ordered || kind == LayoutKind::Task;
  // For a list item the paragraphs go directly behind the embed and become its first children.
  // Otherwise they follow everything that belongs to it: with the embed at block 4 and its subtree
  // ending at block 6, a list inserts after 4 and other layouts after 6.
  const std::size_t after = list ? *embed : last_block_of_embed_subtree(blocks, *embed);
  auto next = editor::insert_blocks_after(
      *text, after, transcript_blocks_for_embed(blocks[*embed], kind, build_transcript_paragraphs(kept)));
  if (!next) return std::unexpected(edit_error(next.error()));

  // A placeholder error, needed because the result must outlive the lock's scope below. It is
  // overwritten by the write, and a failed lock returns before it could be seen.
  Result<files::CheckedWrite> written = std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "")));
  {
    // The lock covers only the write, while the note was read before it. `read_hash` goes along in
    // the target so that the save can be refused if the file is no longer the text that was read;
    // a refusal is reported as a stale write.
    auto guard = ctx->write_lock->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    const files::SaveTarget target{*root, *note_path, read_hash};
    written = files::write_and_capture(*ctx, vault_id, note_rel_path, target, *next, "save", std::nullopt,
                                       files::WriteMode::MustExist);
  }
  if (!written) return std::unexpected(std::move(written.error()));
  if (std::holds_alternative<files::SaveRefusal>(*written)) {
    return std::unexpected(AppError::stale_write(std::string(note_rel_path)));
  }

  // Runs after the write lock is released and only when there is a cache with an index. The note
  // on disk is already right, so a failed reindex is a warning.
  if (ctx->cache != nullptr && ctx->cache->index() != nullptr) {
    const DerivedIndex& index = *ctx->cache->index();
    auto indexed = ctx->cache->with_conn_recovering_writing(vault_id, *root, [&](sqlite::Connection& conn) {
      return files::index_page_transaction(index, conn, note_rel_path, *next);
    });
    if (!indexed) {
      log::warn(kTarget, "reindex after a transcript commit failed",
                {{"vault_id", vault_id}, {"error", indexed.error().message()}});
    }
  }
  if (auto released = release_transcript_claim(app, vault_id, rel_path); !released) {
    log::warn(kTarget, "a committed transcript's claim was not released", {{"error", released.error().message()}});
  }
  emit_transcript_changed(app, vault_id, rel_path);
  // The text is moved out last, because the reindex above still reads it. The hash is the one the
  // save returned, which the front end can use as its next expected hash.
  return CommittedNote{std::move(*next), files::hash_hex(std::get<std::uint64_t>(*written))};
}

}  // namespace tovel::voice
