/*
 * Brings the stored asset rows in line with the files in the vault folder. Scan::run walks the
 * folder while it loads the rows, then takes both through a fixed chain: contested paths settled,
 * orphans dropped, files matched to the owners of their paths, the rest read as renames or new
 * assets, lost renames sent back to the register's path. The steps share slots_, walked_ and
 * owners_ and mark changed rows dirty for write_back to store. A failing step ends the scan before
 * write_back, but conflict copies and orphan deletions already made remain.
 */
#include "features/sync/drive/assets/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "components/markdown/embed.hpp"
#include "components/sync_protocol/assets.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/drive/assets/asset_text.hpp"
#include "features/sync/drive/assets/conflict_copy.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::assets::scan";

// An empty location, as for the vault's top folder, leaves the message without a path.
AppError walk_error(int err, std::string_view where) {
  IoError io = IoError::from_errno(err);
  if (!where.empty()) io.message += " at \"" + std::string(where) + "\"";
  return AppError::io(std::move(io));
}

// Descends by folder descriptor, never following a link, so a folder swapped for a link while the
// walk runs is not entered. Names are sorted so the walk order (and with it the order of new
// identities and log lines) is the same on every file system.
Result<void> walk_folder(int dir_fd, const std::string& prefix, std::vector<WalkedAsset>& out) {
  // closedir closes the descriptor that the listing took over, while dir_fd is still needed for
  // the stat and open calls below and belongs to the caller. Hence the listing works on a
  // duplicate.
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return std::unexpected(walk_error(errno, prefix));
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    // Saved before close, which may overwrite errno. After a failed fdopendir the duplicate still
    // has to be closed here.
    const int err = errno;
    ::close(listing_fd);
    return std::unexpected(walk_error(err, prefix));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;  // ".", ".." and hidden entries
    names.emplace_back(name);
  }
  // Read before closedir can change it. A listing that broke off is an error, not a short list:
  // the files left out would otherwise look deleted to the later steps.
  const int read_err = errno;
  ::closedir(dir);
  if (read_err != 0) return std::unexpected(walk_error(read_err, prefix));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st {};
    const std::string rel = prefix + name;
    // Looks at the entry itself, not at what a link points to, so a link is neither a folder nor a
    // regular file below and is left out.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(walk_error(errno, rel));
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW covers the gap since the stat: if the folder has become a link by now, the open
      // fails and the walk ends with an error. One descriptor stays open per level of depth.
      UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return std::unexpected(walk_error(errno, rel));
      if (auto r = walk_folder(child.get(), rel + "/", out); !r) return r;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Judged on the whole relative path, not the bare name. Files dropped here never reach the
    // rows, so notes and other non-assets cause no reads.
    if (!is_valid_utf8(rel) || classify_asset_path(rel) != AssetPathVerdict::Asset) continue;
    out.push_back(WalkedAsset{rel, static_cast<std::uint64_t>(st.st_size), mtime_ms_of(st)});
  }
  return {};
}

