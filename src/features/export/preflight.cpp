/*
 * Prepares an export: reads everything the note needs into one snapshot, estimates the size of the
 * result and registers the snapshot as a job. export_preflight_blocking drives this and returns
 * JSON with the job id, the estimate and the choices on offer. read_export_snapshot gathers the
 * note's text, blocks, fold state, embeds and page list, with EmbedReader filling the image and
 * audio maps. The estimate works from the snapshot alone, so it must be made before the snapshot
 * is moved into the job.
 */
#include "features/export/preflight.hpp"

#include <sodium.h>

#include <limits>

#include "components/markdown/embed.hpp"
#include "components/markdown/parse.hpp"
#include "features/derived/frame.hpp"
#include "features/export/assets.hpp"
#include "features/export/document.hpp"
#include "features/export/transclusion.hpp"
#include "features/files/save.hpp"
#include "features/assets/census.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/json/strict_json.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/view_state.hpp"

namespace tovel::exports {
namespace {

// Stops at the largest value instead of wrapping, so an enormous input cannot come out as a small
// estimate.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Image and recording embeds of one block text, read once each.
struct EmbedReader {
  const std::filesystem::path& root;
  ExportSnapshot& snapshot;

  void read(std::string_view text) {
    if (auto image = markdown::parse_image_embed(text)) {
      if (!snapshot.images.contains(image->target)) {
        snapshot.images.emplace(image->target, read_export_asset(root, image->target, kImageReadCeiling));
      }
      return;
    }
    if (auto audio = markdown::read_audio_embed(text)) {
      if (snapshot.audio.contains(*audio)) return;
      if (auto sidecar = assets::transcript_sidecar_name(*audio)) {
        ExportAsset transcript = read_export_asset(root, *sidecar, kAudioReadCeiling);
        // Only a transcript that loaded is stored, so a recording without one leaves no sidecar
        // entry. The recording itself is stored whatever its outcome, which also keeps a failed
        // read from being tried again.
        if (transcript.kind == ExportAsset::Kind::Loaded) snapshot.audio.emplace(*sidecar, std::move(transcript));
      }
      snapshot.audio.emplace(*audio, read_export_asset(root, *audio, kAudioReadCeiling));
    }
  }