// The root itself may be a link, as it is opened without O_NOFOLLOW; the rule against links starts
// with its entries.
Result<std::vector<WalkedAsset>> walk_vault(const std::filesystem::path& root) {
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), root)));
  std::vector<WalkedAsset> out;
  if (auto r = walk_folder(top.get(), "", out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The scan's own claim rule, as the store's path query has it: a tombstone without local bytes
// claims nothing.
bool claims_path(const AssetRow& row) {
  // A row with neither half also claims its path, because it has no register half. drop_orphans
  // relies on this when it looks such rows up among the owners.
  return !row.register_half || !row.register_half->tombstone || row.local.has_value();
}

// Dropping materialised as well makes the row look never fetched, so wants_fetch asks again for
// whatever committed bytes the register offers. Compare the vanished rows in place_unclaimed,
// which keep it.
void clear_local_side(AssetRow& row) {
  row.local.reset();
  row.materialised.reset();
  row.held_hash.reset();
  row.cause.reset();
}

// One row with its state during the scan: dirty rows are written back, seen means a walked file
// was assigned to it, and deleted rows stay in the vector because other steps hold indexes into
// it.
struct Slot {
  AssetRow row;
  bool dirty = false;
  bool seen = false;
  bool deleted = false;
};

// The rows live in one vector, addressed by index, in the store's asset-id order with new
// identities appended; the answer is sorted once at the end. Paths are looked up in hash maps: a
// rescan of an unchanged vault does little more than the walk and the load.
class Scan {
 public:
  // root_ and context_ are kept as references, so both must outlive the scan; the vault name is
  // copied.
  Scan(SyncDb& db, FileWriteLock& lock, std::string_view vault, const std::filesystem::path& root,
       const ScanContext& context)
      : db_(db), lock_(lock), vault_(vault), root_(root), context_(context) {}

  Result<std::vector<AssetRow>> run() {
    // The walk waits on the file system and the load on the store, so they overlap; without a
    // thread to spare the walk runs first.
    std::optional<Result<std::vector<WalkedAsset>>> walked;
    std::thread walker;
    try {
      walker = std::thread([&] {
        set_current_thread_name("tovel-asset-walk");
        walked.emplace(walk_vault(root_));
      });
    } catch (const std::system_error&) {
      walked.emplace(walk_vault(root_));
    }
    auto rows = all_assets(db_, vault_);
    // Joined before any return, since destroying a joinable std::thread ends the process, and
    // before walked is read, since the thread fills it.
    if (walker.joinable()) walker.join();
    if (!*walked) return std::unexpected(std::move(walked->error()));
    walked_ = std::move(**walked);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // A walked file adds at most one new row, so this bound covers the appends in place_unclaimed
    // without a reallocation.
    slots_.reserve(rows->size() + walked_.size());
    for (AssetRow& row : *rows) slots_.push_back(Slot{std::move(row)});
    if (auto r = settle_claims(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = drop_orphans(); !r) return std::unexpected(std::move(r.error()));
    // Indexes into walked_, filled by match_known_paths and used up by place_unclaimed.
    std::vector<std::size_t> unclaimed;
    if (auto r = match_known_paths(unclaimed); !r) return std::unexpected(std::move(r.error()));
    if (auto r = place_unclaimed(unclaimed); !r) return std::unexpected(std::move(r.error()));
    if (auto r = fall_back_unpublishable_renames(); !r) return std::unexpected(std::move(r.error()));
    return write_back();
  }

 private:
  struct Claim {
    std::size_t owner = 0;
    std::size_t claimants = 0;
  };

  // Step 3: every path more than one live row claims keeps only what its owner can vouch for.
  Result<void> settle_claims() {
    // Filled for uncontested paths as well, because drop_orphans and match_known_paths look owners
    // up here later.
    auto& claims = owners_;
    claims.reserve(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const AssetRow& row = slots_[i].row;
      if (!claims_path(row)) continue;
      auto [it, fresh] = claims.try_emplace(row.path, Claim{i, 0});
      ++it->second.claimants;
      // On a tie the earlier row stays owner, and the rows come in asset-id order, so the choice
      // is the same on each run.
      if (!fresh && compare_asset_revisions(row, slots_[it->second.owner].row) > 0) it->second.owner = i;
    }
    // Contested paths are settled in path order, so their copies and log lines come out the same
    // way every time.
    std::vector<std::string_view> contested;
    for (const auto& [path, claim] : claims) {
      if (claim.claimants > 1) contested.push_back(path);
    }
    if (contested.empty()) return {};
    std::sort(contested.begin(), contested.end());
    // The keys are views into the paths of walked_, so an entry must leave this map before its
    // file's path is changed.
    std::unordered_map<std::string_view, std::size_t> walked_at;
    for (std::size_t w = 0; w < walked_.size(); ++w) walked_at.emplace(walked_[w].path, w);
    for (const std::string_view path_view : contested) {
      const std::string path(path_view);
      const Claim& claim = claims.at(path);
      // The claim holds just a count, so the rows are gathered in a second pass that contested
      // paths alone pay for.
      std::vector<std::size_t> claimants;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (claims_path(slots_[i].row) && slots_[i].row.path == path) claimants.push_back(i);
      }
      assert(claimants.size() == claim.claimants && "a claimant is a loaded row");
      auto settled = settle_contested(path, claim.owner, claimants, walked_at);
      if (!settled) return settled;
    }
    return {};
  }

  Result<void> settle_contested(const std::string& path, std::size_t owner, const std::vector<std::size_t>& claimants,
                                std::unordered_map<std::string_view, std::size_t>& walked_at) {
    const AssetRow& owner_row = slots_[owner].row;
    // The hash the path is supposed to hold: the register's for a live entry, otherwise the
    // owner's own local hash, which may be absent.
    std::optional<Hash> owner_hash;
    if (owner_row.register_half && !owner_row.register_half->tombstone) {
      owner_hash = owner_row.register_half->reg_hash;
    } else if (owner_row.local) {
      owner_hash = owner_row.local->hash;
    }
    const std::string owner_text = asset_id_debug(owner_row.asset);
    log::warn(kTarget, "more than one live identity claims one asset path; the highest revision owns it",
              {{"local_id", vault_}, {"path", path}, {"owner", owner_text}, {"claimants", claimants.size()}});

    bool moved = false;
    if (auto w = walked_at.find(path); w != walked_at.end()) {
      WalkedAsset& file = walked_[w->second];
      // Any claimant can vouch, not just the owner: its recorded size and time must match the
      // walked file and its hash the owner's. With owner hash B, a losing row that recorded this
      // very file as B leaves it in place; if it recorded A, the file is copied aside. The file is
      // not read for this.
      const bool vouched = std::any_of(claimants.begin(), claimants.end(), [&](std::size_t i) {
        const auto& local = slots_[i].row.local;
        return local && local->size == file.size && local->mtime_ms == file.mtime_ms && local->hash == owner_hash;
      });
      if (!vouched) {
        auto preserved = preserve_copy(path);
        if (!preserved) return std::unexpected(std::move(preserved.error()));
        log::info(kTarget, "the losing occupant of a contested asset path was preserved as a conflict copy",
                  {{"local_id", vault_}, {"path", path}, {"preserved", *preserved}});
        // Erased before the new path is assigned, because the map's key points into the old one.
        // From here on the file counts as sitting at the copy's path, and the contested path
        // counts as empty.
        walked_at.erase(w);
        file.path = std::move(*preserved);
        moved = true;
      }
    }
    for (std::size_t i : claimants) {
      Slot& s = slots_[i];
      // The owner loses its local half only if the file was moved away; a losing row loses it
      // whenever it has one. A loser without a register half then has neither and goes in
      // drop_orphans.
      if (i == owner ? moved : s.row.local.has_value()) {
        clear_local_side(s.row);
        s.dirty = true;
      }
    }
    return {};
  }

  // The lock is taken per copy and let go on return, so other writers are not held up for the
  // whole scan. context_.clock must be set, as it is dereferenced here.
  Result<std::string> preserve_copy(const std::string& path) {
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return preserve_asset_conflict_copy(db_, vault_, root_, path, {}, *context_.clock);
  }

  // Step 4: a row with neither half goes, unless it still owns its path.
  Result<void> drop_orphans() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.row.register_half || s.row.local) continue;
      auto owner = owners_.find(s.row.path);
      // The owner stays because owners_ still points at its slot, and match_known_paths may give
      // it a file in this same scan.
      if (owner != owners_.end() && owner->second.owner == i) continue;
      // Deleted from the store right away rather than in write_back, which handles changed rows
      // only.
      auto deleted = db_.write_each(vault_, [&](sqlite::Connection& conn) -> Result<void> {
        auto stmt = conn.prepare_cached("DELETE FROM sync_assets WHERE asset = ?1");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        if (auto b = stmt->bind_blob(1, std::span<const std::uint8_t>(s.row.asset)); !b) return b;
        return stmt->run();
      });
      if (!deleted) return deleted;
      s.deleted = true;
      s.dirty = false;
    }
    return {};
  }

  // A Vanished outcome matches neither branch and leaves the row as it was; the callers sort it
  // out beforehand.
  void take_outcome(AssetRow& row, const WalkedAsset& file, const EligibilityOutcome& outcome) {
    if (const auto* hashed = std::get_if<Hashed>(&outcome)) {
      // Size and time come from the walk, not from the read. If the file changed in between, its
      // next stat differs from the stored one and it is hashed again.
      row.local = LocalHalf{file.size, file.mtime_ms, hashed->hash};
      row.cause.reset();
    } else if (const auto* local_only = std::get_if<LocalOnly>(&outcome)) {
      // Without a hash, owes_publish and owes_upload both answer false, which is what keeps the
      // file on this device.
      row.local = LocalHalf{file.size, file.mtime_ms, std::nullopt};
      row.cause = local_only->cause;
    }
  }

  // Step 5: a file at a claimed path belongs to the path's owner; only a changed one is read.
  Result<void> match_known_paths(std::vector<std::size_t>& unclaimed) {
    for (std::size_t w = 0; w < walked_.size(); ++w) {
      const WalkedAsset& file = walked_[w];
      auto owner = owners_.find(file.path);
      if (owner == owners_.end()) {
        unclaimed.push_back(w);
        continue;
      }
      Slot& s = slots_[owner->second.owner];
      // Set before the file is opened. If it disappears just then, the row keeps its old local
      // half and is not taken for vanished in this scan.
      s.seen = true;
      const auto& local = s.row.local;
      // Equal size and time stand for unchanged content, so the stored hash, or the stored cause
      // of a local-only file, is kept without a read. 2048 bytes at 5000 ms against a stored 2048
      // at 4000 is read again.
      if (local && local->size == file.size && local->mtime_ms == file.mtime_ms) continue;
      auto outcome = check_asset_eligibility(file, root_, context_);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (std::holds_alternative<Vanished>(*outcome)) continue;
      take_outcome(s.row, file, *outcome);
      s.dirty = true;
    }
    return {};
  }

  // The set of taken ids is built on the first call, so a scan without new files never pays for
  // it. Ids of deleted slots are in it too, and a drawn id that is already taken is drawn again.
  Result<AssetId> fresh_identity() {
    if (ids_.empty()) {
      for (const Slot& s : slots_) ids_.insert(s.row.asset);
    }
    for (;;) {
      AssetId id{};
      if (auto r = context_.random->fill(id); !r) return std::unexpected(std::move(r.error()));
      if (ids_.insert(id).second) return id;
    }
  }

  // Steps 6 to 8: unclaimed files are renames of exactly one vanished row with their bytes, or new.
  Result<void> place_unclaimed(const std::vector<std::size_t>& unclaimed) {
    // Rows that had a local file when loaded but met none in the walk: the possible sources of a
    // rename.
    std::vector<std::size_t> vanished;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].deleted && slots_[i].row.local && !slots_[i].seen) vanished.push_back(i);
    }
    // All unclaimed files are hashed before any is placed, because the rename test needs to know
    // how often each hash appears in total.
    std::vector<std::pair<std::size_t, EligibilityOutcome>> arrivals;
    for (std::size_t w : unclaimed) {
      auto outcome = check_asset_eligibility(walked_[w], root_, context_);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (std::holds_alternative<Vanished>(*outcome)) continue;
      arrivals.emplace_back(w, std::move(*outcome));
    }
    std::map<Hash, std::size_t> appeared;
    for (const auto& [w, outcome] : arrivals) {
      if (const auto* hashed = std::get_if<Hashed>(&outcome)) ++appeared[hashed->hash];
    }
    std::map<Hash, std::vector<std::size_t>> disappeared;
    for (std::size_t i : vanished) {
      const auto& local = slots_[i].row.local;
      // Rows whose file was never hashed cannot be matched by content, so they are not rename
      // sources.
      if (local->hash) disappeared[*local->hash].push_back(i);
    }

    for (const auto& [w, outcome] : arrivals) {
      const WalkedAsset& file = walked_[w];
      if (const auto* hashed = std::get_if<Hashed>(&outcome)) {
        auto gone = disappeared.find(hashed->hash);
        if (gone != disappeared.end()) {
          const std::size_t came = appeared[hashed->hash];
          // A rename needs one arrival and one departure with the hash. If a.png vanished and
          // b.png appeared with the same bytes, b.png takes over the row; if b.png and c.png both
          // appeared, both get new identities and the old row loses its file.
          if (came == 1 && gone->second.size() == 1 && !slots_[gone->second.front()].seen) {
            Slot& s = slots_[gone->second.front()];
            // The asset id and the register half stay, so owes_publish sees a path that differs
            // from a live register entry's and the rename gets published.
            s.row.path = file.path;
            take_outcome(s.row, file, outcome);
            s.seen = true;
            s.dirty = true;
            continue;
          }
          if (came >= 2 || gone->second.size() >= 2) {
            log::info(kTarget, "equal-hash rename ambiguity; reading it as delete plus create rather than guessing an identity",
                      {{"local_id", vault_}, {"path", file.path}, {"appeared", came}, {"disappeared", gone->second.size()}});
          }
        }
      }
      auto id = fresh_identity();
      if (!id) return std::unexpected(std::move(id.error()));
      AssetRow row;
      row.asset = *id;
      row.path = file.path;
      take_outcome(row, file, outcome);
      // Starts dirty so that write_back stores it, and seen because its file is known. The row has
      // no register half yet.
      slots_.push_back(Slot{std::move(row), true, true});
    }

    for (std::size_t i : vanished) {
      Slot& s = slots_[i];
      if (s.seen) continue;
      // materialised is left in place on purpose of the fetch rule: with it set and no restore
      // asked for, wants_fetch stays false and a deleted file does not come back by itself.
      s.row.local.reset();
      s.row.held_hash.reset();
      s.row.cause.reset();
      s.dirty = true;
    }
    return {};
  }

  // Step 9: a rename this device could not publish falls back to the register's path once its
  // file is gone, unless the asset is being deleted everywhere.
  Result<void> fall_back_unpublishable_renames() {
    // Read after the files are placed; rows with a delete intent keep their path as it is.
    auto intents = asset_intents(db_, vault_);
    if (!intents) return std::unexpected(std::move(intents.error()));
    std::set<AssetId> deleting;
    for (const AssetIntent& intent : *intents) deleting.insert(intent.asset);
    for (Slot& s : slots_) {
      const auto& reg = s.row.register_half;
      // What remains is a row with no local file, a live register entry and a path that differs
      // from the register's. A row b.png registered as a.png whose file is gone claims a.png
      // again.
      if (s.deleted || s.row.local || !reg || reg->tombstone || reg->reg_path == s.row.path ||
          deleting.contains(s.row.asset)) {
        continue;
      }
      const std::string id_text = asset_id_debug(s.row.asset);
      log::info(kTarget, "an unpublishable rename lost its file; the row's path claim falls back to the register's",
                {{"local_id", vault_}, {"asset", id_text}, {"from", s.row.path}, {"to", reg->reg_path}});
      // Another row may claim this path already; settle_claims decides between them at the next
      // scan.
      s.row.path = reg->reg_path;
      s.dirty = true;
    }
    return {};
  }

  Result<std::vector<AssetRow>> write_back() {
    std::vector<AssetRow> dirty;
    for (const Slot& s : slots_) {
      // Copied rather than moved, because the same rows are part of the answer below.
      if (s.dirty && !s.deleted) dirty.push_back(s.row);
    }
    if (auto r = apply_asset_scan(db_, vault_, dirty); !r) return std::unexpected(std::move(r.error()));
    std::vector<AssetRow> all;
    all.reserve(slots_.size());
    for (Slot& s : slots_) {
      if (!s.deleted) all.push_back(std::move(s.row));
    }
    // Loaded rows come in id order; only new identities need placing.
    std::sort(all.begin(), all.end(), [](const AssetRow& a, const AssetRow& b) { return a.asset < b.asset; });
    return all;
  }

  SyncDb& db_;
  FileWriteLock& lock_;
  std::string vault_;
  const std::filesystem::path& root_;
  const ScanContext& context_;
  std::vector<WalkedAsset> walked_;
  std::vector<Slot> slots_;
  // Every claimed path with its owner (step 3).
  std::unordered_map<std::string, Claim> owners_;
  std::set<AssetId> ids_;
};

}  // namespace

// Checks folder segments from left to right and then the file name, and the first rule broken
// gives the verdict. "a//x.png" is NotVaultRelative, "a/.b/x.png" and "../x.png" are
// HiddenSegment, since ".." starts with a dot too.
AssetPathVerdict classify_asset_path(std::string_view rel_path) {
  if (rel_path.empty() || rel_path.front() == '/' || rel_path.back() == '/') return AssetPathVerdict::NotVaultRelative;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel_path.find('/', start);
    if (slash == std::string_view::npos) break;
    const std::string_view segment = rel_path.substr(start, slash - start);
    if (segment.empty() || segment.find('\\') != std::string_view::npos) return AssetPathVerdict::NotVaultRelative;
    if (segment.front() == '.') return AssetPathVerdict::HiddenSegment;
    start = slash + 1;
  }
  const std::string_view name = rel_path.substr(start);
  // Asked before the dot test, so a scratch name that begins with a dot is reported as
  // ScratchName.
  if (is_scratch_file_name(name)) return AssetPathVerdict::ScratchName;
  if (name.empty() || name.find('\\') != std::string_view::npos) return AssetPathVerdict::NotVaultRelative;
  if (name.front() == '.') return AssetPathVerdict::HiddenSegment;
  if (!markdown::is_media_embed_target(name)) return AssetPathVerdict::NotAssetExtension;
  return AssetPathVerdict::Asset;
}