  // The embeds of an embedded note's block rows, nested resolutions included.
  void read_rows(const TransclusionResolution& resolution) {
    // Nested embeds go on an explicit stack rather than through recursion. They are visited last
    // in, first out, which does not matter because the results land in maps. The pointers refer
    // into `resolution`, so it must not be moved meanwhile.
    std::vector<const TransclusionResolution*> stack{&resolution};
    while (!stack.empty()) {
      const TransclusionResolution* r = stack.back();
      stack.pop_back();
      for (const auto& row : r->rows) {
        if (row.kind == EmbedRow::Kind::Block) {
          read(row.content);
        } else {
          stack.push_back(&row.embed);
        }
      }
    }
  }
};

}  // namespace

std::string_view estimate_verdict(std::uint64_t bytes) {
  // Both limits are inclusive: exactly kWarnBytes is still "ok" and exactly kRefuseBytes is still
  // "warn".
  if (bytes <= kWarnBytes) return "ok";
  if (bytes <= kRefuseBytes) return "warn";
  return "refuse";
}

// Adds four times the note size, the stylesheet, the fold script and the small images. A
// 1,000-byte note thus counts as 4,000 before the rest is added. Recordings are not part of the
// sum.
ExportEstimate estimate_export(std::uint64_t note_bytes, const std::map<std::string, ExportAsset>& images,
                               std::uint64_t stylesheet_bytes) {
  ExportEstimate out;
  const std::uint64_t note_part =
      note_bytes > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : note_bytes * 4;
  out.bytes = saturating_add(note_part, stylesheet_bytes);
  out.bytes = saturating_add(out.bytes, export_fold_script().size());
  for (const auto& [target, asset] : images) {
    // An image over the read ceiling has no bytes in memory, so its recorded size is used. Any
    // other asset that did not load counts as 0.
    const std::uint64_t n = asset.kind == ExportAsset::Kind::Loaded     ? asset.bytes.size()
                            : asset.kind == ExportAsset::Kind::TooLarge ? asset.size
                                                                        : 0;
    const std::uint64_t encoded = base64_length(n);
    // The limit applies to the base64 length, not the file size. Larger images are listed
    // separately and left out of the total, in line with `included_by_default` being false in the
    // reply.
    if (encoded <= kSmallImageEncoded) {
      out.bytes = saturating_add(out.bytes, encoded);
    } else {
      out.large_assets.push_back(LargeAsset{target, n, encoded});
    }
  }
  out.verdict = estimate_verdict(out.bytes);
  return out;
}

// Sixteen random bytes written as 32 lowercase hex digits. A failing random source returns its
// error, so no id is made from unfilled bytes.
Result<std::string> new_export_job_id(RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = random.fill(bytes); !filled) return std::unexpected(std::move(filled.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const auto b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string preflight_reply_json(std::string_view job, const ExportEstimate& estimate) {
  Json reply = Json::object();
  reply["job"] = std::string(job);
  Json est = Json::object();
  est["bytes"] = estimate.bytes;
  est["verdict"] = std::string(estimate.verdict);
  reply["estimate"] = std::move(est);
  Json large = Json::array();
  for (const auto& a : estimate.large_assets) {
    Json item = Json::object();
    // File paths may hold bytes that are not UTF-8, which JSON strings cannot carry.
    item["path"] = json::to_valid_utf8(a.path);
    item["size_bytes"] = a.size_bytes;
    item["encoded_bytes"] = a.encoded_bytes;
    item["included_by_default"] = false;
    large.push_back(std::move(item));
  }
  reply["large_assets"] = std::move(large);
  Json caps = Json::array();
  for (std::size_t i = 0; i < kCapabilityCount; ++i) {
    // The cast relies on the ExportCapability values running from 0 to kCapabilityCount - 1
    // without gaps.
    const auto capability = static_cast<ExportCapability>(i);
    Json offer = Json::object();
    offer["id"] = std::string(capability_id(capability));
    offer["enabled_by_default"] = true;
    Json options = Json::array();
    if (capability == ExportCapability::FoldState) {
      Json option = Json::object();
      option["id"] = "export-fully-expanded";
      option["selected_by_default"] = false;
      options.push_back(std::move(option));
    }
    offer["options"] = std::move(options);
    caps.push_back(std::move(offer));
  }
  reply["capabilities"] = std::move(caps);
  return reply.dump();
}

Result<ExportSnapshot> read_export_snapshot(AppHandle& app, std::string_view vault_id, std::string_view rel_path) {
  auto state = app.states().get<AppState>();
  auto cache = app.states().get<CacheDb>();
  if (!state || !cache) return std::unexpected(AppError::editor("the export needs the vault registry"));
  auto root = find_registered_vault(*state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = resolve_vault_path(*root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = files::read_bytes_if_present(*path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  ExportSnapshot snapshot;
  snapshot.rel_path = std::string(rel_path);
  snapshot.text = std::move(*bytes);
  // The hash covers the raw bytes as read, whereas the parser below gets a copy converted to valid
  // UTF-8. Changing either input would make the hash describe something other than the file.
  snapshot.content_sha256 = sha256_hex(snapshot.text);
  for (const auto& p : markdown::parse_document(json::to_valid_utf8(snapshot.text)).blocks) {
    snapshot.blocks.push_back(p.block);
  }
  auto keys = read_collapsed_blocks(*cache, *state, vault_id, rel_path);
  // Fold state is the one part that may fail without ending the export: the keys stay empty and a
  // warning is logged. Every other failed step here returns its error.
  if (keys) {
    snapshot.collapsed_keys = std::move(*keys);
  } else {
    log::warn("tovel::export", "the fold state was not read; the export shows every block open",
              {{"error", keys.error().message()}});
  }
  EmbedReader reader{*root, snapshot};
  for (const auto& block : snapshot.blocks) reader.read(block.text);
  for (const auto& block : snapshot.blocks) {
    // Image and audio embeds were already handled by the reader above, so only note embeds go on
    // to be resolved. An embed that occurs twice, with the same pair as key, is resolved once.
    if (markdown::parse_image_embed(block.text) || markdown::read_audio_embed(block.text)) continue;
    auto embed = markdown::read_embed_target(block.text);
    if (!embed || snapshot.transclusions.contains(*embed)) continue;
    auto resolved =
        resolve_transclusion(app, vault_id, TransclusionQuery{embed->first, rel_path, embed->second, kExportTransclusionDepth});
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // Images and recordings shown inside the embedded note are read like the note's own.
    reader.read_rows(*resolved);
    // Both values are moved from here, so the query, which uses `embed`, and read_rows, which
    // walks `resolved`, have to come first.
    snapshot.transclusions.emplace(std::move(*embed), std::move(*resolved));
  }
  auto listed = derived::run_index_query(app, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
                                           // The lambda writes straight into the snapshot and
                                           // reports only success or failure through its result.
                                           auto rows = list_page_titles(conn);
                                           if (!rows) return std::unexpected(std::move(rows.error()));
                                           snapshot.pages = std::move(*rows);
                                           return {};
                                         });
  if (!listed) return std::unexpected(std::move(listed.error()));
  snapshot.title = export_title_of(rel_path);
  snapshot.exported_at = format_exported_at(std::chrono::system_clock::now());
  return snapshot;
}

Result<std::string> export_preflight_blocking(AppHandle& app, ExportJobs& jobs, RandomSource& random,
                                              std::string_view vault_id, std::string_view rel_path) {
  auto snapshot = read_export_snapshot(app, vault_id, rel_path);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const ExportEstimate estimate =
      estimate_export(snapshot->text.size(), snapshot->images, build_export_stylesheet().size());
  // The id is obtained before the job is registered, so a failing random source leaves no job
  // behind.
  auto id = new_export_job_id(random);
  if (!id) return std::unexpected(std::move(id.error()));
  // The snapshot is empty of use after this move; the reply is built from the estimate and the id
  // alone.
  jobs.register_job(*id, std::move(*snapshot));
  return preflight_reply_json(*id, estimate);
}

}  // namespace tovel::exports