Result<EligibilityOutcome> check_asset_eligibility(const WalkedAsset& walked, const std::filesystem::path& root,
                                                   const ScanContext& context) {
  const auto stays_local = [&](AssetCause cause) {
    log::info(kTarget, "asset stays local-only: its own properties exclude it from sync",
              {{"path", walked.path}, {"size", walked.size}, {"cap", kAssetByteCap},
               {"cause", asset_cause_label(cause)}});
    return EligibilityOutcome{LocalOnly{cause}};
  };
  // The stat is enough to turn these files away, so an oversized one is never opened.
  if (walked.size > kAssetByteCap) return stays_local(AssetCause::TooLarge);
  if (!sync_protocol::asset_path_fits(walked.path, walked.size)) return stays_local(AssetCause::PathTooLong);

  auto path = resolve_vault_path(root, walked.path);
  if (!path) return std::unexpected(std::move(path.error()));
  if (context.on_hash_open) context.on_hash_open(walked.path);
  // A link that took the file's place since the walk makes the open fail and is not followed.
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A file gone since the walk is an ordinary event and reported as Vanished; other open errors
    // end the scan.
    if (errno == ENOENT) return EligibilityOutcome{Vanished{}};
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), *path)));
  }
  sync_protocol::Sha256 digest;
  // Reads go through one buffer of fixed size, so memory use does not grow with the file.
  std::vector<std::uint8_t> piece(kAssetHashPiece);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), *path)));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Counts the bytes really read, since the file may have grown after its stat. A file of
    // exactly the cap still passes, here as in the size test above.
    if (total > kAssetByteCap) {
      log::info(kTarget, "asset grew past the cap between the walk's stat and the read; it stays local-only",
                {{"path", walked.path}, {"stat_size", walked.size}, {"cap", kAssetByteCap}});
      return EligibilityOutcome{LocalOnly{AssetCause::TooLarge}};
    }
    digest.update(sync_protocol::ByteView(piece.data(), static_cast<std::size_t>(n)));
  }
  return EligibilityOutcome{Hashed{digest.finish()}};
}

Result<std::vector<AssetRow>> scan_vault_assets(SyncDb& db, FileWriteLock& write_lock, std::string_view vault,
                                                const std::filesystem::path& root, const ScanContext& context) {
  return Scan(db, write_lock, vault, root, context).run();
}

// Seconds 12 and nanoseconds 345678901 give 12345; the rest of the millisecond is cut off. The
// scan compares these values for equality with stored ones, so a change in rounding would make
// unchanged files look changed.
std::uint64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

}  // namespace tovel::sync
